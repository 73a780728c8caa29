// The connection editors laid out and drawn in every shipped language at the main window's first
// size: the Jump Hosts part of the inline host editor with two hops in its chain, and a remote
// forward's editor with each endpoint switched to its Unix socket, its Jump Hosts part and its
// tags field. None of their check boxes, rows, pop-up titles or placeholders may be cut off.

#include "HostEditorFixture.h"
#include "editing/QMSEditorLayoutViews.h"
#include "editing/QMSJumpHostViews.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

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
    const std::pair<const char *, void (QMSConnectionEditors::*)(Object *)> kinds[] = {
        {"local forward", &QMSConnectionEditors::addLocalForward},
        {"remote forward", &QMSConnectionEditors::addRemoteForward},
        {"SOCKS proxy", &QMSConnectionEditors::addLocalProxy},
    };
    for (const auto &[what, add] : kinds) {
        ((*editors).*add)(nullptr);
        auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
        ASSERT_TRUE(editor) << what;
        std::vector<const View *> pages;
        for (const auto &page : editor->editorContentViews) pages.push_back(page.get());
        ASSERT_FALSE(pages.empty()) << what;
        testsupport::expectPartsTextsFit(*window, what, pages);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, EditorTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

}  // namespace
