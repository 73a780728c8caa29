// The toolkit's own file panel, used when a panel run is left to the user and no desktop chooser
// answers: driven headless like any window while its modal run goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/appkit/Button.h"
#include "platform/appkit/FilePanelBrowser.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/UserDefaults.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

using namespace appkit;
namespace fs = std::filesystem;

namespace {

// The files that the tests below list and choose from: a folder, two visible files of different
// types, a hidden one and a file one level down. The home is declared before root because root is
// built from it, and members are initialised in that order.
struct Folder {
    testsupport::TempHome home;
    std::string root = home.root() + "/files";
    Folder() {
        // Makes root and sub in one call; it must come before the files, since an ofstream doesn't
        // create missing folders.
        fs::create_directories(root + "/sub");
        for (auto name : {"a.json", "b.txt", ".hidden.json", "sub/c.json"}) std::ofstream(root + "/" + name) << "x";
    }
};

// Leaves panel runs to the user and runs driver inside the panel's modal run.
void leaveToUser(appkit_test::AppKitScope &scope, std::function<void(SavePanel &)> driver) {
    // With these kinds deferred the scripted responder leaves the run open, and the panel's own
    // window goes modal. The driver then has to end the run by accepting or cancelling, or
    // runModal would go on waiting. It stays installed for later runs in the same scope until
    // another call replaces it, so what it captures by reference must outlive those runs.
    scope.responder->deferKind(ModalKind::OpenPanel);
    scope.responder->deferKind(ModalKind::SavePanel);
    scope.responder->deferKind(ModalKind::ModalWindow);
    scope.responder->onRequest = [driver](const ModalRequest &r) -> std::optional<ModalAnswer> {
        // Posted to the main queue and not called here, so the driver runs after this handler has
        // returned and the modal run is under way. The cast matches open panels too, since they
        // derive from SavePanel, and passes over other modal windows.
        if (r.kind == ModalKind::ModalWindow)
            if (auto panel = dynamic_cast<SavePanel *>(r.window))
                foundation::DispatchQueue::main().async([panel, driver] { driver(*panel); });
        // No answer: the run is left to the driver.
        return std::nullopt;
    };
}

// Flattens the listing to text that can be compared at once: one leading space for each level of
// depth and " (off)" after a row that can't be chosen. A c.json shown under an opened sub reads "
// c.json".
std::vector<std::string> names(const FileBrowserView &browser) {
    std::vector<std::string> out;
    for (auto &r : browser.rows()) out.push_back(std::string(r.depth, ' ') + r.name + (r.enabled ? "" : " (off)"));
    return out;
}

}  // namespace

TEST(FilePanelTest, OpenPanelListsTheFolderAndRefusesAWrongType) {
    appkit_test::AppKitScope scope;
    Folder f;
    auto panel = OpenPanel::openPanel();
    panel->setAllowedFileTypes({"json"});
    panel->setDirectoryURL(f.root);
    // Filled in by the driver and checked after runModal returns, as are the results in the tests
    // below.
    std::vector<std::string> seen;
    bool wrongTypeRefused = false;
    leaveToUser(scope, [&](SavePanel &p) {
        auto browser = p.browser();
        // Read before the folder is opened in place, so it holds the top level alone.
        seen = names(*browser);
        // Opens sub in place, so that c.json gets a row of its own to click on.
        browser->toggle(browser->rowForPath(f.root + "/sub"));
        browser->selectRow(browser->rowForPath(f.root + "/b.txt"));
        EXPECT_TRUE(browser->selectedRows().empty()) << "a file of another type cannot be selected";
        // The same wrong type tried by the other route: typed and accepted instead of selected.
        p.nameField()->setStringValue("b.txt");
        wrongTypeRefused = !p.acceptOwnPanel();
        // Emptied so the refused name plays no part in the choice by double click that follows.
        p.nameField()->setStringValue("");
        // A double click on the file's row chooses it.
        int row = browser->rowForPath(f.root + "/sub/c.json");
        // The vertical middle of the row, which is (1 + 0.5) row heights down for row 1, converted
        // to window coordinates as clickAt is given a window.
        Point at = browser->convertPointTo({40, (row + 0.5) * FileBrowserView::kRowHeight}, nullptr);
        // A double click arrives as two clicks with counts 1 and 2, so both are sent.
        appkit_test::clickAt(p.sharedAs<Window>(), at, 1);
        appkit_test::clickAt(p.sharedAs<Window>(), at, 2);
    });
    EXPECT_EQ(panel->runModal(), Response::OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"sub", "a.json", "b.txt (off)"})) << "folders first, hidden files left out";
    EXPECT_TRUE(wrongTypeRefused);
    EXPECT_EQ(panel->URLs(), (std::vector<std::string>{f.root + "/sub/c.json"}));
    EXPECT_FALSE(panel->isVisible());
}

