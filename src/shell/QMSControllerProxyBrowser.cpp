// The proxy browser: a window of Chrome, Edge or Chromium started with a profile of its own whose
// only proxy is a SOCKS connection's local endpoint, so that browsing in it goes through the
// tunnel. The browser is an ordinary child process that is started and then left alone.

#include <arpa/inet.h>
#include <unistd.h>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"
#include "shell/QMSController.h"
#include "shell/QMSToast.h"

namespace {

bool isPlainHost(const std::string &host) {
    in6_addr address{};
    return QMSConnection::isValidIP(host) || QMSConnection::isValidHost(host) ||
           ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

const std::vector<std::string> &QMSController::proxyBrowserBundleIdentifiers() {
    static const std::vector<std::string> ids{"google-chrome.desktop", "microsoft-edge.desktop", "chromium.desktop"};
    return ids;
}

void QMSController::openProxyBrowserForSOCKSConnection(const QMSConnection::Pointer &c) {
    if (!c || c->type() != ConnectionTypeSOCKSProxy) return;
    const ConnectionStatus status = c->status();
    if (status & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)) return;
    const ConnectionStatus state = status & ConnectionStatusStateMask;
    if (state == ConnectionStatusConnected) return openProxyBrowserForSOCKSConnectionURL(c, std::nullopt);
    // A second request while the first waits is absorbed.
    if (!pendingProxyBrowserConnections_.insert(c).second) return;
    if (state == ConnectionStatusConnecting || c->isReconnecting()) return;
    std::string error;
    if (!startConnectionForScripting(c, &error)) {
        pendingProxyBrowserConnections_.erase(c);
        if (!error.empty()) QMSToastShow(appkit::Application::shared().mainWindow(), 2, error);
    }
}

void QMSController::openProxyBrowserForSOCKSConnectionURL(const QMSConnection::Pointer &c,
                                                          const std::optional<foundation::URL> &url) {
    if (!c) return;
    // The local endpoint: wildcard and loopback names mean the IPv4 loopback, "::" the IPv6 one.
    std::string host = c->configForKey(ConnectionConfigKey::localBindAddress).stringValue();
    if (host.empty() || host == "*" || host == "0.0.0.0" || host == "localhost") host = "127.0.0.1";
    else if (host == "::") host = "::1";
    const std::int64_t port = c->configForKey(ConnectionConfigKey::localBindPort).integerValue();
    // The browser reads "--proxy-server" as a list of rules: an address from an import or a share
    // must be a plain host name or IP address, so that it cannot add a rule of its own.
    std::optional<foundation::URL> proxy;
    if (port >= 1 && port <= 65535 && isPlainHost(host)) {
        foundation::URLComponents parts;
        parts.scheme = "socks5";
        parts.host = host;
        parts.port = int(port);
        proxy = foundation::URL::fromComponents(parts);
    }
    if (!proxy) return reportProxyBrowserError(QMSLocalizedString("Invalid local SOCKS endpoint."), c);

    std::optional<sys::Workspace::ApplicationInfo> browser;
    for (const auto &id : proxyBrowserBundleIdentifiers())
        if ((browser = sys::Workspace::applicationForBundleIdentifier(id))) break;
    // The first browser found is used even when its executable proves unusable.
    if (!browser || browser->executablePath.empty() || ::access(browser->executablePath.c_str(), X_OK) != 0)
        return reportProxyBrowserError(QMSLocalizedString("Chrome, Edge or Chromium is required to open the proxy browser."), c);

    const std::string uuidSetting = c->configForKey(ConnectionConfigKey::UUID).stringValue();
    const std::string uuid = foundation::isUUID(uuidSetting) ? foundation::text::uppercase(uuidSetting) : "default";
    const std::string profile = foundation::paths::join(
        foundation::paths::join(foundation::paths::join(foundation::paths::applicationSupport(), "Proxy Browser"),
                                browser->bundleIdentifier),
        foundation::QMSFormat("%@-%ld", uuid, port));
    if (!foundation::paths::createDirectories(profile))
        return reportProxyBrowserError(QMSLocalizedString("Could not prepare the proxy browser profile."), c);

    foundation::Process process(browser->executablePath,
                                {"--user-data-dir=" + profile, "--proxy-server=" + proxy->string(), "--disable-quic",
                                 "--no-first-run", "--new-window", url ? url->string() : std::string("about:blank")});
    process.setStandardOutput(foundation::ProcessStream::nullDevice());
    process.setStandardError(foundation::ProcessStream::nullDevice());
    lowerAppWindowsForExternalActivation();
    if (!process.launch()) {
        restoreAppWindowLevelsAfterExternalActivation();
        return reportProxyBrowserError(QMSLocalizedString("Could not open the proxy browser."), c);
    }
    // The windows stay lowered until this application is active again; the browser is not watched.
    QMS_LOG_INFO("%@ proxy browser opened through local SOCKS endpoint %@:%ld", c->logContext(), host, port);
}

void QMSController::reportProxyBrowserError(const std::string &message, const QMSConnection::Pointer &c) {
    QMS_LOG_WARN("%@ %@", c ? c->logContext() : std::string(), message);
    auto &app = appkit::Application::shared();
    auto window = app.mainWindow();
    if (!window) window = app.keyWindow();
    QMSToastShow(window, 2, message);
}
