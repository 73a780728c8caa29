#pragma once
// The console registry the proxy service asks before it stops an on-demand connection: the main
// window's connections pane, held weakly. Without a pane no console is open.
//
// Main thread only.

#include <memory>

#include "connections/QMSConnectionViewController.h"
#include "proxyservice/QMSProxyConnectionController.h"

class QMSConnectionPaneConsoleRegistry final : public QMSConsoleRegistry {
public:
    explicit QMSConnectionPaneConsoleRegistry(std::weak_ptr<QMSConnectionViewController> pane = {}) : pane_(std::move(pane)) {}
    // The pane of the main window (set when the window builds it).
    void setPane(std::weak_ptr<QMSConnectionViewController> pane) { pane_ = std::move(pane); }
    bool hasOpenConsoleOrSFTPForConnection(const QMSConnection::Pointer &connection) const override {
        auto pane = pane_.lock();
        return pane && pane->hasOpenConsoleOrSFTPForConnection(connection);
    }

private:
    std::weak_ptr<QMSConnectionViewController> pane_;
};
