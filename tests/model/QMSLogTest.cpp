#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "model/QMSSystemLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "support/FileContents.h"
#include "support/JournaldFixture.h"
#include "support/SystemLogReceiver.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

using testsupport::readFile;

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> ringMessages() {
    std::vector<std::string> out;
    for (const auto &e : QMSRecentLogEntries()) out.push_back(e.string("message"));
    return out;
}

class LogTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        QMSResetLoggingForTesting();
        // Let notifications of earlier tests go by.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
    }
    void TearDown() override {
        QMSResetLoggingForTesting();
        TempHomeTest::TearDown();
    }
    std::string logDir() const { return foundation::paths::applicationSupport() + "/Logs"; }
    std::string logPath() const { return logDir() + "/tallowgate.jsonl"; }
    std::string previousPath() const { return logDir() + "/tallowgate.previous.jsonl"; }

    std::optional<foundation::Error> flush() {
        bool done = false;
        std::optional<foundation::Error> result;
        QMSFlushLogsWithCompletion([&](const std::string &path, const std::optional<foundation::Error> &error) {
            EXPECT_EQ(path, logPath());
            EXPECT_TRUE(foundation::isMainThread());
            result = error;
            done = true;
        });
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return done; }, 10));
        return result;
    }
};

// ---- redaction -------------------------------------------------------------------------------

struct RedactionCase {
    const char *input;
    const char *expected;
};

TEST(LogRedactionTest, TableOfPatterns) {
    const RedactionCase cases[] = {
        // 1: labels anchored at the start blank everything after them, line feeds included.
        {"PATH: /usr/bin:/bin", "PATH: <redacted>"},
        {"ARGS:   -p 22 example.org", "ARGS: <redacted>"},
        {"txt: first\nsecond", "txt: <redacted>"},
        {"Config from JSON: {\"a\":1}", "Config from JSON: <redacted>"},
        {"Socket ReceiveMessage: hello", "Socket ReceiveMessage: <redacted>"},
        {"Socket Event:x", "Socket Event: <redacted>"},
        {"socket json: {}", "socket json: <redacted>"},
        {"note PATH: kept", "note PATH: kept"},
        {"first line\nPATH: kept", "first line\nPATH: kept"},
        // 2
        {"Flow", "Flow: <redacted>"},
        {"Flow opened to example", "Flow: <redacted>"},
        {"EXIT Message Received: bye", "EXIT Message Received: <redacted>"},
        {"Flowers bloom", "Flow: <redacted>"},
        // 3
        {"INFO Message Received: private text with code: 42", "INFO Message Received: <redacted> with code: 42"},
        {"INFO Message Received: no code", "INFO Message Received: no code"},
        // 4: the greedy label keeps its trailing blank before the parenthesis.
        {"Need restart for key difference of LocalPort (1 vs 2)",
         "Need restart for key difference of LocalPort  (<redacted>)"},
        // 5 and 6: the key word and its separator stay.
        {"password=hunter2, host: db", "password=<redacted>, host: <redacted>"},
        {"Token : abc;rest", "Token : <redacted>;rest"},
        {"{secret=s3}", "{secret=<redacted>}"},
        {"Authorization: Bearer", "Authorization: <redacted>"},
        {"ssh_passwd=x admin_passwd=y proxy_up=z", "ssh_passwd=<redacted> admin_passwd=<redacted> proxy_up=<redacted>"},
        {"hostname=a remotehost=b sshhost=c server=d", "hostname=<redacted> remotehost=<redacted> sshhost=<redacted> server=<redacted>"},
        {"username=me sshuser=you address=1.2.3.4", "username=<redacted> sshuser=<redacted> address=<redacted>"},
        {"port=22 timeout=5", "port=22 timeout=5"},
        // 7
        {"login alice@mail.example.com ok", "login <redacted-user-host> ok"},
        {"User.Name+tag@Example.ORG", "<redacted-user-host>"},
        // 8: after a letter or digit a slash is not a path.
        {"opened /etc/passwd now", "opened <redacted-path> now"},
        {"key ~/.ssh/id_ed25519 loaded", "key <redacted-path> loaded"},
        {"(/tmp/x) [/var/y] <~/z> \"/q\" '/r'", "(<redacted-path>) [<redacted-path>] <<redacted-path>> \"<redacted-path>\" '<redacted-path>'"},
        {"a/b and 10/20", "a/b and 10/20"},
        // Typographic quotes end a path as straight ones do.
        {"file panel: \u201C/home/u/typo\u201D does not exist.", "file panel: \u201C<redacted-path>\u201D does not exist."},
        {"\u2018~/notes\u2019 and \u201C/a b\u201D", "\u2018<redacted-path>\u2019 and \u201C<redacted-path> b\u201D"},
        {"~ alone and ~x", "~ alone and <redacted-path>"},
        // 9: three endpoint keys keep their address, any other address goes.
        {"ssh_endpoint=10.0.0.1 peer 192.168.1.2", "ssh_endpoint=10.0.0.1 peer <redacted-address>"},
        {"bind_endpoint=127.0.0.1:1080", "bind_endpoint=127.0.0.1:1080"},
        {"target_endpoint=8.8.8.8", "target_endpoint=8.8.8.8"},
        {"SSH_ENDPOINT=1.2.3.4", "SSH_ENDPOINT=<redacted-address>"},
        {"other_endpoint=1.2.3.4", "other_endpoint=<redacted-address>"},
        {"net 10.0.0.1/24", "net <redacted-address>/24"},
        {"version 1234.5.6.7 and 1.2.3.4567", "version 1234.5.6.7 and 1.2.3.4567"},
        // An address kept after an endpoint key keeps its form elsewhere on that line only.
        {"endpoint=127.0.0.1:2222 ssh_endpoint=127.0.0.1:2222 via 127.0.0.12", "endpoint=127.0.0.1:2222 ssh_endpoint=127.0.0.1:2222 via <redacted-address>"},
        {"ssh_endpoint=10.0.0.1 peer 10.0.0.1\npeer 10.0.0.1", "ssh_endpoint=10.0.0.1 peer 10.0.0.1\npeer <redacted-address>"},
        {"from 8.8.8.8 target_endpoint=8.8.8.8:53 bind_endpoint=127.0.0.1:5353", "from 8.8.8.8 target_endpoint=8.8.8.8:53 bind_endpoint=127.0.0.1:5353"},
        // 10: version 1 to 5 identifiers with the RFC variant.
        {"id 123e4567-e89b-12d3-a456-426614174000", "id <redacted-id>"},
        {"ID 123E4567-E89B-42D3-B456-426614174000.", "ID <redacted-id>."},
        {"v7 123e4567-e89b-72d3-a456-426614174000", "v7 123e4567-e89b-72d3-a456-426614174000"},
        {"variant 123e4567-e89b-12d3-c456-426614174000", "variant 123e4567-e89b-12d3-c456-426614174000"},
        {"plain message", "plain message"},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSRedactLogMessage(c.input), c.expected) << "input: " << c.input;
}

