#include <cstdio>
#include <cstdlib>
#include <string>

#include "QMSAppLockInstall.h"
#include "QMSAppPrefsWindow.h"
#include "QMSAppProxyService.h"
#include "connections/QMSConnectionPaneProxyHost.h"
#include "console/QMSConnectionPaneConsoles.h"
#include "console/QMSSFTPIcon.h"
#include "editing/QMSConnectionEditors.h"
#include "logviews/QMSTrafficMonitor.h"
#include "managed/QMSConnectionManagerClient.h"
#include "managed/QMSManagedConnectionsInstall.h"
#include "model/QMSAppConfig.h"
#include "model/QMSBonjourResponder.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/system/LogindSleepMonitor.h"
#include "platform/system/Updater.h"
#include "platform/system/UserNotificationCenterDBus.h"
#include "platform/system/Workspace.h"
#include "platform/system/X11WindowActivation.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSNetextNetworkPreferences.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSAppKitPresentation.h"
#include "shell/QMSControllerApp.h"
#include "shell/QMSDesktopAppearance.h"
#include "shell/QMSInstanceGuard.h"
#include "shell/QMSPortalFileChooser.h"
#include "shell/QMSStatusImages.h"
#include "shell/QMSTerminationSignals.h"
#include "shell/QMSToolbarImages.h"
#include "sharing/QMSConnectionPaneSharing.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace {

// appLanguage from the settings file; "auto" when the file, the key or a string value is missing.
std::string storedAppLanguage() {
    auto settings = foundation::readPropertyListFile(QMSAppConfig::configFilePath());
    if (!settings || !settings->isDictionary()) return "auto";
    const foundation::Value *language = settings->asDictionary()->find("appLanguage");
    if (!language || !language->isString() || language->asString()->empty()) return "auto";
    return *language->asString();
}

}  // namespace

