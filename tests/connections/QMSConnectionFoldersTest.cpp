// The pane's user folders over a real connections file: rebuilding the list items from stored
// layouts of any shape, saving with rollback, the category prompt and deleting a category, the
// menus of containers and folders, and the empty-list placeholder.

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSFolderColor.h"
#include "shell/QMSPopoverMessages.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// A child node of the connections file.
std::string node(const std::string &name, int type, const std::string &uuid) {
    // The arguments go into the XML unescaped, so they must hold no markup characters. node("a",
    // 1, "A") gives the key "a" with type 1 and the UUID "A".
    return "<key>" + name + "</key><dict><key>type</key><integer>" + std::to_string(type) +
           "</integer><key>config</key><dict><key>UUID</key><string>" + uuid + "</string></dict></dict>";
}

// children is the joined text of node() calls. The config dictionary is empty, so a section starts
// without a stored layout and lists its records in the tree's order.
std::string containerNode(const std::string &name, const std::string &children) {
    return "<key>" + name + "</key><dict><key>type</key><integer>100</integer><key>config</key><dict/><key>children</key><dict>" +
           children + "</dict></dict>";
}

// Local forwards a, b, c, x, y; remote forwards with two records sharing the UUID "D" and one
// with an empty UUID; one host; one managed SOCKS proxy.
const std::string kConnectionsFile =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
    containerNode("Local Forwards", node("a", 1, "A") + node("b", 1, "B") + node("c", 1, "C") + node("x", 1, "X") + node("y", 1, "Y")) +
    containerNode("Remote Forwards", node("d1", 2, "D") + node("d2", 2, "D") + node("e", 2, "") + node("f", 2, "F")) +
    containerNode("Hosts", node("h", 10, "H")) + containerNode("Managed", node("m", 9, "M")) + "</dict></plist>\n";

// "name" for a leaf, "name{child,child}" for a folder.
std::string describe(const std::vector<QMSConnection::Pointer> &items) {
    std::string out;
    for (auto &item : items) {
        if (!out.empty()) out += " ";
        out += item->name();
        if (QMSIsConnectionFolder(item.get())) {
            out += "{";
            std::string inner;
            // One level deep: children are given by name alone, joined with commas, while the
            // outer items are joined with spaces. A folder F holding a and b next to a leaf c
            // gives "F{a,b} c", and a folder without members gives "F{}".
            for (auto &child : item->children()) inner += (inner.empty() ? "" : ",") + child->name();
            out += inner + "}";
        }
    }
    return out;
}

// name is a Value and children a free array so that tests can build broken entries, such as a null
// name or the number 7 among the children. Without a colour the key is left out altogether instead
// of being stored as null.
Dictionary folderEntry(const std::string &id, Value name, Array children, std::optional<std::string> color = std::nullopt) {
    Dictionary entry{{"kind", "folder"}, {"id", id}, {"name", std::move(name)}, {"children", std::move(children)}};
    if (color) entry.set("color", *color);
    return entry;
}

// id is a Value for the same reason: a test can pass a number or an empty string where a UUID
// belongs.
Dictionary connectionEntry(Value id) { return Dictionary{{"kind", "connection"}, {"id", std::move(id)}}; }