// A connection's context and a rule decision's target host stay readable (the log views read
// them back); the same text anywhere else is hidden as before.
TEST(LogRedactionTest, ContextAndTargetHostTheViewsReadBackStayReadable) {
    const RedactionCase cases[] = {
        // The context of a connection whose name holds an address or a path.
        {R"(connection="db 10.0.0.5" type="Local Forward" state changed: Idle -> Connecting)",
         R"(connection="db 10.0.0.5" type="Local Forward" state changed: Idle -> Connecting)"},
        {R"(run connection="~/work/api" type="SOCKS Proxy" failed at 10.1.1.1)",
         R"(run connection="~/work/api" type="SOCKS Proxy" failed at <redacted-address>)"},
        // A rule decision: the host is the endpoint's, by name, IPv4 or bracketed IPv6.
        {"Transparent Proxy flow flow=7 target_endpoint=example.com:443 rule=r action=direct target_host=example.com "
         "target_port=443",
         "Transparent Proxy flow flow=7 target_endpoint=example.com:443 rule=r action=direct target_host=example.com "
         "target_port=443"},
        {"target_endpoint=93.184.216.34:80 rule=r target_host=93.184.216.34 target_port=80",
         "target_endpoint=93.184.216.34:80 rule=r target_host=93.184.216.34 target_port=80"},
        {"target_endpoint=[2001:db8::1]:443 target_host=2001:db8::1", "target_endpoint=[2001:db8::1]:443 target_host=2001:db8::1"},
        // The proxy service writes an IPv6 endpoint without brackets.
        {"target_endpoint=2001:db8::1:443 target_host=2001:db8::1", "target_endpoint=2001:db8::1:443 target_host=2001:db8::1"},
        // Still hidden: a host the endpoint does not show, one on another line, or none at all ...
        {"target_endpoint=example.com:443 target_host=other.example", "target_endpoint=example.com:443 target_host=<redacted>"},
        {"target_endpoint=example.com:443\ntarget_host=example.com", "target_endpoint=example.com:443\ntarget_host=<redacted>"},
        {"target_host=example.com target_port=443", "target_host=<redacted> target_port=443"},
        {"target_endpoint=2001:db8::1:44x target_host=2001:db8::1", "target_endpoint=2001:db8::1:44x target_host=<redacted>"},
        {"xtarget_host=example.com target_endpoint=example.com:1", "xtarget_host=<redacted> target_endpoint=example.com:1"},
        // ... a host whose endpoint a pattern hides itself ...
        {"target_endpoint=/tmp/s:0 target_host=/tmp/s", "target_endpoint=<redacted-path> target_host=<redacted>"},
        // ... and the look-alikes of the context: unquoted, unclosed, or without its type.
        {"connection=10.0.0.5 type=x", "connection=<redacted-address> type=x"},
        {R"(connection="10.0.0.5 type="x")", R"(connection="<redacted-address> type="x")"},
        {R"(connection="10.0.0.5" password=hunter2)", R"(connection="<redacted-address>" password=<redacted>)"},
        {R"(xconnection="a 10.0.0.5" type="b")", R"(xconnection="a <redacted-address>" type="b")"},
        // The name of the rule that decided, which a rule made from a log line takes from a path
        // and an address; the same words in any other field are hidden.
        {R"(Transparent Proxy flow flow=7 app=/usr/bin/curl target_endpoint=198.18.0.3:80 rule="/usr/bin/curl - 10.1.1.1" action=PROXY proxy=p)",
         R"(Transparent Proxy flow flow=7 app=/usr/bin/curl target_endpoint=198.18.0.3:80 rule="/usr/bin/curl - 10.1.1.1" action=PROXY proxy=p)"},
        {R"(DNS query domain=a.test app=x rule=/opt/r route="PROXY" proxy="p")", R"(DNS query domain=a.test app=x rule=/opt/r route="PROXY" proxy="p")"},
        {R"(rule="/usr/bin/curl" state=/tmp/x)", R"(rule="<redacted-path>" state=<redacted-path>)"},
        {R"(xrule=/opt/r action=x)", R"(xrule=<redacted-path> action=x)"},
        {R"(rule="/opt/r action=x)", R"(rule="<redacted-path> action=x)"},
        // Secrets beside a kept context are hidden; the placeholder mark itself is no way round.
        {R"(connection="web" type="SSH" password=hunter2 host: db)",
         R"(connection="web" type="SSH" password=<redacted> host: <redacted>)"},
        {"\x01A\x01 connection=\"1.2.3.4\" type=\"x\"", "\x01A\x01 connection=\"<redacted-address>\" type=\"x\""},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSRedactLogMessage(c.input), c.expected) << "input: " << c.input;
}

