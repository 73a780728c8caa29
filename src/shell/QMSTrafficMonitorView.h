#pragma once
// The live traffic view of one connection, as the status menu's hover preview and the pinned
// traffic panels show it. The traffic views register their own kind through setFactory; until
// then the two initialisers make this plain view, which draws nothing and records what its
// owner asked of it. Every owner calls stopMonitoring exactly once before dropping a view.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/QMSConnection.h"
#include "platform/appkit/View.h"

class QMSTrafficMonitorView : public appkit::View {
public:
    using Pointer = std::shared_ptr<QMSTrafficMonitorView>;
    // Makes a view of connection; forMenuPreview asks for the kind that may read the snapshot of
    // another monitor of the same connection instead of sampling by itself.
    using Factory = std::function<Pointer(const QMSConnection::Pointer &connection, bool forMenuPreview)>;
    // Makes a view of a proxy server's traffic (by its id).
    using ProxyFactory = std::function<Pointer(const std::string &proxyIdentifier)>;

    QMSTrafficMonitorView(QMSConnection::Pointer connection, bool forMenuPreview);
    explicit QMSTrafficMonitorView(std::string proxyIdentifier);

    // The view of the status menu's hover preview.
    static Pointer initForMenuPreviewWithConnection(const QMSConnection::Pointer &connection);
    // A view that samples the connection's traffic by itself.
    static Pointer initWithConnection(const QMSConnection::Pointer &connection);
    // A view of the proxy server proxyIdentifier, from the proxy service's totals.
    static Pointer initWithProxyIdentifier(const std::string &proxyIdentifier);
    // Replaces the maker of both connection initialisers (nullptr: the plain view again).
    static void setFactory(Factory factory);
    // Replaces the maker of the proxy server initialiser (nullptr: the plain view again).
    static void setProxyFactory(ProxyFactory factory);

    // Switches the chart between its compact and its detailed form.
    virtual void setExpandedDisplay(bool expanded);
    bool expandedDisplay() const { return expanded_; }
    // Stops sampling; a second call does nothing.
    virtual void stopMonitoring();

    // Called when the user double-clicks the chart.
    std::function<void()> doubleClickHandler;
    // Whether the connection's name shows in the title while the window is in full screen.
    bool showsConnectionTitleInFullScreen = false;

    const QMSConnection::Pointer &connection() const { return connection_; }
    // The proxy server shown (nullopt for a connection's view).
    const std::optional<std::string> &proxyIdentifier() const { return proxyIdentifier_; }
    bool isMenuPreview() const { return forMenuPreview_; }
    // How many times stopMonitoring was asked (the owner's contract is exactly once).
    int stopMonitoringCalls() const { return stopCalls_; }
    bool isMonitoring() const { return stopCalls_ == 0; }

private:
    QMSConnection::Pointer connection_;
    std::optional<std::string> proxyIdentifier_;
    bool forMenuPreview_ = false;
    bool expanded_ = false;
    int stopCalls_ = 0;
};