TEST(FilePanelTest, CancelAnswersCancelWithNothingChosen) {
    appkit_test::AppKitScope scope;
    Folder f;
    auto panel = OpenPanel::openPanel();
    panel->setDirectoryURL(f.root);
    leaveToUser(scope, [&](SavePanel &p) {
        // A file is selected first, so the empty result shows that cancelling drops a selection
        // and not merely that none was made.
        p.browser()->selectRow(p.browser()->rowForPath(f.root + "/a.json"));
        appkit_test::pressKey(Key::Escape, 0, p.sharedAs<Window>());
    });
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    EXPECT_TRUE(panel->URLs().empty());
}

TEST(FilePanelTest, SaveConfirmsReplacingAndMakesNewFolders) {
    appkit_test::AppKitScope scope;
    Folder f;
    // The exact text the scripted answers are given for. It names a.json although the field holds
    // just "a", so the extension has to be added before the check for an existing file.
    const std::string question = "\u201C" "a.json\u201D already exists. Do you want to replace it?";
    auto panel = SavePanel::savePanel();
    panel->setAllowedFileTypes({"json"});
    panel->setDirectoryURL(f.root);
    panel->setNameFieldStringValue("a");
    bool declined = false;
    leaveToUser(scope, [&](SavePanel &p) {
        // Each answer is set up before the attempt that raises the question, since the question is
        // asked and answered inside the accept call. Declined, acceptOwnPanel returns false and
        // the same run can be tried again, this time with the Return key.
        scope.responder->clickButton(question, "Cancel");
        declined = !p.acceptOwnPanel();
        scope.responder->clickButton(question, "Replace");
        appkit_test::pressKey(Key::Return, 0, p.sharedAs<Window>());
    });
    EXPECT_EQ(panel->runModal(), Response::OK);
    EXPECT_TRUE(declined) << "declining the replacement keeps the panel open";
    EXPECT_EQ(panel->URL(), f.root + "/a.json") << "the allowed extension is added to the name";

    // No allowed types here, so new.txt keeps its name as typed.
    auto second = SavePanel::savePanel();
    second->setDirectoryURL(f.root);
    second->setNameFieldStringValue("new.txt");
    leaveToUser(scope, [&](SavePanel &p) {
        ASSERT_TRUE(p.createNewFolder());
        EXPECT_EQ(p.browser()->selectedPaths(), (std::vector<std::string>{f.root + "/untitled folder"}));
        // Clears the selection, so the second folder is made beside the first and not inside it;
        // there the name is taken and gets the number 2.
        p.browser()->selectRow(-1);
        ASSERT_TRUE(p.createNewFolder()) << "the second one is numbered";
        EXPECT_EQ(p.browser()->selectedPaths(), (std::vector<std::string>{f.root + "/untitled folder 2"}));
        p.acceptOwnPanel();
    });
    EXPECT_EQ(second->runModal(), Response::OK);
    EXPECT_TRUE(fs::is_directory(f.root + "/untitled folder"));
    EXPECT_EQ(second->URL(), f.root + "/untitled folder 2/new.txt") << "saved into the selected folder";
}

