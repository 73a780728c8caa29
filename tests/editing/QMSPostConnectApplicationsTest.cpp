// The browser and VNC pop-ups of the After Connect page over fake desktop applications in the
// test's XDG folders: the lists (each identifier once, this application left out, sorted by
// name), unavailable stored choices kept, and a VNC application chosen as a desktop file and
// held as a bookmark that resolves back to it.

#include "EditorFixture.h"

#include <filesystem>
#include <fstream>

#include "platform/foundation/Bundle.h"
#include "platform/system/Workspace.h"
#include "support/FakeDesktopApplications.h"

using namespace appkit;
using editortest::EditorFixture;
using foundation::Dictionary;
using testsupport::eventually;

namespace {

// Exercises the browser and VNC pickers of the local forward editor against desktop entries that
// the tests create and remove. The shared fixture owns the fake entries, and its offered() check
// waits until the desktop reports the expected set, because an editor loaded earlier could fill
// its pickers from an older one. The browser test loads the editor, reads the picker, then saves
// and loads again after an entry is removed. The VNC tests start from a common setup and drive the
// file panel through choose(), which prepares the answer, clicks and waits for a given effect.
// They then compare the selected title with the configuration that would be saved.
std::vector<std::string> titlesOf(const PopUpButton &popUp) {
    std::vector<std::string> titles;
    for (auto &item : popUp.itemArray()) titles.push_back(item->title());
    return titles;
}

class ApplicationsTest : public EditorFixture<QMSLocalForwardWindowController> {
protected:
    // The base teardown runs while the fake entries still exist; only then does reset() destroy
    // their owner. Leaving it to member destruction would give up this explicit order.
    void TearDown() override {
        EditorFixture::TearDown();
        apps.reset();
    }
    // Waits until the desktop offers exactly ids (in any order) for url.
    bool offered(const char *url, std::vector<std::string> ids) {
        // Both lists are sorted, so the comparison ignores the order in which the desktop reports
        // applications.
        std::sort(ids.begin(), ids.end());
        auto parsed = foundation::URL::parse(url);
        return eventually([&] {
            std::vector<std::string> seen;
            for (const auto &app : sys::Workspace::applicationsToOpenURL(*parsed)) seen.push_back(app.bundleIdentifier);
            std::sort(seen.begin(), seen.end());
            // unique() drops only neighbouring duplicates and so depends on the sort above. An
            // application reported twice still matches, which means this wait says nothing about
            // duplicates in a picker.
            seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
            return seen == ids;
        });
    }
    // Built together with the fixture object, so entries can already be added in a derived SetUp.
    // The optional is what lets TearDown choose the moment of destruction.
    std::optional<testsupport::FakeDesktopApplications> apps{std::in_place};
};

// The mixed-case names test the sort order: comparing bytes would put "tg-Beta" before "tg-alpha",
// since 'B' is less than 'a', but the expected list is alpha, Beta, gamma.
TEST_F(ApplicationsTest, BrowsersAreListedOnceByNameWithoutThisApplication) {
    const std::filesystem::path icon = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "tg-beta.png";
    // Only six bytes are written and no picture data follows, so the 16 by 16 size expected below
    // cannot come from dimensions stored in the file.
    std::ofstream(icon) << "\x89PNG\r\n";
    apps->add("tg-gamma.desktop", {"http", "https"});
    apps->add("tg-Beta.desktop", {"http"}, {{"Icon=" + icon.string()}, {}});
    apps->add("tg-alpha.desktop", {"http"});
    // This application appears in two forms: here under an identifier of its own, and in the next
    // entry under a foreign identifier whose command runs this very executable. Neither may reach
    // the picker.
    apps->add("net.quillmoor.tallowgate.desktop", {"http"});
    apps->add("tg-self.desktop", {"http"}, {{}, foundation::Bundle::main().executablePath() + " %u"});
    // The default is also an association: it is listed once.
    apps->setDefaults({{"http", "tg-gamma.desktop"}});
    // All five entries, both forms of this application included, must be offered first. Otherwise
    // their absence from the picker could just mean that the desktop had not noticed them yet.
    ASSERT_TRUE(offered("http://tallowgate-browser-probe.invalid/",
                        {"tg-gamma.desktop", "tg-Beta.desktop", "tg-alpha.desktop", "net.quillmoor.tallowgate.desktop", "tg-self.desktop"}));

    editor->initWithConnection(nullptr);
    auto &picker = *editor->postConnectBrowserPicker;
    EXPECT_EQ(titlesOf(picker), (std::vector<std::string>{"Default Browser", "tg-alpha.desktop", "tg-Beta.desktop", "tg-gamma.desktop"}));
    EXPECT_EQ(picker.indexOfSelectedItem(), 0);
    // Index 0 is the default item and index 1 is alpha, so index 2 is Beta, the one entry added
    // with an icon.
    auto beta = picker.itemAtIndex(2);
    ASSERT_TRUE(beta->image());
    EXPECT_EQ(beta->image()->size(), (Size{16, 16}));
    EXPECT_FALSE(picker.itemAtIndex(1)->image());

    // The user's choice is saved and survives a refill (a language change).
    ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->postConnectActionPicker, *scope.responder, "Open URL"));
    ASSERT_TRUE(appkit_test::choosePopUpItem(picker, *scope.responder, "tg-Beta.desktop"));
    editor->refreshLocalizedContent();
    EXPECT_EQ(picker.titleOfSelectedItem(), "tg-Beta.desktop");
    EXPECT_EQ(editor->configurationForSave().string("postConnectBrowserBundleID"), "tg-Beta.desktop");

    // Uninstalled, the stored choice stays selectable and is saved back unchanged.
    auto record = addConnection("Web", {{"postConnectAction", 1}, {"postConnectBrowserBundleID", "tg-Beta.desktop"}});
    apps->remove("tg-Beta.desktop");
    // The editor is loaded again only after the desktop has dropped the entry; before that, the
    // picker could still show it as a normal item.
    ASSERT_TRUE(offered("http://tallowgate-browser-probe.invalid/",
                        {"tg-gamma.desktop", "tg-alpha.desktop", "net.quillmoor.tallowgate.desktop", "tg-self.desktop"}));
    editor->initWithConnection(record);
    EXPECT_EQ(picker.titleOfSelectedItem(), "Unavailable browser (tg-Beta.desktop)");
    // The title now wraps the identifier in explanatory text, but the saved value must be the bare
    // identifier, so that the choice works again if the browser returns.
    EXPECT_EQ(editor->configurationForSave().string("postConnectBrowserBundleID"), "tg-Beta.desktop");
    std::filesystem::remove(icon);
}

