/*
 * Runs a configured command on a pseudo-terminal and shows it in a terminal view, either in a
 * window of its own or embedded in another one. Setting up builds the view, the process object and
 * the observers, but the command starts only when the console is presented or opened embedded, and
 * only once. Output passes through a filter that may answer prompts or hold text back, while typed
 * input goes straight to the process. A console ends from either side, by its process exiting or
 * by being closed, and both ways meet in one place that posts the finish notification a single
 * time.
 */
#include "console/QMSSSHConsoleWindow.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/URL.h"
#include "platform/system/Workspace.h"

using namespace appkit;

namespace {

constexpr unsigned kConsoleWindowStyle =
    WindowStyle::Titled | WindowStyle::Closable | WindowStyle::Miniaturizable | WindowStyle::Resizable;

// One opener is shared by all consoles. It is returned by reference so that setLinkOpener can
// replace it, and as a local static it is built on first use, whatever the order of static
// initialisation.
std::function<void(const std::string &)> &linkOpener() {
    static std::function<void(const std::string &)> opener = [](const std::string &link) {
        if (auto url = foundation::URL::parse(link)) sys::Workspace::openURL(*url);
    };
    return opener;
}

// Uptime is used and not the time of day, because handleProcessEnd subtracts two of these values
// and a change of the system clock would distort the result.
double now() { return foundation::Clock::current().uptime(); }

unsigned short clampToShort(double value) {
    // Written as a negation so that NaN is caught together with zero and negative values;
    // converting NaN to an integer is undefined. Otherwise 80.9 gives 80 and 70000 gives 65535.
    if (!(value > 0)) return 0;
    return static_cast<unsigned short>(std::min(65535.0, std::floor(value)));
}

}  // namespace

// An empty function is allowed and turns link opening off, since requestOpenLink tests the opener
// before calling it.
void QMSSSHConsoleWindow::setLinkOpener(std::function<void(const std::string &)> opener) { linkOpener() = std::move(opener); }

std::shared_ptr<QMSSSHConsoleWindow> QMSSSHConsoleWindow::initWithConfiguration(const foundation::Dictionary &configuration,
                                                                                bool embedded,
                                                                                std::shared_ptr<Screen> screen) {
    // Construction and setUp are separate steps because setUp hands out shared and weak pointers
    // to the console, which do not exist while the constructor runs. embedded_ must be set in
    // between, as setUp decides by it whether to make a window.
    auto console = std::shared_ptr<QMSSSHConsoleWindow>(new QMSSSHConsoleWindow());
    console->embedded_ = embedded;
    console->setUp(configuration, std::move(screen));
    return console;
}

void QMSSSHConsoleWindow::setUp(const foundation::Dictionary &dictionary, std::shared_ptr<Screen> screen) {
    const QMSConsoleConfiguration configuration = QMSConsoleConfiguration::from(dictionary);
    local_ = configuration.local;
    systemSSHBookmarks_ = configuration.systemSSHBookmarks;
    temporarySSHConfigPath_ = configuration.sshConfigPath;
    filter_ = QMSConsoleOutputFilter::forConsole(configuration);
    defaultTitle_ = configuration.title;
    consoleAppearance_ = configuration.consoleAppearance;
    QMSConsoleCommand command = QMSConsoleCommandFor(configuration);
    executable_ = std::move(command.executable);
    arguments_ = std::move(command.arguments);
    workingDirectory_ = std::move(command.workingDirectory);

    // The view has to exist before makeWindow, which takes it as the window's content.
    terminalView = std::make_shared<QMSConsoleTerminalView>(Rect{0, 0, kContentWidth, kContentHeight});
    if (!embedded_) {
        auto window = makeWindow({0, 0, kContentWidth, kContentHeight}, defaultTitle_);
        if (screen) {
            // The window is centred in the part of the screen left free for windows: in a visible
            // width of 1920 starting at 0, a frame 800 wide gets x = 960 - 400 = 560.
            Rect visible = screen->visibleFrame(), frame = window->frame();
            window->setFrameOrigin({visible.midX() - frame.width() / 2, visible.midY() - frame.height() / 2});
        } else {
            window->center();
        }
        setWindow(window);
    }

    auto self = sharedAs<QMSSSHConsoleWindow>();
    // The closures below are kept by objects the console holds or by the notification center. A
    // strong pointer in them would keep the console alive, and its destructor would never run.
    std::weak_ptr<QMSSSHConsoleWindow> weak = self;
    terminalView->setDelegate(std::static_pointer_cast<TerminalViewDelegate>(self));
    terminalView->appearanceDidChange = [weak] {
        if (auto console = weak.lock()) console->applyConsoleAppearance();
    };
    terminalView->duplicateRequested = [weak] {
        if (auto console = weak.lock())
            foundation::NotificationCenter::defaultCenter().post(kDuplicateRequestedNotification, console.get());
    };
    process_ = foundation::PseudoTerminalProcess::make(std::static_pointer_cast<foundation::PseudoTerminalProcessDelegate>(self));

    auto &center = foundation::NotificationCenter::defaultCenter();
    appearanceObserver_ = center.addObserver(QMSConsoleAppearanceDidChange, nullptr, [weak](const foundation::Notification &n) {
        if (auto console = weak.lock()) console->consoleAppearanceDidChange(n);
    });
    terminationObserver_ = center.addObserver(kApplicationWillTerminateNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto console = weak.lock()) console->stopForApplicationTermination();
    });
    // Comes last because the colours depend on the window or view made above.
    applyConsoleAppearance();
}