// Gives a test its own home with the connections file above, and helpers that work on the pane as
// a user or another window would. load() must run before the helpers that use the pane, because
// SetUp writes the file but builds no pane. setLayout() changes the lists in memory,
// storedSectionConfig() and fileText() read the disk, and comparing the two shows what was really
// saved.
class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        std::ofstream(QMSConnections::connectionsFilePath()) << kConnectionsFile;
        // The settings are reached through a shared object, so remembered expansion is put back to
        // null here; otherwise the state of an earlier test could decide which folders are open.
        foundation::UserDefaults::standard().set("QMSConnectionGroupExpandedStates", Value());
    }
    // The pane and the window go while the scope and the home still exist, since those are members
    // and are destroyed after TearDown.
    void TearDown() override {
        pane.reset();
        window.reset();
    }

    // Pane lets a test put in a subclass, as BadgedRowsPane does; the fixture keeps it under the
    // base type. A second call replaces the pane and the window and reads the file as it stands by
    // then, which the drag test relies on in its loop.
    template <class Pane = QMSConnectionViewController>
    void load() {
        auto root = QMSConnections::init();
        // A failed ASSERT leaves load() but not the calling test, so pane is still null afterwards
        // if the file could not be read.
        ASSERT_TRUE(root->loadConnections());
        pane = QMSConnectionViewController::make<Pane>();
        pane->setRootContents(root);
        window = Window::make({0, 0, 900, 600});
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
    }

    QMSConnection::Pointer section(long type) { return pane->listSectionForType(type); }
    // The section's rows in the order the user sees them, as text: describe() turns the visible
    // children into a string such as "c a b x y", so one comparison covers order, folders and
    // members.
    std::string items(long type) { return describe(pane->visibleListChildrenForItem(section(type))); }
    // Changes the section's config and rebuilds the lists, but writes nothing to disk. A test that
    // needs the layout in the file calls saveFolderLayoutForSection afterwards.
    void setLayout(long type, Value layout) {
        section(type)->setConfigForKey(ConnectionConfigKey::folderLayoutV1, std::move(layout));
        pane->rebuildConnectionFolderLayout();
    }
    // The section container of type as the file on disk holds it now.
    Dictionary storedSectionConfig(long type) {
        auto reread = QMSConnections::init();
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns one.
        EXPECT_TRUE(reread->loadConnections());
        for (auto &child : reread->children())
            if (QMSListSectionType(child) == type) return child->connectionConfig();
        // A type without a section ends here with an empty dictionary.
        return {};
    }
    std::string fileText() { return testsupport::readFile(QMSConnections::connectionsFilePath()); }
    // The text of the first label in the window's current toast. No toast and a toast without a
    // label both give an empty string, so tests can wait until the result is no longer empty.
    std::string toastText() {
        auto toast = QMSCurrentToast(*window->contentView());
        if (!toast) return {};
        for (auto &v : toast->subviews())
            if (auto label = std::dynamic_pointer_cast<TextField>(v)) return label->stringValue();
        return {};
    }
    // Saving fails from now on: a file stands where the preferences folder was (a read-only
    // folder is not enough where the tests run with the capability to override permissions).
    // Puts a file where the preferences folder was. The settings' deferred write (half a second
    // after a change) makes the folder again when it finds none, so pending settings are written
    // first, and a folder made again meanwhile is moved away too.
    void makeSavingFail() {
        ASSERT_TRUE(foundation::UserDefaults::standard().synchronize().ok());
        const std::string folder = foundation::paths::preferences();
        int file = -1;
        // An attempt moves the folder away and tries to put a file in its place. If the folder was
        // made again between the two steps, open fails, file stays negative and the next round
        // moves the new folder away as well. The number in the name keeps a later rename from
        // hitting a folder moved earlier.
        for (int attempt = 0; attempt < 5 && file < 0; ++attempt) {
            const std::string away = folder + ".away" + std::to_string(attempt);
            ASSERT_EQ(::rename(folder.c_str(), away.c_str()), 0) << std::strerror(errno);
            // O_EXCL makes the call fail when something already stands at the path, and that
            // failure is what starts the next attempt.
            file = ::open(folder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        ASSERT_GE(file, 0) << "the preferences folder keeps coming back";
        // "not a folder" is 12 characters long, so a full write returns 12.
        ASSERT_EQ(::write(file, "not a folder", 12), 12);
        ::close(file);
    }
    // Searches the folders the pane holds now, so null means that no folder of that name is left.
    // The map is keyed by id; if two folders share a name, the one whose key comes first in the
    // map's iteration is returned, so tests keep names distinct.
    QMSConnection::Pointer folderNamed(const std::string &name) {
        for (auto &[id, folder] : pane->listFoldersByID)
            if (folder->name() == name) return folder;
        return nullptr;
    }
    // Answers the next category prompt by typing name into its field.
    void answerPromptWith(const std::string &name, ModalResponse button = Response::AlertFirstButton) {
        // name and button are captured by value because the handler runs after this function has
        // returned. It stays installed until a test sets another. Requests that are no alert, or
        // an alert without an accessory view, get no answer from it.
        scope.responder->onRequest = [name, button](const ModalRequest &r) -> std::optional<ModalAnswer> {
            if (!r.alert || !r.alert->accessoryView()) return std::nullopt;
            for (auto &v : r.alert->accessoryView()->subviews())
                if (auto field = std::dynamic_pointer_cast<TextField>(v)) field->setStringValue(name);
            return ModalAnswer{button, {}, {}};
        };
    }
    // Builds the same menu a right click would show and runs the entry's handler directly. The
    // entry passes itself as the sender, since an action such as addFolder takes the section's
    // type from the sender's tag. What follows a prompt arrives later, so callers pump the run
    // loop after this.
    void pickFromMenu(const QMSConnection::Pointer &item, const std::string &title) {
        auto menu = pane->contextMenuForConnection(item);
        ASSERT_TRUE(menu);
        auto entry = menu->findItem(title);
        ASSERT_TRUE(entry) << title;
        entry->action().handler(entry.get());
    }

    // Members are destroyed in reverse order, so the home outlives the scope, and both outlive the
    // window and the pane.
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<Window> window;
};

// --- Rebuilding

TEST_F(FoldersTest, RebuildUsesWhatALayoutOfAnyShapeCanSayAndListsTheRest) {
    // A stored layout is a wish list: the rebuild takes the entries it can use in their order,
    // then appends the section's remaining records in the tree's order. No shape of layout may
    // make a connection vanish from the list.
    load();
    struct Case {
        const char *what;
        Value layout;
        std::string expected;
    };
    // With the layout C, A the list starts "c a" and the records not named follow as "b x y". A
    // dropped folder gives up its members: in the case of the repeated id, B stands in the ignored
    // second folder and so comes back among the rest, after c.
    const std::vector<Case> cases = {
        {"no layout", Value(), "a b c x y"},
        {"not an array", Value("junk"), "a b c x y"},
        {"order", Array{connectionEntry("C"), connectionEntry("A")}, "c a b x y"},
        {"folder id twice: the second is ignored",
         Array{folderEntry("F", "One", {"A"}), folderEntry("F", "Two", {"B"}), connectionEntry("C")}, "One{a} c b x y"},
        {"empty or missing name drops the folder",
         Array{folderEntry("F", "", {"A"}), folderEntry("G", Value(), {"B"}), connectionEntry("C")}, "c a b x y"},
        {"UUID in a folder and at top level: first place wins",
         Array{folderEntry("F", "F", {"A", "B"}), connectionEntry("A"), connectionEntry("C")}, "F{a,b} c x y"},
        {"unknown UUIDs are dropped", Array{connectionEntry("Z"), folderEntry("F", "F", {"Z", "B", 7})}, "F{b} a c x y"},
        {"entries that are not dictionaries, ids that are not strings",
         Array{"x", 5, Array{}, connectionEntry(7), connectionEntry(""), Dictionary{{"id", "C"}}, Dictionary{{"kind", "other"}, {"id", "B"}},
               connectionEntry("X")},
         "x a b c y"},
        {"folder children that are not an array", Array{Dictionary{{"kind", "folder"}, {"id", "F"}, {"name", "F"}, {"children", "A"}}},
         "F{} a b c x y"},
    };
    // The layouts are set one after another on the same pane, so a case also fails when something
    // of the case before it stays behind.
    for (auto &c : cases) {
        setLayout(1, c.layout);
        EXPECT_EQ(items(1), c.expected) << c.what;
    }
    // Sections without folders list their container's children; they get no entry.
    EXPECT_EQ(pane->listChildrenByType.count(9), 0u);
    EXPECT_EQ(items(9), "m");
    // The hosts section lists its system folder first.
    EXPECT_EQ(items(10), "Local SSH Config{} h");
}

// Folder objects are matched by their id and reused, so pointers held elsewhere stay valid when a
// layout changes. A colour counts as valid when it is "#" and six hexadecimal digits, in either
// case of letters.
TEST_F(FoldersTest, FoldersKeepTheirObjectAcrossRebuildsAndOnlyValidColours) {
    load();
    // "#12AB3f" has six digits and is kept as written, with its mixed case. "#12345" has five and
    // "red" is a name, so both folders stay but without a colour.
    setLayout(1, Array{folderEntry("F", "F", {"A"}, "#12AB3f"), folderEntry("G", "G", {}, "#12345"), folderEntry("H", "H", {}, "red")});
    auto f = folderNamed("F");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->storedConfigForKey(ConnectionConfigKey::color), Value("#12AB3f"));
    EXPECT_TRUE(folderNamed("G")->storedConfigForKey(ConnectionConfigKey::color).isNull());
    EXPECT_TRUE(folderNamed("H")->storedConfigForKey(ConnectionConfigKey::color).isNull());
    EXPECT_EQ(f->parent(), section(1));
    EXPECT_EQ(f->storedConfigForKey(ConnectionConfigKey::folderConnectionType).integerValue(), 1);
    // Members are the tree's own records.
    EXPECT_EQ(f->children().at(0), section(1)->findConnectionWithUUID("A"));

    // The same id with a new name, another member and a bad colour: the existing object is updated
    // in place, and the old colour is cleared instead of kept. G and H are missing from this
    // layout.
    setLayout(1, Array{folderEntry("F", "Renamed", {"B"}, "bad")});
    EXPECT_EQ(pane->listFoldersByID.at("F"), f);
    EXPECT_EQ(f->name(), "Renamed");
    EXPECT_TRUE(f->storedConfigForKey(ConnectionConfigKey::color).isNull());
    EXPECT_EQ(pane->listFoldersByID.count("G"), 0u);

    // Only valid colours are written back.
    setLayout(1, Array{folderEntry("F", "F", {}, "#12345"), folderEntry("G", "G", {}, "#00FF00")});
    // The second argument is the layout to go back to if the save fails; std::nullopt stands for a
    // section that had none.
    ASSERT_TRUE(pane->saveFolderLayoutForSection(section(1), std::nullopt));
    Dictionary stored = storedSectionConfig(1);
    const Array *saved = stored.array(ConnectionConfigKey::folderLayoutV1);
    ASSERT_TRUE(saved);
    // Two folder entries and the five connections A, B, C, X and Y. Neither folder has members, so
    // all five are at the top level, and the save writes them out although the layout set above
    // did not name them.
    ASSERT_EQ(saved->size(), 7u);
    EXPECT_FALSE(saved->at(0).asDictionary()->contains("color"));
    EXPECT_EQ(saved->at(1).asDictionary()->string("color"), "#00FF00");
}

