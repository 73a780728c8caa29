#pragma once
// The share dialog's test bench: a sharing component over a plain tree in a temp home, with
// fixed random bytes, clock and password draws, the resources' icon and stamps in UTC.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "ShareTestPane.h"
#include "shell/QMSToast.h"
#include "sharing/QMSShareActions.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

namespace sharingtest {

// 2023-11-14 22:13:20 UTC.
inline constexpr double kShareTestNow = 1700000000;

// Random bytes that differ on every call (a counter mixed into a fixed pattern), the fixed clock.
inline QMSShareCreationContext fixedCreationContext(std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0)) {
    QMSShareCreationContext context = QMSShareCreationContext::standard({});
    context.randomBytes = [calls](std::size_t n) -> std::optional<foundation::Data> {
        const int call = (*calls)++;
        foundation::Data bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + call * 101 + 11);
        return bytes;
    };
    context.wallTime = [] { return kShareTestNow; };
    return context;
}

// The lines of text (split at line feeds).
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

// The text of the toast window shows now, "" when none.
inline std::string toastText(const std::shared_ptr<appkit::Window> &window) {
    auto toast = QMSCurrentToast(*window->contentView());
    return toast ? toast->accessibilityLabel() : std::string();
}

// A repeatable password draw: a linear congruential sequence.
inline QMSShareRandomSource fixedRandomSource(std::uint32_t seed = 7) {
    auto state = std::make_shared<std::uint32_t>(seed);
    return [state](std::uint32_t bound) {
        *state = *state * 1664525u + 1013904223u;
        return (*state >> 8) % bound;
    };
}

class ShareDialogTestBase : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        appkit::Pasteboard::resetAll();
        scope_.emplace();
        pane_ = std::make_shared<TreePane>();
        pane_->appLanguage = "en";
        actions_ = std::make_shared<QMSShareActions>(pane_);
        configure(*actions_);
    }
    void TearDown() override {
        if (actions_) {
            actions_->cancelShareGeneration();
            if (actions_->shareWorkQueue()) actions_->shareWorkQueue()->waitUntilAllOperationsAreFinished();
        }
        appkit_test::pump([] { return false; }, 0.05);
        actions_.reset();
        pane_.reset();
        scope_.reset();
        appkit::PasteboardItem::refuseTypeForTesting({});
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }

    static void configure(QMSShareActions &actions) {
        actions.setCreationContext(fixedCreationContext());
        actions.setRandomSource(fixedRandomSource());
        actions.setIconResourceFolder(SHARING_RESOURCES_DIR);
        actions.setTimeZone("UTC");
    }

    // A SOCKS proxy connection of the tree and its payload.
    QMSConnection::Pointer addSOCKS(const std::string &name, foundation::Dictionary extra = {}) {
        namespace Key = ConnectionConfigKey;
        foundation::Dictionary config{{Key::sshServer, foundation::Value("gateway.example")},
                                      {Key::sshPort, foundation::Value("22")},
                                      {Key::sshUsername, foundation::Value("dana")},
                                      {Key::localBindAddress, foundation::Value("127.0.0.1")},
                                      {Key::localBindPort, foundation::Value("1080")}};
        config.merge(extra);
        auto record = QMSConnection::initWithName(name, ConnectionTypeSOCKSProxy, config);
        if (!pane_->root->getContainerForConnectionType(ConnectionTypeSOCKSProxy))
            pane_->root->addContainerForConnectionType(ConnectionTypeSOCKSProxy);
        pane_->root->addRootConnection(record);
        return record;
    }
    foundation::Dictionary payloadOf(const QMSConnection::Pointer &record) {
        auto payload = actions_->sharePayloadForConnection(record);
        EXPECT_TRUE(payload);
        return payload.value_or(foundation::Dictionary{});
    }
    // A menu item that represents record, as the pane's context menu makes it.
    std::shared_ptr<appkit::MenuItem> menuItemFor(const QMSConnection::Pointer &record) {
        auto menu = appkit::Menu::make();
        actions_->addShareActionsForConnection(record, *menu, true, nullptr);
        return menu->items().back();
    }

    // Waits until a generated share is shown.
    bool waitForShare(double seconds = 120) {
        return appkit_test::pump([&] {
            auto view = actions_->shareQRCodeView();
            return view && view->image() && !actions_->isShareGenerating();
        }, seconds);
    }
    // Lets queued work finish and its results reach the main thread.
    void drainGeneration() {
        if (actions_->shareWorkQueue()) actions_->shareWorkQueue()->waitUntilAllOperationsAreFinished();
        appkit_test::pump([] { return false; }, 0.05);
    }
    std::shared_ptr<appkit::Button> button(const std::string &action) {
        auto panel = actions_->shareDialogWindow();
        for (auto &view : panel->contentView()->subviews())
            if (auto b = std::dynamic_pointer_cast<appkit::Button>(view); b && b->action().name == action) return b;
        ADD_FAILURE() << "no button " << action;
        return nullptr;
    }
    // Checks the consent checkbox as the user does. Withdrawing sets it off and sends its action:
    // after consent the checkbox is hidden with the consent box, so no click reaches it.
    void giveConsent(bool on = true) {
        auto checkbox = actions_->shareConsentButton();
        if (checkbox->isOn() == on) return;
        if (on) {
            appkit_test::click(*checkbox);
        } else {
            checkbox->setState(appkit::ControlStateValue::Off);
            checkbox->sendAction();
        }
    }

    std::optional<appkit_test::AppKitScope> scope_;
    std::shared_ptr<TreePane> pane_;
    std::shared_ptr<QMSShareActions> actions_;
};

}  // namespace sharingtest
