// The staged application on an X server of the test's own, with the accessibility bus of
// at-spi2-core on a private session bus, read and operated as a screen reader does (pyatspi):
// the launch alert's buttons, the named toolbar and the navigation rail with their labels (the
// tab in use selected, no button without a name), the list's section headers that close and open
// their sections, the related logs table with its column headers, the connection list's rows,
// the add menu opened through the Action interface, the host editor's fields with their labels
// and a password field without text, and the focus that Tab moves.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <thread>

#include "platform/appkit/View.h"
#include "platform/foundation/Process.h"
#include "support/AccessibilityBusFixture.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

using testsupport::AccessibilityBusFixture;
using testsupport::ProbedAccessible;

namespace {

std::string forward(const std::string &name, int port) {
    return "<key>" + name + "</key><dict><key>type</key><integer>1</integer><key>config</key><dict>"
           "<key>sshServer</key><string>server.example</string><key>sshPort</key><integer>22</integer>"
           "<key>sshUsername</key><string>me</string><key>localBindAddress</key><string>127.0.0.1</string>"
           "<key>localBindPort</key><integer>" + std::to_string(port) + "</integer>"
           "<key>remoteHost</key><string>127.0.0.1</string><key>remotePort</key><integer>80</integer></dict></dict>";
}

const std::string kConnections =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Local Forwards</key><dict>"
    "<key>type</key><integer>100</integer><key>children</key><dict>" + forward("Alpha Web", 18080) + forward("Bravo Mail", 18025) +
    "</dict></dict></dict></plist>\n";

// What a screen reader user would stumble on in the main window's part of tree (the accessibles
// under its frame): a control to act on (it has an action, or takes text) or a container to move
// through (a tab list, a tool bar, a table, a terminal) without a name, and two controls of one
// role and name that nothing tells apart (rows by their place in their table, their cells by
// their row, tabs by their tab list). One line each.
std::vector<std::string> readerStumbles(const std::vector<ProbedAccessible> &tree) {
    std::vector<std::string> found;
    std::vector<const ProbedAccessible *> ancestors;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    bool inMain = false;
    for (const ProbedAccessible &a : tree) {
        if (a.depth <= 1) {
            inMain = a.depth == 1 && a.role == "frame" && a.name == "Tallowgate";
            ancestors.clear();
            continue;
        }
        if (!inMain) continue;
        while (!ancestors.empty() && ancestors.back()->depth >= a.depth) ancestors.pop_back();
        std::string within;
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
            if ((*it)->role == "table row" || (*it)->role == "table" || (*it)->role == "tree table" || (*it)->role == "page tab list") {
                within = (*it)->role + " \"" + (*it)->name + "\"";
                break;
            }
        ancestors.push_back(&a);
        if (!a.hasState("showing")) continue;
        const bool takesText = (a.role == "text" || a.role == "password text" || a.role == "spin button" || a.role == "combo box") && a.hasState("editable");
        const bool actsOn = !a.actions.empty() || takesText;
        const bool container = a.role == "page tab list" || a.role == "tool bar" || a.role == "table" || a.role == "tree table" || a.role == "terminal";
        if ((actsOn || container) && a.name.empty()) found.push_back("unnamed " + a.role + (within.empty() ? "" : " in " + within));
        if (actsOn && !a.name.empty() && a.role != "table row" && !seen.insert({a.role, a.name, within}).second)
            found.push_back("two of " + a.role + " \"" + a.name + "\"" + (within.empty() ? "" : " in " + within));
    }
    return found;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (auto &l : lines) out += l + "\n";
    return out;
}

class MainWindowAccessibilityPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(xvfb.start(1400, 900));
        ASSERT_TRUE(bus.start());
        // Two local forwards in the connection list.
        tempHome().writeFile("config/tallowgate/net.quillmoor.connections.plist", kConnections, 0600);
        app = std::make_unique<foundation::Process>(std::string(STAGE_DIR) + "/bin/tallowgate", std::vector<std::string>{});
        app->setEnvironmentVariable("DISPLAY", xvfb.name());
        app->setStandardInput(foundation::ProcessStream::nullDevice());
        app->setStandardOutput(foundation::ProcessStream::nullDevice());
        app->setStandardError(foundation::ProcessStream::nullDevice());
        ASSERT_TRUE(app->launch());
    }
    void TearDown() override {
        if (app && app->isRunning()) {
            app->kill();
            app->waitUntilExit(5);
        }
        testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir(), "netext-broker");
        bus.stop();
        TempHomeTest::TearDown();
    }
    // The application's tree once pred holds for it (up to seconds).
    std::vector<ProbedAccessible> treeWhen(const std::function<bool(const std::vector<ProbedAccessible> &)> &pred, double seconds = 60) {
        std::vector<ProbedAccessible> tree;
        testsupport::waitFor([&] {
            auto out = testsupport::runCommandPumping("timeout 30 " + AccessibilityBusFixture::probeCommand() + " tree Tallowgate 2>/dev/null", 35);
            tree = out ? testsupport::parseProbedTree(*out) : std::vector<ProbedAccessible>{};
            return pred(tree);
        }, seconds, 0.5);
        return tree;
    }
    std::string press(const std::string &role, const std::string &name) {
        return AccessibilityBusFixture::probe("do Tallowgate '" + role + "' '" + name + "'").value_or("");
    }

    testsupport::XvfbDisplay xvfb;
    AccessibilityBusFixture bus;
    std::unique_ptr<foundation::Process> app;
};

