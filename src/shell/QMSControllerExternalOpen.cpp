// The status-menu controller's post-connect open actions: the web page or VNC viewer of a local
// forward, the custom URL of a remote forward or SOCKS proxy, opening in a chosen browser or with
// the default handler, and lowering the application's raised windows while another application
// comes to the front.
//
// Every URL here is read with the URL type or built from components, so a setting (which
// imports and shares can set) never adds a component of its own; applications receive the URL
// as one argument from the workspace, never through a shell.

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Text.h"
#include "shell/QMSController.h"
#include "shell/QMSToast.h"

using foundation::QMSFormat;

namespace {

// A host under the reserved top-level domain, so that only browsers answer for it.
constexpr const char *kBrowserPlaceholderURL = "http://tallowgate-browser-probe.invalid/";
constexpr const char *kScreenSharingBundleID = "com.apple.ScreenSharing";

std::string setting(const QMSConnection::Pointer &c, const char *key) { return c->configForKey(key).stringValue(); }

bool isWebURLWithoutCredentials(const foundation::URL &url) {
    return (url.scheme() == "http" || url.scheme() == "https") && !url.host().empty() && url.user().empty() &&
           url.password().empty();
}

// The custom URL of remote forwards and SOCKS proxies: trimmed, then any absolute URL.
std::optional<foundation::URL> trimmedCustomURL(const QMSConnection::Pointer &c, bool *empty) {
    const std::string text = foundation::text::trim(setting(c, ConnectionConfigKey::postConnectURL), true);
    *empty = text.empty();
    if (text.empty()) return std::nullopt;
    return foundation::URL::parse(text);
}

bool containsText(const std::string &haystack, const char *needle) { return haystack.find(needle) != std::string::npos; }

// The scheme a VNC application takes: "vnc" when it declares it (any case); else the first
// scheme of the first type named like a VNC connection or server; else "vnc".
std::string vncSchemeForApplication(const sys::Workspace::ApplicationInfo &app) {
    for (const auto &type : app.urlTypes)
        for (const auto &scheme : type.schemes)
            if (foundation::text::lowercase(scheme) == "vnc") return "vnc";
    for (const auto &type : app.urlTypes) {
        const std::string name = foundation::text::lowercase(type.name);
        if (containsText(name, "vnc") && (containsText(name, "connect") || containsText(name, "server")) &&
            !type.schemes.empty())
            return type.schemes.front();
    }
    return "vnc";
}

std::weak_ptr<QMSController> weakOf(QMSController &controller) {
    return std::static_pointer_cast<QMSController>(controller.shared_from_this());
}

// Off the main thread: queues (controller.*member)(args...) there, dropped if the controller is gone
// by then, and returns true; on the main thread returns false and the caller goes on.
template <class... Params, class... Args>
bool queuedOnMainThread(QMSController &controller, void (QMSController::*member)(Params...), const Args &...args) {
    if (foundation::isMainThread()) return false;
    foundation::DispatchQueue::main().async([weak = weakOf(controller), member, args...] {
        if (auto self = weak.lock()) (self.get()->*member)(args...);
    });
    return true;
}

// Opens url in app with the application's raised windows lowered meanwhile; how it went is
// finished by the controller, with message for a failure, which the user is told about too.
void openURLInApplication(QMSController &controller, const foundation::URL &url, const sys::Workspace::ApplicationInfo &app,
                          const QMSConnection::Pointer &c, const std::string &message) {
    controller.lowerAppWindowsForExternalActivation();
    auto finish = [weak = weakOf(controller), c, url, message](const auto &running, const auto &error) {
        auto self = weak.lock();
        if (!self) return;
        self->finishOpeningExternalApplication(running, error, c->logContext(), QMSFormat("%@ %@", message, url.string()));
        if (error) self->reportPostConnectOpenFailure(c, url, error->localizedDescription());
    };
    sys::Workspace::openURL(url, app, true, finish);
}

}  // namespace

void QMSController::openPostConnectActionForConnection(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    switch (connection->type()) {
    case ConnectionTypeLocalForward: openPostConnectActionForLocalForward(connection); break;
    case ConnectionTypeRemoteForward: openPostConnectURLForRemoteForward(connection); break;
    case ConnectionTypeSOCKSProxy: openPostConnectURLForSOCKSProxy(connection); break;
    default: break;
    }
}

