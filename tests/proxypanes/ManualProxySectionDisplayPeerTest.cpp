// The Proxy Servers section's New Category prompt on a real X display (Xvfb): a name typed with
// xdotool and Return stores the category, and the list shows it expanded.

#include <gtest/gtest.h>

#include "ManualProxySectionFixture.h"
#include "ProxyPaneDisplayFixture.h"

using namespace appkit;

namespace panetest {
namespace {

// Wires the section to its recording host on a window that the X server really shows, so
// keystrokes reach the New Category sheet through the display backend and not through a scripted
// answer.
class ManualProxySectionDisplayPeerTest : public ProxyPaneDisplayTest {
protected:
    void SetUp() override {
        ProxyPaneDisplayTest::SetUp();
        host = std::make_shared<RecordingSectionHost>();
        host->install(window);
        section = QMSManualProxySection::make(host);
        observer = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSProxyConfigurationDidChangeNotification, nullptr,
            [this](const foundation::Notification &note) { section->manualProxyConfigurationDidChange(note); });
    }
    void TearDown() override {
        // The observer's callback dereferences section, so the token goes before section is reset;
        // the base TearDown still turns the run loop.
        observer = {};
        section.reset();
        host.reset();
        ProxyPaneDisplayTest::TearDown();
    }
    // The first text field under view.
    static std::shared_ptr<TextField> findField(const std::shared_ptr<View> &view) {
        // Labels are TextFields too, so the isEditable check passes over the prompt's captions.
        // The view itself is tested before its subviews, depth first.
        if (auto field = std::dynamic_pointer_cast<TextField>(view); field && field->isEditable()) return field;
        for (auto &sub : view->subviews())
            if (auto found = findField(sub)) return found;
        return nullptr;
    }

    std::shared_ptr<RecordingSectionHost> host;
    std::shared_ptr<QMSManualProxySection> section;
    foundation::ObserverToken observer;
};

TEST_F(ManualProxySectionDisplayPeerTest, ATypedNameIsStoredAndListedExpanded) {
    // The sheet is answered on the display, not by the script.
    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::Sheet);
    store({manual("p1")});
    section->reloadManualProxySection();
    std::uint32_t id = showOnDisplay(window, "Proxy Servers Section");
    ASSERT_NE(id, 0u);

    section->addManualProxyCategory(nullptr);
    ASSERT_TRUE(pump([&] { return window->attachedSheet() != nullptr; }));
    auto sheet = window->attachedSheet();
    backend->paintPending();
    ASSERT_TRUE(pump([&] { return backend->nativeWindow(*sheet) != 0; }));
    auto field = findField(sheet->contentView());
    ASSERT_TRUE(field);
    // xdotool types into whatever holds the keyboard focus, so typing before the field has it
    // would lose letters.
    ASSERT_TRUE(pump([&] { return sheet->focusedView() == field; }));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 type --delay 40 'Office'"));
    // Checked before Return is sent, so that a failure in typing is told apart from one in
    // storing.
    EXPECT_EQ(field->stringValue(), "Office");
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key Return"));

    // Nothing in the host fills categories; the entry appears when the section writes through the
    // fields it was handed.
    ASSERT_TRUE(pump([&] { return host->categories.size() == 1; }));
    auto document = QMSProxyConfiguration::load();
    ASSERT_TRUE(document);
    const auto *organization = document->dictionary("proxyOrganizationV1");
    const auto *categories = organization ? organization->array("categories") : nullptr;
    ASSERT_TRUE(categories && categories->size() == 1);
    foundation::Dictionary stored = *categories->front().asDictionary();
    EXPECT_EQ(stored.string("name"), "Office");
    // A typed name alone must leave the color key out altogether.
    EXPECT_FALSE(stored.contains("color"));
    std::string categoryID = stored.string("id");
    // The new category is listed first and expanded though it is empty; p1 has no assignment, so
    // it stays unindented at the top level.
    EXPECT_EQ(host->visibleRows(), (std::vector<std::string>{categoryID + "+", "p1"}));
}

}  // namespace
}  // namespace panetest