TEST_F(MainWindowAccessibilityPeerTest, AScreenReaderReadsAndOperatesTheMainWindow) {
    // At the first launch an alert offers a master password: its buttons are there to press.
    auto t = treeWhen([](auto &t) { return testsupport::findProbed(t, "alert", "Set a master password") != nullptr; });
    ASSERT_NE(testsupport::findProbed(t, "alert", "Set a master password"), nullptr) << testsupport::describeProbedTree(t);
    EXPECT_NE(testsupport::findProbed(t, "push button", "Set Up Now"), nullptr) << testsupport::describeProbedTree(t);
    EXPECT_NE(testsupport::findProbed(t, "check box", "Don't Remind Me Again"), nullptr) << testsupport::describeProbedTree(t);
    ASSERT_EQ(press("push button", "Remind Me Later"), "press ok");
    auto hasAlpha = [](const std::vector<ProbedAccessible> &t) {
        return std::any_of(t.begin(), t.end(), [](auto &a) { return a.role == "table row" && a.name.find("Alpha Web") != std::string::npos; });
    };
    t = treeWhen([&](auto &t) { return testsupport::findProbed(t, "alert", "Set a master password") == nullptr && hasAlpha(t); }, 30);
    const std::string all = testsupport::describeProbedTree(t);
    ASSERT_NE(testsupport::findProbed(t, "frame", "Tallowgate"), nullptr) << all;

    // The toolbar's buttons with their labels and tool tips.
    for (const char *name : {"My Hosts", "Connection Groups", "Open Local Console", "Show Right Console", "Collapse Sidebar"})
        EXPECT_NE(testsupport::findProbed(t, "push button", name), nullptr) << name << "\n" << all;
    EXPECT_EQ(testsupport::findProbed(t, "push button", "Connection Groups")->description, "Show connections grouped by tag");
    auto *add = testsupport::findProbed(t, "push button", "New Connection");
    ASSERT_NE(add, nullptr) << all;
    EXPECT_TRUE(add->hasState("has popup")) << all;
    // The section buttons of the sections the list does not hold are named all the same.
    for (const char *name : {"Show or Hide Remote Forwards", "Show or Hide SOCKS Proxies"}) {
        auto *button = testsupport::findProbed(t, "push button", name);
        ASSERT_NE(button, nullptr) << name << "\n" << all;
        EXPECT_FALSE(button->hasState("enabled")) << name << "\n" << all;
    }
    for (auto &a : t) EXPECT_FALSE(a.role == "push button" && a.name.empty()) << all;
    // The filter bar is hidden: its buttons are not read out over the list.
    for (const char *name : {"All", "Managed", "Manual"}) EXPECT_EQ(testsupport::findProbed(t, "push button", name), nullptr) << name << "\n" << all;
    // A list section's header shows and hides its list, and says which.
    auto sectionHeader = [](const std::vector<ProbedAccessible> &t, const std::string &name) -> const ProbedAccessible * {
        for (auto &a : t)
            if (a.role == "push button" && a.name == name && a.hasState("expandable")) return &a;
        return nullptr;
    };
    auto *forwards = sectionHeader(t, "Local Forwards");
    ASSERT_NE(forwards, nullptr) << all;
    EXPECT_TRUE(forwards->hasState("expanded") && !forwards->hasState("collapsed")) << all;
    ASSERT_NE(sectionHeader(t, "My Hosts"), nullptr) << all;
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto &a) { return a.hasState("expandable"); }), 3) << "My Hosts, Local Forwards, Proxy Servers\n" << all;

    // The application's own tabs, in a toolbar of their own name.
    EXPECT_NE(testsupport::findProbed(t, "tool bar", "Panes"), nullptr) << all;
    for (const char *name : {"Proxy", "Connections", "Automation", "General", "Logs", "Info"})
        EXPECT_NE(testsupport::findProbed(t, "push button", name), nullptr) << name << "\n" << all;

    // The tabs stay marked once clicked: the one in use says it is selected.
    int selectedTabs = 0;
    for (const char *name : {"Proxy", "Connections", "Automation", "General", "Logs", "Info"}) {
        auto *tab = testsupport::findProbed(t, "push button", name);
        if (!tab) continue;
        EXPECT_TRUE(tab->hasState("selectable")) << name << "\n" << all;
        selectedTabs += tab->hasState("selected");
    }
    EXPECT_EQ(selectedTabs, 1) << all;
    // The related logs table has a name, and its column headers are there to read.
    EXPECT_NE(testsupport::findProbed(t, "table", "Logs"), nullptr) << all;
    EXPECT_NE(testsupport::findProbed(t, "table column header", "Message"), nullptr) << all;

    // The connection list: the forwards, each a row named by what it shows.
    const ProbedAccessible *alpha = nullptr, *bravo = nullptr;
    for (auto &a : t) {
        if (a.role == "table row" && a.name.find("Alpha Web") != std::string::npos) alpha = &a;
        if (a.role == "table row" && a.name.find("Bravo Mail") != std::string::npos) bravo = &a;
    }
    ASSERT_TRUE(alpha && bravo) << all;
    EXPECT_TRUE(alpha->hasState("selectable") && alpha->hasState("showing") && alpha->hasState("enabled")) << all;
    EXPECT_TRUE(alpha->hasState("selected")) << "the first connection is selected at launch\n" << all;
    EXPECT_FALSE(bravo->hasState("selected")) << all;

    // Its header closes the Local Forwards section and opens it again.
    auto forwardsIs = [&](const char *state) {
        return [&, state](const std::vector<ProbedAccessible> &t) {
            auto *header = sectionHeader(t, "Local Forwards");
            return header && header->hasState(state);
        };
    };
    ASSERT_EQ(press("push button", "Local Forwards"), "press ok");
    t = treeWhen(forwardsIs("collapsed"), 30);
    ASSERT_TRUE(forwardsIs("collapsed")(t)) << testsupport::describeProbedTree(t);
    EXPECT_FALSE(sectionHeader(t, "Local Forwards")->hasState("expanded")) << testsupport::describeProbedTree(t);
    ASSERT_EQ(press("push button", "Local Forwards"), "press ok");
    t = treeWhen(forwardsIs("expanded"), 30);
    ASSERT_TRUE(forwardsIs("expanded")(t)) << testsupport::describeProbedTree(t);

    // Collapsing the sidebar brings the navigation rail, with its labels.
    ASSERT_EQ(press("push button", "Collapse Sidebar"), "press ok");
    t = treeWhen([](auto &t) { return testsupport::findProbed(t, "push button", "Show Sidebar") != nullptr; }, 30);
    EXPECT_NE(testsupport::findProbed(t, "push button", "Show Sidebar"), nullptr) << testsupport::describeProbedTree(t);
    for (const char *name : {"New Connection", "Connection Groups", "Open Local Console", "Show Right Console"})
        EXPECT_NE(testsupport::findProbed(t, "push button", name), nullptr) << name << "\n" << testsupport::describeProbedTree(t);

    // "+" through the Action interface opens the add menu; its first entry opens the host editor.
    // (With the sidebar collapsed the rail's "+" comes first: a button that pops the menu up.)
    const std::string pressed = press("push button", "New Connection");
    EXPECT_TRUE(pressed == "press ok" || pressed == "open menu ok") << pressed;
    t = treeWhen([](auto &t) { return testsupport::findProbed(t, "menu item", "New Host...") != nullptr; }, 30);
    ASSERT_NE(testsupport::findProbed(t, "popup menu", ""), nullptr) << testsupport::describeProbedTree(t);
    ASSERT_EQ(press("menu item", "New Host..."), "click ok");
    t = treeWhen([](auto &t) { return testsupport::findProbed(t, "text", "IP / Domain:") != nullptr; }, 30);
    const std::string editor = testsupport::describeProbedTree(t);
    for (const char *name : {"Name:", "IP / Domain:", "Port:", "User:"}) EXPECT_NE(testsupport::findProbed(t, "text", name), nullptr) << name << "\n" << editor;
    EXPECT_EQ(testsupport::findProbed(t, "text", "Port:")->text, "22") << editor;
    auto *password = testsupport::findProbed(t, "password text", "Password:");
    ASSERT_NE(password, nullptr) << editor;
    EXPECT_TRUE(password->hasText && password->text.empty()) << editor;
    EXPECT_NE(testsupport::findProbed(t, "text", "Notes:"), nullptr) << editor;
    auto *name = testsupport::findProbed(t, "text", "Name:");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->hasState("focused")) << editor;

    // Tab moves on to the next field, and a screen reader hears of it.
    testsupport::TempFolder folder("tallowgate-a11y");
    const std::string ready = folder.file("ready");
    std::optional<std::string> events;
    std::thread listener([&] {
        events = testsupport::commandOutput("ATSPI_PROBE_UNTIL='focus:|text|IP / Domain:|0' timeout 100 " +
                                            AccessibilityBusFixture::probeCommand() + " events Tallowgate " + ready +
                                            " 90 focus: 2>/dev/null");
    });
    // The application hears of a new listener from the registry's signal, then asks the registry
    // for the list. Each sender's messages keep their order on the bus: once the registry lists
    // the listener, a reading of the application (which has then asked), a call to the registry
    // (which has then answered) and another reading of the application (which has then read the
    // answer) leave the application knowing that a screen reader listens.
    std::string listed;
    auto registryListsFocus = [&] {
        listed = testsupport::commandOutput("timeout 10 gdbus call --address '" + bus.address() +
                                            "' --dest org.a11y.atspi.Registry --object-path /org/a11y/atspi/registry"
                                            " --method org.a11y.atspi.Registry.GetRegisteredEvents 2>&1");
        // The probe's "focus:" as the registry keeps it ("Focus::").
        std::string lower = listed;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return lower.find("'focus:") != std::string::npos;
    };
    auto readApplication = [] { return AccessibilityBusFixture::probe("find-text Tallowgate 'IP / Domain:'").has_value(); };
    const bool heard = testsupport::waitFor([&] { return std::filesystem::exists(ready); }, 20, 0.05) &&
                       testsupport::waitFor(registryListsFocus, 20, 0.05) && readApplication() && registryListsFocus() &&
                       readApplication();
    EXPECT_TRUE(heard) << "the probe listens and the application knows: " << listed;
    if (heard) {
        EXPECT_EQ(std::system(("DISPLAY=" + xvfb.name() +
                               " timeout 20 sh -c 'xdotool key --window $(xdotool search --onlyvisible --name \"^Tallowgate$\" | head -1) Tab'")
                                  .c_str()),
                  0);
    }
    listener.join();
    ASSERT_TRUE(events.has_value());
    EXPECT_NE(events->find("focus:|text|IP / Domain:|0"), std::string::npos) << *events;
}

