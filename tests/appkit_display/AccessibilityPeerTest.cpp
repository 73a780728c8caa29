// The toolkit on the accessibility bus of at-spi2-core (launcher, bus and registry started for
// each test on a private session bus), read as a screen reader reads it (pyatspi): the tree of a
// window with the role, name, description and states of each control, a password field that
// gives no text, an alert's buttons, the focus that Tab moves, and actions that press buttons.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "DisplayTestSupport.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TerminalView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/WebView.h"
#include "platform/appkit/accessibility/AccessibilityBridge.h"
#include "platform/appkit/accessibility/AccessibleTree.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "support/AccessibilityBusFixture.h"
#include "support/PeerProcess.h"
#include "support/ToolkitOnXvfb.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using testsupport::AccessibilityBusFixture;
using testsupport::ProbedAccessible;

namespace {

// The application's name on the bus: the program's, capitalised.
std::string applicationName() {
    std::string name = program_invocation_short_name;
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

class Rows : public TableViewDataSource, public TableViewDelegate {
public:
    std::vector<std::string> names{"alpha.example", "bravo.example", "charlie.example"};
    int numberOfRows(TableView &) override { return int(names.size()); }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int row) override {
        auto cell = std::make_shared<TableCellView>(Rect{0, 0, 200, 20});
        auto label = TextField::labelWithString(names[size_t(row)]);
        label->setFrame({2, 2, 190, 16});
        cell->addSubview(label);
        cell->setTextField(label);
        return cell;
    }
};

}  // namespace

class AccessibilityPeerTest : public displaytest::LoggingDisplayFixture {
protected:
    void SetUp() override {
        LoggingDisplayFixture::SetUp();
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(connect());
        ASSERT_TRUE(pumpUntil([] { return accessibility::Bridge::isRegistered() || accessibility::Bridge::foundNoBus(); }, 20));
        ASSERT_TRUE(accessibility::Bridge::isRegistered()) << "the application did not register with the registry";
    }
    void TearDown() override {
        LoggingDisplayFixture::TearDown();
        bus.stop();
    }

    // A window of labelled fields, a password field, a check box, a button that opens a menu, a
    // slider and a table.
    std::shared_ptr<Window> sampleWindow() {
        auto window = std::make_shared<Window>(Rect{100, 100, 520, 420}, WindowStyle::Titled | WindowStyle::Closable);
        window->setTitle("Accessibility Sample");
        auto content = std::make_shared<View>(Rect{0, 0, 520, 420});
        window->setContentView(content);
        auto hostLabel = TextField::labelWithString("Host:");
        hostLabel->setFrame({20, 370, 80, 20});
        host = TextField::textFieldWithString("example.org");
        host->setFrame({110, 368, 220, 24});
        host->setPlaceholderString("name or address");
        auto passwordLabel = TextField::labelWithString("Password:");
        passwordLabel->setFrame({20, 330, 80, 20});
        password = std::make_shared<SecureTextField>(Rect{110, 328, 220, 24});
        password->setStringValue("hunter2-secret");
        remember = Button::checkbox("Remember me");
        remember->setFrame({110, 290, 200, 20});
        remember->setOn(true);
        add = Button::withTitle("+");
        add->setFrame({20, 240, 40, 28});
        add->setAccessibilityLabel("New Connection");
        add->setToolTip("Add a host or a forward");
        addMenu = Menu::make();
        addMenu->addItemWithTitle("Host");
        addMenu->addItemWithTitle("Local Forward", {}, "l");
        add->setAction("openAddMenu:", [this](Object *) { addMenu->popUp(nullptr, {20, 240}, add.get()); });
        disabled = Button::withTitle("Connect");
        disabled->setFrame({80, 240, 100, 28});
        disabled->setEnabled(false);
        auto slider = Slider::make(30, 0, 100);
        slider->setFrame({200, 240, 150, 24});
        slider->setAccessibilityLabel("Volume");
        auto scroll = std::make_shared<ScrollView>(Rect{20, 20, 480, 200});
        table = std::make_shared<TableView>(Rect{0, 0, 480, 200});
        auto column = std::make_shared<TableColumn>("name");
        column->setWidth(460);
        table->addTableColumn(column);
        table->setDataSource(rows);
        table->setDelegate(rows);
        table->setAccessibilityLabel("Hosts");
        scroll->setDocumentView(table);
        for (auto v : std::vector<std::shared_ptr<View>>{hostLabel, host, passwordLabel, password, remember, add, disabled, slider, scroll})
            content->addSubview(v);
        table->reloadData();
        table->selectRowIndexes({1});
        return window;
    }

    std::vector<ProbedAccessible> tree() {
        auto out = AccessibilityBusFixture::probe("tree " + applicationName());
        return out ? testsupport::parseProbedTree(*out) : std::vector<ProbedAccessible>{};
    }