TEST(FilePanelTest, ADesktopChooserAnswersFirstAndAnUnavailableOneFallsBack) {
    appkit_test::AppKitScope scope;
    Folder f;
    // Stands in for the desktop's chooser: records what it was asked and gives back the result set
    // beforehand. The answer goes through the main queue, so it comes after choose has returned,
    // and the result is copied at the request, so changing it later affects the next run and not
    // the current one.
    struct Chooser : FileChooser {
        FileChooserResult result;
        std::vector<FileChooserRequest> requests;
        void choose(const FileChooserRequest &r, std::function<void(FileChooserResult)> done) override {
            requests.push_back(r);
            foundation::DispatchQueue::main().async([done, res = result] { done(res); });
        }
    };
    auto chooser = std::make_shared<Chooser>();
    // The chooser is installed for the whole process, which is why the test ends by installing
    // null.
    installFileChooser(chooser);
    chooser->result = {FileChooserResult::Outcome::Chosen, {f.root + "/a.json"}, {}};
    auto panel = OpenPanel::openPanel();
    panel->setAllowedContentTypes({ContentType::JSON});
    panel->setPrompt("Import");
    panel->setDirectoryURL(f.root);
    // Raised by the driver if the toolkit's own panel comes up, which is how the runs below tell a
    // chooser's answer from a fallback.
    bool ownPanelShown = false;
    leaveToUser(scope, [&](SavePanel &p) {
        ownPanelShown = true;
        p.cancelOwnPanel();
    });
    EXPECT_EQ(panel->runModal(), Response::OK);
    EXPECT_EQ(panel->URLs(), (std::vector<std::string>{f.root + "/a.json"}));
    // Asserted, because the checks that follow index the first request.
    ASSERT_EQ(chooser->requests.size(), 1u);
    EXPECT_EQ(chooser->requests[0].acceptLabel, "Import");
    EXPECT_EQ(chooser->requests[0].currentFolder, f.root);
    ASSERT_EQ(chooser->requests[0].filters.size(), 1u);
    // The allowed content type reaches the chooser as a file name pattern.
    EXPECT_EQ(chooser->requests[0].filters[0].patterns, (std::vector<std::string>{"*.json"}));
    EXPECT_FALSE(ownPanelShown);

    // The chooser reports a choice, but b.txt isn't JSON, so the run ends as cancelled although
    // the outcome was Chosen.
    chooser->result = {FileChooserResult::Outcome::Chosen, {f.root + "/b.txt"}, {}};
    EXPECT_EQ(panel->runModal(), Response::Cancel) << "the chooser's answer is held to what the panel allows";

    // Without a folder of the caller's or one used last, the chooser is sent to $HOME (the
    // desktop's chooser, a process of its own, would otherwise start at the account's home in
    // the user database).
    foundation::UserDefaults::standard().remove("NSNavLastRootDirectory");
    auto unplaced = OpenPanel::openPanel();
    chooser->result = {FileChooserResult::Outcome::Cancelled, {}, {}};
    EXPECT_EQ(unplaced->runModal(), Response::Cancel);
    // Two requests from the first panel and this one make three, so the newest is at index 2.
    ASSERT_EQ(chooser->requests.size(), 3u);
    EXPECT_EQ(chooser->requests[2].currentFolder, f.home.home());

    // From here the chooser can't be used: the run goes on to the own panel, where the driver
    // notes the showing and cancels, so Cancel is the answer expected.
    chooser->result = {FileChooserResult::Outcome::Unavailable, {}, "no portal"};
    std::vector<std::string> logged;
    setLogHandler([&](const std::string &line) { logged.push_back(line); });
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    EXPECT_TRUE(ownPanelShown) << "no desktop chooser: the own panel";
    // Lowered again so that the second run has to show the panel by itself; the pair of runs is
    // also what makes the count of one log line below meaningful.
    ownPanelShown = false;
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    EXPECT_TRUE(ownPanelShown);
    // The handler refers to the local list, so it is taken out before that list goes away.
    setLogHandler(nullptr);
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](auto &l) { return l.find("no portal") != std::string::npos; }), 1)
        << "the fallback is logged once";
    installFileChooser(nullptr);
}

TEST(FilePanelTest, AnAllowedPackageFolderIsChosenAsAFileAndOtherFoldersAreNot) {
    appkit_test::AppKitScope scope;
    Folder f;
    // A package is a folder on disk; its name ending in .app is what the allowed type matches.
    fs::create_directories(f.root + "/Tool.app/Contents");
    auto panel = OpenPanel::openPanel();
    panel->setAllowedFileTypes({"app", "desktop"});
    panel->setAllowsMultipleSelection(true);
    // The panel is answered by the responder here, without a driver, and the scripted path is
    // still checked against the panel's rules.
    scope.responder->answerPanels({f.root + "/Tool.app"});
    EXPECT_EQ(panel->runModal(), Response::OK);
    EXPECT_EQ(panel->URLs(), (std::vector<std::string>{f.root + "/Tool.app"}));

    // A plain folder stays a folder; so does the package when packages are browsed as folders.
    scope.responder->answerPanels({f.root + "/sub"});
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    // With packages browsed as folders the same path that passed above is refused, although its
    // type is still allowed.
    panel->setTreatsFilePackagesAsDirectories(true);
    scope.responder->answerPanels({f.root + "/Tool.app"});
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    // Without allowed types no folder passes as a file.
    auto any = OpenPanel::openPanel();
    // A package needs an allowed type that names it; with no types set the run ends as cancelled.
    scope.responder->answerPanels({f.root + "/Tool.app"});
    EXPECT_EQ(any->runModal(), Response::Cancel);
}

