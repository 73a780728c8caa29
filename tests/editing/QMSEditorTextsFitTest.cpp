// The connection editors laid out and drawn in every shipped language at the main window's first
// size: the Jump Hosts part of the inline host editor with two hops in its chain, and a remote
// forward's editor with each endpoint switched to its Unix socket, its Jump Hosts part and its
// tags field. None of their check boxes, rows, pop-up titles or placeholders may be cut off.

#include <tuple>

#include "HostEditorFixture.h"
#include "support/AppKitDriver.h"
#include "editing/QMSEditorLayoutViews.h"
#include "editing/QMSJumpHostViews.h"
#include "editing/QMSQuickForwardSheet.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

double centreY(const View &view) { return view.frame().midY(); }

// No two shown controls of page cover each other. Two points are allowed: the local forward's
// help label starts under the URL field's bottom edge in every language.
void expectNoShownViewsOverlap(const View &page, const std::string &what) { testsupport::expectNoShownSubviewsOverlap(page, what, 2.5); }

class EditorTextsFitTest : public editortest::HostEditorFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        HostEditorFixture::SetUp();
        // The main window's content size at a first launch.
        window->setContentSize({920, 715});
        window->layoutIfNeeded();
    }
    testsupport::ShippedLanguage language{GetParam()};
};

TEST_P(EditorTextsFitTest, TheHostEditorWithJumpHosts) {
    add("demo", ConnectionTypeHost, Dictionary{{"UUID", "UUID-D"}, {"sshServer", "127.0.0.1"}, {"sshPort", "2222"}});
    add("gate", ConnectionTypeHost, Dictionary{{"UUID", "UUID-G"}, {"sshServer", "127.0.0.2"}, {"sshPort", "22"}});
    auto edited = add("web", ConnectionTypeHost,
                      Dictionary{{"UUID", "UUID-W"}, {"sshServer", "127.0.0.3"}, {"jumpHostUUIDs", Array{Value("UUID-D"), Value("UUID-G")}},
                                 {"jumpHostsEnabled", 1}});
    pane->selectConnection(edited);
    editors->editConnection(edited);
    auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->hostJumpHostEditorController);
    ASSERT_TRUE(editor);
    ASSERT_EQ(editor->jumpHostRowsStack->arrangedSubviews().size(), 2u);
    // The page follows its check box's title once the layout that set its width has ended.
    window->layoutIfNeeded();
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    testsupport::expectPartsTextsFit(*window, "host editor", {editor->jumpHostContentView.get()});
}

TEST_P(EditorTextsFitTest, ARemoteForwardsEditorWithUnixSocketsAndTags) {
    editors->addRemoteForward(nullptr);
    auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
    ASSERT_TRUE(editor);
    ASSERT_FALSE(editor->forwardEndpointRows.empty());
    auto tags = pane->editorTagField.lock();
    ASSERT_TRUE(tags);
    const auto parts = [&] {
        std::vector<const View *> shown{tags.get(), editor->jumpHostsEnabledCheckbox.get()};
        for (const auto &row : editor->forwardEndpointRows) {
            shown.push_back(row.picker.get());
            shown.push_back(row.socket.get());
            shown.push_back(row.host.get());
        }
        return shown;
    };
    testsupport::expectPartsTextsFit(*window, "remote forward editor, TCP", parts());
    for (const auto &row : editor->forwardEndpointRows) {
        row.picker->selectItemAtIndex(1);
        editor->forwardEndpointSelectorChanged(row.picker.get());
    }
    testsupport::expectPartsTextsFit(*window, "remote forward editor, Unix sockets", parts());
}