// A flow's program is named by its executable path on Linux: the path after "app=" is its
// identity and stays, so the Logs pane and "Create Rule from Log..." can name the program.
TEST(LogRedactionTest, AFlowsExecutablePathStaysOtherPathsGo) {
    const RedactionCase cases[] = {
        {"Transparent Proxy flow flow=7 protocol=TCP event=decision app=/usr/bin/curl target_endpoint=example.com:443 rule=r",
         "Transparent Proxy flow flow=7 protocol=TCP event=decision app=/usr/bin/curl target_endpoint=example.com:443 rule=r"},
        {"DNS domain=example.com record=A app=/opt/tools/dig rule=Default", "DNS domain=example.com record=A app=/opt/tools/dig rule=Default"},
        {"app=/usr/bin/curl", "app=/usr/bin/curl"},
        {"app=org.gnome.Epiphany.desktop opened /etc/passwd", "app=org.gnome.Epiphany.desktop opened <redacted-path>"},
        // Only the key itself: a look-alike key, or a path elsewhere in the value, still goes.
        {"myapp=/usr/bin/curl", "myapp=<redacted-path>"},
        {"app=x /home/alice/file", "app=x <redacted-path>"},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSRedactLogMessage(c.input), c.expected) << "input: " << c.input;
}

// Common ways a secret appears in a message: each value goes, the key, separator, quotes and
// scheme stay, and text that merely mentions a secret word stays readable.
TEST(LogRedactionTest, SecretsInCommonFormsAreHidden) {
    const RedactionCase cases[] = {
        {R"({"password":"hunter2"})", R"({"password":"<redacted>"})"},
        {R"({"Passphrase" : "two words", "port": 22})", R"({"Passphrase" : "<redacted>", "port": 22})"},
        {R"({"api_key": 12345, "apiKey":"k", "client_secret":"s\"q"})",
         R"({"api_key": <redacted>, "apiKey":"<redacted>", "client_secret":"<redacted>"})"},
        {"passphrase=x", "passphrase=<redacted>"},
        {"pass=x pwd=y PWD: z", "pass=<redacted> pwd=<redacted> PWD: <redacted>"},
        {"password\tx", "password\t<redacted>"},
        {"ssh_pass=x sudo_pwd=y", "ssh_pass=<redacted> sudo_pwd=<redacted>"},
        {R"(password = "correct horse battery" next)", R"(password = "<redacted>" next)"},
        {"passphrase='open sesame please'", "passphrase='<redacted>'"},
        {"API key: abc", "API key: <redacted>"},
        {"x-api-key=abc", "x-api-key=<redacted>"},
        {"token=\"unterminated value", "token=\"<redacted>"},
        // (Closing tags and what follows "//" go as paths, as they always did.)
        {"<key>Password</key><string>hunter2</string>", "<key>Password<<redacted-path>><string><redacted><<redacted-path>>"},
        {"<key>sshPassphrase</key>\n\t<string>a b c</string><key>Port</key><integer>22</integer>",
         "<key>sshPassphrase<<redacted-path>>\n\t<string><redacted><<redacted-path>><key>Port<<redacted-path>>"
         "<integer>22<<redacted-path>>"},
        {"<key>Token</key> <data>c2VjcmV0</data>", "<key>Token<<redacted-path>> <data><redacted><<redacted-path>>"},
        {"Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: Basic <redacted>"},
        {"Proxy-Authorization: Basic dXNlcjpodW50ZXIy\nHost: db", "Proxy-Authorization: Basic <redacted>\nHost: <redacted>"},
        {R"(authorization: Digest username="bob", response="6629fae4")", "authorization: Digest <redacted>"},
        {R"({"Authorization": "Bearer eyJhbGci.x.y", "a": 1})", R"({"Authorization": "Bearer <redacted>", "a": 1})"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk/+AAA\n-----END OPENSSH PRIVATE KEY-----\nloaded",
         "-----BEGIN OPENSSH PRIVATE KEY-----<redacted>-----END OPENSSH PRIVATE KEY-----\nloaded"},
        {"key -----BEGIN RSA PRIVATE KEY-----\nMIIEow/IBAAK", "key -----BEGIN RSA PRIVATE KEY-----<redacted>"},
        {"proxy http://alice:s3cr!t@db:8080 ready", "proxy http:<redacted-path><redacted>@db:8080 ready"},
        {"socks5://bob:p%40ss@proxy.example.org", "socks5:<redacted-path><redacted>@proxy.example.org"},
        // Readable: no value, or the word is part of another word.
        {"connecting to host passport", "connecting to host passport"},
        {"password changed", "password changed"},
        {"Passwords saved: 3", "Passwords saved: 3"},
        {"bypass=true compass: north tokens=4", "bypass=true compass: north tokens=4"},
        {"-----BEGIN PUBLIC KEY-----\nMFkw", "-----BEGIN PUBLIC KEY-----\nMFkw"},
        {"Authorization failed", "Authorization failed"},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSRedactLogMessage(c.input), c.expected) << "input: " << c.input;
}

// The quick pre-checks that skip patterns for ASCII text, and the offsets from which some patterns
// run, must never change the outcome: compare against running every pattern unconditionally over combinations of tricky fragments.
TEST(LogRedactionTest, PreChecksNeverChangeTheResult) {
    const auto all = QMSLogRedactionPatternsForTesting();
    const char *starts[] = {"", "PATH:", "path:x", "Flow", "FLOW", "exit message received", "INFO Message Received: a",
                            "Need restart for key difference of X ", "Socket Event:", "config from json:"};
    const char *middles[] = {"", " PassWord = v", " HOST:h", " a@b.co", " ~/x", " /y", " 1.2.3.4", " 1.2.3",
                             " ssh_endpoint=9.9.9.9", " 123e4567-e89b-12d3-a456-426614174000", " x-y-z-w-v",
                             " with code: 7", " (detail)", " e.g.", " Server=s;", " pwd\tq", " \"api_key\":\"k\"",
                             " <key>Token</key><string>t</string>", " ftp://u:p@h", " -----BEGIN EC PRIVATE KEY-----k",
                             " Proxy-Authorization: Basic x", " remoteHost=r", " first.last+tag@ex.org", " xpass=q",
                             " a/b"};
    size_t checked = 0;
    for (const char *a : starts)
        for (const char *b : middles)
            for (const char *c : middles) {
                std::string input = std::string(a) + b + c;
                std::string expected = input;
                for (const auto &[pattern, templ] : all) expected = QMSReplaceMatches(expected, pattern, templ);
                EXPECT_EQ(QMSRedactLogMessage(input), expected) << "input: " << input;
                ++checked;
            }
    EXPECT_EQ(checked, 10u * 25 * 25);
}