void QMSController::openPostConnectActionForLocalForward(const QMSConnection::Pointer &c) {
    if (!c) return;
    if (queuedOnMainThread(*this, &QMSController::openPostConnectActionForLocalForward, c)) return;
    const std::string context = c->logContext();
    const std::int64_t action = c->configForKey(ConnectionConfigKey::postConnectAction).integerValue();
    const std::string address = setting(c, ConnectionConfigKey::localBindAddress);
    const std::int64_t port = c->configForKey(ConnectionConfigKey::localBindPort).integerValue();
    if (action == 0) return;
    if (action == 1) {
        std::string scheme = setting(c, ConnectionConfigKey::postConnectScheme);
        if (scheme.empty()) scheme = "http";
        const std::string custom = setting(c, ConnectionConfigKey::postConnectURL);
        std::optional<foundation::URL> url;
        if (!custom.empty()) {
            // As stored: no trimming, and no credentials in a page opened on our own endpoint.
            // The editor refuses any other URL; one stored by an import or a share is skipped,
            // and the user is told which and why (the connect's own toast says only that it
            // connected).
            auto parsed = foundation::URL::parse(custom);
            if (!parsed || !isWebURLWithoutCredentials(*parsed)) {
                QMS_LOG_WARN("%@ post-connect web URL was not opened because the custom URL is not an HTTP or HTTPS "
                             "URL without a user name or password",
                             context);
                if (parsed)
                    reportPostConnectOpenFailure(
                        c, *parsed, QMSLocalizedString("Use a complete HTTP or HTTPS URL without a username or password."));
                return;
            }
            url = parsed;
        } else {
            const std::string lowerScheme = foundation::text::lowercase(scheme);
            if ((lowerScheme == "http" || lowerScheme == "https") && port >= 1 && port <= 65535) {
                foundation::URLComponents parts;
                parts.scheme = lowerScheme;
                parts.host = foundation::text::trim(address, true);
                if (parts.host.empty() || parts.host == "*") parts.host = "127.0.0.1";
                parts.port = int(port);
                url = foundation::URL::fromComponents(parts);
            }
        }
        if (!url) {
            QMS_LOG_WARN("%@ post-connect web URL was not opened because the local endpoint is invalid", context);
            return;
        }
        openPostConnectURL(*url, c, "could not open the configured post-connect destination",
                           "could not open the local endpoint in the selected browser");
        return;
    }
    if (action != 2) {
        QMS_LOG_WARN("%@ post-connect action has an unknown value", context);
        return;
    }

    // VNC viewer.
    std::string host = address;
    if (host.empty() || host == "*" || host == "localhost") host = "127.0.0.1";
    if (port < 1 || port > 65535) {
        QMS_LOG_WARN("%@ post-connect VNC target was not opened because the local port is invalid", context);
        return;
    }
    const std::string bundleID = setting(c, ConnectionConfigKey::postConnectVNCBundleID);
    std::string scheme = "vnc";
    if (!bundleID.empty())
        if (auto app = sys::Workspace::applicationForBundleIdentifier(bundleID); app && !app->urlTypes.empty())
            scheme = vncSchemeForApplication(*app);
    std::string effectiveApp = bundleID;
    if (effectiveApp.empty())
        if (auto probe = foundation::URL::parse("vnc://127.0.0.1:5900"))
            if (auto handler = sys::Workspace::applicationToOpenURL(*probe)) effectiveApp = handler->bundleIdentifier;
    foundation::URLComponents parts;
    parts.scheme = scheme;
    parts.host = host;
    parts.port = int(port);
    const std::string user = setting(c, ConnectionConfigKey::postConnectVNCUsername);
    if (effectiveApp == kScreenSharingBundleID && !user.empty()) parts.user = user;
    auto url = foundation::URL::fromComponents(parts);
    if (!url) return;

    const std::string bookmark = setting(c, ConnectionConfigKey::postConnectVNCAppBookmark);
    if (!bookmark.empty()) {
        bool stale = false;
        if (auto app = sys::Workspace::applicationForBookmark(bookmark, &stale)) {
            if (stale)
                QMS_LOG_WARN("%@ selected VNC application bookmark is stale; attempting to open the selected app", context);
            openURLInApplication(*this, *url, *app, c, "could not open the VNC target in the selected app");
            return;
        }
        QMS_LOG_WARN("%@ selected VNC application could not be restored from its security bookmark", context);
    }
    if (bundleID.empty()) {
        if (bookmark.empty())
            openURLWithDefaultHandler(*url, c, "could not open the configured post-connect destination");
        return;
    }
    auto app = sys::Workspace::applicationForBundleIdentifier(bundleID);
    if (!app) {
        QMS_LOG_WARN("%@ selected VNC application is no longer available", context);
        return;
    }
    openURLInApplication(*this, *url, *app, c, "could not open the VNC target in the selected app");
}

void QMSController::openPostConnectURLForRemoteForward(const QMSConnection::Pointer &c) {
    if (!c) return;
    if (queuedOnMainThread(*this, &QMSController::openPostConnectURLForRemoteForward, c)) return;
    if (c->configForKey(ConnectionConfigKey::postConnectAction).integerValue() != 1) return;
    bool empty = false;
    auto url = trimmedCustomURL(c, &empty);
    if (empty) return;
    if (!url) {
        QMS_LOG_WARN("%@ post-connect URL was not opened because the custom URL is invalid", c->logContext());
        return;
    }
    openPostConnectURL(*url, c, "could not open the configured post-connect URL",
                       "could not open the configured post-connect URL");
}