TEST(FilePanelTest, TheFolderPopUpAndUpMoveThroughParentsAndTellTheDelegate) {
    appkit_test::AppKitScope scope;
    Folder f;
    // Keeps the folders in the order the delegate hears them, so a missed or doubled notice shows
    // up.
    struct Watcher : SavePanelDelegate {
        std::vector<std::string> folders;
        void didChangeToDirectoryURL(SavePanel &, const std::string &url) override { folders.push_back(url); }
    };
    auto watcher = std::make_shared<Watcher>();
    auto panel = OpenPanel::openPanel();
    panel->setDelegate(watcher);
    // Given with a slash at the end, yet the pop-up and the panel name the folder without it.
    panel->setDirectoryURL(f.root + "/sub/");
    std::vector<std::string> titles, afterUp, afterPick;
    leaveToUser(scope, [&](SavePanel &p) {
        // Taken before any move: the listed folder first, then its parents one by one up to "/".
        titles = p.folderPopUp()->itemTitles();
        // Up: the parent is listed and the pop-up names it.
        for (auto &v : p.contentView()->subviews())
            if (auto b = std::dynamic_pointer_cast<Button>(v); b && b->title() == "Up") appkit_test::click(*b);
        // Here b.txt has no "(off)" mark, as this panel sets no allowed types.
        afterUp = names(*p.browser());
        EXPECT_EQ(p.folderPopUp()->titleOfSelectedItem(), f.root);
        // A parent chosen in the pop-up is listed.
        appkit_test::choosePopUpItem(*p.folderPopUp(), *scope.responder, f.home.root());
        afterPick = names(*p.browser());
        // A folder typed into the path field opens it.
        p.nameField()->setStringValue(f.root + "/sub");
        // Accepting a typed folder goes into it and returns false, so the run stays open and a
        // file can be chosen next.
        EXPECT_FALSE(p.acceptOwnPanel());
        p.browser()->selectRow(p.browser()->rowForPath(f.root + "/sub/c.json"));
        p.acceptOwnPanel();
    });
    EXPECT_EQ(panel->runModal(), Response::OK);
    ASSERT_GE(titles.size(), 3u);
    EXPECT_EQ(titles[0], f.root + "/sub") << "the listed folder comes first";
    EXPECT_EQ(titles[1], f.root);
    EXPECT_EQ(titles.back(), "/");
    EXPECT_EQ(afterUp, (std::vector<std::string>{"sub", "a.json", "b.txt"}));
    // Looked up and not compared as a whole list, so other entries in that folder don't matter.
    EXPECT_NE(std::find(afterPick.begin(), afterPick.end(), "files"), afterPick.end());
    // One notice for each of the three moves: Up, the pop-up and the typed path. The starting
    // folder set by the caller isn't reported, or sub would also come first.
    EXPECT_EQ(watcher->folders, (std::vector<std::string>{f.root, f.home.root(), f.root + "/sub"}));
    EXPECT_EQ(panel->URLs(), (std::vector<std::string>{f.root + "/sub/c.json"}));
}

