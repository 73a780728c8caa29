// The console window without a running process: window form, keys, theme, links, output timing
// and the finish notification.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/QMSSSHConsoleWindow.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Exercises the console and its terminal view by calling delegate methods, posting notifications
// and sending key events, so no shell or ssh is started. Input goes in as received data, a
// reported process end or an event, and the results are read from the view's text, the window, a
// key recorder or counted notifications. Delayed work needs two steps in this order: advance the
// manual clock, then turn the run loop. The screens and the link opener are shared by the whole
// process, so the tests that change them put them back at the end.
Dictionary prodConfiguration() {
    Dictionary d;
    d.set("host", Value("h"));
    d.set("hostKeyAlias", Value("tg-h"));
    d.set("username", Value("alice"));
    d.set("password", Value("pw"));
    d.set("title", Value("Prod"));
    return d;
}

// Counts the console notifications about one console.
struct Notifications {
    std::vector<Dictionary> finishes;
    int duplicates = 0;
    foundation::ObserverToken finish, duplicate;
    // Both observers are bound to the console passed in, so notifications of other consoles are
    // not counted. They capture this, so the object has to stay where it was built.
    explicit Notifications(const QMSSSHConsoleWindow *console) {
        auto &center = foundation::NotificationCenter::defaultCenter();
        finish = center.addObserver(QMSSSHConsoleWindow::kDidFinishNotification, console,
                                    [this](const foundation::Notification &n) { finishes.push_back(n.userInfo); });
        duplicate = center.addObserver(QMSSSHConsoleWindow::kDuplicateRequestedNotification, console,
                                       [this](const foundation::Notification &) { ++duplicates; });
    }
};

// Stands in for the console as the view's delegate and collects the bytes meant for the process.
// They add up over several calls until a test clears them.
struct KeyRecorder : TerminalViewDelegate {
    std::string sent;
    void send(TerminalView &, std::string_view data) override { sent.append(data); }
};

// The condition never holds, so the loop runs for 0.05 seconds and gets through the work that is
// due on it.
void turnMainQueue() { foundation::RunLoop::main().runUntil([] { return false; }, 0.05); }

}  // namespace

class SSHConsoleWindowTest : public ::testing::Test {
protected:
    appkit_test::AppKitScope scope;
};

TEST_F(SSHConsoleWindowTest, WindowFormHasTheConsoleWindowsLook) {
    // The screen starts at x 2000, so a window centred on another screen would be noticed: the
    // visible frame runs from 2000 to 3600 and its middle is 2800.
    auto screen = std::make_shared<Screen>(Rect{2000, 0, 1600, 1000}, Rect{2000, 40, 1600, 900}, 1, 77);
    Screen::addScreen(screen);
    auto console = QMSSSHConsoleWindow::initWithConfiguration(prodConfiguration(), false, screen);
    auto window = console->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "Prod");
    EXPECT_EQ(window->tabbingIdentifier(), "net.quillmoor.tallowgate.ssh-console");
    EXPECT_EQ(window->tabbingMode(), TabbingMode::Preferred);
    EXPECT_EQ(window->level(), WindowLevel::Floating);
    EXPECT_TRUE(window->collectionBehavior() & CollectionBehavior::FullScreenPrimary);
    EXPECT_EQ(window->styleMask(), WindowStyle::Standard);
    EXPECT_FALSE(window->isReleasedWhenClosed());
    EXPECT_EQ(window->contentView(), console->terminalView);
    // 860 by 540 is the size of the content, so the frame is reduced to its content rectangle
    // before the comparison.
    EXPECT_EQ(window->contentRectForFrameRect(window->frame()).size, (Size{860, 540}));
    EXPECT_DOUBLE_EQ(window->frame().midX(), screen->visibleFrame().midX());
    EXPECT_FALSE(console->process()->isRunning());  // nothing starts before open

    window->toggleFullScreen();
    // The delegate methods are called directly. Entering full screen has to lower the floating
    // window to the normal level, and leaving it has to raise the window again.
    console->windowWillEnterFullScreen(*window);
    EXPECT_EQ(window->level(), WindowLevel::Normal);
    console->windowDidExitFullScreen(*window);
    EXPECT_EQ(window->level(), WindowLevel::Floating);
    Screen::resetScreens();

    Dictionary local;
    local.set("local", Value(true));
    local.set("title", Value("Local Shell"));
    auto localConsole = QMSSSHConsoleWindow::initWithConfiguration(local);
    EXPECT_TRUE(localConsole->isLocalConsole());
    localConsole->updateLocalizedLocalConsoleTitle("Lokale Shell");
    EXPECT_EQ(localConsole->window()->title(), "Lokale Shell");
    localConsole->setTerminalTitle(*localConsole->terminalView, "vim");
    EXPECT_EQ(localConsole->window()->title(), "vim");
    // A new localized title always becomes the default title, but it reaches the window only as
    // long as no program has set a title of its own.
    localConsole->updateLocalizedLocalConsoleTitle("Local Shell");
    EXPECT_EQ(localConsole->window()->title(), "vim");  // a program's title stays
    EXPECT_EQ(localConsole->defaultTitle(), "Local Shell");
    console->updateLocalizedLocalConsoleTitle("x");     // a remote console keeps its title
    EXPECT_EQ(console->defaultTitle(), "Prod");
}