// Every caption, check box and button of the connection, options, advanced and post-connect
// pages of the local, remote and SOCKS editors: the captions' column and the buttons widen to
// their texts.
TEST_P(EditorTextsFitTest, TheForwardEditorsPages) {
    const std::tuple<const char *, void (QMSConnectionEditors::*)(Object *), ConnectionType> kinds[] = {
        {"local forward", &QMSConnectionEditors::addLocalForward, ConnectionTypeLocalForward},
        {"remote forward", &QMSConnectionEditors::addRemoteForward, ConnectionTypeRemoteForward},
        {"SOCKS proxy", &QMSConnectionEditors::addLocalProxy, ConnectionTypeSOCKSProxy},
    };
    for (const auto &[what, add, kind] : kinds) {
        ((*editors).*add)(nullptr);
        auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
        ASSERT_TRUE(editor) << what;
        ASSERT_EQ(editor->type, kind) << what;
        std::vector<const View *> pages;
        for (const auto &page : editor->editorContentViews) pages.push_back(page.get());
        ASSERT_FALSE(pages.empty()) << what;
        testsupport::expectPartsTextsFit(*window, what, pages);
        // The script blocks with their editors shown (the remote one adds its shell choice), and
        // every action after connecting with its own rows.
        for (const auto &box : {editor->localCommandEnabledCheckbox, editor->remoteScriptEnabledCheckbox})
            if (box) appkit_test::click(*box);
        testsupport::expectPartsTextsFit(*window, std::string(what) + ", scripts on", pages);
        expectNoShownViewsOverlap(*editor->postConnectTabViewItem->view(), std::string(what) + ", scripts on");
        for (int index = 1; index < editor->postConnectActionPicker->numberOfItems(); ++index) {
            editor->postConnectActionPicker->selectItemAtIndex(index);
            editor->postConnectActionChanged(editor->postConnectActionPicker.get());
            const std::string action = std::string(what) + ", " + editor->postConnectActionPicker->titleOfSelectedItem();
            testsupport::expectPartsTextsFit(*window, action, pages);
            expectNoShownViewsOverlap(*editor->postConnectTabViewItem->view(), action);
        }
        appkit_test::click(*editor->cancelButton);
        ASSERT_FALSE(pane->activeEditorController) << what << " still open";
    }
}

// The editor's title with the Tags label and field: on one line while the title shows whole
// beside them, else the Tags below the title; a wider window brings them back beside it.
TEST_P(EditorTextsFitTest, TheEditorsTitleLine) {
    const std::pair<const char *, void (QMSConnectionEditors::*)(Object *)> kinds[] = {
        {"local forward", &QMSConnectionEditors::addLocalForward},
        {"remote forward", &QMSConnectionEditors::addRemoteForward},
        {"SOCKS proxy", &QMSConnectionEditors::addLocalProxy},
    };
    for (const auto &[what, add] : kinds) {
        window->setContentSize({920, 715});
        ((*editors).*add)(nullptr);
        auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
        ASSERT_TRUE(editor) << what;
        auto title = findView<TextField>(*pane->detailContainer, [](TextField &t) { return t.identifier() == "editorTitle"; });
        auto label = pane->editorTagLabel.lock();
        auto tags = pane->editorTagField.lock();
        ASSERT_TRUE(title && label && tags) << what;
        window->layoutIfNeeded();
        testsupport::expectPartsTextsFit(*window, what, {title.get(), label.get(), tags.get()});
        const bool besideTitle = std::abs(centreY(*tags) - centreY(*title)) < 1;
        if (besideTitle) EXPECT_LE(title->frame().maxX() + 16, label->frame().minX() + 0.5) << what;
        else EXPECT_LE(tags->frame().maxY(), title->frame().minY()) << what << ": the Tags below the title";

        window->setContentSize({1600, 715});
        window->layoutIfNeeded();
        EXPECT_LT(std::abs(centreY(*tags) - centreY(*title)), 1) << what << ": the Tags beside the title in a wide window";
        testsupport::expectPartsTextsFit(*window, std::string(what) + ", wide", {title.get(), label.get(), tags.get()});
        window->setContentSize({920, 715});
        window->layoutIfNeeded();
        EXPECT_EQ(std::abs(centreY(*tags) - centreY(*title)) < 1, besideTitle) << what << ": back as it was";
        appkit_test::click(*editor->cancelButton);
        ASSERT_FALSE(pane->activeEditorController) << what << " still open";
    }
}