// A layout refers to records by UUID, so a record with an empty UUID, or one whose UUID leads to
// another record, cannot be named in it. Such records are shown behind the others and left out of
// what is saved.
TEST_F(FoldersTest, RecordsWithAnEmptyOrRepeatedUUIDStayVisibleAtTheEndAndAreNeverWritten) {
    load();
    // d2 holds "D" in the index; d1 (shadowed) and e (empty UUID) follow everything else.
    EXPECT_EQ(items(2), "d2 f d1 e");
    // "D" in the folder stands for d2, the record the index holds. d1 has the same UUID but is not
    // moved into the folder with it.
    setLayout(2, Array{connectionEntry("F"), folderEntry("G", "G", {"D"})});
    EXPECT_EQ(items(2), "f G{d2} d1 e");
    ASSERT_TRUE(pane->saveFolderLayoutForSection(section(2), std::nullopt));
    Dictionary stored = storedSectionConfig(2);
    EXPECT_EQ(Value(*stored.array(ConnectionConfigKey::folderLayoutV1)),
              Value(Array{connectionEntry("F"), folderEntry("G", "G", {"D"})}));
    // Saving also stores the section's type beside the layout; the file written by SetUp had no
    // such key.
    EXPECT_EQ(stored.integer(ConnectionConfigKey::folderSectionType), 2);
}

// The place in the list and the place in the tree are different things: record a is shown under
// the folder F while it is still found through its section. Code that needs the row above an item
// has to ask for the display parent.
TEST_F(FoldersTest, DisplayParentIsTheSectionTheFolderOrTheSystemParent) {
    load();
    setLayout(1, Array{folderEntry("F", "F", {"A"})});
    auto a = section(1)->findConnectionWithUUID("A");
    auto b = section(1)->findConnectionWithUUID("B");
    EXPECT_EQ(pane->displayParentForListItem(a), folderNamed("F"));
    EXPECT_EQ(pane->displayParentForListItem(b), section(1));
    EXPECT_EQ(pane->displayParentForListItem(folderNamed("F")), section(1));
    EXPECT_EQ(pane->displayParentForListItem(pane->systemSSHFolder), section(10));
    // The managed section keeps no list of its own, so its record has no display parent, and the
    // answer is null instead of the container.
    EXPECT_EQ(pane->displayParentForListItem(section(9)->children().at(0)), nullptr);
}

// --- Saving

TEST_F(FoldersTest, AFailedSaveRestoresTheLayoutReloadsAndSaysSo) {
    // The failing save has to undo three things: the section's stored layout, the visible list
    // built from it, and the user's belief that the move was kept, hence the toast.
    load();
    Array before{connectionEntry("B")};
    setLayout(1, before);
    makeSavingFail();
    setLayout(1, Array{connectionEntry("C")});  // what the drag would have made
    // before is the layout the section had before the change. The save fails, so the pane puts it
    // back in place of the one with C in front.
    EXPECT_FALSE(pane->saveFolderLayoutForSection(section(1), Value(before)));
    EXPECT_EQ(section(1)->storedConfigForKey(ConnectionConfigKey::folderLayoutV1), Value(before));
    // B comes first again and the others follow in the tree's order, so the lists were rebuilt
    // after the rollback and not just the config restored.
    EXPECT_EQ(items(1), "b a c x y");
    EXPECT_EQ(toastText(), "Could not save settings.");
    // Without a previous layout the key goes.
    EXPECT_FALSE(pane->saveFolderLayoutForSection(section(1), std::nullopt));
    EXPECT_TRUE(section(1)->storedConfigForKey(ConnectionConfigKey::folderLayoutV1).isNull());
    // Only the layout is rolled back to nothing here; the section keeps its type.
    EXPECT_EQ(section(1)->storedConfigForKey(ConnectionConfigKey::folderSectionType).integerValue(), 1);
}

// --- The category prompt

TEST_F(FoldersTest, NewCategoryIsAppendedSavedAndExpanded) {
    load();
    setLayout(1, Array{connectionEntry("B")});
    // The spaces and the line break around the name are cut off before it is stored, while the
    // space inside stays: the folder is called "Web servers".
    answerPromptWith("  Web servers \n");
    pickFromMenu(section(1), "New Category");
    // The sheet is answered through the run loop, so the folder does not exist yet when
    // pickFromMenu returns.
    ASSERT_TRUE(appkit_test::pump([&] { return folderNamed("Web servers") != nullptr; }, 10));
    // The stored layout named only B. The new folder goes behind a, c, x and y as well, not
    // directly behind B, and is therefore the last entry in the file too.
    EXPECT_EQ(items(1), "b a c x y Web servers{}");
    Dictionary stored = storedSectionConfig(1);
    const Array *layout = stored.array(ConnectionConfigKey::folderLayoutV1);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->back().asDictionary()->string("name"), "Web servers");
    // The id is made when the category is created and is not known beforehand, so the stored one
    // is compared with the one the folder object carries.
    EXPECT_EQ(layout->back().asDictionary()->string("id"), folderNamed("Web servers")->storedConfigForKey(ConnectionConfigKey::folderID).stringValue());
    EXPECT_EQ(stored.integer(ConnectionConfigKey::folderSectionType), 1);
}

TEST_F(FoldersTest, AnEmptyNameAsksAgainWithAToast) {
    load();
    // Blank includes line breaks and Unicode spaces (here a no-break space).
    std::vector<std::string> answers = {" \t\u00A0\n ", "Named"};
    scope.responder->onRequest = [&answers](const ModalRequest &r) -> std::optional<ModalAnswer> {
        // Once both answers are used up a further prompt gets none, so a prompt that kept
        // returning would not be answered forever.
        if (!r.alert || answers.empty()) return std::nullopt;
        for (auto &v : r.alert->accessoryView()->subviews())
            if (auto field = std::dynamic_pointer_cast<TextField>(v)) field->setStringValue(answers.front());
        answers.erase(answers.begin());
        return ModalAnswer{Response::AlertFirstButton, {}, {}};
    };
    pickFromMenu(section(1), "New Category");
    ASSERT_TRUE(appkit_test::pump([&] { return folderNamed("Named") != nullptr; }, 10));
    EXPECT_EQ(toastText(), "Category name cannot be empty.");
    // Two sheets are expected, the refused one and its repetition. Requests with another message,
    // or not shown as a sheet, are not counted.
    int prompts = 0;
    for (auto &seen : scope.responder->seen()) prompts += seen.message == "New Category" && seen.asSheet;
    EXPECT_EQ(prompts, 2);
}