TEST(LogRedactionTest, CarriageReturnLineFeedPairsBecomeLineFeedsOnly) {
    EXPECT_EQ(QMSRedactLogMessage("a\r\nb\rc\n\r\n"), "a\nb\rc\n\n");
}

TEST(LogRedactionTest, LongMessagesKeepTheirFirst4096UTF16Units) {
    std::string message(5000, 'x');
    EXPECT_EQ(QMSRedactLogMessage(message), std::string(4096, 'x') + "...");
    EXPECT_EQ(QMSRedactLogMessage(std::string(4096, 'y')), std::string(4096, 'y'));
    // Two UTF-16 units per emoji: 2048 fit, the pair at the limit is not split.
    std::string emoji;
    for (int i = 0; i < 2100; ++i) emoji += "\xF0\x9F\x98\x80";
    std::string shortened = QMSRedactLogMessage(emoji);
    EXPECT_EQ(foundation::text::utf16Length(shortened), 4096u + 3);
    EXPECT_TRUE(foundation::text::isValidUTF8(shortened));
}

TEST(LogRedactionTest, InvalidUTF8IsRepairedNotDropped) {
    std::string out = QMSRedactLogMessage("bad \xC3\x28 byte \xFF end");
    EXPECT_TRUE(foundation::text::isValidUTF8(out));
    EXPECT_NE(out.find("bad "), std::string::npos);
    EXPECT_NE(out.find(" end"), std::string::npos);
}

TEST(LogRedactionTest, PatternsCompileOnceAndBadPatternsLeaveTextAlone) {
    QMSRedactLogMessage("warm up every pattern: non-ASCII text skips the pre-checks \xC3\xBC");
    size_t before = QMSLogPatternCompilationsForTesting();
    for (int i = 0; i < 200; ++i) QMSRedactLogMessage("password=x host=y /tmp/z 1.2.3.4 " + std::to_string(i));
    EXPECT_EQ(QMSLogPatternCompilationsForTesting(), before);

    EXPECT_EQ(QMSReplaceMatches("keep (this", "(unclosed", "x"), "keep (this");
    size_t afterBad = QMSLogPatternCompilationsForTesting();
    EXPECT_EQ(QMSReplaceMatches("keep (this", "(unclosed", "x"), "keep (this");
    EXPECT_EQ(QMSLogPatternCompilationsForTesting(), afterBad + 1);  // not cached, compiled again
    EXPECT_EQ(QMSReplaceMatches("a1b22", "([0-9]+)", "<$1>"), "a<1>b<22>");
}

// ---- level inference -------------------------------------------------------------------------

TEST(LogLevelTest, InferenceTable) {
    struct Case {
        const char *message;
        const char *level;
        const char *expected;
    };
    const Case cases[] = {
        {"Unable to connect", "DEBUG", "ERROR"},
        {"error: boom", "INFO", "ERROR"},
        {"ctx ERROR: boom", "DEBUG", "ERROR"},
        {"ctx error:boom", "DEBUG", "ERROR"},      // " ERROR:" needs the blank before it
        {"ctxERROR: x", "DEBUG", "DEBUG"},
        {"Failed to bind", "INFO", "ERROR"},
        {"failedness", "INFO", "ERROR"},
        {"Warning: low", "ERROR", "WARN"},
        {"warn me", "DEBUG", "WARN"},
        {"connection=x WARNING: late", "DEBUG", "WARN"},
        {"connection=x WARN: late", "DEBUG", "DEBUG"},
        {"Info: note", "ERROR", "INFO"},
        {"ctx INFO: note", "WARN", "INFO"},
        {"ctx WARNING: and ERROR: both", "INFO", "ERROR"},
        {"neutral", "warn", "WARN"},
        {"neutral", "notice", "NOTICE"},
        {"neutral", nullptr, "DEBUG"},
        {"neutral", "", "DEBUG"},
        {"\xC4\xB1nfo dotless", "DEBUG", "INFO"},  // upper case of U+0131 is I
    };
    for (const auto &c : cases)
        EXPECT_EQ(QMSInferLogLevel(c.message, c.level), c.expected) << "message: " << c.message;
}

// ---- buffer rules at their edges -------------------------------------------------------------

TEST(LogBufferRulesTest, PendingCapKeepsAtMostOneMiBOfWholeNewestLines) {
    const size_t cap = 1048576;
    std::string exact(cap - 1, 'a');
    exact += '\n';
    EXPECT_EQ(QMSTrimPendingLogData(exact), 0u);
    EXPECT_EQ(exact.size(), cap);

    std::string over = "old\n" + std::string(cap - 1, 'b') + "\n";  // cap + 4
    EXPECT_EQ(QMSTrimPendingLogData(over), 4u);
    EXPECT_EQ(over.size(), cap);

    std::string noLineFeed(cap + 10, 'c');
    EXPECT_EQ(QMSTrimPendingLogData(noLineFeed), 0u);

    // A newest line of exactly 1 MiB is kept: only the older line goes.
    std::string newestFits = "x\n" + std::string(cap - 1, 'd') + "\n";  // cap + 2
    EXPECT_EQ(QMSTrimPendingLogData(newestFits), 2u);
    EXPECT_EQ(newestFits, std::string(cap - 1, 'd') + "\n");
}

TEST(LogBufferRulesTest, RotationThreshold) {
    EXPECT_FALSE(QMSLogNeedsRotation(5242880 - 100, 100));
    EXPECT_TRUE(QMSLogNeedsRotation(5242880 - 99, 100));
    EXPECT_FALSE(QMSLogNeedsRotation(0, 5242880));
    EXPECT_TRUE(QMSLogNeedsRotation(0, 5242881));
    EXPECT_EQ(QMSPreviousLogPath("/x/Logs/tallowgate.jsonl"), "/x/Logs/tallowgate.previous.jsonl");
}

// ---- entries, ring and notifications ---------------------------------------------------------