TEST_F(SSHConsoleWindowTest, CommandKeysGoToTheTerminalNotTheMainMenu) {
    bool menuQuit = false;
    auto menu = Menu::make("Main");
    // The menu claims Command-Q, so the flag would turn true if the menu were asked before the
    // terminal view.
    auto quit = MenuItem::make("Quit", Action("terminate:", [&](Object *) { menuQuit = true; }), "q");
    menu->addItem(quit);
    Application::shared().setMainMenu(menu);

    auto view = std::make_shared<QMSConsoleTerminalView>(Rect{0, 0, 860, 540});
    auto recorder = std::make_shared<KeyRecorder>();
    view->setDelegate(recorder);
    int duplicates = 0;
    view->duplicateRequested = [&] { ++duplicates; };
    auto window = Window::make({0, 0, 860, 540});
    window->setContentView(view);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(window->makeFirstResponder(view));

    // characters is what the key produced with its modifiers, bytes what has to reach the process,
    // and duplicates the number of requests expected from this one key.
    struct Case {
        const char *name;
        std::string characters;
        unsigned modifiers;
        std::string bytes;
        int duplicates;
    };
    // Command with a letter sends the letter's control code, which is its place in the alphabet: c
    // is 3, d is 4, q is 17 (0x11) and w is 23 (0x17). Option puts an escape in front. Shift
    // together with Caps Lock yields a small d, so the duplicate command has to go by the
    // modifiers and not by the case of the letter.
    const std::vector<Case> cases = {
        {"Command-Shift-D duplicates", "D", Modifier::Command | Modifier::Shift, "", 1},
        {"Command-Shift-D with Caps Lock", "d", Modifier::Command | Modifier::Shift | Modifier::CapsLock, "", 1},
        {"Command-D is end of input", "d", Modifier::Command, "\x04", 0},
        {"Command-D with Caps Lock", "d", Modifier::Command | Modifier::CapsLock, "\x04", 0},
        {"Command-C interrupts", "c", Modifier::Command, "\x03", 0},
        {"Command-W", "w", Modifier::Command, "\x17", 0},
        {"Command-Q reaches the shell", "q", Modifier::Command, "\x11", 0},
        {"Command-Option-D is no duplicate", "d", Modifier::Command | Modifier::Option, "\x1b\x04", 0},
    };
    for (const auto &c : cases) {
        recorder->sent.clear();
        duplicates = 0;
        // The last argument is the key without its modifiers, so it is the small letter even where
        // the characters are "D".
        Application::shared().sendEvent(
            Event::key(EventType::KeyDown, c.characters, 0, c.modifiers, window, std::string(1, char(std::tolower(c.characters[0])))));
        EXPECT_EQ(recorder->sent, c.bytes) << c.name;
        EXPECT_EQ(duplicates, c.duplicates) << c.name;
    }
    EXPECT_FALSE(menuQuit);

    // Not first responder: the menu gets its key again.
    window->makeFirstResponder(nullptr);
    // The loop's Command-Q left the flag false, so only this event can set it.
    Application::shared().sendEvent(Event::key(EventType::KeyDown, "q", 0, Modifier::Command, window, "q"));
    EXPECT_TRUE(menuQuit);
}

TEST_F(SSHConsoleWindowTest, DuplicateCommandPostsTheConsolesRequest) {
    auto console = QMSSSHConsoleWindow::initWithConfiguration(prodConfiguration());
    Notifications seen(console.get());
    console->terminalView->duplicateRequested();
    EXPECT_EQ(seen.duplicates, 1);
    // The closures hold the console weakly.
    auto callback = console->terminalView->duplicateRequested;
    console.reset();
    // The copied closure has outlived its console, so calling it has to do nothing and must not
    // reach the destroyed object.
    callback();
    EXPECT_EQ(seen.duplicates, 1);
}

