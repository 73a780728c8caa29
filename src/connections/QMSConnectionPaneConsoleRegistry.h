#pragma once
// The console registry the proxy service asks before it stops an on-demand connection: the main
// window's connections pane, held weakly. Without a pane no console is open.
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

    explicit QMSConnectionPaneConsoleRegistry(std::weak_ptr<QMSConnectionViewController> pane = {}) : pane_(std::move(pane)) {}
    explicit QMSConnectionPaneConsoleRegistry(PaneProvider provider) : provider_(std::move(provider)) {}
    // The pane of the main window (set when the window builds it).
    void setPane(std::weak_ptr<QMSConnectionViewController> pane) { pane_ = std::move(pane); }
    bool hasOpenConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection) const override {
        auto pane = provider_ ? provider_() : pane_.lock();
        return pane && pane->hasOpenConsoleOrSFTPForConnection(connection);
    }

private:
    std::weak_ptr<QMSConnectionViewController> pane_;
    PaneProvider provider_;
};
