// The desktop portal's file chooser against a FileChooser of the test's own on a private session
// bus: the request it gets, chosen files, a cancel, a portal that never answers, an answer from
// anyone but the portal, and answers that are not local files.

#include "platform/system/PortalFileChooser.h"

#include <gio/gio.h>

#include <optional>

#include <gtest/gtest.h>

#include "platform/foundation/RunLoop.h"
#include "support/FakeBusService.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"
#include "support/WaitFor.h"

using testsupport::FakeBusService;

namespace {

// Plays the portal's side of the file chooser on a private bus and checks what PortalFileChooser
// makes of each answer. A test fills in script, then choose() sends the request and turns the main
// loop until a result arrives. Meanwhile handle() records the call, replies with a request path
// and emits the Response signal on that path as the script says. The script must be set before
// choose(), and calls and lastOptions are read after it.
const char *kIntrospection = R"(<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="OpenFile"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SaveFile"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>)";

// What the fake portal does with a call: answer with a response code and URIs, or never answer.
struct Script {
    // When false, the method call itself gets no reply and is kept in held until the test ends.
    bool answerCall = true;
    // Left empty, the call is answered with its request path but no Response signal follows.
    std::optional<guint32> response;
    std::vector<std::string> uris;
};

class PortalFileChooserPeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }
    void TearDown() override {
        // GLib hands the handler ownership of an invocation, and returning an error gives it up. A
        // call kept by handle() is therefore finished here, on the bus thread.
        if (held) sys::DBusThread::shared().run([&] {
            g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "test over");
        });
    }

    // Not part of SetUp, so a test can also run on a bus that has no portal.
    void startPortal() {
        portal = FakeBusService::portal(bus.address(), kIntrospection,
                                        [this](const std::string &method, GVariant *params, GDBusMethodInvocation *inv) {
                                            handle(method, params, inv);
                                        });
    }

    void handle(const std::string &method, GVariant *params, GDBusMethodInvocation *inv) {
        const gchar *parent = nullptr, *title = nullptr;
        GVariant *options = nullptr;
        // The two strings are borrowed from params, but the options come as a new reference that
        // has to be released below.
        g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
        calls.push_back(method + " " + title);
        gchar *printed = g_variant_print(options, FALSE);
        lastOptions = printed;
        g_free(printed);
        const gchar *token = nullptr;
        g_variant_lookup(options, "handle_token", "&s", &token);
        // The token points into options, so the path has to be worked out before options is
        // released.
        std::string path = FakeBusService::portalRequestPath(inv, token);
        g_variant_unref(options);
        requestPath = path;
        if (!script.answerCall) {
            held = inv;
            return;
        }
        // The reply goes out before any signal, so the caller has been sent the request path
        // first.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
        // The forged answer has the right path, interface and signal name and reports success.
        // Only the sending connection differs, and it is sent ahead of the real answer.
        if (forger) {
            GVariantBuilder forged;
            g_variant_builder_init(&forged, G_VARIANT_TYPE("a{sv}"));
            const char *evil[] = {"file:///etc/shadow", nullptr};
            g_variant_builder_add(&forged, "{sv}", "uris", g_variant_new_strv(evil, -1));
            forger->emit(path.c_str(), "org.freedesktop.portal.Request", "Response", g_variant_new("(ua{sv})", 0u, &forged));
        }
        if (!script.response) return;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        std::vector<const char *> uris;
        for (auto &u : script.uris) uris.push_back(u.c_str());
        // The length is passed as -1, so GLib reads the array up to this null.
        uris.push_back(nullptr);
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris.data(), -1));
        // The URIs go along with any response code, a cancel included.
        portal->emit(path.c_str(), "org.freedesktop.portal.Request", "Response", g_variant_new("(ua{sv})", *script.response, &results));
    }

    // Waits up to 30 s, longer than the call time-outs used here, so the chooser's own time-out
    // shows as a result. If nothing arrives, the expectation fails and a default result is
    // returned instead of reading an empty optional.
    sys::PortalFileChooser::Result choose(const sys::PortalFileChooser::Request &request, double callTimeout = 10) {
        std::optional<sys::PortalFileChooser::Result> result;
        sys::PortalFileChooser chooser({}, callTimeout);
        chooser.choose(request, [&](sys::PortalFileChooser::Result r) { result = std::move(r); });
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return result.has_value(); }, 30));
        return result.value_or(sys::PortalFileChooser::Result{});
    }

    testsupport::TempHome home;
    testsupport::PrivateBusFixture bus;
    // Declared after bus and so destroyed before it. The forger stays null except in the test that
    // needs a second sender.
    std::unique_ptr<FakeBusService> portal, forger;
    Script script;
    std::vector<std::string> calls;
    std::string lastOptions, requestPath;
    GDBusMethodInvocation *held = nullptr;
};

using Outcome = sys::PortalFileChooser::Result::Outcome;

}  // namespace