TEST_F(SSHConsoleWindowTest, ThemeFollowsTheSettingAndTheAppearance) {
    auto console = QMSSSHConsoleWindow::initWithConfiguration(prodConfiguration());
    auto &view = *console->terminalView;
    // Both colours are compared, so a theme that is only half applied counts as neither dark nor
    // light.
    auto isDark = [&] { return view.nativeBackgroundColor() == Color::black() && view.nativeForegroundColor() == Color::whiteColor(); };
    auto isLight = [&] { return view.nativeBackgroundColor() == Color::whiteColor() && view.nativeForegroundColor() == Color::black(); };
    EXPECT_TRUE(isLight());
    console->window()->setAppearance(Appearance::darkAqua());
    console->window()->notifyAppearanceChanged();
    EXPECT_TRUE(isDark());  // "auto" follows the window
    EXPECT_EQ(view.caretColor(), Color::whiteColor());
    EXPECT_EQ(view.layer().backgroundColor(), Color::black());

    auto post = [](Dictionary userInfo) {
        foundation::NotificationCenter::defaultCenter().post(QMSConsoleAppearanceDidChange, nullptr, std::move(userInfo));
    };
    Dictionary light;
    light.set(QMSConsoleAppearanceKey, Value("light"));
    post(light);
    // The window itself is still dark here, so the light colours show that a fixed setting
    // outranks the window's appearance.
    EXPECT_TRUE(isLight());
    EXPECT_EQ(console->consoleAppearance(), "light");
    Dictionary notText;
    // A number in place of the text is ignored, and the earlier setting stays in force.
    notText.set(QMSConsoleAppearanceKey, Value(1));
    post(notText);
    EXPECT_EQ(console->consoleAppearance(), "light");
    Dictionary dark;
    dark.set(QMSConsoleAppearanceKey, Value("dark"));
    post(dark);
    EXPECT_TRUE(isDark());

    Dictionary configured = prodConfiguration();
    configured.set("consoleAppearance", Value("dark"));
    // The configured theme is applied on creation, also to an embedded console, which has no
    // window to take an appearance from.
    EXPECT_EQ(QMSSSHConsoleWindow::initWithConfiguration(configured, true)->terminalView->nativeBackgroundColor(), Color::black());
}

TEST_F(SSHConsoleWindowTest, OnlyWebLinksOpen) {
    std::vector<std::string> opened;
    QMSSSHConsoleWindow::setLinkOpener([&](const std::string &url) { opened.push_back(url); });
    auto console = QMSSSHConsoleWindow::initWithConfiguration(prodConfiguration());
    // The scheme is compared without regard to case, while the link is handed on as it was
    // written. Other schemes and plain text are dropped without a call to the opener.
    for (const char *link : {"HTTPS://example.test/Path", "http://example.test", "ssh://example.test", "file:///etc/passwd",
                             "javascript:alert(1)", "not a link"})
        console->requestOpenLink(*console->terminalView, link);
    EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://example.test/Path", "http://example.test"}));
    // The opener is static and refers to the local vector, so it has to be removed before the
    // vector goes out of scope.
    QMSSSHConsoleWindow::setLinkOpener(nullptr);
}

TEST_F(SSHConsoleWindowTest, HeldBackOutputShowsAfterAPauseAndPasswordsOnlyDuringTheSignIn) {
    foundation::ManualClockScope clock;
    auto console = QMSSSHConsoleWindow::initWithConfiguration(prodConfiguration(), true);
    console->dataReceived(*console->process(), "$ a");
    // The prompt character shows at once, while the text after it is held back until the output
    // pauses.
    EXPECT_EQ(console->terminalView->text(), "$");
    clock->advance(0.05);
    console->dataReceived(*console->process(), "l");  // more output: the pause starts again
    // The second piece came at 0.05, so at 0.11 only 0.06 seconds have passed since the last
    // output and nothing new shows. The next step makes that 0.11 seconds, which is long enough
    // for the rest to appear.
    clock->advance(0.06);
    turnMainQueue();
    EXPECT_EQ(console->terminalView->text(), "$");
    clock->advance(0.05);
    turnMainQueue();
    EXPECT_EQ(console->terminalView->text(), "$ al");

    // Not started: nothing to sign in to, but the filter still answers until told otherwise.
    EXPECT_TRUE(console->outputFilter().isAnswering());
}