    // Calls method on the accessible at path with gdbus (as a client other than pyatspi does):
    // the reply, or the error gdbus reports.
    std::string busCall(const std::string &path, const std::string &method, const std::string &arguments) {
        auto out = testsupport::runCommandPumping("gdbus call --address '" + bus.address() + "' --dest " +
                                                  accessibility::Bridge::busName() + " --object-path " + path + " --method " +
                                                  method + " " + arguments + " 2>&1; true");
        std::string reply = out.value_or("");
        while (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }

    // The object path of the index-th child of the accessible at path (empty when there is none).
    std::string childPath(const std::string &path, int index) {
        const std::string reply = busCall(path, "org.a11y.atspi.Accessible.GetChildAtIndex", std::to_string(index));
        auto at = reply.find("'/org/a11y/atspi/accessible/");
        return at == std::string::npos ? std::string() : reply.substr(at + 1, reply.find('\'', at + 1) - at - 1);
    }

    // The object path of the first accessible (breadth first from the application) whose role
    // is role (the bus's number) and, when name is given, whose name is name; empty when none.
    std::string pathOf(std::uint32_t role, const std::string &name = {}) {
        std::vector<std::string> queue{"/org/a11y/atspi/accessible/root"};
        for (size_t i = 0; i < queue.size() && i < 400; ++i) {
            if (i > 0 && busCall(queue[i], "org.a11y.atspi.Accessible.GetRole", "").find("uint32 " + std::to_string(role) + ",") != std::string::npos &&
                (name.empty() ||
                 busCall(queue[i], "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible Name") == "(<'" + name + "'>,)"))
                return queue[i];
            for (int c = 0; c < 20; ++c) {
                auto child = childPath(queue[i], c);
                if (child.empty()) break;
                queue.push_back(child);
            }
        }
        return {};
    }
    testsupport::AccessibilityBusFixture bus;
    std::shared_ptr<TextField> host;
    std::shared_ptr<SecureTextField> password;
    std::shared_ptr<Button> remember, add, disabled;
    std::shared_ptr<Menu> addMenu;
    std::shared_ptr<TableView> table;
    std::shared_ptr<Rows> rows = std::make_shared<Rows>();
};

TEST_F(AccessibilityPeerTest, AScreenReaderReadsTheWindowsControlsWithTheirRolesNamesAndStates) {
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    auto t = tree();
    ASSERT_FALSE(t.empty());
    const std::string all = testsupport::describeProbedTree(t);
    EXPECT_EQ(t[0].role, "application") << all;
    auto *frame = testsupport::findProbed(t, "frame", "Accessibility Sample");
    ASSERT_NE(frame, nullptr) << all;
    EXPECT_EQ(frame->depth, 1);
    EXPECT_TRUE(frame->hasState("active")) << all;

    // A field is named by the label on its left; its placeholder is no description (it is an
    // attribute, read below).
    auto *field = testsupport::findProbed(t, "text", "Host:");
    ASSERT_NE(field, nullptr) << all;
    EXPECT_EQ(field->text, "example.org");
    EXPECT_EQ(field->description, "");
    EXPECT_TRUE(field->hasState("editable") && field->hasState("focusable") && field->hasState("single line")) << all;
    EXPECT_NE(testsupport::findProbed(t, "label", "Host:"), nullptr) << all;

    // The password field says what it is and never what it holds.
    auto *secret = testsupport::findProbed(t, "password text", "Password:");
    ASSERT_NE(secret, nullptr) << all;
    EXPECT_TRUE(secret->hasText);
    EXPECT_EQ(secret->text, "");
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;

    auto *check = testsupport::findProbed(t, "check box", "Remember me");
    ASSERT_NE(check, nullptr) << all;
    EXPECT_TRUE(check->hasState("checked") && check->hasState("enabled") && check->hasState("showing")) << all;

    // The accessibility label names a button; its tool tip describes it.
    auto *plus = testsupport::findProbed(t, "push button", "New Connection");
    ASSERT_NE(plus, nullptr) << all;
    EXPECT_EQ(plus->description, "Add a host or a forward");
    auto *connectButton = testsupport::findProbed(t, "push button", "Connect");
    ASSERT_NE(connectButton, nullptr) << all;
    EXPECT_FALSE(connectButton->hasState("enabled") || connectButton->hasState("sensitive")) << all;

    EXPECT_NE(testsupport::findProbed(t, "slider", "Volume"), nullptr) << all;

    // The table's rows, each named by its cells, the second one selected.
    auto *hosts = testsupport::findProbed(t, "table", "Hosts");
    ASSERT_NE(hosts, nullptr) << all;
    auto *alpha = testsupport::findProbed(t, "table row", "alpha.example");
    auto *bravo = testsupport::findProbed(t, "table row", "bravo.example");
    ASSERT_TRUE(alpha && bravo) << all;
    EXPECT_GT(alpha->depth, hosts->depth);
    EXPECT_TRUE(bravo->hasState("selected") && bravo->hasState("selectable")) << all;
    EXPECT_FALSE(alpha->hasState("selected")) << all;
}

// A client that asks for all of an interface's properties at once gets each of them.
TEST_F(AccessibilityPeerTest, GetAllGivesEveryPropertyOfTheInterfaceAskedFor) {
    const std::string root = "/org/a11y/atspi/accessible/root";
    const std::string application = busCall(root, "org.freedesktop.DBus.Properties.GetAll", "org.a11y.atspi.Application");
    for (const char *entry : {"'ToolkitName': <'appkit'>", "'Version': <'1.0'>", "'AtspiVersion': <'2.1'>", "'Id': <"})
        EXPECT_NE(application.find(entry), std::string::npos) << entry << " in " << application;
    const std::string accessible = busCall(root, "org.freedesktop.DBus.Properties.GetAll", "org.a11y.atspi.Accessible");
    for (const char *name : {"Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId", "HelpText"})
        EXPECT_NE(accessible.find(std::string("'") + name + "': <"), std::string::npos) << name << " in " << accessible;
    EXPECT_EQ(busCall(root, "org.freedesktop.DBus.Properties.GetAll", "org.a11y.atspi.Component"), "(@a{sv} {},)")
        << "an interface without properties";
}

// Questions about an accessible that has gone, or that the accessible cannot answer, get an
// error back instead of a made-up answer; one that has gone while the list of children a reader
// holds still names it answers as defunct until that list is read again.
TEST_F(AccessibilityPeerTest, AGoneAccessibleAndAnUnsupportedQuestionAreAnsweredWithErrors) {
    auto window = std::make_shared<Window>(Rect{100, 100, 300, 200}, WindowStyle::Titled);
    window->setTitle("Short-lived");
    window->setContentView(std::make_shared<View>(Rect{0, 0, 300, 200}));
    auto button = Button::withTitle("Gone soon");
    button->setFrame({20, 20, 120, 28});
    window->contentView()->addSubview(button);
    ASSERT_NE(show(window), 0u);
    const std::string frame = childPath("/org/a11y/atspi/accessible/root", 0);
    ASSERT_FALSE(frame.empty());
    const std::string buttonPath = childPath(frame, 0);
    ASSERT_FALSE(buttonPath.empty());
    EXPECT_EQ(busCall(buttonPath, "org.a11y.atspi.Accessible.GetRoleName", ""), "('push button',)");

    const std::string text = busCall(buttonPath, "org.a11y.atspi.Text.GetText", "-- 0 -1");
    EXPECT_NE(text.find("org.freedesktop.DBus.Error.NotSupported"), std::string::npos) << "a button has no text: " << text;
    std::weak_ptr<Button> gone = button;
    button->removeFromSuperview();
    button.reset();
    ASSERT_TRUE(gone.expired());
    // Its window's list of children, as the reader last got it, still holds the button: the
    // path answers, as a defunct accessible without children, until the list is read anew.
    const std::string defunct = busCall(buttonPath, "org.a11y.atspi.Accessible.GetState", "");
    EXPECT_EQ(defunct, "([uint32 " + std::to_string(1u << accessibility::State::Defunct) + ", 0],)") << defunct;
    EXPECT_EQ(busCall(buttonPath, "org.a11y.atspi.Accessible.GetChildren", ""), "(@a(so) [],)");
    EXPECT_EQ(busCall(buttonPath, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible Name"), "(<''>,)");
    EXPECT_NE(busCall(buttonPath, "org.a11y.atspi.Text.GetText", "-- 0 -1").find("org.freedesktop.DBus.Error.UnknownObject"),
              std::string::npos);
    EXPECT_EQ(busCall(frame, "org.a11y.atspi.Accessible.GetChildren", ""), "(@a(so) [],)");
    EXPECT_NE(busCall(buttonPath, "org.a11y.atspi.Accessible.GetRoleName", "").find("org.freedesktop.DBus.Error.UnknownObject"),
              std::string::npos);
    EXPECT_NE(busCall("/org/a11y/atspi/accessible/987654", "org.a11y.atspi.Accessible.GetRole", "")
                  .find("org.freedesktop.DBus.Error.UnknownObject"),
              std::string::npos)
        << "a path never handed out";
}

// A screen reader sets a slider's value through the Value interface; a disabled slider refuses
// and says so.
TEST_F(AccessibilityPeerTest, SettingAValueMovesAnEnabledSliderAndADisabledOneRefuses) {
    auto window = std::make_shared<Window>(Rect{100, 100, 300, 200}, WindowStyle::Titled);
    window->setTitle("Levels");
    window->setContentView(std::make_shared<View>(Rect{0, 0, 300, 200}));
    auto volume = Slider::make(30, 0, 100);
    volume->setFrame({20, 120, 200, 24});
    auto locked = Slider::make(30, 0, 100);
    locked->setFrame({20, 60, 200, 24});
    locked->setEnabled(false);
    window->contentView()->addSubview(volume);
    window->contentView()->addSubview(locked);
    ASSERT_NE(show(window), 0u);
    const std::string frame = childPath("/org/a11y/atspi/accessible/root", 0);
    ASSERT_FALSE(frame.empty());
    const std::string volumePath = childPath(frame, 0);
    const std::string lockedPath = childPath(frame, 1);
    ASSERT_FALSE(volumePath.empty() || lockedPath.empty());

    const std::string set = "org.a11y.atspi.Value CurrentValue '<75.0>'";
    EXPECT_EQ(busCall(volumePath, "org.freedesktop.DBus.Properties.Set", set), "()");
    EXPECT_EQ(volume->doubleValue(), 75);
    const std::string refused = busCall(lockedPath, "org.freedesktop.DBus.Properties.Set", set);
    EXPECT_NE(refused.find("org.freedesktop.DBus.Error.Failed"), std::string::npos) << refused;
    EXPECT_EQ(locked->doubleValue(), 30);
}

TEST_F(AccessibilityPeerTest, TabMovesTheFocusAndAFocusEventNamesTheNewField) {
    auto window = sampleWindow();
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    window->makeFirstResponder(host);
    ASSERT_TRUE(pumpUntil([&] { return window->focusedView() == host; }));

    testsupport::TempFolder folder("tallowgate-a11y");
    const std::string ready = folder.file("ready");
    std::optional<std::string> events;
    std::thread listener([&] {
        events = testsupport::commandOutput("ATSPI_PROBE_UNTIL='focus:|password text|Password:|0;;"
                                            "object:state-changed:focused|password text|Password:|1;;"
                                            "object:state-changed:focused|text|Host:|0' timeout 40 " +
                                            AccessibilityBusFixture::probeCommand() + " events " + applicationName() + " " + ready +
                                            " 30 focus: object:state-changed:focused 2>&1");
    });
    // The listener ends on its own within its time: a failed assertion waits for it.
    struct Joiner {
        std::thread &thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joiner{listener};
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(ready); }, 60));
    // The registry tells the application of the new listener.
    ASSERT_TRUE(pumpUntil([] {
        return accessibility::Bridge::isListenedTo("focus:") && accessibility::Bridge::isListenedTo("object:state-changed:focused");
    }, 20));
    xdotool("key --window " + std::to_string(id) + " Tab");
    ASSERT_TRUE(pumpUntil([&] { return window->focusedView() == password; }));
    pumpUntil([&] { return !listener.joinable() || events.has_value(); }, 35);
    if (listener.joinable()) listener.join();
    ASSERT_TRUE(events.has_value());
    EXPECT_NE(events->find("focus:|password text|Password:|0"), std::string::npos) << *events;
    EXPECT_NE(events->find("object:state-changed:focused|password text|Password:|1"), std::string::npos) << *events;
    EXPECT_NE(events->find("object:state-changed:focused|text|Host:|0"), std::string::npos) << *events;
}

// Changes reach a listening screen reader as events, for what it has seen: typed text, a
// check box turned off, the new selection of the table that has the focus, a window that opens
// and takes the focus.
TEST_F(AccessibilityPeerTest, ChangesReachAListeningScreenReaderAsEvents) {
    auto window = sampleWindow();
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    window->makeFirstResponder(host);
    ASSERT_FALSE(tree().empty());  // the screen reader has seen the window

    testsupport::TempFolder folder("tallowgate-a11y");
    const std::string ready = folder.file("ready");
    std::optional<std::string> events;
    std::thread listener([&] {
        events = testsupport::commandOutput("ATSPI_PROBE_UNTIL='object:text-changed:insert|text|Host:|11;;"
                                            "object:state-changed:checked|check box|Remember me|0;;"
                                            "object:selection-changed|table|Hosts|0;;window:activate|frame|Second|0;;"
                                            "object:children-changed:add|application|" + applicationName() + "|' timeout 40 " +
                                            AccessibilityBusFixture::probeCommand() + " events " + applicationName() + " " + ready +
                                            " 30 object:text-changed object:state-changed:checked object:selection-changed"
                                            " window:activate object:children-changed 2>&1");
    });
    // The listener ends on its own within its time: a failed assertion waits for it.
    struct Joiner {
        std::thread &thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joiner{listener};
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(ready); }, 60));
    ASSERT_TRUE(pumpUntil([] {
        for (const char *event : {"object:text-changed:insert", "object:state-changed:checked", "object:selection-changed",
                                  "window:activate", "object:children-changed:add"})
            if (!accessibility::Bridge::isListenedTo(event)) return false;
        return true;
    }, 20));
    xdotool("key --window " + std::to_string(id) + " End");
    xdotool("type --window " + std::to_string(id) + " --delay 50 x");
    ASSERT_TRUE(pumpUntil([&] { return host->currentEditor() && host->currentEditor()->string() == "example.orgx"; }));
    remember->setOn(false);
    window->makeFirstResponder(table);  // a table reports its selection while it has the focus
    table->selectRowIndexes({2});
    auto second = std::make_shared<Window>(Rect{700, 100, 300, 200}, WindowStyle::Titled);
    second->setTitle("Second");
    second->setContentView(std::make_shared<View>(Rect{0, 0, 300, 200}));
    ASSERT_NE(show(second), 0u);
    pumpUntil([&] { return events.has_value(); }, 35);
    if (listener.joinable()) listener.join();
    ASSERT_TRUE(events.has_value());
    EXPECT_NE(events->find("object:text-changed:insert|text|Host:|11"), std::string::npos) << *events;
    EXPECT_NE(events->find("object:state-changed:checked|check box|Remember me|0"), std::string::npos) << *events;
    EXPECT_NE(events->find("object:selection-changed|table|Hosts|0"), std::string::npos) << *events;
    EXPECT_NE(events->find("window:activate|frame|Second|0"), std::string::npos) << *events;
    EXPECT_NE(events->find("object:children-changed:add|application|" + applicationName() + "|"), std::string::npos) << *events;
}