// The colour well is tied to a checkbox: it is disabled for a folder without a colour and can be
// used after the box has been ticked. The chosen colour ends up in the layout as "#RRGGBB" text.
TEST_F(FoldersTest, ColourChoiceIsStoredAsText) {
    load();
    setLayout(1, Array{folderEntry("F", "F", {"A"})});
    scope.responder->onRequest = [](const ModalRequest &r) -> std::optional<ModalAnswer> {
        if (!r.alert) return std::nullopt;
        auto accessory = r.alert->accessoryView();
        // The well is looked up by its tag, so the tag in the prompt and the number here must stay
        // the same.
        auto well = std::dynamic_pointer_cast<ColorWell>(accessory->viewWithTag(94274));
        EXPECT_FALSE(well->isEnabled());
        for (auto &v : accessory->subviews())
            if (auto box = std::dynamic_pointer_cast<Button>(v); box && box->isCheckbox()) {
                // Setting the state and running the handler are separate steps here; the handler
                // stands for the click and enables the well.
                box->setOn(true);
                box->action().handler(box.get());
            }
        EXPECT_TRUE(well->isEnabled());
        // Red 1 becomes FF and blue 0 becomes 00. Green 0.5 is 127.5 of 255, which is rounded up
        // to 128 and gives 80, hence "#FF8000".
        well->setColor(Color::sRGB(1, 0.5, 0));
        return ModalAnswer{Response::AlertFirstButton, {}, {}};
    };
    pickFromMenu(folderNamed("F"), "Edit Category");
    // F starts without a colour, so the first value that is not null marks the end of the edit.
    ASSERT_TRUE(appkit_test::pump([&] { return !folderNamed("F")->storedConfigForKey(ConnectionConfigKey::color).isNull(); }, 10));
    EXPECT_EQ(folderNamed("F")->storedConfigForKey(ConnectionConfigKey::color), Value("#FF8000"));
    Dictionary stored = storedSectionConfig(1);
    ASSERT_TRUE(stored.array(ConnectionConfigKey::folderLayoutV1));
    EXPECT_EQ(stored.array(ConnectionConfigKey::folderLayoutV1)->at(0).asDictionary()->string("color"), "#FF8000");
}

// A prompt holds on to its folder while the lists can change behind it. The folder has to be
// looked at again when the answer comes, because writing the old object's data would bring back a
// layout that is no longer valid.
TEST_F(FoldersTest, ARenameAfterTheListsWereRebuiltBehindTheSheetSavesNothing) {
    load();
    setLayout(1, Array{folderEntry("F", "F", {"A"})});
    ASSERT_TRUE(pane->saveFolderLayoutForSection(section(1), std::nullopt));
    // The file is saved once so that there is a known text to compare with; setLayout in the
    // handler changes memory alone and leaves this text as it is.
    const std::string saved = fileText();
    bool asked = false;
    scope.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        if (!r.alert) return std::nullopt;
        asked = true;
        // Behind the sheet the folder goes away (another window changed the layout).
        setLayout(1, Array{connectionEntry("A")});
        for (auto &v : r.alert->accessoryView()->subviews())
            if (auto field = std::dynamic_pointer_cast<TextField>(v)) field->setStringValue("Renamed");
        return ModalAnswer{Response::AlertFirstButton, {}, {}};
    };
    // The pointer is kept because folderNamed("F") finds nothing once the layout has lost the
    // folder.
    auto folder = folderNamed("F");
    pickFromMenu(folder, "Edit Category");
    ASSERT_TRUE(appkit_test::pump([&] { return asked; }, 10));
    // The expected result is that nothing happens, so there is no condition to wait for. A few
    // more turns of the run loop give an unwanted save the chance to show up.
    for (int i = 0; i < 5; ++i) appkit_test::pumpOnce();
    EXPECT_EQ(folder->name(), "F");
    EXPECT_EQ(fileText(), saved);
}

// The file has no section of type 3, so the new category needs a new section first. When the save
// fails both must go, or an empty section that is in no file would stay in the tree.
TEST_F(FoldersTest, ANewCategoryThatCannotBeSavedTakesItsNewSectionAlong) {
    load();
    ASSERT_FALSE(section(3));
    // The count is taken before the attempt, so a container left behind in the tree is noticed
    // even if the section lookup does not find it.
    size_t sections = pane->rootContents()->children().size();
    makeSavingFail();
    answerPromptWith("Proxies");
    pane->addFolder(MenuItem::make("New Category").get());  // tag 0: nothing
    // Without a section type in the tag no prompt is opened, so the responder has seen no request.
    EXPECT_TRUE(scope.responder->seen().empty());
    auto item = MenuItem::make("New Category");
    item->setTag(3);
    pane->addFolder(item.get());
    // The toast is the last visible sign of the failed save, so the state is checked once it has
    // appeared.
    ASSERT_TRUE(appkit_test::pump([&] { return !toastText().empty(); }, 10));
    EXPECT_EQ(toastText(), "Could not save settings.");
    EXPECT_FALSE(section(3));
    EXPECT_EQ(pane->rootContents()->children().size(), sections);
    EXPECT_FALSE(folderNamed("Proxies"));
}

// --- Deleting

TEST_F(FoldersTest, DeletingACategoryPutsItsMembersWhereItStood) {
    // Deleting a category removes the grouping and not the connections in it. Its entry is
    // replaced by its members, in their order and at its position.
    load();
    setLayout(1, Array{connectionEntry("A"), folderEntry("F", "F", {"X", "Y"}), connectionEntry("B")});
    scope.responder->clickButton("Delete Category", "Delete Category");
    pickFromMenu(folderNamed("F"), "Delete Category");
    ASSERT_TRUE(appkit_test::pump([&] { return !folderNamed("F"); }, 10));
    // F stood between a and b, so x and y now stand there. c was not in the layout and follows at
    // the end; the save gives it an entry as well.
    EXPECT_EQ(items(1), "a x y b c");
    Dictionary stored = storedSectionConfig(1);
    ASSERT_TRUE(stored.array(ConnectionConfigKey::folderLayoutV1));
    EXPECT_EQ(Value(*stored.array(ConnectionConfigKey::folderLayoutV1)),
              Value(Array{connectionEntry("A"), connectionEntry("X"), connectionEntry("Y"), connectionEntry("B"), connectionEntry("C")}));
    // Nothing was deleted from the tree.
    EXPECT_EQ(section(1)->children().size(), 5u);
}