int main(int argc, char **argv) {
    // The guardian disables the proxy preferences of the network-extension layer: they must be
    // the process-wide preferences before the guardian check.
    QMSNetextNetworkPreferences::install();

    // A launch as the cleanup guardian ends here, before any other initialisation.
    int status = 0;
    if (QMSRunProxyCleanupGuardianIfRequested(argc, argv, &status)) return status;

    // Stop and log-out arrive as signals, turned into termination requests on the main queue.
    QMSTerminationSignals::install();

    // The interface language, before any interface exists.
    const std::string language = storedAppLanguage();
    QMSApplyProcessLanguagePreference(language);
    QMSSetCurrentLanguage(QMSResolveLanguage(language));
    // The proxy configuration's messages (its checks, its store) in that language too.
    QMSInstallInterfaceProxyLocalizer();

    QMSInstanceGuard::claimGuardAtLaunch();

    // Every connection gets the runner (external OpenSSH runner, hostname scripts) with the
    // in-process SSH engine; both are in place before any connection can start.
    QMSLibSSH2Transport::installWithConnectionRunner();
    // Local forwards with Bonjour are announced by avahi-daemon. The host name it announces
    // (renamed "host-2" when another machine holds "host") reaches the extension, whose rules
    // treat this machine's names as local.
    QMSProxyConfiguration::shareLocalHostNames();
    QMSBonjourResponder::install();

    // The toolkit's own lines ("display: ...") go to the application's log, not standard error.
    appkit::setLogHandler([](appkit::LogLevel level, const std::string &line) {
        QMSLogMessage(level == appkit::LogLevel::Info ? "INFO" : "WARN", __FILE__, __LINE__, "appkit", line);
    });

    // Escape finds an alert's Cancel button by its title in the interface's language too.
    appkit::Alert::setCancelTitleSource([] { return QMSLocalizedString("Cancel"); });

    // A link clicked in a text opens in the user's browser.
    appkit::TextView::setLinkOpener([](const std::string &link) {
        if (auto url = foundation::URL::parse(link)) sys::Workspace::openURL(*url);
    });

    // The shipped icon is the application's: windows carry it for task bars and window switchers,
    // alerts show it.
    appkit::Application::shared().setApplicationIconImage(appkit::Image::named(appkit::kImageNameApplicationIcon));

    // On a desktop (DISPLAY set) the toolkit shows its windows, menus and the status item there;
    // otherwise it stays headless.
    auto display = appkit::display::connectDisplay();
    // On a desktop, open and save panels go through the desktop portal first.
    if (display) QMSInstallPortalFileChooser();
    // A copy that hands off to the running one brings that one's windows forward with the time
    // of this launch (its startup notification's, else the server's now): a window manager that
    // prevents focus stealing would otherwise keep them behind the window the user launched from.
    if (display)
        QMSInstanceGuard::setActivationHandler([](pid_t running) {
            const char *startupID = std::getenv("DESKTOP_STARTUP_ID");
            const std::uint32_t time = startupID ? sys::x11::startupNotificationTime(startupID) : 0;
            const int windows = sys::x11::activateWindows({running, {}}, {}, time);
            QMS_LOG_INFO("Tallowgate event=instance_handoff target_pid=%d windows=%d", int(running), windows);
        });

    // Notifications go to the session bus's notification server; without a session bus the
    // centre that shows nothing stays.
    if (auto centre = sys::DBusUserNotificationCenter::create()) sys::UserNotificationCenter::setCurrent(centre);
    // Sleep and wake from logind when the system bus has it; otherwise only the wake detector
    // (suspended time) tells of a wake.
    sys::LogindSleepMonitor::start({}, [](bool watching, const std::string &reason) {
        if (!watching) QMS_LOG_INFO("Tallowgate event=sleep_wake_source source=wake_detector reason=\"%@\"", reason);
    });
    // The proxy service follows the login session's Active property through logind on the system
    // bus (without it, it asks the broker every 15 s while an inactive session is refused).
    QMSProxyService::setLoginSessionBus(std::string());

    // "Automatic" appearance, the status item's colours and reduced motion follow the desktop.
    QMSDesktopAppearance::install();

    QMSLoadStatusImages();
    QMSLoadToolbarImages();
    QMSLoadSFTPImages();
    QMSAppKitPresentation::install();
    // Every connections pane gets the connection editors in place of its stub.
    QMSConnectionEditors::install();
    // Traffic views of the status menu, the detail panes and the pinned panels measure for real.
    QMSInstallTrafficMonitorFactory();
    // Managed connections: their records in the connection model, the ticket window in every pane.
    QMSInstallManagedConnections();
    // The status-menu controller makes the real management-server client.
    QMSConnectionManagerClient::installFactory();
    // ... and the Proxy Servers section in place of its stand-in.
    QMSInstallManualProxySections();

    // Self-update: the General pane answers it and starts its schedule when the main window loads.
    sys::Updater::setShared(sys::Updater::make(sys::UpdaterConfiguration::standard()));

    // The main interface: the delegate with the status menu and the main menu.
    auto &app = appkit::Application::shared();
    auto delegate = std::make_shared<QMSAppDelegate>();
    QMSInstallPrefsWindow(delegate);
    // The app lock in place of the stand-in that never locks.
    QMSInstallAppLock(delegate);
    delegate->makeStatusMenu();
    delegate->installMainMenu();
    QMSControllerApp::installOn(*delegate);
    // The transparent proxy: the real service in place of the shell's stand-in. It reaches the
    // broker and the extension in the installed (or staged) tree, found from this executable.
    auto proxyEntryLog = QMSInstallProxyService(delegate);
    // Sharing: every connections pane gets the share dialog, its generation and quick share.
    QMSInstallSharingOnConnectionPanes();
    // Consoles: every connections pane launches real consoles and keeps its console tabs.
    QMSInstallConnectionPaneConsoles();
    app.setDelegate(delegate);
    delegate->awakeFromNib();

    app.finishLaunching();
    if (!app.didTerminate()) foundation::RunLoop::main().run();
    // Nothing stays announced after the program.
    QMSBonjourResponder::uninstall();
    QMSDesktopAppearance::uninstall();

    // Termination stopped every connection without waiting; their sessions close on worker
    // threads, which must be done before the exit handlers tear libcrypto down. Should one hang,
    // leave without running the exit handlers (the log was flushed by the termination).
    if (!QMSLibSSH2Transport::waitForRunsToEnd(5.0)) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
