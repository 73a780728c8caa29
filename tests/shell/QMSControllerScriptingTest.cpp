// Scripting commands against the real status-menu controller (with fake runners).
#include "shell/QMSControllerScripting.h"

#include "support/QMSControllerTestSupport.h"

namespace controller_test {
namespace {

// Runs scripting commands through the real command handler and the real controller, with only the
// application and the connection runners faked. A command goes from run() to the handler, which
// reaches the controller through this application's scriptingController(); the encoded reply comes
// back through a callback. The window and application actions do nothing, since these tests use
// only connection commands. The effects of a command are then checked on the fake runner or the
// status menu, after pumping where they arrive later.
class ScriptingApplication : public QMSScriptingApplicationInterface {
public:
    std::shared_ptr<QMSScriptingControllerInterface> controller;
    std::shared_ptr<QMSScriptingControllerInterface> scriptingController() const override { return controller; }
    void showPrefsWindow() override {}
    void hideApplication() override {}
    void terminateApplication() override {}
    void prepareForSilentStartup() override {}
};

class ControllerScriptingTest : public ControllerTest {
protected:
    // Looks the command up by name in the default scripting definition, so the name must exist
    // there. The reply is returned right after finishPerforming, so the tests count on an answer
    // within that call.
    std::string run(const std::string &name, foundation::Value parameter = {}) {
        auto definition = sys::ScriptingDefinition::loadDefault();
        EXPECT_TRUE(definition);
        if (!definition) return {};
        std::string reply;
        auto command = std::make_shared<sys::ScriptCommand>(*definition->find(name), std::move(parameter),
                                                            [&reply](const std::string &line) { reply = line; });
        command->finishPerforming(QMSScriptCommandHandler(application)(command));
        return reply;
    }
    // The base SetUp has to come first, because the scripting wrapper is built around the
    // controller it provides.
    void SetUp() override {
        ControllerTest::SetUp();
        application->controller = std::make_shared<QMSControllerScripting>(controller);
    }
    std::shared_ptr<ScriptingApplication> application = std::make_shared<ScriptingApplication>();
};

TEST_F(ControllerScriptingTest, ConnectStatusAndDisconnectGoThroughTheController) {
    auto web = add("Web", ConnectionTypeLocalForward, {{"tags", foundation::Value(foundation::Array{foundation::Value("Work")})}});
    add("Office", ConnectionTypeSOCKSProxy);

    // The list is ordered by name, not by insertion: Web was added first but comes second.
    EXPECT_EQ(run("list"), sys::encodeScriptResult(std::vector<std::string>{"Office (SOCKS Proxy)", "Web (Local Forward)"}));
    // Names match without regard to case, "web" for "Web", and the reply uses the stored spelling.
    // It only says that the request was accepted; the runner's start is awaited separately.
    EXPECT_EQ(run("connect", foundation::Value("web")), sys::encodeScriptResult(std::string("Connection request accepted: Web (Local Forward)")));
    ASSERT_TRUE(pump([&] { return runnerOf(web).starts.load() == 1; }));
    EXPECT_EQ(run("status", foundation::Value("Web")), sys::encodeScriptResult(std::string("connecting")));
    // Already connecting: skipped with its reason, nothing else happens.
    EXPECT_EQ(run("connect-group", foundation::Value("work")),
              sys::encodeScriptResult(std::vector<std::string>{"Skipped: Web (Local Forward) (already connecting)"}));
    pump();
    EXPECT_EQ(runnerOf(web).starts.load(), 1);

    // The fake runner is marked as running so that the disconnect has a live run to stop. The full
    // label with its type is accepted as a name too.
    runnerOf(web).running = true;
    EXPECT_EQ(run("disconnect", foundation::Value("Web (Local Forward)")), sys::encodeScriptResult(std::string("Disconnect requested: Web (Local Forward)")));
    EXPECT_TRUE(pump([&] { return runnerOf(web).stops.load() >= 1; }));
}

// While a connection's host-key prompt is up, `tgcli status` and the status menu tell the same
// state: the run that asked has ended, and nothing connects until the key is answered.
TEST_F(ControllerScriptingTest, StatusWhileTheHostKeyPromptIsUpAgreesWithTheMenu) {
    auto web = add("Web", ConnectionTypeLocalForward);
    auto item = controller->getMenuForConnection(web);
    ASSERT_TRUE(item);
    // Kept as the reference: the title must differ from it while connecting and equal it again
    // during the prompt.
    const std::string idleTitle = item->title();
    std::optional<std::string> statusAtPrompt, titleAtPrompt;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        // Other modals are left to the default answer. Only the controller's own confirmation
        // dialog triggers the sampling.
        if (r.kind != appkit::ModalKind::ModalWindow || !controller->confirmationDialog()) return std::nullopt;
        // Status and title are read inside the responder, while the prompt is still open. After
        // the Cancel below, the state could be a different one.
        statusAtPrompt = run("status", foundation::Value("Web"));
        if (auto shown = controller->getMenuForConnection(web)) titleAtPrompt = shown->title();
        return appkit::ModalAnswer{appkit::Response::Cancel, {}, {}};
    };
    EXPECT_EQ(run("connect", foundation::Value("Web")), sys::encodeScriptResult(std::string("Connection request accepted: Web (Local Forward)")));
    ASSERT_TRUE(pump([&] { return runnerOf(web).starts.load() == 1; }));
    EXPECT_EQ(run("status", foundation::Value("Web")), sys::encodeScriptResult(std::string("connecting")));
    EXPECT_NE(controller->getMenuForConnection(web)->title(), idleTitle) << "the menu shows the connecting";
    // Stands in for a runner that met an unknown host key. Handling this status brings up the
    // prompt, so the pump ends once the responder has stored a status.
    web->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), std::string("SHA256:new"));
    ASSERT_TRUE(pump([&] { return statusAtPrompt.has_value(); })) << "the prompt was shown";
    EXPECT_EQ(*statusAtPrompt, sys::encodeScriptResult(std::string("disconnected")));
    EXPECT_EQ(titleAtPrompt, idleTitle);
}

}  // namespace
}  // namespace controller_test