TEST_F(AccessibilityPeerTest, TheActionInterfacePressesAButtonAndItsMenuOpens) {
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    // The menu tracks in a loop of its own: once it shows, the tree is read from a thread of
    // the test (the loop answers the bus meanwhile), then the menu is closed.
    std::optional<std::string> openTree;
    std::thread reader;
    auto watch = foundation::Timer::scheduled(
        0.05, true,
        [&](foundation::Timer &timer) {
            if (!addMenu->isTracking() || !backend->menuWindow()) return;
            timer.invalidate();
            reader = std::thread([&] {
                auto out = testsupport::commandOutput("timeout 30 " + AccessibilityBusFixture::probeCommand() + " tree " +
                                                      applicationName() + " 2>&1");
                foundation::DispatchQueue::main().async([&, out] {
                    openTree = out;
                    addMenu->cancelTracking();
                });
            });
        },
        foundation::commonModes());
    auto pressed = AccessibilityBusFixture::probe("do " + applicationName() + " 'push button' 'New Connection'");
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(*pressed, "press ok");
    EXPECT_TRUE(pumpUntil([&] { return openTree.has_value(); }, 40)) << "the add menu did not open";
    watch->invalidate();
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(openTree.has_value());
    // The open menu is in the tree with its items.
    auto t = testsupport::parseProbedTree(*openTree);
    EXPECT_NE(testsupport::findProbed(t, "popup menu", ""), nullptr) << *openTree;
    auto *item = testsupport::findProbed(t, "menu item", "Local Forward");
    ASSERT_NE(item, nullptr) << *openTree;
    EXPECT_EQ(item->actions, "click=Ctrl+L") << "a menu item says its accelerator";
    EXPECT_EQ(testsupport::findProbed(t, "push button", "New Connection")->actions, "press");

    // A disabled button refuses.
    auto refused = AccessibilityBusFixture::probe("do " + applicationName() + " 'push button' Connect");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "press refused");
    EXPECT_EQ(disabled->actionCount(), 0);
}