// The counterpart of the test before: when the file cannot be written, the folder returns with its
// members and at its old position.
TEST_F(FoldersTest, ADeleteThatCannotBeSavedBringsTheCategoryBack) {
    load();
    Array layout{connectionEntry("A"), folderEntry("F", "F", {"X", "Y"}), connectionEntry("B")};
    setLayout(1, layout);
    makeSavingFail();
    scope.responder->clickButton("Delete Category", "Delete Category");
    pickFromMenu(folderNamed("F"), "Delete Category");
    ASSERT_TRUE(appkit_test::pump([&] { return !toastText().empty(); }, 10));
    // c is in the list but not in the layout compared below: the rebuild shows records without an
    // entry but does not add them to the stored layout.
    EXPECT_EQ(items(1), "a F{x,y} b c");
    EXPECT_EQ(section(1)->storedConfigForKey(ConnectionConfigKey::folderLayoutV1), Value(layout));
}

// --- Dragging rows

TEST_F(FoldersTest, RowsMoveWithinTheirSectionAndTheLayoutIsSaved) {
    // All cases start from "a b c F{x} G{} y". y has no entry in the layout and is last for that
    // reason, yet it is part of the section like the others.
    struct Case {
        const char *what;
        std::string dragged;     // UUID, or a folder id prefixed with "folder:"
        std::string proposed;    // the same, "" for the top level
        // -1 means a drop on the proposed item itself; 0 and above is a position among its
        // children, counted while the dragged row is still in its place. A dropped at 2 goes
        // between b and c, and once it has left its old place the list reads "b a c".
        int index;
        std::string expected;    // the section's items afterwards, "refused" when the drop is refused
    };
    // A folder cannot go into another folder, and an index must not exceed the number of children:
    // F has one member, so 5 is refused. In the last case the plain "F" is the UUID of a remote
    // forward, not the folder "folder:F".
    const std::vector<Case> cases = {
        {"A between B and C", "A", "", 2, "b a c F{x} G{} y"},
        {"A to the top", "C", "", 0, "c a b F{x} G{} y"},
        {"onto a leaf: right after it", "A", "C", -1, "b c a F{x} G{} y"},
        {"out of a folder onto a leaf", "X", "B", -1, "a b x c F{} G{} y"},
        {"onto a folder: appended", "A", "folder:F", -1, "b c F{x,a} G{} y"},
        {"into a folder at an index", "A", "folder:F", 0, "b c F{a,x} G{} y"},
        {"within a folder", "X", "folder:G", 0, "a b c F{} G{x} y"},
        {"folder onto folder", "folder:G", "folder:F", -1, "refused"},
        {"folder into folder", "folder:G", "folder:F", 0, "refused"},
        {"index past the end", "A", "folder:F", 5, "refused"},
        {"onto a leaf of another section", "A", "F", -1, "refused"},
    };
    for (auto &c : cases) {
        // An accepted case has changed the file, so a new pane is loaded and the same starting
        // layout is set for every case.
        load();
        setLayout(1, Array{connectionEntry("A"), connectionEntry("B"), connectionEntry("C"), folderEntry("F", "F", {"X"}),
                           folderEntry("G", "G", {})});
        // The outlines take over the layout just set, so that the drag works on rows that match
        // the lists.
        pane->reloadIndependentConnectionGroupLists();
        auto outline = pane->groupOutlineViews->at(1);
        // F is opened so that its member x has a row that can be dragged.
        outline->expandItem(folderNamed("F"));
        // Turns a key from the table into an outline item. An empty key gives the empty item,
        // which stands for the top level. "folder:" has 7 characters, which are cut off to get the
        // id. Other keys are looked up in the whole tree, so a record of another section can be
        // the target too.
        auto resolve = [&](const std::string &key) -> Item {
            if (key.empty()) return Item();
            if (key.rfind("folder:", 0) == 0) return Item(pane->listFoldersByID.at(key.substr(7)));
            return Item(pane->rootContents()->findConnectionWithUUID(key));
        };
        const std::string before = items(1);
        auto result = outline->dragItems({resolve(c.dragged)}, resolve(c.proposed), c.index);
        if (c.expected == "refused") {
            // A refusal must also leave the list as it was, so the operation and the order are
            // both checked.
            EXPECT_EQ(result.operation, DragOperation::None) << c.what;
            EXPECT_EQ(items(1), before) << c.what;
        } else {
            EXPECT_TRUE(result.accepted) << c.what;
            EXPECT_EQ(items(1), c.expected) << c.what;
            // The file holds the new order.
            pane->setRootContents([] {
                auto reread = QMSConnections::init();
                reread->loadConnections();
                return reread;
            }());
            // The pane now shows a tree freshly read from disk, so the same text proves that the
            // layout was written, folders included.
            EXPECT_EQ(items(1), c.expected) << c.what << " (re-read)";
        }
        // The remembered item has to be cleared after refused drops as well; otherwise a later
        // drop could act on the item of an earlier drag.
        EXPECT_FALSE(pane->draggedListItem) << c.what;
    }
}

TEST_F(FoldersTest, SystemItemsRecordsWithoutAUsableUUIDAndOtherListsCannotTakePartInADrag) {
    // These are the limits of dragging: the system folder stays where it is and takes nothing in,
    // a record must be reachable by its UUID to be moved, and a drag belongs to the list it began
    // in.
    load();
    auto hosts = pane->groupOutlineViews->at(10);
    auto h = section(10)->findConnectionWithUUID("H");
    // Nothing moves onto or into "Local SSH Config", and it does not move itself.
    EXPECT_EQ(hosts->dragItems({Item(h)}, Item(pane->systemSSHFolder), -1).operation, DragOperation::None);
    EXPECT_EQ(hosts->dragItems({Item(h)}, Item(pane->systemSSHFolder), 0).operation, DragOperation::None);
    EXPECT_EQ(hosts->dragItems({Item(pane->systemSSHFolder)}, Item(), 2).operation, DragOperation::None);
    EXPECT_EQ(items(10), "Local SSH Config{} h");
    // Records whose UUID is empty or taken by another cannot be dragged.
    auto remote = pane->groupOutlineViews->at(2);
    // Looked up by name because the UUID does not lead to them: "D" gives d2, and the UUID of e is
    // empty. Without a pasteboard writer the outline has nothing to start a drag with.
    for (auto &name : {"d1", "e"}) {
        auto record = section(2)->findConnectionWithName(name);
        EXPECT_FALSE(pane->pasteboardWriterForItem(*remote, Item(record))) << name;
    }
    // A drag begun in one list is refused by another.
    auto local = pane->groupOutlineViews->at(1);
    // Asking for the writer also marks the item as the one being dragged. The checks below depend
    // on that state as well as on the pasteboard and the source.
    auto written = pane->pasteboardWriterForItem(*local, Item(section(1)->findConnectionWithUUID("A")));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->stringForType(QMSConnectionViewController::kConnectionListDragType), "A");
    DraggingInfo info;
    info.source = local;
    // Validation and acceptance are asked separately, since a drop must be refused by both and
    // acceptDrop cannot rely on validateDrop having run.
    EXPECT_EQ(pane->validateDrop(*remote, info, Item(), 0), DragOperation::None);
    EXPECT_FALSE(pane->acceptDrop(*remote, info, Item(), 0));
    // Only the list's own drag counts, not the same value from elsewhere.
    DraggingInfo fromElsewhere;
    EXPECT_EQ(pane->validateDrop(*local, fromElsewhere, Item(), 0), DragOperation::None);
    EXPECT_FALSE(pane->acceptDrop(*local, fromElsewhere, Item(), 0));
    // The same list, the same source and a running drag: the one combination here that is allowed.
    EXPECT_EQ(pane->validateDrop(*local, info, Item(), 0), DragOperation::Move);
    pane->draggingSessionEnded(*local, DragOperation::None);
    // The same info that was valid a moment ago is refused after the session has ended, because
    // the pane no longer has a dragged item.
    EXPECT_EQ(pane->validateDrop(*local, info, Item(), 0), DragOperation::None);
}