TEST(FilePanelTest, ThePathFieldFollowsUpSoOpenNoLongerChoosesTheItemLeftBehind) {
    appkit_test::AppKitScope scope;
    Folder f;
    auto panel = OpenPanel::openPanel();
    panel->setDirectoryURL(f.root + "/sub/");
    std::string selected, afterUp;
    // Starts true, so the final check fails if the driver never gets to its attempt.
    bool accepted = true;
    leaveToUser(scope, [&](SavePanel &p) {
        p.browser()->selectRow(p.browser()->rowForPath(f.root + "/sub/c.json"));
        // Selecting a row writes its full path into the field, and that path is what Open would
        // act on if it stayed there.
        selected = p.nameField()->stringValue();
        for (auto &v : p.contentView()->subviews())
            if (auto b = std::dynamic_pointer_cast<Button>(v); b && b->title() == "Up") appkit_test::click(*b);
        // After Up the field holds the parent folder and no longer the file, so accepting finds a
        // folder that is already listed and chooses nothing.
        afterUp = p.nameField()->stringValue();
        // Open with the parent listed and nothing chosen in it opens nothing.
        accepted = p.acceptOwnPanel();
        p.cancelOwnPanel();
    });
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    EXPECT_EQ(selected, f.root + "/sub/c.json");
    EXPECT_EQ(afterUp, f.root);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(panel->URLs().empty());
}

TEST(FilePanelTest, CtrlHShowsHiddenFilesAndAnAllHiddenFolderSaysSo) {
    appkit_test::AppKitScope scope;
    Folder f;
    // Makes both levels at once; the hidden .config is the sole entry, so the list is empty until
    // hidden items are shown.
    fs::create_directories(f.root + "/only-hidden/.config");
    auto panel = OpenPanel::openPanel();
    panel->setDirectoryURL(f.root + "/only-hidden");
    std::vector<std::string> before, shown, hiddenAgain;
    // The count starts at -1, which can't come from a listing, so a driver that never ran can't
    // pass for a count of zero.
    int hiddenCount = -1, hides = 0;
    // The application's Hide item has the same key; the panel's switch comes first.
    auto mainMenu = std::make_shared<Menu>("Main");
    // Counts how often the menu item fires. It shares its key with the panel's switch, so a key
    // press that went to the menu would show in hides.
    mainMenu->addItemWithTitle("Hide", Action("hide:", [&](Object *) { ++hides; }), "h");
    Application::shared().setMainMenu(mainMenu);
    leaveToUser(scope, [&](SavePanel &p) {
        before = names(*p.browser());
        hiddenCount = p.browser()->hiddenCount();
        auto window = p.sharedAs<Window>();
        appkit_test::pressKey("h", Modifier::Command, window);
        shown = names(*p.browser());
        EXPECT_TRUE(p.hiddenFilesSwitch()->isOn());
        EXPECT_TRUE(p.showsHiddenFiles());
        // The same key a second time turns the switch off again, and the list goes back to empty.
        appkit_test::pressKey("h", Modifier::Command, window);
        hiddenAgain = names(*p.browser());
        p.cancelOwnPanel();
    });
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    EXPECT_TRUE(before.empty());
    EXPECT_EQ(hiddenCount, 1) << "the empty list says hidden items are there";
    EXPECT_EQ(shown, (std::vector<std::string>{".config"}));
    EXPECT_TRUE(hiddenAgain.empty());
    EXPECT_EQ(hides, 0);
}

TEST(FilePanelTest, APanelStartsInTheCallersFolderElseTheLastOneUsed) {
    appkit_test::AppKitScope scope;
    Folder f;
    // Runs the panel and returns the folder it listed at the start, read before anything is
    // selected. With choose set it also accepts c.json, which makes sub the folder used last;
    // otherwise it cancels.
    auto rootOf = [&](const std::shared_ptr<OpenPanel> &panel, bool choose) {
        std::string root;
        leaveToUser(scope, [&](SavePanel &p) {
            root = p.browser()->root();
            if (!choose) return p.cancelOwnPanel();
            p.browser()->selectRow(p.browser()->rowForPath(f.root + "/sub/c.json"));
            // A panel that starts elsewhere has no row for c.json, so nothing gets selected; the
            // driver then goes to sub and tries again.
            if (p.browser()->selectedRows().empty()) {
                p.goToFolder(f.root + "/sub");
                p.browser()->selectRow(p.browser()->rowForPath(f.root + "/sub/c.json"));
            }
            p.acceptOwnPanel();
        });
        // The response is ignored, since the starting folder is what counts here.
        panel->runModal();
        return root;
    };
    // Cleared so the first run really has no folder to go back to. The order of the next two
    // checks matters: the first chooses a file, the second finds that file's folder.
    foundation::UserDefaults::standard().remove("NSNavLastRootDirectory");
    EXPECT_EQ(rootOf(OpenPanel::openPanel(), true), f.home.home()) << "nothing used yet: the home folder";
    EXPECT_EQ(rootOf(OpenPanel::openPanel(), false), f.root + "/sub") << "the folder of the file chosen last";
    auto given = OpenPanel::openPanel();
    given->setDirectoryURL(f.root);
    EXPECT_EQ(rootOf(given, false), f.root) << "the caller's folder comes first";
    auto missing = OpenPanel::openPanel();
    missing->setDirectoryURL(f.root + "/no/such/folder");
    // Climbs from folder past such and no, none of which exist, and stops at the files folder.
    EXPECT_EQ(rootOf(missing, false), f.root) << "a missing folder: its nearest existing parent";
}

