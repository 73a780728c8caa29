// The proxy server editor on a real X display (Xvfb): a click on Add opens the sheet on the
// pane's window; name, host and port typed with xdotool and Return store the server.

#include <gtest/gtest.h>

#include "ProxyPaneDisplayFixture.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace panetest {
namespace {

class ProxyServerEditorDisplayPeerTest : public ProxyPaneDisplayTest {};

TEST_F(ProxyServerEditorDisplayPeerTest, TypedServerIsStoredOnReturn) {
    // The sheet is answered on the display, not by the script.
    scope.responder->deferKind(ModalKind::Sheet);
    showPane();
    std::uint32_t id = showOnDisplay(window, "Proxy Servers");
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(clickOnDisplay(id, pane->addButton, pane->addButton->bounds()));
    ASSERT_TRUE(pump([&] { return window->attachedSheet() == pane->serverEditor; }));
    std::uint32_t sheet = 0;
    ASSERT_TRUE(pump([&] { return (sheet = backend->nativeWindow(*pane->serverEditor)) != 0; }));
    backend->paintPending();
    ASSERT_TRUE(pump([&] { return pane->serverEditor->focusedView() == pane->nameField; }));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 type --delay 40 'Office'"));
    ASSERT_TRUE(clickOnDisplay(sheet, pane->hostField, pane->hostField->bounds()));
    ASSERT_TRUE(pump([&] { return pane->serverEditor->focusedView() == pane->hostField; }));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 type --delay 40 '127.0.0.1'"));
    ASSERT_TRUE(clickOnDisplay(sheet, pane->portField, pane->portField->bounds()));
    ASSERT_TRUE(pump([&] { return pane->serverEditor->focusedView() == pane->portField; }));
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

}  // namespace
}  // namespace panetest