TEST_F(LogTest, EntryHasSevenKeysAndRecordsTheCallSite) {
    foundation::ManualClockScope clock;
    clock->setWallTime(1700000000.1239);
    QMS_LOG_INFO("%@ count=%d", "connection=\"a\"", 3);
    auto entries = QMSRecentLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    const LogEntry &e = entries[0];
    EXPECT_EQ(e.size(), 7u);
    EXPECT_EQ(e.string("message"), "connection=\"a\" count=3");
    EXPECT_EQ(e.string("level"), "INFO");
    EXPECT_EQ(e.string("thread"), "main");
    EXPECT_EQ(e.string("logger"), "TestBody");
    EXPECT_EQ(e.integer("timeMillis"), 1700000000123);
    std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d))");
    EXPECT_TRUE(std::regex_match(e.string("timestamp"), stamp)) << e.string("timestamp");
    const Dictionary *source = e.dictionary("source");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->string("file"), "QMSLogTest.cpp");
    EXPECT_GT(source->integer("line"), 0);
    EXPECT_EQ(source->string("function"), "TestBody");
}

TEST_F(LogTest, AbsentFileAndFunctionAreEmptyTexts) {
    QMSLogMessage(nullptr, nullptr, 7, nullptr, "bare");
    auto e = QMSRecentLogEntries().at(0);
    EXPECT_EQ(e.string("level"), "DEBUG");
    EXPECT_EQ(e.string("logger"), "");
    EXPECT_EQ(e.dictionary("source")->string("file"), "");
    EXPECT_EQ(e.dictionary("source")->integer("line"), 7);
}

TEST_F(LogTest, ThreadNames) {
    std::thread([] {
        pthread_setname_np(pthread_self(), "");
        QMS_LOG_DEBUG("empty name");
    }).join();
    std::thread([] { QMS_LOG_DEBUG("never named"); }).join();
    std::thread([] {
        pthread_setname_np(pthread_self(), "worker-7");
        QMS_LOG_DEBUG("named");
    }).join();
    // Pool workers take the label of the queue whose block they run, also when one worker runs
    // blocks of several queues in turn.
    auto first = foundation::DispatchQueue::serial("tg.first-queue");
    auto second = foundation::DispatchQueue::serial("tg.second");
    for (int i = 0; i < 3; ++i) {
        // (sync runs its block on the calling thread; the empty one waits for the block before it)
        first.async([] { QMS_LOG_DEBUG("on the first queue"); });
        first.sync([] {});
        second.async([] { QMS_LOG_DEBUG("on the second queue"); });
        second.sync([] {});
    }
    auto entries = QMSRecentLogEntries();
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(entries[0].string("thread"), "background");
    EXPECT_EQ(entries[1].string("thread"), "background");
    EXPECT_EQ(entries[2].string("thread"), "worker-7");
    for (size_t i = 3; i < entries.size(); i += 2) {
        EXPECT_EQ(entries[i].string("thread"), "tg.first-queue");
        EXPECT_EQ(entries[i + 1].string("thread"), "tg.second");
    }
}

TEST_F(LogTest, RingKeepsTheNewest2000) {
    for (int i = 0; i < 2001; ++i) QMS_LOG_DEBUG("entry %d", i);
    auto messages = ringMessages();
    ASSERT_EQ(messages.size(), 2000u);
    EXPECT_EQ(messages.front(), "entry 1");
    EXPECT_EQ(messages.back(), "entry 2000");
}

TEST_F(LogTest, BadInputIsLoggedNeverLost) {
    QMS_LOG_INFO("bytes \xFF\xFE here");
    QMS_LOG_INFO("missing %@ and %d and %s");
    QMS_LOG_INFO("%@", std::string(1000000, 'm'));
    auto entries = QMSRecentLogEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(foundation::text::isValidUTF8(entries[0].string("message")));
    EXPECT_NE(entries[0].string("message").find("here"), std::string::npos);
    EXPECT_EQ(entries[1].string("message").rfind("missing ", 0), 0u);
    EXPECT_EQ(entries[2].string("message"), std::string(4096, 'm') + "...");
    ASSERT_FALSE(flush().has_value());
    for (const auto &line : lines(readFile(logPath()))) {
        auto parsed = foundation::parseJSON(line);
        ASSERT_TRUE(parsed.ok() && parsed->isDictionary()) << line.substr(0, 80);
    }
}

TEST_F(LogTest, NotificationsArriveOnMainWithTheEntryAndClearSendsNone) {
    std::vector<foundation::Notification> received;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSLogDidAppendNotification, nullptr, [&](const foundation::Notification &n) {
            EXPECT_TRUE(foundation::isMainThread());
            received.push_back(n);
        });
    QMS_LOG_INFO("first password=abc");
    EXPECT_TRUE(received.empty());  // posted asynchronously, never inside the call
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return received.size() == 1; }));
    const Value &entry = received[0].userInfo[QMSLogEntryUserInfoKey];
    ASSERT_TRUE(entry.isDictionary());
    EXPECT_EQ(entry.asDictionary()->string("message"), "first password=<redacted>");
    EXPECT_EQ(received[0].object, nullptr);

    // The previous file survives a clear.
    ASSERT_FALSE(flush().has_value());
    ASSERT_TRUE(exists(logPath()));
    { std::ofstream(previousPath()) << "{\"message\":\"old\"}\n"; }
    QMSClearLogs();
    EXPECT_TRUE(QMSRecentLogEntries().empty());
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(received[1].userInfo.empty());
    QMSWaitForLogFileQueueForTesting();
    EXPECT_FALSE(exists(logPath()));
    EXPECT_EQ(readFile(previousPath()), "{\"message\":\"old\"}\n");
}

