#pragma once
// The console registry the proxy service asks before it stops an on-demand connection: the main
// window's connections pane, found at each question. Without a pane no console is open.
//
// Main thread only.

#include <functional>
#include <memory>

#include "connections/QMSConnectionViewController.h"
#include "proxyservice/QMSProxyConnectionController.h"

class QMSConnectionPaneConsoleRegistry final : public QMSConsoleRegistry {
public:
    // Finds the main window's pane at each question (nullptr while there is none).
    using PaneProvider = std::function<std::shared_ptr<QMSConnectionViewController>()>;

    explicit QMSConnectionPaneConsoleRegistry(PaneProvider provider) : provider_(std::move(provider)) {}
    bool hasOpenConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection) const override {
        auto pane = provider_ ? provider_() : nullptr;
        return pane && pane->hasOpenConsoleOrSFTPForConnection(connection);
    }

private:
    PaneProvider provider_;
};