TEST_F(AccessibilityPeerTest, AnAlertIsAModalAlertUnderItsWindowAndItsButtonsPressIt) {
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    scope.responder->deferKind(ModalKind::Alert);
    auto alert = std::make_shared<Alert>();
    alert->setMessageText("Delete the host?");
    alert->setInformativeText("Its forwards go with it.");
    alert->addButtonWithTitle("Delete");
    alert->addButtonWithTitle("Cancel");
    std::optional<ModalResponse> answer;
    alert->beginSheetModal(window, [&](ModalResponse r) { answer = r; });
    ASSERT_TRUE(pumpUntil([&] { return alert->window()->isVisible(); }));

    auto t = tree();
    const std::string all = testsupport::describeProbedTree(t);
    auto *frame = testsupport::findProbed(t, "frame", "Accessibility Sample");
    auto *sheet = testsupport::findProbed(t, "alert", "Delete the host?");
    ASSERT_TRUE(frame && sheet) << all;
    EXPECT_EQ(sheet->depth, frame->depth + 1) << "a sheet belongs to its window\n" << all;
    EXPECT_TRUE(sheet->hasState("modal")) << all;
    EXPECT_NE(testsupport::findProbed(t, "label", "Its forwards go with it."), nullptr) << all;
    EXPECT_NE(testsupport::findProbed(t, "push button", "Delete"), nullptr) << all;
    EXPECT_NE(testsupport::findProbed(t, "push button", "Cancel"), nullptr) << all;

    auto pressed = AccessibilityBusFixture::probe("do " + applicationName() + " 'push button' Cancel");
    ASSERT_TRUE(pressed.has_value());
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); })) << "pressing Cancel did not end the alert";
    EXPECT_EQ(*answer, Response::AlertSecondButton);
}

// Where the session has no accessibility bus, nothing looks further: the bridge gives up, and
// the session bus (whose service files could start the launcher) starts nothing.
class NoAccessibilityBusPeerTest : public displaytest::LoggingDisplayFixture {};

TEST_F(NoAccessibilityBusPeerTest, NothingIsStartedWhereTheSessionHasNoAccessibilityBus) {
    testsupport::TempFolder services("tallowgate-services");
    services.write("org.a11y.Bus.service", "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n");
    testsupport::PrivateBusFixture session;
    session.setServiceDirectory(services.path());
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(connect());
    ASSERT_TRUE(pumpUntil([] { return accessibility::Bridge::isRegistered() || accessibility::Bridge::foundNoBus(); }, 20));
    EXPECT_TRUE(accessibility::Bridge::foundNoBus());
    EXPECT_FALSE(accessibility::sessionHasAccessibilityBus());
    auto left = session.processesNamingTheBus();
    EXPECT_TRUE(left.empty()) << testsupport::PrivateBusFixture::processNames(left);
}