TEST_F(LogTest, ReadersShareTheRingsRecordsUntilTheRingDropsThem) {
    ASSERT_TRUE(foundation::paths::createDirectories(logDir()).ok());
    { std::ofstream(logPath(), std::ios::binary) << "{\"message\":\"from the file\"}\n"; }
    QMSPrepareLogging();
    std::vector<LogEntryRef> notified;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSLogDidAppendNotification, nullptr,
        [&](const foundation::Notification &n) { notified.push_back(QMSLogEntryFromNotification(n)); });
    QMS_LOG_INFO("one");
    QMS_LOG_INFO("two");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return notified.size() == 2; }));

    auto first = QMSRecentLogEntryRefs();
    auto second = QMSRecentLogEntryRefs();
    ASSERT_EQ(first.size(), 3u);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].get(), second[i].get()) << i;
    EXPECT_EQ(first[0]->string("message"), "from the file");
    EXPECT_EQ(notified[0].get(), first[1].get());
    EXPECT_EQ(notified[1].get(), first[2].get());
    EXPECT_EQ(*first[2], QMSRecentLogEntries()[2]);  // the copying call gives equal contents

    // The part after a held record: the same records as the whole ring's tail.
    QMS_LOG_INFO("three");
    auto tail = QMSRecentLogEntryRefsAfter(first[1]);
    auto now = QMSRecentLogEntryRefs();
    EXPECT_TRUE(tail.found);
    EXPECT_EQ(tail.ringCount, 4u);
    ASSERT_EQ(tail.entries.size(), 2u);
    EXPECT_EQ(tail.entries[0].get(), first[2].get());
    EXPECT_EQ(tail.entries[1].get(), now[3].get());
    EXPECT_TRUE(QMSRecentLogEntryRefsAfter(now[3]).entries.empty());

    // Pushed out of the ring, a record is no longer handed out; the next one is.
    for (int i = 0; i < 2000; ++i) QMS_LOG_DEBUG("filler %d", i);
    auto later = QMSRecentLogEntryRefs();
    ASSERT_EQ(later.size(), 2000u);
    EXPECT_NE(later.front().get(), first[2].get());
    EXPECT_EQ(later.back().get(), QMSRecentLogEntryRefs().back().get());
    auto gone = QMSRecentLogEntryRefsAfter(first[2]);
    EXPECT_FALSE(gone.found);
    EXPECT_TRUE(gone.entries.empty());
    EXPECT_EQ(gone.ringCount, 2000u);

    QMSClearLogs();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return notified.size() == 2004; }));
    EXPECT_EQ(notified.back(), nullptr);
}

TEST_F(LogTest, StandardErrorModeWritesOneRedactedLineAndNothingElse) {
    QMSSetLogToStandardError(true);
    testing::internal::CaptureStderr();
    QMS_LOG_WARN("token=abc\nsecond line");
    std::string err = testing::internal::GetCapturedStderr();
    QMSSetLogToStandardError(false);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("WARN"), std::string::npos);
    EXPECT_NE(err.find("token=<redacted>\\nsecond line"), std::string::npos) << err;
    EXPECT_EQ(err.find("abc"), std::string::npos);
    EXPECT_TRUE(QMSRecentLogEntries().empty());
    QMSWaitForLogFileQueueForTesting();
    EXPECT_FALSE(exists(logPath()));
}

// The stand-alone mode of the extension and the guardian, with the system log socket replaced
// by the test's own.
class SystemLogTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        receiver = std::make_unique<testsupport::SystemLogReceiver>(tempHome().root() + "/log.sock");
    }
    void TearDown() override {
        QMSCloseSystemLogForTesting();
        QMSSetSystemLogSocketPathForTesting("");
        receiver.reset();
        LogTest::TearDown();
    }
    // Logs through the system log at socketPath (the receiver's by default); what went to
    // standard error.
    std::string logStandAlone(const std::function<void()> &calls, const std::string &socketPath = {}) {
        QMSSetSystemLogSocketPathForTesting(socketPath.empty() ? receiver->path() : socketPath);
        QMSSetLogToSystemLog("tallowgate-test");
        testing::internal::CaptureStderr();
        calls();
        return testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<testsupport::SystemLogReceiver> receiver;
};

TEST_F(SystemLogTest, TaggedLinesGoOutAgainAfterTheServiceRestartsAndStandardErrorKeepsThem) {
    const std::string err = logStandAlone([&] {
        QMS_LOG_INFO("before the restart");
        receiver->rebind();  // the log service restarted
        QMS_LOG_INFO("after the restart");
    });
    const auto &messages = receiver->messages(1);
    ASSERT_EQ(messages.size(), 1u) << "only the line after the restart reaches the new socket";
    const std::string pid = std::to_string(::getpid());
    // "<priority>Mmm dd hh:mm:ss tag[pid]: LEVEL [thread] file:line function: message"
    const std::regex shape("<30>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} tallowgate-test\\[" + pid +
                           "\\]: INFO \\[main\\] QMSLogTest\\.cpp:[0-9]+ operator\\(\\): after the restart");
    EXPECT_TRUE(std::regex_match(messages[0], shape)) << messages[0];
    EXPECT_EQ(lines(err).size(), 2u) << err;
    EXPECT_NE(err.find("after the restart"), std::string::npos);
    EXPECT_TRUE(QMSRecentLogEntries().empty());
}

TEST_F(SystemLogTest, LinesCarryTheSeverityOfTheirLevel) {
    logStandAlone([] {
        QMS_LOG_INFO("Transparent Proxy event=started password=abc");
        QMS_LOG_DEBUG("Failed to relay\nsecond line");  // the text makes it an error
        QMS_LOG_WARN("slow");
        QMS_LOG_DEBUG("checked");
    });
    const auto &messages = receiver->messages(4);
    ASSERT_EQ(messages.size(), 4u);
    const std::pair<std::string, std::string> expected[] = {
        {"<30>", "INFO [main] "}, {"<27>", "ERROR [main] "}, {"<28>", "WARN [main] "}, {"<31>", "DEBUG [main] "}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i].substr(0, 4), expected[i].first) << messages[i];
        EXPECT_NE(messages[i].find("]: " + expected[i].second), std::string::npos) << messages[i];
    }
    EXPECT_NE(messages[0].find("password=<redacted>"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find("abc"), std::string::npos);
    EXPECT_NE(messages[1].find("Failed to relay\\nsecond line"), std::string::npos) << "one line per message";
}

TEST_F(SystemLogTest, WithoutASocketTheLineStillGoesToStandardError) {
    const std::string err = logStandAlone([] { QMS_LOG_ERROR("nobody listens"); }, tempHome().root() + "/none.sock");
    EXPECT_NE(err.find("ERROR [main] "), std::string::npos) << err;
    EXPECT_NE(err.find("nobody listens"), std::string::npos);
}