class VNCTest : public ApplicationsTest {
protected:
    void SetUp() override {
        ApplicationsTest::SetUp();
        // The two entries differ on purpose: tg-viewer declares the vnc scheme and is listed,
        // while tg-chosen declares none and can be reached only by choosing its file.
        apps->add("tg-viewer.desktop", {"vnc"});
        chosenPath = apps->add("tg-chosen.desktop", {});
        ASSERT_TRUE(offered("vnc://127.0.0.1:5900", {"tg-viewer.desktop"}));
        // Since tg-chosen handles no scheme, offered() cannot wait for it; looking it up by path
        // is a separate wait.
        ASSERT_TRUE(eventually([&] { return sys::Workspace::applicationAtPath(chosenPath).has_value(); }));
        editor->initWithConnection(nullptr);
        ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->postConnectActionPicker, *scope.responder, "Open VNC"));
    }
    // Chooses path with "Choose..." and waits until done holds (the panel was asked, when none).
    void choose(const std::string &path, std::function<bool()> done = nullptr) {
        // The answer is prepared before the click, because the click is what brings up the panel.
        scope.responder->answerPanels({path});
        // The default condition compares against this count, so it must be taken before the click.
        // Requests seen earlier then do not end the wait.
        const size_t before = scope.responder->seen().size();
        if (!done) done = [&] { return scope.responder->seen().size() > before; };
        // A failed ASSERT returns from choose() only, and the calling test continues with its own
        // checks.
        ASSERT_TRUE(appkit_test::click(*editor->postConnectChooseVNCAppButton));
        ASSERT_TRUE(foundation::RunLoop::main().runUntil(done, 10));
        // Gives the loop one more turn after the condition holds, before the caller inspects the
        // editor.
        appkit_test::pumpOnce();
    }
    std::string chosenPath;
};