// --- Expansion in the single outline

TEST_F(FoldersTest, SingleOutlineExpandsOneSectionAtATimeAndRestoresFoldersWithoutWriting) {
    // Expansion is remembered in the settings under the section's type as text, or "folder:" and
    // the folder's id. Changes by the user are written; opening folders again while a section
    // expands is not.
    load();
    setLayout(1, Array{folderEntry("F", "F", {"A"}), folderEntry("G", "G", {"B"})});
    // Only G has a remembered state. F has none, and a folder without one is shown open.
    foundation::UserDefaults::standard().set("QMSConnectionGroupExpandedStates", Value(Dictionary{{"folder:G", false}}));
    // The separate lists are given up so that the sections and their folders appear in the one
    // outlineView used from here on.
    pane->discardConnectionGroupLists();
    auto outline = pane->outlineView;
    outline->reloadData();
    // Reads the settings anew on each call; a missing value or one that is no dictionary counts as
    // no remembered state.
    auto states = [] {
        auto value = foundation::UserDefaults::standard().object("QMSConnectionGroupExpandedStates");
        return value && value->isDictionary() ? *value->asDictionary() : Dictionary{};
    };

    outline->expandItem(section(2));
    outline->expandItem(section(1));
    EXPECT_FALSE(outline->isItemExpanded(section(2)));
    EXPECT_TRUE(outline->isItemExpanded(section(1)));
    // Opening section 1 closed section 2, and both changes were recorded. There is no "folder:F"
    // key, although F was opened along with its section.
    EXPECT_EQ(states(), (Dictionary{{"1", true}, {"2", false}, {"folder:G", false}}));
    // The folders came back as remembered, and restoring them wrote nothing.
    EXPECT_TRUE(outline->isItemExpanded(folderNamed("F")));
    EXPECT_FALSE(outline->isItemExpanded(folderNamed("G")));

    // Collapsing the folder of the selection deselects it and disables the row buttons.
    auto a = section(1)->findConnectionWithUUID("A");
    pane->selectedConnection = a;
    outline->selectRowIndexes({outline->rowForItem(a)});
    // The buttons are switched on by hand, so finding them off afterwards can only be the work of
    // the collapse.
    pane->minusButton->setEnabled(true);
    pane->actionButton->setEnabled(true);
    outline->collapseItem(folderNamed("F"));
    EXPECT_EQ(outline->selectedRow(), -1);
    EXPECT_FALSE(pane->minusButton->isEnabled());
    EXPECT_FALSE(pane->actionButton->isEnabled());
    // The default is true, so false can only come from a value that was really stored for F.
    EXPECT_EQ(states().boolean("folder:F", true), false);
}

// --- The Proxy Servers table

// Records the moves the table asks for.
class RecordingProxyServers : public QMSNoProxyServersSection {
public:
    // One requested move. No category means the top level, and no before means that no proxy
    // server was named to insert in front of.
    struct Move {
        std::string proxy;
        std::optional<std::string> category, before;
        bool operator==(const Move &) const = default;
    };
    std::vector<Move> moves;
    int reloads = 0;
    // Set to false, the section refuses moves. They are still recorded, so a test can tell a
    // refused move from one that was never asked for.
    bool accept = true;
    bool moveManualProxyWithID(const std::string &proxy, const std::optional<std::string> &category,
                               const std::optional<std::string> &before) override {
        moves.push_back({proxy, category, before});
        return accept;
    }
    void reloadManualProxySection() override { ++reloads; }
};