TEST_F(PortalFileChooserPeerTest, ChosenFilesComeBackAsPathsAndTheRequestCarriesThePanelsSettings) {
    startPortal();
    script.response = 0;
    // The %20 has to come back as a space in the path.
    script.uris = {"file:///home/user/My%20Keys/a.json", "file:///home/user/b.json"};
    sys::PortalFileChooser::Request request;
    request.title = "Import";
    request.acceptLabel = "Import";
    request.currentFolder = "/home/user";
    request.multiple = true;
    request.filters = {{".json", {"*.json"}}};
    auto result = choose(request);
    EXPECT_EQ(result.outcome, Outcome::Chosen) << result.reason;
    EXPECT_EQ(result.paths, (std::vector<std::string>{"/home/user/My Keys/a.json", "/home/user/b.json"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"OpenFile Import"}));
    // Compares the options as GVariant text, which shows the types too. The folder must be a
    // zero-terminated byte array, printed as b'...', not a string, and each filter pairs a name
    // with its patterns.
    for (auto part : {"'accept_label': <'Import'>", "'multiple': <true>", "'filters': <[('.json', [(uint32 0, '*.json')])]>",
                      "'current_folder': <b'/home/user'>"})
        EXPECT_NE(lastOptions.find(part), std::string::npos) << part << " in " << lastOptions;

    sys::PortalFileChooser::Request save;
    save.save = true;
    save.title = "Export";
    save.currentName = "keys.json";
    // The response code is still 0 from the first half, so only the URI changes.
    script.uris = {"file:///tmp/keys.json"};
    result = choose(save);
    EXPECT_EQ(result.outcome, Outcome::Chosen);
    EXPECT_EQ(calls.back(), "SaveFile Export");
    EXPECT_NE(lastOptions.find("'current_name': <'keys.json'>"), std::string::npos) << lastOptions;
}

TEST_F(PortalFileChooserPeerTest, ACancelIsACancelAndAnswersThatAreNotLocalFilesAreRefused) {
    startPortal();
    script.response = 1;
    EXPECT_EQ(choose({}).outcome, Outcome::Cancelled);
    for (std::string uri : {"https://example.org/a.json", "file://otherhost/a.json", "file:relative.json"}) {
        script.response = 0;
        // A good URI comes first, to show that one bad entry refuses the whole answer and no
        // partial list gets through.
        script.uris = {"file:///tmp/fine.json", uri};
        auto result = choose({});
        EXPECT_EQ(result.outcome, Outcome::Cancelled) << uri;
        EXPECT_TRUE(result.paths.empty()) << uri;
        // The outcome is the same as for a user's cancel, so the reason is what tells a refused
        // answer.
        EXPECT_FALSE(result.reason.empty()) << uri;
    }
}

TEST_F(PortalFileChooserPeerTest, OnlyThePortalOnTheRequestPathIsListenedTo) {
    startPortal();
    forger = std::make_unique<FakeBusService>(bus.address());
    // Differs from the forged code 0 on purpose: had the forged signal been accepted, the outcome
    // would be Chosen with a path.
    script.response = 1;
    auto result = choose({});
    EXPECT_EQ(result.outcome, Outcome::Cancelled) << "the forged answer came first and was ignored";
    EXPECT_TRUE(result.paths.empty());
}

// A session bus that takes the connection and never answers does not hold up the bus thread, which
// every other bus user shares; the request is unavailable once the bus is gone.
TEST_F(PortalFileChooserPeerTest, ASessionBusThatDoesNotAnswerHoldsUpNoOneElse) {
    testsupport::UnansweringSocket hung(home.root() + "/hung-bus");
    ASSERT_TRUE(hung.isListening());
    std::optional<sys::PortalFileChooser::Result> result;
    sys::PortalFileChooser chooser(hung.address(), 5);
    chooser.choose({}, [&](sys::PortalFileChooser::Result r) { result = std::move(r); });
    // Makes sure the chooser is in the middle of connecting before the bus thread is tried.
    ASSERT_TRUE(testsupport::waitFor([&] { return hung.hasWaitingConnection(); }));
    // An empty job comes back only when the bus thread is free to run it. Were the thread stuck on
    // this bus, the job would wait until the socket's deadline let it go, which the next check
    // detects.
    sys::DBusThread::shared().run([] {});
    EXPECT_FALSE(hung.releasedByDeadline()) << "the bus thread waited for the bus";
    // Ends the stalled connection, after which the chooser can report its failure.
    hung.release();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return result.has_value(); }, 30));
    EXPECT_EQ(result->outcome, Outcome::Unavailable);
    EXPECT_NE(result->reason.find("cannot be reached"), std::string::npos) << result->reason;
}

TEST_F(PortalFileChooserPeerTest, NoPortalOrOneThatNeverAnswersIsUnavailable) {
    // No portal has been started yet, so the bus is reachable but nobody owns the service.
    auto result = choose({}, 5);
    EXPECT_EQ(result.outcome, Outcome::Unavailable);
    EXPECT_NE(result.reason.find("no desktop portal"), std::string::npos) << result.reason;

    startPortal();
    script.answerCall = false;
    // The short time-out is what ends this request, because handle() keeps the call unanswered.
    result = choose({}, 0.5);
    EXPECT_EQ(result.outcome, Outcome::Unavailable);
    EXPECT_NE(result.reason.find("did not take the request"), std::string::npos) << result.reason;
    EXPECT_EQ(calls.size(), 1u) << "the call reached the portal, which kept it";
}
