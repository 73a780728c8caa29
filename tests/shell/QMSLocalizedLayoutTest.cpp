// Five representative windows laid out in every shipped language: the SSH password prompt, a
// keyboard-interactive prompt with two fields, the confirmation sheet, the host-key dialog and a
// window with an error toast. None may leave a constraint unsatisfied, no one-line label or button
// may be narrower than its text, and drawn as the display draws them, no text is cut off. Golden snapshots of the
// password prompt in German and Japanese show that Latin and CJK text draw from the pinned fonts.
// The status menu, in English and German, is as wide as its longest row.

#include <gtest/gtest.h>

#include <functional>

#include "support/LocalizedLayoutCheck.h"
#include "support/QMSControllerTestSupport.h"
#include "support/ShippedLanguages.h"
#include "ShellGolden.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Bundle.h"
#include "shell/QMSConfirmationDialogs.h"
#include "shell/QMSToast.h"
#include "shell/QMSProxyServiceInterface.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"

using namespace controller_test;

namespace {

class LocalizedLayoutTest : public ControllerTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // The staged language files of the build.
        foundation::Bundle::setMainPrefix("");
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage(GetParam());
    }
    void TearDown() override {
        QMSResetLocalizationForTesting();
        ControllerTest::TearDown();
    }

    // Laid out, and drawn as the display draws it: nothing the toolkit drew may be cut off.
    static void expectFits(appkit::Window &window, const std::string &what) { testsupport::expectWindowTextsFit(window, what); }

    std::string localized(const char *key) const { return QMSLocalizedString(key); }
};

TEST_P(LocalizedLayoutTest, SSHPasswordPrompt) {
    auto record = add("web", ConnectionTypeLocalForward, {{"sshServer", "gate.example"}, {"sshUsername", "alice"}}, false);
    bool seen = false;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (!r.alert || r.messageText != localized("SSH Password Required")) return std::nullopt;
        seen = true;
        if (GetParam() != "en") {
            EXPECT_NE(r.messageText, "SSH Password Required") << "the prompt is not translated";
        }
        expectFits(*r.alert->window(), "password prompt");
        if (GetParam() == "de" || GetParam() == "ja")
            shell_test::expectMatchesGolden(*r.alert->window(), std::string("ssh-password-prompt-") + GetParam() + ".png");
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    controller->promptForSSHPasswordForConnection(record, [](const std::optional<std::string> &) {});
    EXPECT_TRUE(seen);
}

TEST_P(LocalizedLayoutTest, KeyboardInteractivePromptWithTwoFields) {
    foundation::Array prompts{foundation::Dictionary{{"text", localized("Password:")}, {"echo", false}},
                              foundation::Dictionary{{"text", localized("OTP Code")}, {"echo", true}}};
    auto request = QMSSSHAuthenticationRequest::create("connection=\"web\"", "server.example", "", prompts);
    bool seen = false;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (!r.alert) return std::nullopt;
        seen = true;
        EXPECT_EQ(r.messageText, localized("Authentication Required"));
        expectFits(*r.alert->window(), "keyboard-interactive prompt");
        return appkit::ModalAnswer{appkit::Response::AlertSecondButton, {}, {}};
    };
    controller->showSSHAuthenticationPrompt(request);
    EXPECT_TRUE(seen);
}

TEST_P(LocalizedLayoutTest, ConfirmationSheet) {
    auto sheet = QMSConfirmationSheet::make();
    sheet->setConfirmationText(localized("Quitting the application will force all active connections to stop."));
    sheet->setConfirmButtonText(localized("Quit"));
    sheet->moveStuff();
    expectFits(*sheet->window(), "confirmation sheet");
}

TEST_P(LocalizedLayoutTest, HostKeyDialog) {
    auto record = add("web", ConnectionTypeLocalForward);
    bool seen = false;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (!r.window) return std::nullopt;
        seen = true;
        expectFits(*r.window, "host-key dialog");
        // A long warning makes the dialog taller: every control stays inside it, none over another.
        const auto &views = r.window->contentView()->subviews();
        for (size_t i = 0; i < views.size(); ++i) {
            EXPECT_TRUE(r.window->contentView()->bounds().contains(views[i]->frame())) << i;
            for (size_t j = i + 1; j < views.size(); ++j) {
                if (!dynamic_cast<appkit::ImageView *>(views[i].get()) && !dynamic_cast<appkit::ImageView *>(views[j].get())) {
                    EXPECT_FALSE(views[i]->frame().intersects(views[j]->frame())) << i << " " << j;
                }
            }
        }
        return appkit::ModalAnswer{appkit::Response::Cancel, {}, {}};
    };
    EXPECT_EQ(hostKeyAnswer(*controller, record, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", true), false);
    EXPECT_TRUE(seen);
}

TEST_P(LocalizedLayoutTest, WindowWithAnErrorToast) {
    auto window = appkit::Window::make({100, 100, 480, 270});
    window->setContentView(appkit::View::make({0, 0, 480, 270}));
    QMSToastShow(window, 2, localized("Unable to establish an HTTP proxy tunnel to the SSH server."));
    ASSERT_TRUE(QMSCurrentToast(*window->contentView()));
    expectFits(*window, "error toast");
}

INSTANTIATE_TEST_SUITE_P(Languages, LocalizedLayoutTest, testsupport::shippedLanguages(), testsupport::languageTestName);

// The proxy's state as the status menu's proxy row reads it.
class StateProxyService : public QMSDefaultProxyService {
public:
    ProxyExtensionState state = 1;
    ProxyExtensionState extensionState() const override { return state; }
    void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) override {
        if (completion) completion(state, std::nullopt);
    }
};

// The status menu, built in the language under test (English, German), with connections of each
// kind and the proxy row in each of its longer states: no row of it or of a submenu is cut off.
class StatusMenuLayoutTest : public ControllerTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        foundation::Bundle::setMainPrefix("");
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage(GetParam());
        ControllerTest::SetUp();
    }
    void TearDown() override {
        ControllerTest::TearDown();
        QMSResetLocalizationForTesting();
    }
};

TEST_P(StatusMenuLayoutTest, NoRowIsCutOff) {
    add("web", ConnectionTypeLocalForward);
    add("reports", ConnectionTypeRemoteForward);
    add("socks", ConnectionTypeSOCKSProxy);
    auto proxy = std::make_shared<StateProxyService>();
    delegate->setProxyService(proxy);
    delegate->installProxyStatusMenuItem();
    std::function<void(const appkit::Menu &, const std::string &)> check = [&](const appkit::Menu &shown, const std::string &what) {
        testsupport::expectMenuTitlesFit(shown, what);
        for (const auto &item : shown.visibleItems())
            if (item->hasSubmenu()) check(*item->submenu(), what + " > " + item->displayTitle());
    };
    for (ProxyExtensionState state : {1, 2, 3}) {
        proxy->state = state;
        delegate->menuWillOpen(*menu);
        controller->menuWillOpen(*menu);
        pump();
        check(*menu, "status menu, proxy state " + std::to_string(state));
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, StatusMenuLayoutTest, ::testing::Values("en", "de"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