// A help page runs in the web engine's own processes: its tree hangs under the view that shows
// it, so a screen reader finds the page's text under the page's window.
TEST_F(AccessibilityPeerTest, AHelpPagesTextIsFoundUnderItsWindow) {
    testsupport::TempFolder folder("tallowgate-a11y-help");
    std::filesystem::create_directories(folder.path() + "/page");
    std::ofstream(folder.path() + "/page/help.html")
        << "<html><body><h1>Local forwarding</h1><p>Connections to the local port reach the far end.</p></body></html>";
    auto window = Window::make({60, 200, 500, 360}, WindowStyle::Titled | WindowStyle::Closable);
    window->setTitle("Help");
    window->setContentView(View::make({0, 0, 500, 360}));
    auto web = WebView::make({20, 20, 460, 320}, WebViewConfiguration());
    web->setAccessibilityLabel("Local forwarding");
    window->contentView()->addSubview(web);
    ASSERT_NE(show(window), 0u);
    web->loadFileURL("file://" + folder.path() + "/page/help.html", "file://" + folder.path() + "/page/");
    auto path = AccessibilityBusFixture::probe("find-text " + applicationName() + " 'reach the far end' 40", 50);
    ASSERT_TRUE(path.has_value());
    // The view, then the engine's plug with WebKit's document inside.
    EXPECT_EQ(path->rfind("application > frame > panel > ", 0), 0u) << *path;
    EXPECT_NE(path->find("document web > paragraph"), std::string::npos) << *path;
    web->removeFromSuperview();
}

// A screen reader's selection is a click on the row: the table's action follows with the row
// as the clicked one (a list whose click shows the row's details shows them), through the
// Selection interface as through the row's "select" action; "activate" is a double click.
TEST_F(AccessibilityPeerTest, ASelectionThroughTheBusIsAClickOnTheRow) {
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    std::vector<int> clicked, doubleClicked;
    table->setAction("rowClicked:", [&](Object *) { clicked.push_back(table->clickedRow()); });
    table->setDoubleAction(Action("rowDoubleClicked:", [&](Object *) { doubleClicked.push_back(table->clickedRow()); }));

    // The table's children are its column header, then its rows: child 3 is the third row.
    auto selected = AccessibilityBusFixture::probe("select " + applicationName() + " table Hosts 3");
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(*selected, "ok");
    EXPECT_EQ(table->selectedRowIndexes(), IndexSet{2});
    EXPECT_EQ(clicked, std::vector<int>{2}) << "the table's action, as for a click on the row";

    auto viaRow = AccessibilityBusFixture::probe("do " + applicationName() + " 'table row' alpha.example 0");
    ASSERT_TRUE(viaRow.has_value());
    EXPECT_EQ(*viaRow, "select ok");
    ASSERT_TRUE(pumpUntil([&] { return clicked.size() == 2; }));
    EXPECT_EQ(clicked.back(), 0);
    EXPECT_EQ(table->selectedRowIndexes(), IndexSet{0});
    EXPECT_TRUE(doubleClicked.empty());

    auto activated = AccessibilityBusFixture::probe("do " + applicationName() + " 'table row' bravo.example 1");
    ASSERT_TRUE(activated.has_value());
    EXPECT_EQ(*activated, "activate ok");
    ASSERT_TRUE(pumpUntil([&] { return !doubleClicked.empty(); }));
    EXPECT_EQ(doubleClicked, std::vector<int>{1});
    EXPECT_EQ(table->selectedRowIndexes(), IndexSet{1});
}