TEST_F(VNCTest, AChosenApplicationIsHeldAsABookmarkThatResolvesBackToIt) {
    EXPECT_EQ(titlesOf(*editor->postConnectVNCPicker), (std::vector<std::string>{"Default VNC Viewer", "tg-viewer.desktop"}));
    // Selecting another application first means that the title expected after choose() has to come
    // from the chosen file replacing an existing choice.
    ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->postConnectVNCPicker, *scope.responder, "tg-viewer.desktop"));
    choose(chosenPath, [&] { return !editor->postConnectVNCBookmark.empty(); });
    EXPECT_EQ(editor->postConnectVNCPicker->titleOfSelectedItem(), "tg-chosen.desktop");
    Dictionary saved = editor->configurationForSave();
    EXPECT_EQ(saved.string("postConnectVNCBundleID"), "tg-chosen.desktop");
    EXPECT_EQ(saved.string("postConnectVNCAppName"), "tg-chosen.desktop");
    // What the status-menu controller's opener does with the stored bookmark.
    auto resolved = sys::Workspace::applicationForBookmark(saved.string("postConnectVNCAppBookmark"));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path, chosenPath);

    // Loaded again, the bookmark item is selected; "Default VNC Viewer" then clears it.
    auto record = addConnection("Viewer", saved);
    editor->initWithConnection(record);
    EXPECT_EQ(editor->postConnectVNCPicker->titleOfSelectedItem(), "tg-chosen.desktop");
    ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->postConnectVNCPicker, *scope.responder, "Default VNC Viewer"));
    saved = editor->configurationForSave();
    // The keys must be present with empty values, not left out. contains() is checked first so
    // that a missing key cannot pass for an empty one.
    for (const char *key : {"postConnectVNCBundleID", "postConnectVNCAppBookmark", "postConnectVNCAppName"}) {
        ASSERT_TRUE(saved.contains(key)) << key;
        EXPECT_EQ(saved.string(key), "") << key;
    }
}

TEST_F(VNCTest, AFailedBookmarkShowsTheAlertAndKeepsTheChoice) {
    // A choice other than the default is made first, so that keeping it can be told apart from
    // falling back to the default item.
    ASSERT_TRUE(appkit_test::choosePopUpItem(*editor->postConnectVNCPicker, *scope.responder, "tg-viewer.desktop"));
    // maker stands in for the editor's bookmark creation, and informative is the alert text it
    // must lead to. An error's own text is shown as it is, whereas a bookmark that was made but
    // does not resolve gets the general message.
    struct Case {
        std::function<foundation::Expected<std::string>(const sys::Workspace::ApplicationInfo &)> maker;
        std::string informative;
    } cases[] = {
        {[](const auto &) { return foundation::Expected<std::string>(foundation::Error::make("NSCocoaErrorDomain", 256, "Sandbox refused.")); },
         "Sandbox refused."},
        // A bookmark that does not lead back to the chosen entry, and macOS data from a backup.
        {[](const auto &) { return foundation::Expected<std::string>(std::string("Ym9va21hcms=")); },
         "The selected application could not be accessed later."},
        {[](const auto &) { return foundation::Expected<std::string>(std::string("AAAAAAAAAAAA")); },
         "The selected application could not be accessed later."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.informative);
        editor->postConnectBookmarkMaker = c.maker;
        // Declared anew for each case, so text caught in an earlier round cannot end the wait
        // early.
        std::string informative;
        // The hook only observes: it copies the text of the matching alert and returns no answer
        // of its own.
        scope.responder->onRequest = [&](const ModalRequest &request) -> std::optional<ModalAnswer> {
            if (request.messageText == "Unable to save VNC application") informative = request.informativeText;
            return std::nullopt;
        };
        // The wait is for the alert rather than a bookmark, since a failed case stores none.
        choose(chosenPath, [&] { return !informative.empty(); });
        // The hook refers to the local string of this round and must be removed before that string
        // goes out of scope.
        scope.responder->onRequest = nullptr;
        EXPECT_EQ(informative, c.informative);
        EXPECT_EQ(scope.responder->seen().back().message, "Unable to save VNC application");
        EXPECT_TRUE(scope.responder->seen().back().asSheet);
        EXPECT_EQ(editor->postConnectVNCPicker->titleOfSelectedItem(), "tg-viewer.desktop");
        EXPECT_EQ(editor->configurationForSave().string("postConnectVNCBundleID"), "tg-viewer.desktop");
        EXPECT_EQ(editor->configurationForSave().string("postConnectVNCAppBookmark"), "");
    }
}

// No effect is expected from the junk file, so choose() runs with its default condition and waits
// just until the panel was asked. The last request seen must not be the alert, which shows that
// the file is passed over silently.
TEST_F(VNCTest, AFileThatIsNoApplicationIsIgnored) {
    const std::string junk = (std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "junk.desktop").string();
    std::ofstream(junk) << "not a desktop entry\n";
    choose(junk);
    EXPECT_EQ(editor->postConnectVNCPicker->titleOfSelectedItem(), "Default VNC Viewer");
    EXPECT_TRUE(editor->postConnectVNCBookmark.empty());
    EXPECT_NE(scope.responder->seen().back().message, "Unable to save VNC application");
    std::filesystem::remove(junk);
}

}  // namespace