std::shared_ptr<Window> QMSSSHConsoleWindow::makeWindow(Rect contentRect, const std::string &title) {
    auto window = Window::make(contentRect, kConsoleWindowStyle);
    window->setTitle(title);
    // present looks for this same identifier to find a window to join as a tab.
    window->setTabbingIdentifier(kWindowTabbingIdentifier);
    window->setTabbingMode(TabbingMode::Preferred);
    window->setCollectionBehavior(window->collectionBehavior() | CollectionBehavior::FullScreenPrimary);
    window->setLevel(WindowLevel::Floating);
    window->setContentView(terminalView);
    // The console still holds the window after it closes, so closing must not release it.
    window->setReleasedWhenClosed(false);
    window->setDelegate(std::static_pointer_cast<WindowDelegate>(sharedAs<QMSSSHConsoleWindow>()));
    return window;
}

QMSSSHConsoleWindow::~QMSSSHConsoleWindow() {
    stopSystemSSHAccess();
    // The temporary configuration file lives as long as the console, so it is there whenever the
    // command starts. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    if (temporarySSHConfigPath_) {
        std::error_code ignored;
        std::filesystem::remove(*temporarySSHConfigPath_, ignored);
    }
}

void QMSSSHConsoleWindow::consoleAppearanceDidChange(const foundation::Notification &notification) {
    const foundation::Value *value = notification.userInfo.find(QMSConsoleAppearanceKey);
    // A notification without a string value leaves the current setting as it is.
    if (!value || !value->isString()) return;
    consoleAppearance_ = *value->asString();
    applyConsoleAppearance();
}

void QMSSSHConsoleWindow::applyConsoleAppearance() {
    Appearance effective;
    // A console with its own window follows that window. An embedded one asks its view, which
    // takes on the look of the place it sits in.
    if (!embedded_) {
        if (auto w = window()) effective = w->effectiveAppearance();
    } else {
        effective = terminalView->effectiveAppearance();
    }
    const bool effectiveDark = effective.bestMatch({Appearance::kAqua, Appearance::kDarkAqua}) == Appearance::kDarkAqua;
    // "dark" forces dark and "auto" follows the surroundings; any other value gives the light
    // colours.
    const bool dark = consoleAppearance_ == "dark" || (consoleAppearance_ == "auto" && effectiveDark);
    const Color background = dark ? Color::black() : Color::whiteColor();
    const Color foreground = dark ? Color::whiteColor() : Color::black();
    terminalView->setNativeBackgroundColor(background);
    terminalView->setNativeForegroundColor(foreground);
    terminalView->setCaretColor(foreground);
    terminalView->layer().setBackgroundColor(background);
}

