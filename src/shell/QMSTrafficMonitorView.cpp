#include "shell/QMSTrafficMonitorView.h"

namespace {
QMSTrafficMonitorView::Factory &factorySlot() {
    static QMSTrafficMonitorView::Factory factory;
    return factory;
}

QMSTrafficMonitorView::Pointer makeView(const QMSConnection::Pointer &connection, const std::string &proxyIdentifier,
                                        bool forMenuPreview) {
    if (auto &factory = factorySlot())
        if (auto view = factory(connection, proxyIdentifier, forMenuPreview)) return view;
    return std::make_shared<QMSTrafficMonitorView>(connection, forMenuPreview, proxyIdentifier);
}
}  // namespace

QMSTrafficMonitorView::QMSTrafficMonitorView(QMSConnection::Pointer connection, bool forMenuPreview,
                                             std::string proxyIdentifier)
    : connection_(std::move(connection)), proxyIdentifier_(std::move(proxyIdentifier)), forMenuPreview_(forMenuPreview) {}

QMSTrafficMonitorView::Pointer QMSTrafficMonitorView::initForMenuPreviewWithConnection(const QMSConnection::Pointer &connection) {
    return makeView(connection, {}, true);
}

QMSTrafficMonitorView::Pointer QMSTrafficMonitorView::initWithConnection(const QMSConnection::Pointer &connection) {
    return makeView(connection, {}, false);
}

QMSTrafficMonitorView::Pointer QMSTrafficMonitorView::initWithProxyIdentifier(const std::string &proxyIdentifier) {
    return makeView(nullptr, proxyIdentifier, false);
}

void QMSTrafficMonitorView::setFactory(Factory factory) { factorySlot() = std::move(factory); }

void QMSTrafficMonitorView::setExpandedDisplay(bool expanded) { expanded_ = expanded; }

void QMSTrafficMonitorView::stopMonitoring() { ++stopCalls_; }
