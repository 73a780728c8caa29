// The quick-forward sheet on a real X display: opened from a host preset, it shows as a window of
// its own; a port typed with real keys and a click on the drawn save button store the proxy.

#include "DisplayPaneFixture.h"
#include "editing/QMSQuickForwardSheet.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

using QuickForwardDisplayPeerTest = editortest::DisplayPaneFixture;

TEST_F(QuickForwardDisplayPeerTest, APortTypedAndSavedWithRealInputIsStored) {
    root->addContainerForConnectionType(ConnectionTypeHost);
    auto host = QMSConnection::initWithName(
        "jump", ConnectionTypeHost, Dictionary{{"name", "jump"}, {"UUID", "HOST-1"}, {"sshServer", "127.0.0.1"}, {"sshPort", 1}, {"sshUsername", "deploy"}});
    root->addRootConnection(host);
    pane->reloadConnectionListPreservingSelection();
    auto sheet = editortest::openQuickForwardSheet(*editors, *pane, window, host, ConnectionTypeSOCKSProxy);
    ASSERT_TRUE(sheet);
    auto &shown = *sheet->window();
    ASSERT_TRUE(pump([&] { return backend->nativeWindow(shown) != 0; }));
    // Clicks reach the sheet once the server maps it.
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 15 sh -c 'until xwininfo -id " + std::to_string(backend->nativeWindow(shown)) +
                                               " | grep -q IsViewable; do sleep 0.1; done'"));

    ASSERT_TRUE(clickAndType(shown, *sheet->bindPortField, "key ctrl+a type --delay 40 '18080'"));
    ASSERT_TRUE(pump([&] { return sheet->bindPortField->stringValue() == "18080"; })) << sheet->bindPortField->stringValue();
    auto save = sheet->saveButton.lock();
    ASSERT_TRUE(save);
    ASSERT_TRUE(clickAndType(shown, *save, ""));
    auto stored = [&]() -> QMSConnection::Pointer {
        auto container = root->getContainerForConnectionType(ConnectionTypeSOCKSProxy);
        return container && !container->children().empty() ? container->children().front() : nullptr;
    };
    ASSERT_TRUE(pump([&] { return stored() != nullptr; }));
    EXPECT_EQ(stored()->connectionConfig().string("localBindPort"), "18080");
    EXPECT_EQ(stored()->connectionConfig().string("hostProfileUUID"), "HOST-1");
}

}  // namespace