// A reader walking each pane of the main window (and each part of the Proxy pane, and the local
// console beside the list) finds every control named, and no two it cannot tell apart.
TEST_F(MainWindowAccessibilityPeerTest, AReaderFindsEveryControlOfTheMainWindowNamedAndToldApart) {
    auto t = treeWhen([](auto &t) { return testsupport::findProbed(t, "alert", "Set a master password") != nullptr; });
    ASSERT_EQ(press("push button", "Remind Me Later"), "press ok");
    auto selected = [](const std::string &role, const std::string &name) {
        return [role, name](const std::vector<ProbedAccessible> &t) {
            for (auto &a : t)
                if (a.role == role && a.name == name && a.hasState("selected")) return true;
            return false;
        };
    };
    auto check = [&](const std::string &where, const std::function<bool(const std::vector<ProbedAccessible> &)> &shown) {
        auto tree = treeWhen([&](auto &t) { return testsupport::findProbed(t, "alert", "Set a master password") == nullptr && shown(t); }, 30);
        ASSERT_TRUE(shown(tree)) << where << "\n" << testsupport::describeProbedTree(tree);
        EXPECT_EQ(joined(readerStumbles(tree)), "") << where << "\n" << testsupport::describeProbedTree(tree);
    };
    check("Connections", [](auto &t) {
        return std::any_of(t.begin(), t.end(), [](auto &a) { return a.role == "table row" && a.name.find("Alpha Web") != std::string::npos; });
    });
    // The list's own controls say what they are for, apart from the section headers.
    t = treeWhen([](auto &t) { return testsupport::findProbed(t, "push button", "About Local Forwards") != nullptr; }, 30);
    for (const char *name : {"Show or Hide My Hosts", "Show or Hide Local Forwards", "About Local Forwards"})
        EXPECT_NE(testsupport::findProbed(t, "push button", name), nullptr) << name << "\n" << testsupport::describeProbedTree(t);
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto &a) { return a.name == "New Connection"; }), 1) << testsupport::describeProbedTree(t);

    // The local console beside the list: its tab strip and its tabs are named.
    ASSERT_EQ(press("push button", "Open Local Console"), "press ok");
    check("the local console", [](auto &t) { return testsupport::findProbed(t, "terminal", "Local Console") != nullptr; });
    t = treeWhen([](auto &t) { return testsupport::findProbed(t, "page tab list", "Consoles") != nullptr; }, 30);
    EXPECT_NE(testsupport::findProbed(t, "page tab list", "Consoles"), nullptr) << testsupport::describeProbedTree(t);
    EXPECT_NE(testsupport::findProbed(t, "panel", "Console Tabs"), nullptr) << testsupport::describeProbedTree(t);
    EXPECT_NE(testsupport::findProbed(t, "push button", "Close Local Console"), nullptr) << testsupport::describeProbedTree(t);

    for (const char *pane : {"Proxy", "Automation", "General", "Logs", "Info"}) {
        ASSERT_EQ(press("push button", pane), "press ok") << pane;
        check(pane, selected("push button", pane));
    }
    ASSERT_EQ(press("push button", "Proxy"), "press ok");
    t = treeWhen([](auto &t) { return testsupport::findProbed(t, "page tab list", "Proxy Sections") != nullptr; }, 30);
    ASSERT_NE(testsupport::findProbed(t, "page tab list", "Proxy Sections"), nullptr) << testsupport::describeProbedTree(t);
    for (const char *part : {"Servers", "DNS", "Rules", "Logs"}) {
        ASSERT_EQ(AccessibilityBusFixture::probe(std::string("do Tallowgate 'page tab' '") + part + "'").value_or(""), "select ok") << part;
        check(std::string("Proxy › ") + part, selected("page tab", part));
    }
}

}  // namespace
