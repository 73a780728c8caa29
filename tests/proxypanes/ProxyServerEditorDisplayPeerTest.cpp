// The proxy server editor on a real X display (Xvfb): a click on Add opens the sheet on the
// pane's window; name, host and port typed with xdotool and Return store the server. The
// removal's confirmation sheet is confirmed with a click.

#include <gtest/gtest.h>

#include "ProxyPaneDisplayFixture.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace panetest {
namespace {

// Runs the server editor and the removal sheet end to end with real X input. Each test defers
// sheets in the scripted responder, shows the pane's window, then waits with pump for the sheet
// and its native window before it sends clicks or keys, because input sent earlier would have no
// target. Results are read back from the stored configuration and from the window's attached
// sheet.
class ProxyServerEditorDisplayPeerTest : public ProxyPaneDisplayTest {};

// The button titled title under view, or nullptr.
std::shared_ptr<Button> findButton(const std::shared_ptr<View> &view, const std::string &title) {
    // Depth first: a view is tested before its children, so an ancestor wins over its descendants,
    // and among siblings the first in subview order.
    if (auto button = std::dynamic_pointer_cast<Button>(view); button && button->title() == title) return button;
    for (auto &child : view->subviews())
        if (auto found = findButton(child, title)) return found;
    return nullptr;
}

TEST_F(ProxyServerEditorDisplayPeerTest, TypedServerIsStoredOnReturn) {
    // The sheet is answered on the display, not by the script.
    scope.responder->deferKind(ModalKind::Sheet);
    showPane();
    std::uint32_t id = showOnDisplay(window, "Proxy Servers");
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(clickOnDisplay(id, pane->addButton, pane->addButton->bounds()));
    ASSERT_TRUE(pump([&] { return window->attachedSheet() == pane->serverEditor; }));
    std::uint32_t sheet = 0;
    // The id is 0 while the sheet has no window on the display. The lambda keeps the last id it
    // read, and the later clicks on host and port go to it.
    ASSERT_TRUE(pump([&] { return (sheet = backend->nativeWindow(*pane->serverEditor)) != 0; }));
    backend->paintPending();
    ASSERT_TRUE(pump([&] { return pane->serverEditor->focusedView() == pane->nameField; }));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 type --delay 40 'Office'"));
    ASSERT_TRUE(clickOnDisplay(sheet, pane->hostField, pane->hostField->bounds()));
    ASSERT_TRUE(pump([&] { return pane->serverEditor->focusedView() == pane->hostField; }));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 type --delay 40 '127.0.0.1'"));
    ASSERT_TRUE(clickOnDisplay(sheet, pane->portField, pane->portField->bounds()));
    ASSERT_TRUE(pump([&] { return pane->serverEditor->focusedView() == pane->portField; }));
    // ctrl+a selects whatever the port field holds, so the typed 1081 replaces it instead of being
    // added to it.
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key ctrl+a type --delay 40 '1081'"));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key Return"));

    ASSERT_TRUE(pump([&] { return storedIDs().size() == 1; })) << pane->editorMessageLabel->stringValue();
    auto document = QMSProxyConfiguration::load();
    const foundation::Dictionary *stored = ProxySettingsReader(*document).proxyWithID(storedIDs()[0]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(QMSString(*stored, "name"), "Office");
    EXPECT_EQ(QMSString(*stored, "host"), "127.0.0.1");
    EXPECT_EQ(stored->integer("port"), 1081);
    EXPECT_TRUE(pump([&] { return window->attachedSheet() == nullptr; }));
}

TEST_F(ProxyServerEditorDisplayPeerTest, RemovalIsConfirmedOnTheSheet) {
    scope.responder->deferKind(ModalKind::Sheet);
    store({manual("a"), manual("b")});
    showPane();
    std::uint32_t id = showOnDisplay(window, "Proxy Servers");
    ASSERT_NE(id, 0u);
    // The removal is requested by a direct call; only the confirmation goes through the display.
    pane->confirmRemovingServerWithID("a", window);
    auto sheet = window->attachedSheet();
    ASSERT_TRUE(sheet);
    std::uint32_t sheetID = 0;
    ASSERT_TRUE(pump([&] { return (sheetID = backend->nativeWindow(*sheet)) != 0; }));
    backend->paintPending();
    auto confirm = findButton(sheet->contentView(), "OK");
    ASSERT_TRUE(confirm);
    ASSERT_TRUE(clickOnDisplay(sheetID, confirm, confirm->bounds()));
    // Server a goes and b stays, so the id passed in decides what is removed.
    ASSERT_TRUE(pump([&] { return storedIDs() == std::vector<std::string>{"b"}; }));
    EXPECT_EQ(window->attachedSheet(), nullptr);
}

}  // namespace
}  // namespace panetest