// A double click on a folder row lists that folder (the panel stays open); one on its triangle
// only opens it in place.
TEST(FilePanelTest, ADoubleClickOnAFolderEntersIt) {
    appkit_test::AppKitScope scope;
    Folder f;
    // Gives sub a folder as well as a file, so the listing after entering also shows that folders
    // come first.
    fs::create_directories(f.root + "/sub/deeper");
    auto panel = OpenPanel::openPanel();
    panel->setDirectoryURL(f.root);
    std::string rootAfter, popUpAfter;
    std::vector<std::string> listed;
    bool stillOpen = false;
    leaveToUser(scope, [&](SavePanel &p) {
        auto window = p.sharedAs<Window>();
        auto browser = p.browser();
        // Window point in the vertical middle of a row. The x picks the part that is hit: 8 falls
        // on the triangle, 60 on the name.
        auto rowPoint = [&](int row, double x) { return browser->convertPointTo({x, (row + 0.5) * FileBrowserView::kRowHeight}, nullptr); };
        // The triangle, pressed twice: opened and closed again, the same folder listed.
        Point triangle = rowPoint(browser->rowForPath(f.root + "/sub"), 8);
        appkit_test::clickAt(window, triangle, 1);
        appkit_test::clickAt(window, triangle, 2);
        EXPECT_EQ(browser->root(), f.root);
        // The row is looked up again, since opening and closing a folder changes which rows there
        // are.
        Point name = rowPoint(browser->rowForPath(f.root + "/sub"), 60);
        appkit_test::clickAt(window, name, 1);
        appkit_test::clickAt(window, name, 2);
        rootAfter = browser->root();
        popUpAfter = p.folderPopUp()->titleOfSelectedItem();
        listed = names(*browser);
        // Visible alone could be true while closing, so it also asks that no response has been
        // given yet.
        stillOpen = p.isVisible() && p.lastResponse() == std::nullopt;
        p.cancelOwnPanel();
    });
    EXPECT_EQ(panel->runModal(), Response::Cancel);
    EXPECT_EQ(rootAfter, f.root + "/sub");
    EXPECT_EQ(popUpAfter, f.root + "/sub");
    EXPECT_EQ(listed, (std::vector<std::string>{"deeper", "c.json"}));
    EXPECT_TRUE(stillOpen) << "entering a folder chooses nothing";
    // The panel keeps the folder it was moved to, even though the run was cancelled.
    EXPECT_EQ(panel->directoryURL(), f.root + "/sub");
}

