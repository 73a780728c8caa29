#pragma once
// A sampler window of the proxy servers pane, for reviewers and the proxy panes suite's golden
// snapshots: the pane with two SSH-linked and four of the user's own proxy servers in two
// categories, the third row selected, the status line and the Start, Stop and Initialize buttons
// above it. The proxy service is a quiet stand-in (extension enabled, stopped, one connection up).
//
// It stores its document in the proxy settings of the current home: callers point HOME and the
// XDG folders at a temp folder first.

#include <memory>

#include "model/QMSConnections.h"
#include "platform/appkit/Appearance.h"
#include "platform/appkit/Window.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"

namespace sample {

// The proxy service the sampler installs: stopped, extension enabled, nothing to synchronise,
// refresh or ask the system.
class QuietProxyService : public QMSProxyService {
public:
    QuietProxyService() { extensionState_ = QMSProxyExtensionStateEnabled; }
    void synchronizeConnectionProxies() override {}
    void refreshStatus() override {}
    void refreshExtensionStateWithCompletion(ExtensionStateCompletion) override {}
};

// A connection tree the caller fills; nothing starts or stops.
class SampleConnectionTree : public QMSProxyConnectionController {
public:
    QMSConnection::Pointer connections() const override { return root; }
    bool startConnectionForScripting(const QMSConnection::Pointer &, std::string *) override { return false; }
    void stopConnectionForScripting(const QMSConnection::Pointer &) override {}
    QMSConnection::Pointer root = QMSConnections::init();
};

struct ProxyPanesSampleWindow {
    std::shared_ptr<appkit::Window> window;
    // The pane, the service stand-in and the connection tree (installed while this lives).
    std::shared_ptr<void> keepAlive;
};

ProxyPanesSampleWindow makeProxyPanesSampleWindow(const appkit::Appearance &appearance = appkit::Appearance::aqua());

}  // namespace sample
