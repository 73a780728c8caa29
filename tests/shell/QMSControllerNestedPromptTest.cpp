// Prompts open at once (two connections asking during one launch): whatever ends one of them, a
// transport giving up, a security key that stops waiting, a termination signal, ends that
// prompt's own modal run and never answers another.

#include <csignal>

#include "support/QMSControllerTestSupport.h"

#include "shell/QMSTerminationSignals.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"

using namespace controller_test;
using foundation::Array;
using foundation::Dictionary;

namespace {

std::shared_ptr<QMSRevealableSecretField> secretFieldIn(const std::shared_ptr<appkit::View> &view) {
    if (!view) return nullptr;
    if (auto field = std::dynamic_pointer_cast<QMSRevealableSecretField>(view)) return field;
    for (const auto &sub : view->subviews())
        if (auto field = secretFieldIn(sub)) return field;
    return nullptr;
}

class NestedPromptTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // Every alert stays open until a button, the controller or the test ends it.
        scope.responder->deferKind(appkit::ModalKind::Alert);
        scope.responder->deferKind(appkit::ModalKind::ModalWindow);
        scope.responder->onRequest = [this](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
            if (r.kind == appkit::ModalKind::Alert) alerts[r.messageText] = r.alert;
            return std::nullopt;
        };
    }

    static std::shared_ptr<QMSSSHAuthenticationRequest> passwordRequest() {
        return QMSSSHAuthenticationRequest::create("", "server", "",
                                                   Array{Dictionary{{"text", "Password:"}, {"echo", false}}});
    }
    // Runs work on the main queue, inside whatever modal run is innermost by then.
    static void later(std::function<void()> work) { foundation::DispatchQueue::main().async(std::move(work)); }
    std::shared_ptr<QMSRevealableSecretField> field(const std::string &message) {
        return alerts.count(message) ? secretFieldIn(alerts[message]->accessoryView()) : nullptr;
    }
    bool isModalWindowOf(const std::string &message) {
        return alerts.count(message) && appkit::Application::shared().modalWindow() == alerts[message]->window();
    }

    std::map<std::string, appkit::Alert *> alerts;
};

// The lower prompt's transport gives up while the user types into the upper password prompt:
// the lower alert closes, the upper stays until the user answers it.
TEST_F(NestedPromptTest, TransportCancelEndsOnlyItsOwnPrompt) {
    auto record = add("web", ConnectionTypeLocalForward, {}, false);
    auto lower = passwordRequest();
    std::optional<std::optional<std::string>> password;
    bool upperStillOpen = false, lowerClosed = false;
    later([&] {
        later([&] {
            ASSERT_NE(field("SSH Password Required"), nullptr);
            field("SSH Password Required")->secureField()->setStringValue("hal");
            lower->cancel();  // its handler runs on the main queue next
            later([&] {
                // A prompt window of its own, beside the modal run of the lower one.
                upperStillOpen = alerts["SSH Password Required"]->window()->isVisible();
                lowerClosed = !alerts["Authentication Required"]->window()->isVisible();
                alerts["SSH Password Required"]->buttons()[0]->performClick();  // Cancel
            });
        });
        controller->promptForSSHPasswordForConnection(record, [&](std::optional<std::string> r) { password = r; });
    });
    controller->showSSHAuthenticationPrompt(lower);
    ASSERT_TRUE(pump([&] { return password.has_value(); }, 10));

    EXPECT_TRUE(upperStillOpen);
    EXPECT_TRUE(lowerClosed);
    ASSERT_TRUE(password.has_value());
    EXPECT_FALSE(password->has_value()) << "the half-typed text never becomes a password";
    EXPECT_TRUE(lower->isCancelled());
    EXPECT_FALSE(lower->responseValues().has_value());
    EXPECT_EQ(appkit::Application::shared().modalRunCount(), 0u);
}

// A security key stops waiting while a keyboard-interactive prompt is open above its touch alert:
// the prompt keeps its run and is answered only by its own button.
TEST_F(NestedPromptTest, SecurityKeyThatStopsWaitingLeavesTheUpperPromptOpen) {
    auto signer = QMSFIDO2Signer::create();
    auto upper = passwordRequest();
    bool upperStillOpen = false, touchAlertHidden = false, done = false;
    signer->setTouchWaiting(true);  // the touch alert opens modally: no window is visible
    later([&] {
        later([&] {
            ASSERT_NE(field("Authentication Required"), nullptr);
            field("Authentication Required")->secureField()->setStringValue("hal");
            signer->setTouchWaiting(false);
            later([&] {
                later([&] {
                    upperStillOpen = isModalWindowOf("Authentication Required");
                    touchAlertHidden = !alerts["Touch your security key"]->window()->isVisible();
                    EXPECT_FALSE(upper->responseValues().has_value());
                    field("Authentication Required")->secureField()->setStringValue("half and whole");
                    alerts["Authentication Required"]->buttons()[0]->performClick();  // Continue
                });
            });
        });
        controller->showSSHAuthenticationPrompt(upper);
        done = true;
    });
    ASSERT_TRUE(pump([&] { return done && controller->fido2AlertForSigner(signer.get()) == nullptr; }, 10));

    EXPECT_TRUE(upperStillOpen);
    EXPECT_TRUE(touchAlertHidden);
    ASSERT_TRUE(upper->responseValues().has_value());
    EXPECT_EQ(*upper->responseValues(), std::vector<std::string>{"half and whole"});
    EXPECT_FALSE(signer->isCancelled()) << "the key ended by itself; nothing to cancel";
    EXPECT_EQ(appkit::Application::shared().modalRunCount(), 0u);
}

class TerminationRecorder : public appkit::ApplicationDelegate {
public:
    appkit::TerminateReply applicationShouldTerminate() override {
        runsOpenAtRequest.push_back(appkit::Application::shared().modalRunCount());
        return appkit::TerminateReply::Later;
    }
    std::vector<size_t> runsOpenAtRequest;
};

// SIGTERM with two prompts open ends both (neither is answered as confirmed) and only then asks
// the application to terminate.
TEST_F(NestedPromptTest, TerminationSignalEndsEveryPromptThenTerminates) {
    auto recorder = std::make_shared<TerminationRecorder>();
    appkit::Application::shared().setDelegate(recorder);
    ASSERT_TRUE(QMSTerminationSignals::install());
    auto record = add("web", ConnectionTypeLocalForward, {}, false);
    auto lower = passwordRequest();
    std::optional<std::optional<std::string>> password;
    later([&] {
        later([] { ::raise(SIGTERM); });
        controller->promptForSSHPasswordForConnection(record, [&](std::optional<std::string> r) { password = r; });
    });
    controller->showSSHAuthenticationPrompt(lower);

    ASSERT_TRUE(password.has_value());
    EXPECT_FALSE(password->has_value());
    EXPECT_TRUE(lower->isCancelled());
    EXPECT_FALSE(lower->responseValues().has_value());
    ASSERT_TRUE(pump([&] { return !recorder->runsOpenAtRequest.empty(); }));
    EXPECT_EQ(recorder->runsOpenAtRequest, std::vector<size_t>{0});
    QMSTerminationSignals::uninstall();
}

}  // namespace