// A typed path that does not exist is refused in the panel: a visible line says so, the panel
// stays open with nothing chosen, and the line goes when a folder is listed or an item chosen.
TEST(FilePanelTest, ATypedPathThatDoesNotExistIsSaidInThePanel) {
    appkit_test::AppKitScope scope;
    Folder f;
    auto panel = OpenPanel::openPanel();
    panel->setDirectoryURL(f.root);
    bool refused = false, shown = false, visible = false, goneAfterFolder = false, goneAfterChoice = false;
    std::string text;
    // A typing slip is logged as a note, not as a warning.
    std::vector<std::pair<LogLevel, std::string>> logged;
    // This handler also takes the level, which the last check needs; the simpler one in the
    // chooser test gets the text alone.
    setLogHandler([&](LogLevel level, const std::string &line) { logged.emplace_back(level, line); });
    leaveToUser(scope, [&](SavePanel &p) {
        EXPECT_TRUE(p.problemLabel()->isHidden()) << "nothing to say at first";
        p.nameField()->setStringValue(f.root + "/missing.json");
        // Accepts through the keyboard, as a user would after typing the path.
        appkit_test::pressKey(Key::Return, 0, p.sharedAs<Window>());
        refused = p.isVisible();
        auto label = p.problemLabel();
        // Also looks at the label's ancestors: a label that isn't hidden itself still can't be
        // seen inside a hidden view.
        shown = !label->isHiddenOrHasHiddenAncestor();
        text = label->stringValue();
        // The label's bounds are brought into the content view's coordinates, because a line
        // placed outside the panel would count as shown and yet not be seen.
        visible = p.contentView()->bounds().contains(label->convertRectTo(label->bounds(), p.contentView().get()));
        p.goToFolder(f.root + "/sub");
        goneAfterFolder = label->isHidden();
        // A name without a folder is looked for in the listed one, so the message names
        // sub/nothing-here in full.
        p.nameField()->setStringValue("nothing-here");
        EXPECT_FALSE(p.acceptOwnPanel());
        EXPECT_EQ(label->stringValue(), "\u201C" + f.root + "/sub/nothing-here\u201D does not exist.");
        p.browser()->selectRow(p.browser()->rowForPath(f.root + "/sub/c.json"));
        // The second way to clear the line: selecting an item, before anything is accepted.
        goneAfterChoice = label->isHidden();
        p.acceptOwnPanel();
    });
    EXPECT_EQ(panel->runModal(), Response::OK);
    EXPECT_TRUE(refused) << "the panel stays open";
    EXPECT_TRUE(shown);
    EXPECT_TRUE(visible) << "the line lies inside the panel";
    EXPECT_EQ(text, "\u201C" + f.root + "/missing.json\u201D does not exist.");
    EXPECT_TRUE(goneAfterFolder);
    EXPECT_TRUE(goneAfterChoice);
    EXPECT_EQ(panel->URLs(), (std::vector<std::string>{f.root + "/sub/c.json"}));
    setLogHandler(nullptr);
    const auto missing = std::find_if(logged.begin(), logged.end(),
                                      [](const auto &line) { return line.second.find("missing.json") != std::string::npos; });
    // Asserted before the entry is read, since end() must not be dereferenced.
    ASSERT_NE(missing, logged.end());
    EXPECT_EQ(missing->first, LogLevel::Info);
}

TEST(FilePanelTest, ThePanelIsTitledByItsTitleElseItsMessageElseWhatItDoes) {
    appkit_test::AppKitScope scope;
    Folder f;
    // Runs the panel once and returns the title it had while shown. It takes a SavePanel pointer
    // so that both kinds can be passed.
    auto titleOf = [&](const std::shared_ptr<SavePanel> &panel) {
        std::string title;
        panel->setDirectoryURL(f.root);
        leaveToUser(scope, [&](SavePanel &p) {
            title = p.title();
            p.cancelOwnPanel();
        });
        panel->runModal();
        return title;
    };
    EXPECT_EQ(titleOf(OpenPanel::openPanel()), "Open");
    EXPECT_EQ(titleOf(SavePanel::savePanel()), "Save");
    auto withMessage = OpenPanel::openPanel();
    withMessage->setMessage("Choose an identity file");
    EXPECT_EQ(titleOf(withMessage), "Choose an identity file");
    // The same panel is run again on purpose: a title kept from the first run would still show the
    // old message.
    withMessage->setMessage("Choose a script");
    EXPECT_EQ(titleOf(withMessage), "Choose a script") << "the next run follows the message";
    auto titled = SavePanel::savePanel();
    // Both are set, so the result shows that the title wins over the message.
    titled->setTitle("Export Logs");
    titled->setMessage("Where should the logs go?");
    EXPECT_EQ(titleOf(titled), "Export Logs");
}