// A table longer than its view lists every row, the ones scrolled out of view too: a screen
// reader counts them, reads their names and selects one without scrolling to it first.
TEST_F(AccessibilityPeerTest, ATablesRowsOutOfViewAreItsChildrenToo) {
    rows->names.clear();
    for (int i = 0; i < 40; ++i) rows->names.push_back("host-" + std::to_string(i) + ".example");
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    auto [first, drawn] = table->rowsInVisibleRect();
    ASSERT_LT(first + drawn, 30) << "the table must be longer than its view";

    auto t = tree();
    const std::string all = testsupport::describeProbedTree(t);
    auto *hosts = testsupport::findProbed(t, "table", "Hosts");
    ASSERT_NE(hosts, nullptr) << all;
    int listed = 0;
    for (auto &a : t) listed += a.role == "table row" && a.depth == hosts->depth + 1;
    EXPECT_EQ(listed, 40) << all;
    auto *far = testsupport::findProbed(t, "table row", "host-35.example");
    ASSERT_NE(far, nullptr) << all;
    EXPECT_EQ(far->depth, hosts->depth + 1);
    EXPECT_TRUE(far->hasState("selectable") && far->hasState("visible")) << all;
    EXPECT_FALSE(far->hasState("showing")) << "scrolled out of view: " << all;
    EXPECT_NE(far->actions.find("select"), std::string::npos) << all;
    EXPECT_FALSE(table->rowViewAtRow(35, false)) << "reading a row out of view leaves it without views";

    // Through the bus as a client other than pyatspi asks: the count, the child by index (the
    // header comes first) and the Table interface's cell, each for the row out of view.
    std::string tablePath;
    for (auto path = childPath("/org/a11y/atspi/accessible/root", 0); !path.empty() && tablePath.empty();) {
        std::vector<std::string> queue{path};
        for (size_t i = 0; i < queue.size() && tablePath.empty(); ++i) {
            if (busCall(queue[i], "org.a11y.atspi.Accessible.GetRole", "").find("uint32 55") != std::string::npos) {
                tablePath = queue[i];
                break;
            }
            for (int c = 0; c < 20; ++c) {
                auto child = childPath(queue[i], c);
                if (child.empty()) break;
                queue.push_back(child);
            }
        }
        break;
    }
    ASSERT_FALSE(tablePath.empty());
    EXPECT_NE(busCall(tablePath, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible ChildCount").find("<41>"),
              std::string::npos);
    const std::string row35 = childPath(tablePath, 36);
    ASSERT_FALSE(row35.empty());
    EXPECT_NE(busCall(row35, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible Name").find("host-35.example"),
              std::string::npos);
    EXPECT_NE(busCall(tablePath, "org.a11y.atspi.Table.GetAccessibleAt", "35 0").find(row35), std::string::npos);
    EXPECT_NE(busCall(tablePath, "org.a11y.atspi.Table.GetIndexAt", "35 0").find("36"), std::string::npos);

    auto selected = AccessibilityBusFixture::probe("do " + applicationName() + " 'table row' host-35.example 0");
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(*selected, "select ok");
    EXPECT_EQ(table->selectedRowIndexes(), IndexSet{35});
}

namespace {
class ChangeCounter : public TextFieldDelegate {
public:
    int changes = 0;
    void controlTextDidChange(TextField &) override { ++changes; }
};
}  // namespace

// A voice-control tool sets, inserts and deletes a field's text through EditableText, as typing
// does (the field's delegate hears of each change); a label offers no editing.
TEST_F(AccessibilityPeerTest, AFieldsTextIsSetInsertedAndDeletedThroughEditableText) {
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    auto counter = std::make_shared<ChangeCounter>();
    host->setDelegate(counter);
    const std::string app = applicationName();

    auto set = AccessibilityBusFixture::probe("edit " + app + " text Host: set 'büro.example'");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, "ok");
    EXPECT_EQ(host->stringValue(), "büro.example");
    EXPECT_GE(counter->changes, 1);
    auto inserted = AccessibilityBusFixture::probe("edit " + app + " text Host: insert 4 -west");
    ASSERT_TRUE(inserted.has_value());
    EXPECT_EQ(*inserted, "ok");
    EXPECT_EQ(host->stringValue(), "büro-west.example") << "offsets count characters";
    auto deleted = AccessibilityBusFixture::probe("edit " + app + " text Host: delete 0 5");
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, "ok");
    EXPECT_EQ(host->stringValue(), "west.example");
    EXPECT_GE(counter->changes, 3);

    // The tree says which accessibles take editing.
    auto t = tree();
    auto interfaces = [&](const std::string &path) { return busCall(path, "org.a11y.atspi.Accessible.GetInterfaces", ""); };
    const std::string frame = childPath("/org/a11y/atspi/accessible/root", 0);
    ASSERT_FALSE(frame.empty());
    bool sawField = false, sawLabel = false;
    for (int i = 0; i < 12; ++i) {
        const std::string child = childPath(frame, i);
        if (child.empty()) break;
        const std::string role = busCall(child, "org.a11y.atspi.Accessible.GetRoleName", "");
        if (role == "('text',)") {
            sawField = true;
            const std::string attributes = busCall(child, "org.a11y.atspi.Accessible.GetAttributes", "");
            if (busCall(child, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible Name") == "(<'Host:'>,)") {
                EXPECT_NE(attributes.find("'placeholder-text': 'name or address'"), std::string::npos) << attributes;
            }
            EXPECT_NE(interfaces(child).find("org.a11y.atspi.EditableText"), std::string::npos) << interfaces(child);
        } else if (role == "('label',)") {
            sawLabel = true;
            EXPECT_EQ(interfaces(child).find("org.a11y.atspi.EditableText"), std::string::npos) << interfaces(child);
        }
    }
    EXPECT_TRUE(sawField && sawLabel);
}

// Text that is not UTF-8 (a remote banner, a file name) reaches the bus with U+FFFD for each
// broken sequence, in names and in text alike, instead of a malformed reply.
TEST_F(AccessibilityPeerTest, TextThatIsNotUTF8ReachesTheBusRepaired) {
    auto window = std::make_shared<Window>(Rect{100, 100, 360, 160}, WindowStyle::Titled);
    window->setTitle("Banner");
    window->setContentView(std::make_shared<View>(Rect{0, 0, 360, 160}));
    auto banner = TextField::labelWithString("welcome \xff\xfe to \xc3 host");
    banner->setFrame({20, 100, 320, 20});
    auto field = TextField::textFieldWithString("name\x80tail");
    field->setFrame({20, 60, 320, 24});
    field->setAccessibilityLabel("Remote file");
    window->contentView()->addSubview(banner);
    window->contentView()->addSubview(field);
    ASSERT_NE(show(window), 0u);
    auto t = tree();
    const std::string all = testsupport::describeProbedTree(t);
    EXPECT_NE(testsupport::findProbed(t, "label", "welcome \xef\xbf\xbd\xef\xbf\xbd to \xef\xbf\xbd host"), nullptr) << all;
    auto *text = testsupport::findProbed(t, "text", "Remote file");
    ASSERT_NE(text, nullptr) << all;
    EXPECT_EQ(text->text, "name\xef\xbf\xbdtail");
}

// A toast is a notification: a listening screen reader hears it announced with its text when it
// appears (as GTK announces one), and it is in the tree as a notification.
TEST_F(AccessibilityPeerTest, ANotificationIsAnnouncedWhenItAppears) {
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    ASSERT_FALSE(tree().empty());
    testsupport::TempFolder folder("tallowgate-a11y");
    const std::string ready = folder.file("ready");
    std::optional<std::string> events;
    std::thread listener([&] {
        events = testsupport::commandOutput("ATSPI_PROBE_UNTIL='object:announcement|notification|Could not connect.|1;;"
                                            "object:state-changed:showing|notification|Could not connect.|1' timeout 40 " +
                                            AccessibilityBusFixture::probeCommand() + " events " + applicationName() + " " + ready +
                                            " 30 object:announcement object:state-changed:showing 2>&1");
    });
    // The listener ends on its own within its time: a failed assertion waits for it.
    struct Joiner {
        std::thread &thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joiner{listener};
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(ready); }, 60));
    ASSERT_TRUE(pumpUntil([] {
        return accessibility::Bridge::isListenedTo("object:announcement") &&
               accessibility::Bridge::isListenedTo("object:state-changed:showing");
    }, 20));
    auto toast = std::make_shared<View>(Rect{100, 380, 300, 30});
    toast->setAccessibilityRole("AXNotification");
    toast->setAccessibilityLabel("Could not connect.");
    toast->setAccessibilityElement(true);
    window->contentView()->addSubview(toast);
    pumpUntil([&] { return events.has_value(); }, 35);
    if (listener.joinable()) listener.join();
    ASSERT_TRUE(events.has_value());
    EXPECT_NE(events->find("object:announcement|notification|Could not connect.|1"), std::string::npos) << *events;
    EXPECT_NE(events->find("object:state-changed:showing|notification|Could not connect.|1"), std::string::npos) << *events;
    auto t = tree();
    EXPECT_NE(testsupport::findProbed(t, "notification", "Could not connect."), nullptr) << testsupport::describeProbedTree(t);
}

