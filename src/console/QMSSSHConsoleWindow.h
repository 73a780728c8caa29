#pragma once
// One terminal console: a child process on a pseudo-terminal (the system ssh client against one
// host, or the login shell for the local console) shown in a terminal view, either in a window of
// its own or as a view the connections pane embeds in a tab. Built from a ConsoleConfiguration;
// starts nothing until opened. It answers the host's password prompt once while signing in, shows
// internal aliases in prompts as the names the user knows, explains a connection that fails at
// once, follows the console theme, and posts kDidFinishNotification exactly once, when its view
// is closed and its process has ended.
//
// Main thread only: the process reports on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/QMSConsoleConfiguration.h"
#include "console/QMSConsoleOutputFilter.h"
#include "console/QMSConsoleTerminalView.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PseudoTerminalProcess.h"

namespace appkit {
class Screen;
}

class QMSSSHConsoleWindow : public appkit::WindowController,
                            public appkit::WindowDelegate,
                            public appkit::TerminalViewDelegate,
                            public foundation::PseudoTerminalProcessDelegate {
public:
    // Posted once per console (object: the console); user information kMessageKey (text, maybe
    // empty) only when the connection failed within kFailedAtOnceSeconds.
    static constexpr const char *kDidFinishNotification = "QMSSSHConsoleWindowDidFinish";
    static constexpr const char *kMessageKey = "message";
    // Posted for the duplicate command (object: the console).
    static constexpr const char *kDuplicateRequestedNotification = "QMSSSHConsoleDuplicateRequested";
    static constexpr const char *kWindowTabbingIdentifier = "net.quillmoor.tallowgate.ssh-console";
    static constexpr double kContentWidth = 860, kContentHeight = 540;
    // The end of the process is handled this long after it is reported.
    static constexpr double kProcessEndDelay = 0.18;
    // A process that fails sooner than this after its start reports its last output line.
    static constexpr double kFailedAtOnceSeconds = 15;
    // Saved passwords are answered only this long after the start (the sign-in).
    static constexpr double kSignInSeconds = 60;
    // Output held back as a possible prompt start is shown after this long without more output.
    static constexpr double kHeldBackOutputSeconds = 0.1;

    // Builds a console (nothing starts). screen: a new console window is centred on its visible
    // frame (window form only).
    static std::shared_ptr<QMSSSHConsoleWindow> initWithConfiguration(const foundation::Dictionary &configuration,
                                                                       bool embedded = false,
                                                                       std::shared_ptr<appkit::Screen> screen = nullptr);
    // Deletes the configuration's temporary ssh configuration file (errors ignored).
    ~QMSSSHConsoleWindow() override;

    // The console theme changed: the user information's QMSConsoleAppearanceKey text is applied.
    void consoleAppearanceDidChange(const foundation::Notification &notification);
    // Window form: on the next turn of the main queue, shows the window (as a tab of another
    // visible console window when there is one) and starts the process.
    void open();
    // The view, for the caller to place in a tab.
    std::shared_ptr<QMSConsoleTerminalView> embeddedTerminalView() const { return terminalView; }
    // Embedded form: starts the process, once.
    void openEmbedded();
    // Embedded form: the view becomes its window's first responder.
    void focusEmbedded();
    // Moves an embedded console into a new window of its own near a screen point.
    void detachEmbeddedAtPoint(appkit::Point point);
    // Embedded form: ends the console.
    void closeEmbedded();
    // The application is terminating: a running process is told to end.
    void stopForApplicationTermination();
    bool isLocalConsole() const { return local_; }
    // Local console: the title to show; the window follows while it shows the old one.
    void updateLocalizedLocalConsoleTitle(const std::string &title);

    // appkit::WindowDelegate
    void windowWillClose(appkit::Window &window) override;
    void windowWillEnterFullScreen(appkit::Window &window) override;
    void windowDidExitFullScreen(appkit::Window &window) override;
    // appkit::TerminalViewDelegate
    void send(appkit::TerminalView &view, std::string_view data) override;
    void sizeChanged(appkit::TerminalView &view, int columns, int rows) override;
    void setTerminalTitle(appkit::TerminalView &view, const std::string &title) override;
    void requestOpenLink(appkit::TerminalView &view, const std::string &link) override;
    void bell(appkit::TerminalView &view) override;
    // foundation::PseudoTerminalProcessDelegate
    void dataReceived(foundation::PseudoTerminalProcess &process, std::string_view data) override;
    void processTerminated(foundation::PseudoTerminalProcess &process, std::optional<int> exitCode) override;
    foundation::TerminalWindowSize getWindowSize(foundation::PseudoTerminalProcess &process) override;

    // Opens http and https links (the default: the desktop's handler). Tests record instead.
    static void setLinkOpener(std::function<void(const std::string &url)> opener);

    std::shared_ptr<QMSConsoleTerminalView> terminalView;

    // ---- State, for the pane and tests
    const std::string &executable() const { return executable_; }
    const std::vector<std::string> &arguments() const { return arguments_; }
    const std::string &defaultTitle() const { return defaultTitle_; }
    const std::string &consoleAppearance() const { return consoleAppearance_; }
    bool isEmbedded() const { return embedded_; }
    bool isClosed() const { return closed_; }
    bool isTerminated() const { return terminated_; }
    bool isFinishPosted() const { return finishPosted_; }
    const std::shared_ptr<foundation::PseudoTerminalProcess> &process() const { return process_; }
    const QMSConsoleOutputFilter &outputFilter() const { return filter_; }

private:
    QMSSSHConsoleWindow() = default;
    void setUp(const foundation::Dictionary &configuration, std::shared_ptr<appkit::Screen> screen);
    std::shared_ptr<appkit::Window> makeWindow(appkit::Rect contentRect, const std::string &title);
    void present();
    void startProcess();
    void startSystemSSHAccess();
    void stopSystemSSHAccess();
    void applyConsoleAppearance();
    void handleProcessEnd(std::optional<int> exitCode);
    void endConsole();
    void postFinishIfNeeded();
    void flushHeldBackOutput();

    bool embedded_ = false, local_ = false;
    std::string defaultTitle_, executable_;
    std::vector<std::string> arguments_;
    std::optional<std::string> workingDirectory_;
    QMSConsoleOutputFilter filter_;
    std::string consoleAppearance_ = "auto";
    std::shared_ptr<foundation::PseudoTerminalProcess> process_;
    std::optional<double> processStartedAt_;
    std::optional<std::string> terminationMessage_;
    bool showTerminationError_ = false, closed_ = false, terminated_ = false, finishPosted_ = false;
    std::vector<foundation::Data> systemSSHBookmarks_;
    std::optional<std::string> temporarySSHConfigPath_;
    std::vector<std::string> systemSSHScopedFolders_;
    // Counts output chunks, so a delayed flush knows whether more output came meanwhile.
    unsigned long outputGeneration_ = 0;
    foundation::ObserverToken appearanceObserver_, terminationObserver_;
};