void QMSSSHConsoleWindow::open() {
    if (embedded_) return;
    std::weak_ptr<QMSSSHConsoleWindow> weak = sharedAs<QMSSSHConsoleWindow>();
    // Presenting waits for a later turn of the main queue, and a console released before then is
    // simply not shown.
    foundation::DispatchQueue::main().async([weak] {
        if (auto console = weak.lock()) console->present();
    });
}

void QMSSSHConsoleWindow::present() {
    Application::shared().activate(true);
    if (auto w = window()) {
        // The window joins the first other visible console window as a tab before it is brought to
        // the front, so it does not appear separately first.
        for (const auto &other : Application::shared().orderedWindows())
            if (other != w && other->isVisible() && other->tabbingIdentifier() == kWindowTabbingIdentifier) {
                other->addTabbedWindow(w, WindowOrderingMode::Above);
                break;
            }
        w->makeKeyAndOrderFront();
        w->orderFrontRegardless();
        w->makeFirstResponder(terminalView);
    }
    // A console detached from its tab keeps the process it has.
    if (processStartedAt_) return;
    startSystemSSHAccess();
    startProcess();
}

void QMSSSHConsoleWindow::openEmbedded() {
    // Each start path checks processStartedAt_, so a second call cannot launch the command again,
    // and a console already closed stays closed.
    if (!embedded_ || closed_ || processStartedAt_) return;
    startSystemSSHAccess();
    startProcess();
    if (auto w = terminalView->window()) w->makeFirstResponder(terminalView);
}

void QMSSSHConsoleWindow::focusEmbedded() {
    if (!embedded_) return;
    if (auto w = terminalView->window()) w->makeFirstResponder(terminalView);
}

void QMSSSHConsoleWindow::startProcess() {
    // Set before the launch so that a failed launch counts as a start too: it is not tried again,
    // and handleProcessEnd can measure how soon the end came.
    processStartedAt_ = now();
    auto started = process_->startProcess(executable_, arguments_, std::nullopt, std::nullopt, workingDirectory_);
    if (!started) {
        // Shown like any output of a program that could not run; the end follows as usual.
        terminalView->feed(started.error().localizedDescription() + "\r\n");
        // No exit code exists for a program that never ran. handleProcessEnd treats the missing
        // code as a failure.
        processTerminated(*process_, std::nullopt);
        return;
    }
    // Saved passwords are typed only while signing in.
    std::weak_ptr<QMSSSHConsoleWindow> weak = sharedAs<QMSSSHConsoleWindow>();
    // After this delay the filter no longer answers, so later output that merely looks like a
    // password prompt gets no password.
    foundation::DispatchQueue::main().asyncAfter(kSignInSeconds, [weak] {
        if (auto console = weak.lock()) console->filter_.stopAnswering();
    });
}

void QMSSSHConsoleWindow::startSystemSSHAccess() {
    // Folders need no grant on Linux: a bookmark is the folder's path, used while it exists.
    if (!systemSSHScopedFolders_.empty()) return;
    for (const auto &bookmark : systemSSHBookmarks_) {
        std::string path(bookmark.begin(), bookmark.end());
        std::error_code error;
        // Bookmarks that are empty, relative or no longer name a folder are skipped without a
        // message.
        if (!path.empty() && path.front() == '/' && std::filesystem::is_directory(path, error))
            systemSSHScopedFolders_.push_back(std::move(path));
    }
}

void QMSSSHConsoleWindow::stopSystemSSHAccess() { systemSSHScopedFolders_.clear(); }

