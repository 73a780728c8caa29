// Golden snapshot of the SSH password prompt as the responder sees it: message, informative
// text, the password field and the Cancel and Connect buttons. Regenerate only on purpose
// (tests/shell/ShellGolden.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/QMSControllerTestSupport.h"
#include "ShellGolden.h"
#include "platform/appkit/WindowRenderer.h"

namespace {

using namespace controller_test;

class PasswordPromptGoldenTest : public ControllerTest {};

TEST_F(PasswordPromptGoldenTest, TheSSHPasswordPrompt) {
    auto record = add("web", ConnectionTypeLocalForward, {{"sshServer", "gate.example"}, {"sshUsername", "alice"}}, false);
    std::shared_ptr<appkit::Panel> shown;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText != "SSH Password Required" || !r.alert) return std::nullopt;
        shown = r.alert->window();
        auto field = std::dynamic_pointer_cast<QMSRevealableSecretField>(r.alert->accessoryView());
        EXPECT_TRUE(field);
        // What the panel shows: its texts and buttons are in it, the field among them.
        EXPECT_TRUE(field && field->window() == shown);
        EXPECT_EQ(r.alert->messageLabel()->stringValue(), "SSH Password Required");
        EXPECT_EQ(r.alert->informativeLabel()->stringValue(), "web\n\nEnter the SSH password for alice on gate.example.");
        for (const auto &b : r.alert->buttons()) EXPECT_EQ(b->window(), shown) << b->title();
        shell_test::expectMatchesGolden(*shown, "ssh-password-prompt.png");
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    std::optional<std::optional<std::string>> answered;
    controller->promptForSSHPasswordForConnection(record, [&](const std::optional<std::string> &p) { answered = p; });
    ASSERT_TRUE(shown);
    ASSERT_TRUE(answered.has_value());
    EXPECT_FALSE(answered->has_value()) << "Cancel gives no password";
}

}  // namespace