TEST_F(SSHConsoleWindowTest, ClosingFirstPostsTheFinishAtOnceWithoutMessage) {
    auto console = QMSSSHConsoleWindow::initWithConfiguration(prodConfiguration());
    Notifications seen(console.get());
    console->window()->close();
    EXPECT_TRUE(console->isClosed());
    EXPECT_TRUE(console->isTerminated());
    ASSERT_EQ(seen.finishes.size(), 1u);
    EXPECT_TRUE(seen.finishes[0].empty());
    EXPECT_FALSE(console->outputFilter().isAnswering());
    // With the delegate gone, the view no longer passes typed keys to the closed console.
    EXPECT_EQ(console->terminalView->delegate(), nullptr);
    // A later process end posts nothing more.
    console->processTerminated(*console->process(), 255);
    // A process end is handled with a delay, so the loop turns for 0.4 seconds before the count is
    // compared again.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.4);
    EXPECT_EQ(seen.finishes.size(), 1u);
}

// Takes one console from embedded to detached to closed. Each operation acts in its own state
// only: open does nothing while embedded, closeEmbedded nothing once detached, and detaching
// nothing once closed.
TEST_F(SSHConsoleWindowTest, EmbeddedConsoleClosesAndDetachesOnlyWhileOpen) {
    auto screen = std::make_shared<Screen>(Rect{3000, 0, 1000, 800}, Rect{3000, 0, 1000, 760}, 1, 5);
    Screen::addScreen(screen);
    auto console = QMSSSHConsoleWindow::initWithConfiguration(prodConfiguration(), true);
    EXPECT_FALSE(console->isWindowLoaded());
    console->open();  // the window form's operation: nothing for an embedded console
    turnMainQueue();
    EXPECT_FALSE(console->process()->isRunning());

    // A program's title in an embedded console leaves the main window's title alone.
    auto mainWindow = Window::make({0, 0, 900, 600});
    mainWindow->setTitle("Tallowgate");
    mainWindow->setContentView(View::make({0, 0, 900, 600}));
    mainWindow->contentView()->addSubview(console->embeddedTerminalView());
    // Programs set a window's title with this sequence. The view sits inside the main window at
    // this point, so a console that titled whatever window holds its view would rename the wrong
    // one.
    console->terminalView->feed("\033]0;ceodemo@vm: ~\007");
    EXPECT_EQ(mainWindow->title(), "Tallowgate");

    // Detach near the screen's top-right corner: the window stays on the visible frame.
    console->detachEmbeddedAtPoint({3990, 790});
    ASSERT_TRUE(console->isWindowLoaded());
    auto window = console->window();
    EXPECT_FALSE(console->isEmbedded());
    EXPECT_EQ(window->contentView(), console->terminalView);
    EXPECT_EQ(window->title(), "Prod");
    // The visible frame ends at x 4000 and y 760, that is 3000 + 1000 and 0 + 760. The drop point
    // (3990, 790) lies above that top edge and 10 points from the right one, so the window has to
    // be moved to fit.
    EXPECT_LE(window->frame().maxX(), 4000);
    EXPECT_LE(window->frame().maxY(), 760);
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->firstResponder(), console->terminalView);
    console->terminalView->feed("\033]0;ceodemo@vm: ~\007");
    EXPECT_EQ(window->title(), "ceodemo@vm: ~") << "the console's own window takes the title";
    EXPECT_EQ(mainWindow->title(), "Tallowgate");

    Notifications seen(console.get());
    // The console left its embedded form with the detach, so this call may neither close it nor
    // post a finish.
    console->closeEmbedded();  // a window console now: nothing
    EXPECT_FALSE(console->isClosed());
    window->close();
    EXPECT_EQ(seen.finishes.size(), 1u);
    console->detachEmbeddedAtPoint({100, 100});
    // The same pointer as before shows that detaching a closed console builds no new window.
    EXPECT_EQ(console->window(), window);
    Screen::resetScreens();
}

TEST_F(SSHConsoleWindowTest, TemporaryConfigurationFileGoesWithTheConsole) {
    const std::string path = testing::TempDir() + "Tallowgate-console-test.ssh_config";
    // The file has to exist first, or its absence at the end would prove nothing.
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    Dictionary d = prodConfiguration();
    d.set("sshConfigPath", Value(path));
    auto console = QMSSSHConsoleWindow::initWithConfiguration(d);
    // With a configuration file given, the destination is the alias tg-h and not the host h. The
    // -- before it keeps ssh from reading the destination as an option.
    EXPECT_EQ(console->arguments(), (std::vector<std::string>{"-tt", "-F", path, "--", "tg-h"}));
    // This drops the test's reference, and the file is deleted as the console is destroyed, even
    // though it was never opened.
    console.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}