// A label set again to the text it has (a clock that re-sets its label every second) sends no
// name change; an unfocused table that moves its selection (a log that follows its newest line)
// sends no selection change. Real changes still go out.
TEST_F(AccessibilityPeerTest, UnchangedNamesAndAnUnfocusedTablesSelectionSendNoEvents) {
    auto window = sampleWindow();
    auto status = TextField::labelWithString("Connected for 5 minutes");
    status->setFrame({360, 290, 150, 20});
    window->contentView()->addSubview(status);
    ASSERT_NE(show(window), 0u);
    window->makeFirstResponder(host);
    ASSERT_FALSE(tree().empty());
    testsupport::TempFolder folder("tallowgate-a11y");
    const std::string ready = folder.file("ready");
    std::optional<std::string> events;
    std::thread listener([&] {
        events = testsupport::commandOutput("ATSPI_PROBE_UNTIL='object:property-change:accessible-name|label|Connected for 6 minutes|0'"
                                            " timeout 40 " + AccessibilityBusFixture::probeCommand() + " events " + applicationName() +
                                            " " + ready + " 30 object:property-change:accessible-name object:selection-changed 2>&1");
    });
    // The listener ends on its own within its time: a failed assertion waits for it.
    struct Joiner {
        std::thread &thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joiner{listener};
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(ready); }, 60));
    ASSERT_TRUE(pumpUntil([] {
        return accessibility::Bridge::isListenedTo("object:property-change:accessible-name") &&
               accessibility::Bridge::isListenedTo("object:selection-changed");
    }, 20));
    // Each round's changes go out before the next round's: the bridge sends them from the
    // main queue, ahead of a block queued after them.
    auto settle = [&] {
        bool done = false;
        foundation::DispatchQueue::main().async([&] { done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done; }));
    };
    for (int second = 0; second < 3; ++second) {
        status->setStringValue("Connected for 5 minutes");
        table->selectRowIndexes({second});
        settle();
    }
    status->setStringValue("Connected for 6 minutes");
    pumpUntil([&] { return events.has_value(); }, 35);
    if (listener.joinable()) listener.join();
    ASSERT_TRUE(events.has_value());
    EXPECT_NE(events->find("object:property-change:accessible-name|label|Connected for 6 minutes|0"), std::string::npos) << *events;
    EXPECT_EQ(events->find("Connected for 5 minutes"), std::string::npos) << *events;
    EXPECT_EQ(events->find("object:selection-changed"), std::string::npos) << *events;
}

// A console's window is its terminal: a screen reader finds the terminal under the window and
// reads what the screen shows.
TEST_F(AccessibilityPeerTest, AConsolesTerminalTextIsReadUnderItsWindow) {
    auto window = std::make_shared<Window>(Rect{100, 100, 480, 300}, WindowStyle::Titled);
    window->setTitle("alpha.example");
    auto terminal = std::make_shared<TerminalView>(Rect{0, 0, 480, 300});
    window->setContentView(terminal);
    ASSERT_NE(show(window), 0u);
    terminal->feed("me@alpha:~$ uptime\r\n 12:00 up 3 days\r\n");
    auto path = AccessibilityBusFixture::probe("find-text " + applicationName() + " 'up 3 days' 30", 40);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, "application > frame > terminal");
}

namespace {
class PressedPaneTabs : public ToolbarDelegate {
public:
    std::vector<std::string> pressed;
    std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &, const std::string &id, bool) override {
        auto item = ToolbarItem::make(id);
        item->setLabel(id);
        item->setImage(Image::blank({32, 32}));
        item->setAction(Action("showPane:", [this, id](Object *) { pressed.push_back(id); }));
        return item;
    }
    std::vector<std::string> defaultItemIdentifiers(Toolbar &) override { return {"Proxy", "Connections", "Help"}; }
    std::vector<std::string> selectableItemIdentifiers(Toolbar &) override { return {"Proxy", "Connections"}; }
};
}  // namespace

// A pane's toolbar item pressed through the Action interface is a click on it: the pane changes
// and the toolbar marks that item, so a reader hears which pane is shown.
TEST_F(AccessibilityPeerTest, AToolbarItemPressedThroughTheBusBecomesTheSelectedOne) {
    auto window = sampleWindow();
    auto tabs = std::make_shared<PressedPaneTabs>();
    auto toolbar = std::make_shared<Toolbar>("Main");
    toolbar->setDelegate(tabs);
    window->setToolbar(toolbar);
    toolbar->setSelectedItemIdentifier("Connections");
    ASSERT_NE(show(window), 0u);

    auto pressed = AccessibilityBusFixture::probe("do " + applicationName() + " 'push button' Proxy");
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(*pressed, "press ok");
    EXPECT_EQ(tabs->pressed, std::vector<std::string>{"Proxy"});
    EXPECT_EQ(toolbar->selectedItemIdentifier(), "Proxy");
    auto t = tree();
    auto *proxy = testsupport::findProbed(t, "push button", "Proxy");
    auto *connections = testsupport::findProbed(t, "push button", "Connections");
    ASSERT_TRUE(proxy && connections) << testsupport::describeProbedTree(t);
    EXPECT_TRUE(proxy->hasState("selected")) << testsupport::describeProbedTree(t);
    EXPECT_FALSE(connections->hasState("selected")) << testsupport::describeProbedTree(t);
    // A plain button of the toolbar only acts.
    EXPECT_EQ(AccessibilityBusFixture::probe("do " + applicationName() + " 'push button' Help").value_or(""), "press ok");
    EXPECT_EQ(toolbar->selectedItemIdentifier(), "Proxy");
}