// Through a real journald: every line is one entry under the tag, with the severity of its level
// and its text whole after "tag[pid]: ", where only secrets are replaced and line breaks stay
// escaped.
TEST_F(SystemLogTest, JournaldStoresEachLineWholeWithOnlyItsSecretsReplaced) {
    testsupport::JournaldFixture journald;
    if (const std::string why = journald.start(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *level;
        std::string text;
        int priority;
        std::string stored;  // after "LEVEL [main] QMSLogTest.cpp:LINE check: "
    };
    const Case cases[] = {
        {"INFO", "Transparent Proxy event=started password=abc", 6, "Transparent Proxy event=started password=<redacted>"},
        {"DEBUG", "Failed to relay\nsecond line", 3, "Failed to relay\\nsecond line"},
        {"WARN", "slow reply\rfrom [tallowgate-x]: 12", 4, "slow reply\\rfrom [tallowgate-x]: 12"},
        {"INFO", "Rule event=matched app=/usr/bin/curl port=443 \xC3\xA4\xE6\x97\xA5", 6,
         "Rule event=matched app=/usr/bin/curl port=443 \xC3\xA4\xE6\x97\xA5"},
        {"DEBUG", "checked", 7, "checked"},
    };
    const int line = 42;
    logStandAlone([&] {
        for (const Case &c : cases) QMSLogMessage(c.level, __FILE__, line, "check", c.text);
    }, journald.socketPath());

    std::vector<testsupport::SystemLogEntry> stored;
    testsupport::waitFor([&] { return (stored = journald.entries("tallowgate-test")).size() >= std::size(cases); }, 10, 0.1);
    ASSERT_EQ(stored.size(), std::size(cases)) << journald.output();
    const char *levels[] = {"INFO", "ERROR", "WARN", "INFO", "DEBUG"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(stored[i].priority, cases[i].priority) << cases[i].text;
        EXPECT_EQ(stored[i].facility, 3);
        EXPECT_EQ(stored[i].pid, ::getpid());
        EXPECT_EQ(stored[i].senderPid, ::getpid());
        EXPECT_EQ(stored[i].message,
                  std::string(levels[i]) + " [main] QMSLogTest.cpp:" + std::to_string(line) + " check: " + cases[i].stored);
    }
}

// ---- the log file ----------------------------------------------------------------------------

TEST_F(LogTest, EveryWrittenLineIsOneJSONObjectForAnIndependentParser) {
    const char *messages[] = {
        "quotes \" and \\ backslash",
        "control \x01\x02\x1f and tab\t",
        "multi\nline\r\ntext",
        "unicode \xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\xA8 separator",
        "invalid \xC0\xAF utf8",
        "emoji \xF0\x9F\x98\x80",
        "",
    };
    for (const char *m : messages) QMS_LOG_INFO("%@", m);
    ASSERT_FALSE(flush().has_value());
    REQUIRE_PROGRAM(python, "python3", "python3");
    std::string script = tempHome().writeFile(
        "check.py",
        "import json, sys\n"
        "n = 0\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    data = f.read()\n"
        "assert data.endswith(b'\\n')\n"
        "for raw in data.split(b'\\n')[:-1]:\n"
        "    obj = json.loads(raw.decode('utf-8'))\n"
        "    assert isinstance(obj, dict)\n"
        "    assert sorted(obj) == ['level','logger','message','source','thread','timeMillis','timestamp'], obj\n"
        "    assert sorted(obj['source']) == ['file','function','line']\n"
        "    n += 1\n"
        "print(n)\n");
    std::string command = python + " " + script + " " + logPath() + " 2>&1";
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096] = {};
    size_t got = fread(buffer, 1, sizeof buffer - 1, p);
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << std::string(buffer, got);
    EXPECT_EQ(std::string(buffer, got), std::to_string(std::size(messages)) + "\n");

    struct stat st {};
    ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, FileKeepsRingOrderUnderConcurrentCallers) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 400; ++i) QMS_LOG_DEBUG("thread %d item %d", t, i);
        });
    for (auto &t : threads) t.join();
    ASSERT_FALSE(flush().has_value());
    std::vector<std::string> fromFile;
    for (const auto &line : lines(readFile(logPath())))
        fromFile.push_back(foundation::parseJSON(line)->asDictionary()->string("message"));
    EXPECT_EQ(fromFile.size(), 1600u);
    EXPECT_EQ(fromFile, ringMessages());
}

TEST_F(LogTest, ErrorEntriesAreWrittenAtOnceOthersAfterTwoSeconds) {
    foundation::ManualClockScope clock;
    QMS_LOG_INFO("batched");
    QMSWaitForLogFileQueueForTesting();
    EXPECT_FALSE(exists(logPath()));
    clock->advance(1.9);
    QMSWaitForLogFileQueueForTesting();
    EXPECT_FALSE(exists(logPath()));
    clock->advance(0.1);
    QMSWaitForLogFileQueueForTesting();
    EXPECT_EQ(lines(readFile(logPath())).size(), 1u);

    QMS_LOG_ERROR("written now");
    QMSWaitForLogFileQueueForTesting();
    auto fileLines = lines(readFile(logPath()));
    ASSERT_EQ(fileLines.size(), 2u);
    EXPECT_NE(fileLines[1].find("written now"), std::string::npos);
    EXPECT_EQ(QMSPendingLogLengthForTesting(), 0u);
}

