/*
 * Makes traffic views through two replaceable factory slots, one for connections and one for proxy
 * servers. The static initialisers try the matching slot first and fall back to the plain view
 * when the slot is empty or its factory returns null. The plain view just records the expanded
 * state and the stop requests.
 */
#include "shell/QMSTrafficMonitorView.h"

namespace {
// A function-local static is built on first use, so a factory can be set even during static
// initialisation.
QMSTrafficMonitorView::Factory &factorySlot() {
    static QMSTrafficMonitorView::Factory factory;
    return factory;
}

QMSTrafficMonitorView::ProxyFactory &proxyFactorySlot() {
    static QMSTrafficMonitorView::ProxyFactory factory;
    return factory;
}

QMSTrafficMonitorView::Pointer makeView(const QMSConnection::Pointer &connection, bool forMenuPreview) {
    if (auto &factory = factorySlot())
        if (auto view = factory(connection, forMenuPreview)) return view;
    return std::make_shared<QMSTrafficMonitorView>(connection, forMenuPreview);
}
}  // namespace

QMSTrafficMonitorView::QMSTrafficMonitorView(QMSConnection::Pointer connection, bool forMenuPreview)
    : connection_(std::move(connection)), forMenuPreview_(forMenuPreview) {}

// Leaves the connection at its default; a set proxyIdentifier_ marks a proxy server's view.
QMSTrafficMonitorView::QMSTrafficMonitorView(std::string proxyIdentifier) : proxyIdentifier_(std::move(proxyIdentifier)) {}

QMSTrafficMonitorView::Pointer QMSTrafficMonitorView::initWithProxyIdentifier(const std::string &proxyIdentifier) {
    if (auto &factory = proxyFactorySlot())
        if (auto view = factory(proxyIdentifier)) return view;
    return std::make_shared<QMSTrafficMonitorView>(proxyIdentifier);
}

QMSTrafficMonitorView::Pointer QMSTrafficMonitorView::initForMenuPreviewWithConnection(const QMSConnection::Pointer &connection) {
    return makeView(connection, true);
}

QMSTrafficMonitorView::Pointer QMSTrafficMonitorView::initWithConnection(const QMSConnection::Pointer &connection) {
    return makeView(connection, false);
}

void QMSTrafficMonitorView::setFactory(Factory factory) { factorySlot() = std::move(factory); }

void QMSTrafficMonitorView::setProxyFactory(ProxyFactory factory) { proxyFactorySlot() = std::move(factory); }

void QMSTrafficMonitorView::setExpandedDisplay(bool expanded) { expanded_ = expanded; }

// Counts instead of setting a flag, so a repeated stop shows in stopMonitoringCalls while
// isMonitoring stays false.
void QMSTrafficMonitorView::stopMonitoring() { ++stopCalls_; }