TEST_F(FoldersTest, ProxyServerRowsMoveThroughTheSectionAndCategoriesRememberCollapsing) {
    // The table changes nothing itself: a drop is turned into a proxy id, a category and a
    // neighbour, and the section is asked to make the move. This test therefore checks the
    // requests; the recording section leaves the rows as they are.
    load();
    auto servers = std::make_shared<RecordingProxyServers>();
    pane->proxyServers = servers;
    auto category = [](const std::string &id) {
        // The rows are shared dictionaries, made once and kept in variables, so that the table's
        // data and the items dragged below refer to the same objects.
        return std::make_shared<Dictionary>(Dictionary{{"kind", "category"}, {"category", Dictionary{{"id", id}}}});
    };
    auto proxy = [](const std::string &id) {
        return std::make_shared<Dictionary>(Dictionary{{"kind", "proxy"}, {"proxy", Dictionary{{"id", id}}}});
    };
    auto work = category("work"), p1 = proxy("p1"), p2 = proxy("p2"), p3 = proxy("p3");
    // The pane's data is filled in directly instead of by the section. "work" with p2 and p3 comes
    // first at the top level, and p1 follows it.
    pane->manualProxyRootItems = {work, p1};
    pane->manualProxyChildrenByCategoryID["work"] = {p2, p3};
    pane->manualProxies = {Dictionary{{"id", "p1"}}, Dictionary{{"id", "p2"}}, Dictionary{{"id", "p3"}}};
    auto table = pane->manualProxyTable;
    ASSERT_TRUE(table);
    table->reloadData();
    table->expandItem(work);
    // work, p2, p3 and p1; the two in the middle are there because the category is open.
    EXPECT_EQ(table->numberOfRows(), 4);
    EXPECT_EQ(pane->heightOfRowByItem(*table, Item(work)), 30);
    // The pane draws the rows of the item's row.
    auto workRow = std::dynamic_pointer_cast<QMSConnectionRowView>(pane->rowViewForItem(*table, Item(work)));
    ASSERT_TRUE(workRow);
    EXPECT_TRUE(workRow->folderHeader());
    auto workCell = std::dynamic_pointer_cast<TableCellView>(pane->viewFor(*table, table->tableColumns().front().get(), Item(work)));
    ASSERT_TRUE(workCell);
    EXPECT_EQ(workCell->identifier(), "ManualProxyCategory");

    using Move = RecordingProxyServers::Move;
    // Onto a proxy server: before it, in its category.
    EXPECT_TRUE(table->dragItems({Item(p1)}, Item(p3), -1).accepted);
    // Onto a category: at its end, and the category opens for good.
    table->collapseItem(work);
    EXPECT_TRUE(table->dragItems({Item(p1)}, Item(work), -1).accepted);
    // To the top level: before the proxy server at the index (a category row names none).
    table->expandItem(work);
    // Index 1 of the top level is p1, so the request names p1 as the one to insert before. Index 0
    // in the next drop is the category "work", which gives no neighbour.
    EXPECT_TRUE(table->dragItems({Item(p3)}, Item(), 1).accepted);
    EXPECT_TRUE(table->dragItems({Item(p3)}, Item(), 0).accepted);
    EXPECT_EQ(servers->moves, (std::vector<Move>{{"p1", "work", "p3"},
                                                 {"p1", "work", std::nullopt},
                                                 {"p3", std::nullopt, "p1"},
                                                 {"p3", std::nullopt, std::nullopt}}));
    EXPECT_EQ(servers->reloads, 2);
    // The category was collapsed in between and has been taken off the list again. An empty array
    // remains, which differs from the null Value a missing setting would give here.
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSManualProxyCollapsedCategories").value_or(Value()), Value(Array{}));

    // Refused: past the end, a category row dragged, an unknown proxy server.
    servers->moves.clear();
    // The category has two proxy servers, so position 5 does not exist in it.
    EXPECT_EQ(table->dragItems({Item(p1)}, Item(work), 5).operation, DragOperation::None);
    EXPECT_EQ(table->dragItems({Item(work)}, Item(), 0).operation, DragOperation::None);
    // The row of p1 is still in the table, but its id is no longer among the known proxy servers,
    // and that alone makes the drop invalid.
    pane->manualProxies = {Dictionary{{"id", "p2"}}};
    EXPECT_EQ(table->dragItems({Item(p1)}, Item(), 0).operation, DragOperation::None);
    EXPECT_TRUE(servers->moves.empty());

    table->collapseItem(work);
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSManualProxyCollapsedCategories").value_or(Value()), Value(Array{"work"}));

    // A move the section cannot make is refused: the category stays closed and nothing reloads.
    servers->accept = false;
    // p1 is known again, so this refusal comes from the section's answer and not from the check
    // before it.
    pane->manualProxies = {Dictionary{{"id", "p1"}}};
    EXPECT_FALSE(table->dragItems({Item(p1)}, Item(work), -1).accepted);
    // Exactly one request shows that the section was asked and the move was not tried a second
    // time.
    ASSERT_EQ(servers->moves.size(), 1u);
    EXPECT_EQ(servers->moves[0].proxy, "p1");
    EXPECT_EQ(servers->reloads, 2);
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSManualProxyCollapsedCategories").value_or(Value()), Value(Array{"work"}));
    // Cleared at the end, since SetUp resets the expansion states of the connection groups but not
    // this setting.
    foundation::UserDefaults::standard().set("QMSManualProxyCollapsedCategories", Value());
}

// --- Status badges

TEST_F(FoldersTest, BadgePopUpsClearTheStatusOnlyThroughTheirButton) {
    // Showing or closing the pop-up must not touch the connection's status. Only dismissing it
    // queues an update, and which status that update carries depends on the action that opened the
    // pop-up.
    load();
    // The action is a pointer to a member function, so both pop-ups can go through the same steps
    // with their own expected status.
    struct Case {
        void (QMSConnectionViewController::*action)(Object *);
        ConnectionStatus status;
    };
    for (auto c : {Case{&QMSConnectionViewController::showWarningPopup, ConnectionStatusSyncOK},
                   Case{&QMSConnectionViewController::showErrorPopup, ConnectionStatusIdle}}) {
        // A new record outside the tree has an empty queue, so an update found later comes from
        // the badge. The badge is tied to it through the associated object.
        auto record = QMSConnection::initWithName("r", ConnectionTypeLocalForward, Dictionary{});
        auto badge = QMSPopoverButton::make({0, 0, 20, 20});
        window->contentView()->addSubview(badge);
        badge->setPopoverMessage("Failed");
        badge->setAssociatedObject(record);
        ((*pane).*c.action)(badge.get());
        EXPECT_TRUE(badge->popover() && badge->popover()->isShown());
        // Closed by a click elsewhere: nothing queued.
        badge->showPopover();
        EXPECT_FALSE(record->dequeueStatusUpdate());
        ((*pane).*c.action)(badge.get());
        // dismissPopover stands for the button inside the pop-up and is the path that queues the
        // update.
        badge->dismissPopover();
        auto update = record->dequeueStatusUpdate();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->integer(StatusUpdateKey::status), c.status);
        EXPECT_EQ(update->string(StatusUpdateKey::data), "Error cleared");
    }
}

// Rows whose cells carry a visible "!" badge.
class BadgedRowsPane : public QMSConnectionViewController {
public:
    // Gives a connection's row a cell with a badge that is ready to be coloured; containers and
    // items that are no connection keep the pane's own view. Two records are exceptions on
    // purpose: the badge of c has an empty title and that of b is hidden.
    std::shared_ptr<View> viewFor(OutlineView &outline, TableColumn *column, const Item &item) override {
        auto connection = item.as<QMSConnection>();
        if (!connection || connection->type() == ConnectionTypeContainer) return QMSConnectionViewController::viewFor(outline, column, item);
        auto cell = std::make_shared<QMSConnectionCellView>(Rect{0, 0, 200, 28});
        cell->infoPopupButton = QMSPopoverButton::make({0, 0, 16, 18});
        cell->infoPopupButton->setTitle(connection->name() == "c" ? "" : "!");
        cell->infoPopupButton->setHidden(connection->name() == "b");
        cell->addSubview(cell->infoPopupButton);
        return cell;
    }
};