// Each showing, modal or as a sheet, and also after the desktop's chooser turned out to be
// unavailable, gives the keyboard to the field to type in: the save panel's name with its stem
// selected (typing keeps the extension), the open panel's path. A panel asked to show hidden
// files lists them with its switch on.
TEST(FilePanelTest, EachShowingTakesTheKeyboardInItsFieldAndHonoursShowingHiddenFiles) {
    appkit_test::AppKitScope scope;
    Folder f;
    auto window = Window::make({0, 0, 600, 500});
    window->makeKeyAndOrderFront();
    // Reports itself unavailable on each request, which sends the panel on to its own window.
    struct UnavailableChooser : FileChooser {
        void choose(const FileChooserRequest &, std::function<void(FileChooserResult)> done) override {
            foundation::DispatchQueue::main().async([done] { done({FileChooserResult::Outcome::Unavailable, {}, "no portal"}); });
        }
    };
    // What one showing looked like. The defaults are the failing values for the three flags, so
    // something the showing didn't do isn't taken as done.
    struct Seen {
        bool nameFocused = false, switchOn = false, hiddenListed = false;
        TextRange selected;
    };
    // Takes the state before the driver does anything to the panel, so focus and selection are
    // those the showing itself set up.
    auto look = [](SavePanel &p) {
        Seen seen;
        // Both parts are needed: the field can have the focus inside a window that doesn't get the
        // keys.
        seen.nameFocused = p.isKeyWindow() && p.focusedView() == p.nameField();
        if (auto editor = p.nameField()->currentEditor()) seen.selected = editor->selectedRange();
        seen.switchOn = p.hiddenFilesSwitch()->isOn();
        // A path that isn't listed gives a negative row, so zero or more means the hidden file is
        // there.
        seen.hiddenListed = p.browser()->rowForPath(p.browser()->root() + "/.hidden.json") >= 0;
        return seen;
    };
    // The expected selection is a start and a length in characters. For report.json it is the 6 of
    // "report"; the accented name gives 10, for 6 letters plus ".tar", so just the last extension
    // is left out and an accented letter counts once. The dot that begins .env starts no
    // extension, so all 4 are selected. Open panels start with an empty field.
    struct Case {
        bool save, sheet;
        std::string name;
        TextRange selected;
    } cases[] = {
        {true, false, "report.json", {0, 6}}, {true, true, "r\u00e9sum\u00e9.tar.gz", {0, 10}},
        {true, false, ".env", {0, 4}},        {false, false, "", {0, 0}},
        {false, true, "", {0, 0}},
    };
    for (const Case &c : cases) {
        // Names the case in failure messages, as the checks inside the loop are shared by all
        // cases.
        SCOPED_TRACE(std::string(c.save ? "save" : "open") + (c.sheet ? " sheet " : " modal ") + c.name);
        std::shared_ptr<SavePanel> panel = c.save ? SavePanel::savePanel() : OpenPanel::openPanel();
        panel->setDirectoryURL(f.root);
        panel->setShowsHiddenFiles(true);
        // The same panel is shown three times, so that focus and selection are proved to be set up
        // anew and not just on the first showing.
        for (int showing = 0; showing < 3; ++showing) {
            // The last showing falls back from a desktop chooser that is unavailable.
            if (showing == 2) installFileChooser(std::make_shared<UnavailableChooser>());
            panel->setNameFieldStringValue(c.name);
            // Remembered to tell when the sheet is up: a showing comes with a new name field, so
            // the pointer changes.
            const auto earlierField = panel->nameField();
            std::optional<Seen> seen;
            if (c.sheet) {
                scope.responder->deferKind(ModalKind::OpenPanel);
                scope.responder->deferKind(ModalKind::SavePanel);
                std::optional<ModalResponse> result;
                // A sheet doesn't block, so the test pumps events itself: first until the new
                // field is there, then until the callback has stored the response.
                panel->beginSheetModal(window, [&](ModalResponse r) { result = r; });
                ASSERT_TRUE(appkit_test::pump([&] { return panel->nameField() != earlierField; }));
                seen = look(*panel);
                panel->cancelOwnPanel();
                // Waited for before this pass ends, because the callback writes to a local of the
                // pass.
                ASSERT_TRUE(appkit_test::pump([&] { return result.has_value(); }));
            } else {
                leaveToUser(scope, [&](SavePanel &p) {
                    seen = look(p);
                    p.cancelOwnPanel();
                });
                EXPECT_EQ(panel->runModal(), Response::Cancel);
            }
            // Empty if the driver never ran; asserted because the checks below read through it.
            ASSERT_TRUE(seen);
            EXPECT_TRUE(seen->nameFocused) << "showing " << showing;
            EXPECT_EQ(seen->selected, c.selected) << "showing " << showing;
            EXPECT_TRUE(seen->switchOn);
            EXPECT_TRUE(seen->hiddenListed);
        }
        // Takes the unavailable chooser out, so the next case begins again without one.
        installFileChooser(nullptr);
    }
}