// A row out of view that a reader holds stays with its row: once rows have moved under it (one
// put in above), it answers as gone instead of selecting the row now at its old place.
TEST_F(AccessibilityPeerTest, ARowOutOfViewThatMovedAnswersAsGoneInsteadOfActingOnAnother) {
    rows->names.clear();
    for (int i = 0; i < 40; ++i) rows->names.push_back("host-" + std::to_string(i) + ".example");
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    table->selectRowIndexes({1});
    const std::string tablePath = pathOf(55);
    ASSERT_FALSE(tablePath.empty());
    const std::string held = childPath(tablePath, 36);  // the header, then rows: row 35
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(busCall(held, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible Name"), "(<'host-35.example'>,)");

    rows->names.insert(rows->names.begin(), "new.example");
    table->insertRows({0});
    const std::string done = busCall(held, "org.a11y.atspi.Action.DoAction", "0");
    EXPECT_TRUE(done == "(false,)" || done.find("Error") != std::string::npos) << done;
    EXPECT_EQ(table->selectedRowIndexes(), IndexSet{2}) << "neither host-34 (now at 35) nor any other row was selected";
    const std::string state = busCall(held, "org.a11y.atspi.Accessible.GetState", "");
    EXPECT_TRUE(state.find("Error") != std::string::npos || state.find("[uint32 64, 0]") != std::string::npos) << "defunct: " << state;

    // The rows as listed now are the rows as they are.
    const std::string now = childPath(tablePath, 37);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(busCall(now, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible Name"), "(<'host-35.example'>,)");
    EXPECT_EQ(busCall(now, "org.a11y.atspi.Action.DoAction", "0"), "(true,)");
    EXPECT_EQ(table->selectedRowIndexes(), IndexSet{36});
    EXPECT_EQ(busCall(now, "org.a11y.atspi.Accessible.GetIndexInParent", ""), "(37,)");
    // Rows added after the last move none: the stand-in stays usable.
    rows->names.push_back("last.example");
    table->insertRows({41});
    EXPECT_EQ(busCall(now, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible Name"), "(<'host-35.example'>,)");
}

// Editing a field through the bus while an alert is up over its window leaves the keyboard with
// the field the user had: when the alert goes, typing goes there again.
TEST_F(AccessibilityPeerTest, EditingThroughTheBusUnderAnAlertGivesTheKeyboardBack) {
    auto window = sampleWindow();
    ASSERT_NE(show(window), 0u);
    ASSERT_TRUE(window->makeFirstResponder(password));
    ASSERT_EQ(window->focusedView(), password);
    scope.responder->deferKind(ModalKind::Alert);
    auto alert = std::make_shared<Alert>();
    alert->setMessageText("Quit while connected?");
    alert->addButtonWithTitle("Quit");
    alert->addButtonWithTitle("Cancel");
    std::optional<ModalResponse> answer;
    alert->beginSheetModal(window, [&](ModalResponse r) { answer = r; });
    ASSERT_TRUE(pumpUntil([&] { return alert->window()->isVisible(); }));

    auto set = AccessibilityBusFixture::probe("edit " + applicationName() + " text Host: set 'edited.example'");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, "ok");
    EXPECT_EQ(host->stringValue(), "edited.example");
    EXPECT_EQ(window->focusedView(), password) << "the field the user had keeps the keyboard";

    // Without an alert, editing through the bus moves the keyboard as typing in the field would.
    ASSERT_EQ(AccessibilityBusFixture::probe("do " + applicationName() + " 'push button' Cancel").value_or(""), "press ok");
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(window->focusedView(), password);
    ASSERT_EQ(AccessibilityBusFixture::probe("edit " + applicationName() + " text Host: set 'again.example'").value_or(""), "ok");
    EXPECT_EQ(window->focusedView(), host);
}

// What the Component and Text interfaces say of where things are matches what the user sees: a
// long table gives the part of it in view, each segment of a segmented control its own
// rectangle, a column header beyond the window's edge is not showing, and a terminal's caret
// offset follows its cursor.
TEST_F(AccessibilityPeerTest, GeometryIsWhatTheUserSees) {
    rows->names.clear();
    for (int i = 0; i < 40; ++i) rows->names.push_back("host-" + std::to_string(i) + ".example");
    auto window = sampleWindow();
    auto segments = SegmentedControl::withLabels({"Rules", "Monitor", "Servers", "DNS"}, SegmentSwitchTracking::SelectOne);
    segments->setFrame({200, 290, 300, 24});
    segments->setAccessibilityLabel("Sections");
    window->contentView()->addSubview(segments);
    table->tableColumns()[0]->setWidth(600);
    auto far = std::make_shared<TableColumn>("far");
    far->setTitle("Far Column");
    far->setWidth(200);
    table->addTableColumn(far);  // beyond the scroll view's and the window's right edge
    table->reloadData();
    ASSERT_NE(show(window), 0u);
    const std::string app = applicationName();
    // The extents of each accessible of role named name, as a reader gets them.
    auto extents = [&](const std::string &role, const std::string &name) {
        std::vector<Rect> out;
        std::istringstream lines(AccessibilityBusFixture::probe("extents " + app + " '" + role + "' '" + name + "'").value_or(""));
        for (double x, y, w, h; lines >> x >> y >> w >> h;) out.push_back({x, y, w, h});
        return out;
    };

    auto tables = extents("table", "Hosts"), frames = extents("frame", "Accessibility Sample");
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_LE(tables[0].size.height, 200) << "the part of the table in view, not its 40 rows";
    EXPECT_GE(tables[0].minY(), frames[0].minY());
    EXPECT_LE(tables[0].maxY(), frames[0].maxY());

    std::vector<Rect> boxes;
    for (const char *name : {"Rules", "Monitor", "Servers", "DNS"}) {
        auto found = extents("page tab", name);
        ASSERT_EQ(found.size(), 1u) << name;
        boxes.push_back(found[0]);
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_GT(boxes[i].size.width, 0) << i;
        EXPECT_LT(boxes[i].size.width, 300) << "each tab its own part of the control: " << i;
        if (i > 0) { EXPECT_GE(boxes[i].minX(), boxes[i - 1].maxX() - 1) << i; }
    }

    auto t = tree();
    auto *farHeader = testsupport::findProbed(t, "table column header", "Far Column");
    ASSERT_NE(farHeader, nullptr) << testsupport::describeProbedTree(t);
    EXPECT_TRUE(farHeader->hasState("visible")) << testsupport::describeProbedTree(t);
    EXPECT_FALSE(farHeader->hasState("showing")) << testsupport::describeProbedTree(t);
    int showingHeaders = 0;
    for (auto &a : t) showingHeaders += a.role == "table column header" && a.hasState("showing");
    EXPECT_EQ(showingHeaders, 1) << "the first column's header is in view\n" << testsupport::describeProbedTree(t);

    auto console = std::make_shared<Window>(Rect{100, 100, 480, 300}, WindowStyle::Titled);
    console->setTitle("beta.example");
    auto terminal = std::make_shared<TerminalView>(Rect{0, 0, 480, 300});
    console->setContentView(terminal);
    ASSERT_NE(show(console), 0u);
    terminal->feed("me@beta:~$ uptime\r\n 12:00 up 3 days\r\nme@beta:~$ ls");
    const std::string shown = "me@beta:~$ uptime\n 12:00 up 3 days\nme@beta:~$ ls";
    EXPECT_EQ(AccessibilityBusFixture::probe("caret " + app + " terminal ''").value_or(""), std::to_string(shown.size()));
    terminal->feed("\b\b");  // the cursor back over "ls"
    EXPECT_EQ(AccessibilityBusFixture::probe("caret " + app + " terminal ''").value_or(""), std::to_string(shown.size() - 2));
}