void QMSController::openPostConnectURLForSOCKSProxy(const QMSConnection::Pointer &c) {
    if (!c) return;
    if (queuedOnMainThread(*this, &QMSController::openPostConnectURLForSOCKSProxy, c)) return;
    const std::int64_t action = c->configForKey(ConnectionConfigKey::postConnectAction).integerValue();
    if (action != 1 && action != 3) return;
    bool empty = false;
    auto url = trimmedCustomURL(c, &empty);
    if (action == 1) {
        if (empty) return;
        if (url) {
            openPostConnectURL(*url, c, "could not open the configured SOCKS post-connect URL",
                               "could not open the configured SOCKS post-connect URL");
            return;
        }
    } else {
        if (empty) return openProxyBrowserForSOCKSConnectionURL(c, std::nullopt);
        if (url && isWebURLWithoutCredentials(*url)) return openProxyBrowserForSOCKSConnectionURL(c, url);
    }
    QMS_LOG_WARN("%@ SOCKS post-connect URL was not opened because the custom URL is invalid", c->logContext());
}

void QMSController::openPostConnectURL(const foundation::URL &url, const QMSConnection::Pointer &c,
                                       const std::string &defaultMessage, const std::string &selectedBrowserMessage) {
    const std::string context = c->logContext();
    const std::string browserID = setting(c, ConnectionConfigKey::postConnectBrowserBundleID);
    if (browserID.empty()) return openURLWithDefaultHandler(url, c, defaultMessage);
    std::optional<sys::Workspace::ApplicationInfo> browser;
    if (auto probe = foundation::URL::parse(kBrowserPlaceholderURL))
        for (auto &app : sys::Workspace::applicationsToOpenURL(*probe))
            if (app.bundleIdentifier == browserID) {
                browser = std::move(app);
                break;
            }
    if (!browser) {
        // No fallback to the default browser: the user chose this one.
        const std::string reason = QMSLocalizedString("The selected browser is no longer installed.");
        QMS_LOG_WARN("%@ %@ %@: %@", context, selectedBrowserMessage, url.string(), reason);
        reportPostConnectOpenFailure(c, url, reason);
        return;
    }
    openURLInApplication(*this, url, *browser, c, selectedBrowserMessage);
}

void QMSController::openURLWithDefaultHandler(const foundation::URL &url, const QMSConnection::Pointer &c,
                                              const std::string &message) {
    if (auto handler = sys::Workspace::applicationToOpenURL(url))
        return openURLInApplication(*this, url, *handler, c, message);
    lowerAppWindowsForExternalActivation();
    if (!sys::Workspace::openURL(url)) {
        restoreAppWindowLevelsAfterExternalActivation();
        const std::string reason = QMSFormat(QMSLocalizedString("No application is set to open %@ links."), url.scheme());
        QMS_LOG_WARN("%@ %@ %@: %@", c->logContext(), message, url.string(), reason);
        reportPostConnectOpenFailure(c, url, reason);
    }
}

void QMSController::reportPostConnectOpenFailure(const QMSConnection::Pointer &c, const foundation::URL &url,
                                                 const std::string &reason) {
    // The toast and the notification stay on screen and in the notification list: no user name or
    // password of the configured URL goes there (the log line is redacted on its own).
    const std::string text = QMSFormat(QMSLocalizedString("Could not open %@: %@"), url.stringWithoutUserInfo(), reason);
    // Two turns of the main queue later: the connect's own "Connection successful" toast, queued
    // in the turn that ran the action, comes first and does not replace this one.
    foundation::DispatchQueue::main().async([weak = weakOf(*this), c, text] {
        foundation::DispatchQueue::main().async([weak, c, text] {
            auto self = weak.lock();
            if (!self) return;
            if (auto window = self->visibleMainWindow()) return QMSToastShow(window, QMSToastKindError, QMSFormat("%@: %@", c->name(), text));
            self->sendApplicationNotificationWithTitle(c->name(), text);
        });
    });
}

void QMSController::finishOpeningExternalApplication(const std::optional<sys::Workspace::RunningApplication> &application,
                                                     const std::optional<foundation::Error> &error,
                                                     const std::string &logContext, const std::string &message) {
    if (error) {
        QMS_LOG_WARN("%@ %@: %@", logContext, message, error->localizedDescription());
        if (appkit::Application::shared().isActive()) restoreAppWindowLevelsAfterExternalActivation();
        return;
    }
    if (application) {
        // The windows stay lowered until this application is active again.
        sys::Workspace::activateApplication(*application);
        return;
    }
    if (appkit::Application::shared().isActive()) restoreAppWindowLevelsAfterExternalActivation();
}

void QMSController::lowerAppWindowsForExternalActivation() {
    if (!externalActivationWindowLevels_.empty()) return;
    for (const auto &window : appkit::Application::shared().windows()) {
        if (!window || window->level() < 1) continue;
        externalActivationWindowLevels_.emplace_back(window, window->level());
        window->setLevel(appkit::WindowLevel::Normal);
    }
}

void QMSController::restoreAppWindowLevelsAfterExternalActivation() {
    if (queuedOnMainThread(*this, &QMSController::restoreAppWindowLevelsAfterExternalActivation)) return;
    for (const auto &[weakWindow, level] : externalActivationWindowLevels_)
        if (auto window = weakWindow.lock()) window->setLevel(level);
    externalActivationWindowLevels_.clear();
}