// Which colour a badge title gets is decided in this order: white on the selected row, otherwise
// red when the status has the error bit, otherwise blue.
TEST_F(FoldersTest, BadgeTitlesFollowTheSelectionAndTheErrorBit) {
    load<BadgedRowsPane>();
    auto outline = pane->groupOutlineViews->at(1);
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    // Passing true creates the cell of a row that has none yet. All cells must exist before the
    // selection changes, because badge() below asks with false and gets existing cells only.
    for (int row = 0; row < outline->numberOfRows(); ++row) outline->viewAtColumn(0, row, true);
    auto record = [&](const std::string &uuid) { return section(1)->findConnectionWithUUID(uuid); };
    // Both records combine two status bits. X has the error bit; Y has a failed sync, which does
    // not count as an error for the colour.
    record("X")->setStatus(ConnectionStatusConnected | ConnectionStatusError);
    record("Y")->setStatus(ConnectionStatusIdle | ConnectionStatusSyncFailure);
    auto badge = [&](const std::string &uuid) {
        auto cell = std::dynamic_pointer_cast<QMSConnectionCellView>(outline->viewAtColumn(0, outline->rowForItem(record(uuid)), false));
        return cell ? cell->infoPopupButton : nullptr;
    };
    // No value means there is no badge, or its title has no attributes, so a badge that was never
    // coloured can be told from a blue one.
    auto colour = [&](const std::string &uuid) -> std::optional<Color> {
        auto b = badge(uuid);
        if (!b || !b->hasAttributedTitle()) return std::nullopt;
        return b->attributedTitle().attributesAt(0).foregroundColor;
    };
    // Checked first, because a missing cell would give no colour either and would look like a
    // badge left alone.
    ASSERT_TRUE(badge("A") && badge("X") && badge("Y"));
    outline->selectRowIndexes({outline->rowForItem(record("X"))});
    // X has the error bit but is selected, and the selection wins.
    EXPECT_EQ(colour("X"), Color::whiteColor());
    EXPECT_EQ(colour("A"), Color::system(SystemColor::Blue));
    EXPECT_EQ(colour("Y"), Color::system(SystemColor::Blue));
    // Hidden badges and badges without a title are left alone.
    EXPECT_EQ(colour("B"), std::nullopt);
    EXPECT_EQ(colour("C"), std::nullopt);
    EXPECT_EQ(badge("A")->attributedTitle().attributesAt(0).font, Font::boldSystemFont(Font::smallSystemFontSize()));
    outline->selectRowIndexes({outline->rowForItem(record("Y"))});
    // The selection has moved on, so the error bit of X now shows, and Y turns from blue to white.
    EXPECT_EQ(colour("X"), Color::system(SystemColor::Red));
    EXPECT_EQ(colour("Y"), Color::whiteColor());
}

// --- Menus

TEST_F(FoldersTest, MenusOfContainersAndFolders) {
    // What a menu offers depends on the item: folders can be edited and deleted, sections can take
    // shares, the system folder has entries of its own, and the managed section has no menu.
    load();
    setLayout(1, Array{folderEntry("F", "F", {"A"})});
    // Joins the titles in menu order and returns "none" when there is no menu. On the way it
    // checks that the entries are enabled and have no key equivalents, and that the menu does not
    // enable or disable them by itself.
    auto titles = [&](const QMSConnection::Pointer &item) {
        auto menu = pane->contextMenuForConnection(item);
        if (!menu) return std::string("none");
        std::string out;
        for (auto &entry : menu->items()) {
            out += (out.empty() ? "" : ", ") + entry->title();
            EXPECT_TRUE(entry->isEnabled());
            EXPECT_TRUE(entry->keyEquivalent().empty());
        }
        EXPECT_FALSE(menu->autoenablesItems());
        return out;
    };
    EXPECT_EQ(titles(folderNamed("F")), "New Category, Edit Category, Delete Category");
    // Sections also restore shares (any type: tag 0), handled by the sharing component by name.
    EXPECT_EQ(titles(section(1)), "New Category, Restore Connection Share...");
    EXPECT_EQ(titles(section(10)), "New Category, Restore Connection Share...");
    auto restore = pane->contextMenuForConnection(section(1))->findItem("Restore Connection Share...");
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->action().name, "contextRestoreShare:");
    EXPECT_EQ(restore->tag(), 0);
    EXPECT_EQ(titles(pane->systemSSHFolder), "Refresh SSH Hosts, Grant SSH Config Access...");
    EXPECT_EQ(titles(section(9)), "none");
    // The tag carries the type of the folder's section, from which addFolder learns where the new
    // category belongs.
    EXPECT_EQ(pane->contextMenuForConnection(folderNamed("F"))->findItem("New Category")->tag(), 1);
}

// A right click on a section's header (its title) offers the section's menu, Restore included.
TEST_F(FoldersTest, ASectionHeaderTakesItsSectionsMenuOnARightClick) {
    // The click goes through the application's event handling instead of contextMenuForConnection,
    // so this also covers the way from the header view to the menu.
    load();
    window->layoutIfNeeded();
    std::vector<std::shared_ptr<QMSConnectionGroupHeaderView>> headers;
    // Walks the whole view tree from the content view down. It is a std::function because the
    // lambda has to call itself by name.
    std::function<void(const std::shared_ptr<View> &)> collect = [&](const std::shared_ptr<View> &v) {
        if (auto h = std::dynamic_pointer_cast<QMSConnectionGroupHeaderView>(v); h && !h->isHiddenOrHasHiddenAncestor()) headers.push_back(h);
        for (auto &sub : v->subviews()) collect(sub);
    };
    collect(window->contentView());
    ASSERT_FALSE(headers.empty());
    std::vector<std::string> offered;
    // Notes the titles of the menu that is about to open, since the menu itself is gone once the
    // event has been handled.
    scope.responder->onMenu = [&](Menu &menu) {
        for (auto &item : menu.items()) offered.push_back(item->title());
    };
    // The click lands 30 points from the left edge at half height. Converting to nullptr gives
    // window coordinates, which a mouse event needs.
    const Rect b = headers.front()->bounds();
    Application::shared().sendEvent(
        Event::mouse(EventType::RightMouseDown, headers.front()->convertPointTo({b.minX() + 30, b.midY()}, nullptr), window, 1));
    EXPECT_EQ(offered, (std::vector<std::string>{"New Category", "Restore Connection Share..."}));
}

}  // namespace

namespace {

// --- The empty-list placeholder

bool shownUpTo(const std::shared_ptr<View> &view, const View &top) {
    // Climbs from view to top and fails on the first hidden view, top included, because the check
    // comes before the comparison. A null view, or one that is not below top, ends the loop and
    // counts as not shown.
    for (auto v = view; v; v = v->superview()) {
        if (v->isHidden()) return false;
        if (v.get() == &top) return true;
    }
    return false;
}

// No connections file is loaded here, so the tree has no children at all and the pane has to show
// its placeholder.
TEST(ConnectionPanePlaceholderTest, AnEmptyTreeShowsNoConnectionsUntilSomethingIsAdded) {
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    auto root = QMSConnections::init();
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(root);
    auto window = Window::make({0, 0, 900, 600});
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    // Frames have their real sizes after layout; the comparisons below would mean nothing before
    // it.
    pane->view()->layoutSubtreeIfNeeded();

    EXPECT_TRUE(shownUpTo(pane->noConnectionText, *window->contentView()));
    EXPECT_EQ(pane->noConnectionText->stringValue(), "No Connections");
    EXPECT_GT(pane->emptyView->frame().height(), 0);
    // The placeholder takes exactly the area of the list, so one can replace the other without
    // anything else moving.
    EXPECT_EQ(pane->emptyView->frame(), pane->scrollView->frame());

    root->addContainerForConnectionType(ConnectionTypeLocalForward);
    // The tree was changed directly, so the pane is told to look again. A container without
    // connections is already enough to bring the list back.
    pane->checkNeedsEmptyTable();
    EXPECT_TRUE(pane->emptyView->isHidden());
    EXPECT_TRUE(shownUpTo(pane->scrollView, *window->contentView()));
}

}  // namespace
