// The hostname-script check with real /bin/sh scripts: a printed host fills the server field;
// garbage, a failure or a time-out marks the script field; a replaced or cancelled check changes
// nothing.

#include "EditorFixture.h"

#include <sys/stat.h>

#include <fstream>

#include "support/PeerProcess.h"
#include "tunnel/QMSGetScriptOutput.h"

using namespace appkit;
using editortest::EditorFixture;

namespace {

class HostnameScriptTest : public EditorFixture<QMSLocalForwardWindowController> {
public:
    void SetUp() override {
        EditorFixture::SetUp();
        editor->initWithConnection(nullptr);
        type(*editor->sshServerField, "before.example");
        showPageOf(*editor->useScriptBox);
        appkit_test::click(*editor->useScriptBox);
    }

    std::string script(const std::string &name, const std::string &body) {
        const std::string path = folder.file(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Types path into the script field and ends editing (the check starts).
    void runScript(const std::string &path) { type(*editor->scriptField, path); }

    bool waitFor(const std::function<bool()> &condition) { return foundation::RunLoop::main().runUntil(condition, 20); }

    // Runs a check of its own that takes a while and waits for it: checks started before it
    // have reported by then.
    void settle() {
        QMSGetScriptOutput sentinel(script("sentinel.sh", "sleep 0.3; echo done"));
        bool done = false;
        sentinel.runWithCompletionHandler([&](const auto &, const auto &) { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }

    testsupport::TempFolder folder{"tallowgate-hostname-script"};
};

TEST_F(HostnameScriptTest, APrintedHostFillsTheServerField) {
    EXPECT_FALSE(editor->sshServerField->isEnabled());
    runScript(script("host.sh", "echo '  server.example.org '"));
    ASSERT_TRUE(waitFor([&] { return editor->sshServerField->stringValue() == "server.example.org"; }));
    EXPECT_EQ(editor->config.string("sshServer"), "server.example.org");
    EXPECT_FALSE(marker(*editor->scriptField));
    EXPECT_EQ(editor->hostnameScriptValidation, nullptr);
}

TEST_F(HostnameScriptTest, UntickingClearsOnlyAServerTheScriptWrote) {
    // The script never ran: unticking and "Custom" keep the server the user typed.
    appkit_test::click(*editor->useScriptBox);
    EXPECT_EQ(editor->sshServerField->stringValue(), "before.example");
    editor->applyHostProfile(nullptr);
    EXPECT_EQ(editor->sshServerField->stringValue(), "before.example");
    EXPECT_EQ(editor->config.string("sshServer"), "before.example");
    // The script filled it: a click that unticks the box takes the script's server away.
    appkit_test::click(*editor->useScriptBox);
    runScript(script("host.sh", "echo server.example.org"));
    ASSERT_TRUE(waitFor([&] { return editor->sshServerField->stringValue() == "server.example.org"; }));
    appkit_test::click(*editor->useScriptBox);
    EXPECT_EQ(editor->sshServerField->stringValue(), "");
    EXPECT_EQ(editor->config.string("sshServer"), "");
}

TEST_F(HostnameScriptTest, GarbageAFailureAndATimeOutMarkTheScriptField) {
    editor->hostnameScriptTimeout = 0.5;
    struct Case {
        std::string body, messagePart;
    } cases[] = {
        {"printf '%300s' | tr ' ' a", "The specified script did not return a valid hostname or IP address. The returned value was:\n\n aaaa"},
        {"echo 'not-a-host!'", "The returned value was:\n\n not-a-host!"},
        {"echo 10.0.0.1; exit 1", ""},
        {"sleep 30; echo late.example", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        runScript(script("bad" + std::to_string(n++) + ".sh", c.body));
        ASSERT_TRUE(waitFor([&] { return editor->hostnameScriptValidation == nullptr; }));
        auto shown = marker(*editor->scriptField);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->first, 1);
        EXPECT_FALSE(shown->second.empty());
        if (!c.messagePart.empty()) {
            EXPECT_NE(shown->second.find(c.messagePart), std::string::npos) << shown->second;
        }
        EXPECT_EQ(editor->sshServerField->stringValue(), "before.example");
        EXPECT_FALSE(editor->addButton->isEnabled());
    }
    // Turning the script off drops the refused script and shows the stored server (none: new).
    appkit_test::click(*editor->useScriptBox);
    EXPECT_EQ(editor->scriptField->stringValue(), "");
    EXPECT_EQ(editor->config.string("hostnameScriptFile"), "");
    EXPECT_TRUE(editor->sshServerField->isEnabled());
}

TEST_F(HostnameScriptTest, AReplacedCheckChangesNothing) {
    // The first check would report last; it must not win.
    runScript(script("first.sh", "sleep 0.3; echo first.example"));
    runScript(script("second.sh", "echo second.example"));
    ASSERT_TRUE(waitFor([&] { return editor->sshServerField->stringValue() == "second.example"; }));
    settle();
    EXPECT_EQ(editor->sshServerField->stringValue(), "second.example");
    EXPECT_EQ(editor->config.string("sshServer"), "second.example");
}

TEST_F(HostnameScriptTest, ACancelledEditorChangesNothing) {
    runScript(script("quick.sh", "echo quick.example"));
    appkit_test::click(*editor->cancelButton);
    EXPECT_EQ(editor->hostnameScriptValidation, nullptr);
    settle();
    EXPECT_EQ(editor->sshServerField->stringValue(), "before.example");
    EXPECT_EQ(completions->responses, std::vector<EditorResponse>{EditorResponseDiscard});
}

}  // namespace