void QMSSSHConsoleWindow::detachEmbeddedAtPoint(Point p) {
    if (!embedded_ || closed_) return;
    // The view is taken out of its old place before it becomes the content of the new window. The
    // process is not touched and goes on running.
    terminalView->removeFromSuperview();
    // The content is placed so that the point lies 160 in from its left edge and 28 below its top:
    // for the point (500, 700), the left edge is at 340 and the top at 728.
    auto window = makeWindow({p.x - 160, p.y - kContentHeight + 28, kContentWidth, kContentHeight}, defaultTitle_);
    // Cleared before applyConsoleAppearance runs, which otherwise would still take its colours
    // from the view and not from the new window.
    embedded_ = false;
    setWindow(window);
    for (const auto &screen : Screen::screens()) {
        if (!screen->frame().contains(p)) continue;
        Rect visible = screen->visibleFrame(), frame = window->frame();
        // Keeps the window within the screen that holds the point. With a visible range of 0 to
        // 1920 and a width of 800, x = 1500 becomes 1120. A window wider than the screen is set to
        // the left edge, since the inner maximum then yields visible.minX().
        double x = std::min(std::max(frame.minX(), visible.minX()), std::max(visible.minX(), visible.maxX() - frame.width()));
        double y = std::min(std::max(frame.minY(), visible.minY()), std::max(visible.minY(), visible.maxY() - frame.height()));
        window->setFrameOrigin({x, y});
        break;
    }
    applyConsoleAppearance();
    Application::shared().activate(true);
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(terminalView);
}

void QMSSSHConsoleWindow::closeEmbedded() {
    if (!embedded_ || closed_) return;
    endConsole();
}

void QMSSSHConsoleWindow::windowWillClose(Window &) { endConsole(); }

// The floating level is meant for a window among others, so it is dropped for full screen and set
// again on leaving it.
void QMSSSHConsoleWindow::windowWillEnterFullScreen(Window &w) { w.setLevel(WindowLevel::Normal); }

void QMSSSHConsoleWindow::windowDidExitFullScreen(Window &w) {
    w.setLevel(WindowLevel::Floating);
    w.orderFrontRegardless();
}

void QMSSSHConsoleWindow::endConsole() {
    // Set first so that handleProcessEnd, arriving later for the process stopped here, finds the
    // console closed and does not close it again.
    closed_ = true;
    filter_.stopAnswering();
    if (process_->isRunning()) process_->terminate();
    // The actual exit is not waited for: a closed console counts as ended, so the finish
    // notification goes out now.
    terminated_ = true;
    // With its delegate gone, the view can no longer send input or size changes to the stopped
    // process.
    terminalView->setDelegate({});
    postFinishIfNeeded();
}

void QMSSSHConsoleWindow::stopForApplicationTermination() {
    // Only the process is stopped when the application quits; the console is not closed and posts
    // no finish notification from here.
    if (process_->isRunning()) process_->terminate();
}

void QMSSSHConsoleWindow::updateLocalizedLocalConsoleTitle(const std::string &title) {
    if (!local_) return;
    // Only a title that is still the default is replaced, so one set by the running program stays.
    // The comparison needs the old defaultTitle_, which is why that is updated afterwards.
    if (auto w = isWindowLoaded() ? window() : nullptr; w && w->title() == defaultTitle_) w->setTitle(title);
    defaultTitle_ = title;
}

void QMSSSHConsoleWindow::postFinishIfNeeded() {
    // Both flags are required because closing and process end can come in either order.
    // finishPosted_ keeps the second of them from posting again.
    if (!closed_ || !terminated_ || finishPosted_) return;
    finishPosted_ = true;
    stopSystemSSHAccess();
    foundation::Dictionary userInfo;
    // The message key is present only when the process failed soon after its start; without it,
    // observers see an ordinary end.
    if (showTerminationError_) userInfo.set(kMessageKey, terminationMessage_.value_or(""));
    foundation::NotificationCenter::defaultCenter().post(kDidFinishNotification, this, std::move(userInfo));
}

// ---- Terminal view

void QMSSSHConsoleWindow::send(TerminalView &, std::string_view data) { process_->send(data); }

void QMSSSHConsoleWindow::sizeChanged(TerminalView &, int, int) {
    // The size is taken from getWindowSize and not from the arguments, as the process is given the
    // pixel size along with rows and columns.
    if (process_->isRunning()) process_->setWindowSize(getWindowSize(*process_));
}

void QMSSSHConsoleWindow::setTerminalTitle(TerminalView &, const std::string &title) {
    // Only a console's own window takes the program's title: an embedded console's view sits in
    // the main window, whose title is not the program's to change.
    if (title.empty() || embedded_) return;
    if (auto w = isWindowLoaded() ? window() : nullptr) w->setTitle(title);
}