// The quick-forward sheet of each kind on the main window at its first size: its captions,
// buttons and diagram, and the example host in the empty destination box shown whole.
TEST_P(EditorTextsFitTest, TheQuickForwardSheets) {
    auto host = add("demo", ConnectionTypeHost, Dictionary{{"UUID", "UUID-D"}, {"sshServer", "127.0.0.1"}, {"sshPort", "22"}});
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy}) {
        SCOPED_TRACE(type);
        auto sheet = editortest::openQuickForwardSheet(*editors, *pane, window, host, type);
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !sheet->contentSizeUpdatePending; }, 10));
        testsupport::expectWindowTextsFit(*sheet->window(), "quick forward");
        for (const auto &combo : {sheet->bindAddressCombo, sheet->targetHostCombo}) {
            if (!combo) continue;
            const double room = combo->titleRectForBounds(combo->bounds()).width() - 2 * ControlMetrics::FieldInsetX;
            EXPECT_LE(TextMetrics::shared().lineWidth(combo->placeholderString(), combo->font()), room)
                << "\"" << combo->placeholderString() << "\" is cut in its box";
        }
        sheet->handleCancel(nullptr);
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !window->attachedSheet(); }, 10));
    }
}

// A language switch while the remote script is off rearranges its row where the block shows
// once it is ticked: Russian moves the shell choice up to the title's row, English brings it back
// beside the check box.
class EditorLanguageSwitchTest : public editortest::HostEditorFixture {
protected:
    testsupport::ShippedLanguage language{"en"};
};

TEST_F(EditorLanguageSwitchTest, TheRemoteScriptRowFollowsTheLanguage) {
    window->setContentSize({920, 715});
    editors->addRemoteForward(nullptr);
    auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
    ASSERT_TRUE(editor && editor->remoteScriptEnabledCheckbox);
    window->layoutIfNeeded();
    auto &box = *editor->remoteScriptEnabledCheckbox;
    auto &title = *editor->remoteScriptTitleLabel;
    auto &label = *editor->remoteScriptShellLabel;
    auto &shell = *editor->remoteScriptShellPicker;
    ASSERT_FALSE(box.isOn());
    const auto switchTo = [&](const char *code) {
        QMSSetCurrentLanguage(code);
        pane->languageDidChange(foundation::Notification{QMSLanguageDidChangeNotification, nullptr, {}});
        window->layoutIfNeeded();
    };
    const auto expectShown = [&](const std::string &what) {
        EXPECT_FALSE(label.isHidden()) << what;
        EXPECT_FALSE(shell.isHidden()) << what;
        testsupport::expectPartsTextsFit(*window, what, {&box, &title, &label, &shell});
        expectNoShownViewsOverlap(*editor->postConnectTabViewItem->view(), what);
    };

    switchTo("ru");
    appkit_test::click(box);
    expectShown("ru");
    EXPECT_EQ(label.frame().minY(), title.frame().minY()) << "the shell caption on the title's row";
    EXPECT_GT(shell.frame().minY(), box.frame().maxY()) << "the shell choice above the check box";
    EXPECT_EQ(shell.frame().maxX(), editor->remoteScriptScrollView->frame().maxX());

    appkit_test::click(box);
    switchTo("en");
    appkit_test::click(box);
    expectShown("en");
    EXPECT_EQ(box.frame(), Rect(box.frame().minX(), box.frame().minY(), 300, 21));
    EXPECT_EQ(label.frame(), Rect(318, box.frame().minY() + 2, 62, 18)) << "back beside the check box";
    EXPECT_EQ(shell.frame(), Rect(381, box.frame().minY() - 2, 153, 25));
    EXPECT_EQ(title.frame().width(), 520);
}

INSTANTIATE_TEST_SUITE_P(Languages, EditorTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

}  // namespace