// A process writes its last lines from an exit handler, after its main thread's thread-local
// objects are gone (among them the list of queues whose blocks it runs): the process still exits
// cleanly and the lines are in the file.
TEST_F(LogTest, AnExitHandlerWritesTheLastLinesAndTheProcessExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's home folder
    EXPECT_EXIT(
        {
            QMS_LOG_INFO("the last line");
            // The main thread runs a block of a queue, as the program's main thread does.
            foundation::DispatchQueue::serial("test.before-exit").sync([] {});
            // The exit handlers that run after it (as libcrypto's do) allocate small blocks: a
            // heap damaged by the flush fails them.
            std::atexit([] {
                std::vector<std::unique_ptr<std::string>> blocks;
                for (int i = 0; i < 64; ++i) blocks.push_back(std::make_unique<std::string>(20, char('a' + i % 26)));
            });
            std::atexit(QMSFlushLogsNow);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto written = lines(readFile(logPath()));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("the last line"), std::string::npos);
}

TEST_F(LogTest, SixtyFourKiBOfPendingBytesFlushAtOnce) {
    foundation::ManualClockScope clock;  // keeps the 2 s flush from interfering
    QMSAppendLogLineForTesting(std::string(65534, 'x'), false);
    EXPECT_EQ(QMSPendingLogLengthForTesting(), 65535u);
    EXPECT_FALSE(exists(logPath()));
    QMSAppendLogLineForTesting("", false);
    EXPECT_EQ(QMSPendingLogLengthForTesting(), 0u);
    EXPECT_EQ(readFile(logPath()).size(), 65536u);
}

TEST_F(LogTest, UnwritableLogFileKeepsEntriesAndCapsPendingAtOneMiB) {
    foundation::ManualClockScope clock;
    QMSPrepareLogging();
    // A folder where the file should be: opening it fails even for root.
    ASSERT_EQ(::mkdir(logPath().c_str(), 0700), 0);

    QMS_LOG_ERROR("cannot be written");
    EXPECT_EQ(QMSRecentLogEntries().size(), 1u);
    auto error = flush();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, foundation::kPOSIXErrorDomain);
    EXPECT_EQ(error->code, EISDIR);
    foundation::Error readError;
    EXPECT_FALSE(QMSReadLogData(&readError).has_value());
    EXPECT_EQ(readError.code, EISDIR);

    QMSResetLoggingForTesting();
    const std::string line(1023, 'l');  // 1024 bytes with its line feed
    for (int i = 0; i < 1024; ++i) QMSAppendLogLineForTesting(line, false);
    EXPECT_EQ(QMSPendingLogLengthForTesting(), 1048576u);  // exactly the cap: kept whole
    testing::internal::CaptureStderr();
    QMSAppendLogLineForTesting("y", false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QMSPendingLogLengthForTesting(), 1048576u + 2 - 1024);
    EXPECT_NE(err.find("Tallowgate: log buffer full; dropping oldest pending entries"), std::string::npos);

    // The failing file is retried every 2 s and succeeds once it can be written.
    ASSERT_EQ(::rmdir(logPath().c_str()), 0);
    clock->advance(2.0);
    QMSWaitForLogFileQueueForTesting();
    EXPECT_EQ(QMSPendingLogLengthForTesting(), 0u);
    EXPECT_EQ(readFile(logPath()).size(), 1048576u + 2 - 1024);
}

TEST_F(LogTest, UncreatableLogFolderIsReportedOnStandardError) {
    // A file where the application support folder should be.
    std::string support = foundation::paths::applicationSupport();
    ASSERT_EQ(::mkdir(tempHome().dataHome().c_str(), 0700) == 0 || errno == EEXIST, true);
    { std::ofstream(support) << "not a folder"; }
    testing::internal::CaptureStderr();
    QMS_LOG_INFO("still in the ring");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Tallowgate: cannot create log directory: "), std::string::npos) << err;
    EXPECT_EQ(ringMessages(), std::vector<std::string>{"still in the ring"});
    EXPECT_TRUE(flush().has_value());
}

TEST_F(LogTest, RotationAtExactlyFiveMiB) {
    const std::uint64_t limit = 5242880;
    const std::string line(99, 'n');  // 100 bytes with its line feed
    for (bool over : {false, true}) {
        ::unlink(previousPath().c_str());
        QMSPrepareLogging();
        std::string old((limit - 100) + (over ? 1 : 0), 'o');
        { std::ofstream(logPath(), std::ios::binary | std::ios::trunc) << old; }
        QMSAppendLogLineForTesting(line, true);
        if (over) {
            EXPECT_EQ(readFile(previousPath()).size(), old.size());
            EXPECT_EQ(readFile(logPath()), line + "\n");
        } else {
            EXPECT_FALSE(exists(previousPath()));
            EXPECT_EQ(readFile(logPath()).size(), limit);
        }
    }
    // A second rotation replaces the previous file.
    { std::ofstream(logPath(), std::ios::binary | std::ios::trunc) << std::string(limit, 'p'); }
    QMSAppendLogLineForTesting("after", true);
    EXPECT_EQ(readFile(previousPath()), std::string(limit, 'p'));
    EXPECT_EQ(readFile(logPath()), "after\n");
}

TEST_F(LogTest, StartupLoadsObjectsFromTheLast2000Lines) {
    ASSERT_TRUE(foundation::paths::createDirectories(logDir()).ok());
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        std::string line;
        if (i % 10 == 3) line = "not json at all";
        else if (i % 10 == 5) line = "[1,2,3]";
        else if (i % 10 == 7) line = "";
        else line = "{\"message\":\"m" + std::to_string(i) + "\"}";
        text += line + "\n";
        // 3000 lines plus the empty piece after the last line feed: the last 2000 pieces start at line 1001.
        if (i >= 1001 && line.starts_with("{")) expected.push_back("m" + std::to_string(i));
    }
    { std::ofstream(logPath(), std::ios::binary) << text; }
    QMSPrepareLogging();
    EXPECT_EQ(ringMessages(), expected);
    QMS_LOG_INFO("new");
    EXPECT_EQ(ringMessages().back(), "new");
}

TEST_F(LogTest, ReadLogDataFlushesFirstAndExcludesThePreviousFile) {
    foundation::ManualClockScope clock;
    foundation::Error error;
    EXPECT_FALSE(QMSReadLogData(&error).has_value());  // nothing written yet
    EXPECT_EQ(error.code, ENOENT);
    QMS_LOG_INFO("one");
    QMS_LOG_INFO("two");
    { std::ofstream(previousPath()) << "old\n"; }
    auto data = QMSReadLogData();
    ASSERT_TRUE(data.has_value());
    std::string text(data->begin(), data->end());
    auto fileLines = lines(text);
    ASSERT_EQ(fileLines.size(), 2u);
    EXPECT_NE(fileLines[1].find("\"two\""), std::string::npos);
    EXPECT_EQ(text.find("old"), std::string::npos);
}

}  // namespace