void QMSSSHConsoleWindow::requestOpenLink(TerminalView &, const std::string &link) {
    auto url = foundation::URL::parse(link);
    // Links come from whatever the program prints, so only web addresses are passed on. Other
    // schemes, such as file, are ignored.
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return;
    if (linkOpener()) linkOpener()(link);
}

void QMSSSHConsoleWindow::bell(TerminalView &) { Application::shared().beep(); }

// ---- Process

void QMSSSHConsoleWindow::dataReceived(foundation::PseudoTerminalProcess &, std::string_view data) {
    // The filter splits each chunk into an answer for the process and text for the view. Either
    // may be missing, and text that could be the start of a prompt stays behind in the filter.
    QMSConsoleOutputFilter::Result result = filter_.receive(data);
    if (result.answer) process_->send(*result.answer);
    if (!result.view.empty()) terminalView->feed(result.view);
    ++outputGeneration_;
    if (filter_.hasPending()) {
        // A held-back possible prompt start is shown once the output pauses.
        std::weak_ptr<QMSSSHConsoleWindow> weak = sharedAs<QMSSSHConsoleWindow>();
        // The number marks the pause this timer waits for. If chunk 5 leaves text behind and chunk
        // 6 arrives in time, the timer of 5 sees 6 and does nothing; chunk 6 sets its own timer if
        // text is still held back.
        unsigned long generation = outputGeneration_;
        foundation::DispatchQueue::main().asyncAfter(kHeldBackOutputSeconds, [weak, generation] {
            if (auto console = weak.lock(); console && console->outputGeneration_ == generation) console->flushHeldBackOutput();
        });
    }
}

void QMSSSHConsoleWindow::flushHeldBackOutput() {
    std::string pending = filter_.takePending();
    if (!pending.empty()) terminalView->feed(pending);
}

void QMSSSHConsoleWindow::processTerminated(foundation::PseudoTerminalProcess &, std::optional<int> exitCode) {
    terminated_ = true;
    filter_.stopAnswering();
    std::weak_ptr<QMSSSHConsoleWindow> weak = sharedAs<QMSSSHConsoleWindow>();
    // The end is handled after a delay, so output that still arrives meanwhile is shown and can
    // count for the last message. Answers to prompts stop at once.
    foundation::DispatchQueue::main().asyncAfter(kProcessEndDelay, [weak, exitCode] {
        if (auto console = weak.lock()) console->handleProcessEnd(exitCode);
    });
}

void QMSSSHConsoleWindow::handleProcessEnd(std::optional<int> exitCode) {
    // The time is taken after kProcessEndDelay has passed and includes it, so kFailedAtOnceSeconds
    // must be longer than that delay for this test to hold.
    const bool failedAtOnce = processStartedAt_ && now() - *processStartedAt_ < kFailedAtOnceSeconds;
    // A missing exit code counts as failure, exit code 0 does not. A console already closed
    // reports no error, since closing it stopped the process.
    if (!closed_ && failedAtOnce && (!exitCode || *exitCode != 0)) {
        showTerminationError_ = true;
        // The message must be stored before the console is closed below, because closing posts the
        // notification that carries it.
        terminationMessage_ = filter_.lastMessage();
    }
    // Text still held back is shown now, before closing takes the view away.
    flushHeldBackOutput();
    if (!closed_) {
        if (!embedded_) {
            if (auto w = window()) w->close();  // runs windowWillClose
        } else {
            closeEmbedded();
        }
    }
    // Closing above has normally posted the notification already, and then this call does nothing.
    postFinishIfNeeded();
}

foundation::TerminalWindowSize QMSSSHConsoleWindow::getWindowSize(foundation::PseudoTerminalProcess &) {
    Rect frame = terminalView->frame();
    // Rows and columns are counted in characters, the last two values are the view's width and
    // height. All four are clamped because the structure holds 16-bit numbers.
    return {clampToShort(terminalView->rows()), clampToShort(terminalView->columns()), clampToShort(frame.width()),
            clampToShort(frame.height())};
}
