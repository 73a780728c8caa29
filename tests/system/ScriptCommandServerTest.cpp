/*
 * Drives a command server over its Unix socket as clients do, with one JSON request per line and
 * replies in request order. A fixture starts the server in a temporary home; its handler answers
 * at once, sets a script error, or suspends a command until the test resumes it on the server's
 * serial queue. Tests come in through the client library, through a raw socket where exact bytes
 * and timing matter, or through the command-line program run as a child process. Further tests
 * check the request decoder, the reply format and the command table without a server.
 */
#include "platform/system/ScriptCommandServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/system/commandclient/ScriptCommandClient.h"
#include "support/TempHome.h"

namespace {

using foundation::DispatchQueue;
using foundation::Value;
using sys::ScriptCallOutcome;
using sys::ScriptCommand;
using sys::ScriptResult;

// A small command table with one entry for each kind of answer. ScriptCommandServerTest::perform
// chooses by the class names given here, so a class renamed in one place must be renamed in the
// other.
sys::ScriptingDefinition testDefinition() {
    auto definition = sys::ScriptingDefinition::parse(R"({"commands": [
        {"name": "list", "class": "ListCommand", "result": "list"},
        {"name": "echo", "class": "EchoCommand", "parameter": "text"},
        {"name": "fail", "class": "FailCommand"},
        {"name": "later", "class": "LaterCommand", "parameter": "text"}]})");
    EXPECT_TRUE(definition) << definition.error().localizedDescription();
    return *definition;
}

// A raw client: writes bytes and reads reply lines with a time-out.
struct RawClient {
    // -1 means not connected, or closed by the test itself; the destructor then leaves it alone.
    int fd = -1;
    // Holds what arrived beyond the last line handed out, since one receive can bring several
    // replies.
    std::string buffered;

    explicit RawClient(const std::string &path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and at most size - 1 bytes are copied, so the path stays
        // terminated; a longer path would be cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            // The constructor reports no error. A failed connection shows as fd == -1, and later
            // writes return false.
            fd = -1;
        }
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    bool write(const std::string &bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an EPIPE error, where SIGPIPE would by default end the test process. errno
            // is left as it is for the caller.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // The next line, or nullopt when the server closed the connection or nothing came in time.
    std::optional<std::string> readLine(double seconds = 5) {
        // The deadline is fixed once for the whole line, so bytes that trickle in do not extend
        // the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // Looked at before polling: a reply that came in with an earlier one is already here,
            // and the socket may have nothing more to report.
            if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Less than a whole millisecond counts as expired. This also keeps negative values
            // away from poll, which would take them as no time limit.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // On a closed connection or an error an unfinished line is not returned, but it stays
            // in buffered, where closedWithoutReply notices it.
            if (n <= 0) return std::nullopt;
            buffered.append(buffer, size_t(n));
        }
    }
    // True when the server closed the connection without sending anything more.
    bool closedWithoutReply(double seconds = 5) {
        // poll wakes for data and for a close alike, and the one-byte read tells them apart. A
        // time-out returns false, because the connection is then still open.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(seconds * 1000)) <= 0) return false;
        char c;
        // A reset counts as closed just as an orderly end does. Bytes left over from an earlier
        // readLine count as a reply.
        return ::recv(fd, &c, 1, 0) <= 0 && buffered.empty();
    }
};

class ScriptCommandServerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The handler captures the fixture, so the server must be gone before the fixture's
        // members are.
        server_.emplace(testDefinition(), [this](const std::shared_ptr<ScriptCommand> &command) { return perform(command); },
                        commandQueue_);
        auto started = server_->start();
        ASSERT_TRUE(started) << started.error().localizedDescription();
        path_ = server_->socketPath();
    }
    void TearDown() override {
        // The server goes first, while the temporary home that contains its socket is still in
        // place.
        server_.reset();
        TempHomeTest::TearDown();
    }

    // Plays the application. A plain return value is the reply, an error number and text set on
    // the command make it a script error, and a suspended command is answered later by resume().
    ScriptResult perform(const std::shared_ptr<ScriptCommand> &command) {
        if (command->className() == "ListCommand") return std::vector<std::string>{"Office (SOCKS Proxy)", "Lab (Local Forward)"};
        if (command->className() == "FailCommand") {
            command->setScriptErrorNumber(1701);
            command->setScriptErrorString("No connection named ‘x’ exists.");
            return {};
        }
        const Value &parameter = command->directParameter();
        // A text is echoed as it is. Anything else is shown as JSON, so [1,2] comes back as "not
        // text: [1,2]" and the test can see what reached the command.
        std::string text = parameter.isString() ? *parameter.asString() : "not text: " + foundation::toJSON(parameter);
        if (command->className() == "LaterCommand") {
            // Suspended before it is published under the lock: once waitForSuspended sees the
            // command, the test may resume it. The empty result returned below is not the reply.
            command->suspendExecution();
            std::lock_guard lock(mutex_);
            suspended_.push_back(command);
            changed_.notify_all();
            return {};
        }
        return text;
    }

    // Waits until count commands are suspended.
    std::vector<std::shared_ptr<ScriptCommand>> waitForSuspended(size_t count) {
        std::unique_lock lock(mutex_);
        // The wait gives up after five seconds and returns what there is, so callers check the
        // size. Resumed commands stay in the list, so count is the total since the test began: the
        // second suspended command needs 2 and has index 1.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return suspended_.size() >= count; });
        return suspended_;
    }
    void resume(const std::shared_ptr<ScriptCommand> &command, ScriptResult result) {
        // Resuming happens on the queue that was given to the server. sync returns when the block
        // has run, which is why capturing the local result by reference is enough.
        commandQueue_.sync([&] { command->resumeExecution(std::move(result)); });
    }

    sys::ScriptCallResult call(const std::string &command, std::optional<std::string> parameter = {}) {
        // path_ keeps its value after the server stops, so a call made then tries the old path and
        // reports NotRunning.
        return sys::callScriptCommand(path_, command, parameter, 5);
    }

    // Declared before server_, so it is constructed earlier and destroyed later than the server
    // that uses it.
    DispatchQueue commandQueue_ = DispatchQueue::serial("ScriptCommandServerTest.commands");
    std::optional<sys::ScriptCommandServer> server_;
    std::string path_;
    // Guards suspended_, which the handler fills and the test thread reads; changed_ is signalled
    // after each addition.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<ScriptCommand>> suspended_;
};

TEST(ScriptRequestDecoderTest, AcceptsObjectsWithATextCommandOnly) {
    struct Case {
        const char *line;
        bool ok;
        const char *command;
        // The parameter is compared as JSON text, so one field covers strings, numbers and
        // objects. A request without a parameter is expected to decode to "null".
        const char *parameterJSON;
    } cases[] = {
        {R"({"command":"list"})", true, "list", "null"},
        {R"({"command":"connect","parameter":"Office"})", true, "connect", R"("Office")"},
        {R"({"parameter":12,"command":"status"})", true, "status", "12"},
        {R"({"command":"x","parameter":{"a":[1]},"extra":true})", true, "x", R"({"a":[1]})"},
        {R"(["list"])", false, "", ""},
        {R"("list")", false, "", ""},
        {R"({"command":7})", false, "", ""},
        {R"({"parameter":"a"})", false, "", ""},
        {R"({"command":"list"} trailing)", false, "", ""},
        {R"({"command":"list")", false, "", ""},
        {"", false, "", ""},
        {"\xff\xfe", false, "", ""},
    };
    for (const auto &c : cases) {
        auto request = sys::decodeScriptRequest(c.line);
        // An assertion that ends the test, since the lines below read either the error or the
        // request and need the right one to be there.
        ASSERT_EQ(bool(request), c.ok) << c.line;
        if (!c.ok) {
            // Wrong types, a missing command, trailing text, an unfinished object, an empty line
            // and bytes that are not UTF-8 all give the same error.
            EXPECT_EQ(request.error().code, sys::kScriptRequestErrorNumber);
            EXPECT_EQ(request.error().localizedDescription(), "Malformed request.");
            continue;
        }
        EXPECT_EQ(request->command, c.command);
        EXPECT_EQ(foundation::toJSON(request->parameter), c.parameterJSON) << c.line;
    }
}

TEST(ScriptRequestDecoderTest, RepliesReadBackAsTheClientSeesThem) {
    // Encoder and decoder are checked against each other, so a change of the reply format has to
    // be made on both sides.
    auto text = sys::decodeScriptReply(sys::encodeScriptResult(std::string("Exit requested.")));
    EXPECT_EQ(text.outcome, ScriptCallOutcome::Result);
    EXPECT_FALSE(text.isList);
    EXPECT_EQ(text.lines, std::vector<std::string>{"Exit requested."});

    // Quotes and a newline inside an item must survive. A newline also ends a reply on the socket,
    // so it has to travel escaped.
    auto list = sys::decodeScriptReply(sys::encodeScriptResult(std::vector<std::string>{"a", "b \"c\"\n"}));
    EXPECT_TRUE(list.isList);
    EXPECT_EQ(list.lines, (std::vector<std::string>{"a", "b \"c\"\n"}));

    auto error = sys::decodeScriptReply(sys::encodeScriptError(1702, "‘Office’ is ambiguous."));
    EXPECT_EQ(error.outcome, ScriptCallOutcome::ScriptError);
    EXPECT_EQ(error.errorNumber, 1702);
    EXPECT_EQ(error.errorMessage, "‘Office’ is ambiguous.");

    // Valid JSON with neither a result nor an error is as much a bad reply as text that is no
    // JSON.
    EXPECT_EQ(sys::decodeScriptReply("{}").outcome, ScriptCallOutcome::BadReply);
    EXPECT_EQ(sys::decodeScriptReply("nonsense").outcome, ScriptCallOutcome::BadReply);
}

TEST(ScriptingDefinitionTest, TheApplicationResourceNamesElevenCommands) {
    auto definition = sys::ScriptingDefinition::loadDefault();
    ASSERT_TRUE(definition) << definition.error().localizedDescription();
    struct Expected {
        const char *name;
        const char *className;
        bool parameter;
        sys::ScriptResultType result;
    } expected[] = {
        {"list", "QMSListConnectionsScriptCommand", false, sys::ScriptResultType::List},
        {"groups", "QMSListConnectionGroupsScriptCommand", false, sys::ScriptResultType::List},
        {"connect", "QMSConnectConnectionScriptCommand", true, sys::ScriptResultType::Text},
        {"disconnect", "QMSDisconnectConnectionScriptCommand", true, sys::ScriptResultType::Text},
        {"status", "QMSGetConnectionStatusScriptCommand", true, sys::ScriptResultType::Text},
        {"connect-group", "QMSConnectGroupScriptCommand", true, sys::ScriptResultType::List},
        {"disconnect-group", "QMSDisconnectGroupScriptCommand", true, sys::ScriptResultType::List},
        {"show", "QMSShowApplicationScriptCommand", false, sys::ScriptResultType::Text},
        {"hide", "QMSHideApplicationScriptCommand", false, sys::ScriptResultType::Text},
        {"quit", "QMSExitApplicationScriptCommand", false, sys::ScriptResultType::Text},
        {"start-silently", "QMSSilentStartApplicationScriptCommand", false, sys::ScriptResultType::Text},
    };
    // Together with the lookups by name this works both ways: a missing command fails the lookup,
    // and an extra one changes the count. A new command in the resource therefore needs a row
    // above.
    ASSERT_EQ(definition->commands().size(), std::size(expected));
    for (const auto &e : expected) {
        const auto *command = definition->find(e.name);
        ASSERT_NE(command, nullptr) << e.name;
        EXPECT_EQ(command->className, e.className);
        EXPECT_EQ(command->takesParameter, e.parameter) << e.name;
        EXPECT_EQ(command->resultType, e.result) << e.name;
    }

    // A table is refused for a repeated name, a missing class, or a result type it does not know.
    EXPECT_FALSE(sys::ScriptingDefinition::parse(R"({"commands":[{"name":"a","class":"A"},{"name":"a","class":"B"}]})"));
    EXPECT_FALSE(sys::ScriptingDefinition::parse(R"({"commands":[{"name":"a"}]})"));
    EXPECT_FALSE(sys::ScriptingDefinition::parse(R"({"commands":[{"name":"a","class":"A","result":"image"}]})"));
}

TEST_F(ScriptCommandServerTest, AnswersResultsErrorsAndUnknownRequests) {
    auto list = call("list");
    ASSERT_EQ(list.outcome, ScriptCallOutcome::Result) << list.detail;
    EXPECT_TRUE(list.isList);
    EXPECT_EQ(list.lines, (std::vector<std::string>{"Office (SOCKS Proxy)", "Lab (Local Forward)"}));

    auto echo = call("echo", "Office");
    EXPECT_EQ(echo.lines, std::vector<std::string>{"Office"});

    auto failed = call("fail");
    EXPECT_EQ(failed.outcome, ScriptCallOutcome::ScriptError);
    EXPECT_EQ(failed.errorNumber, 1701);
    EXPECT_EQ(failed.errorMessage, "No connection named ‘x’ exists.");

    auto unknown = call("explode");
    EXPECT_EQ(unknown.outcome, ScriptCallOutcome::ScriptError);
    EXPECT_EQ(unknown.errorNumber, -1);
    EXPECT_EQ(unknown.errorMessage, "Unknown command.");

    // A parameter that is no text reaches the command as it was sent; the command judges it.
    RawClient raw(path_);
    // Four lines go out but three replies are expected: the empty line gets none. The last request
    // ends in \r\n and is still read as a normal line.
    ASSERT_TRUE(raw.write("{\"command\":\"echo\",\"parameter\":[1,2]}\n[]\n\n{\"command\":\"echo\",\"parameter\":\"x\"}\r\n"));
    EXPECT_EQ(raw.readLine(), R"({"result":"not text: [1,2]"})");
    EXPECT_EQ(raw.readLine(), R"({"error":{"message":"Malformed request.","number":-1}})");
    EXPECT_EQ(raw.readLine(), R"({"result":"x"})");
}

TEST_F(ScriptCommandServerTest, RepliesKeepRequestOrderWhenACommandIsSuspended) {
    RawClient raw(path_);
    ASSERT_TRUE(raw.write("{\"command\":\"later\",\"parameter\":\"first\"}\n{\"command\":\"echo\",\"parameter\":\"second\"}\n"
                          "{\"command\":\"nope\"}\n"));
    auto suspended = waitForSuspended(1);
    ASSERT_EQ(suspended.size(), 1u);
    // Nothing is answered while the first request waits, not even the ones that need no command.
    EXPECT_EQ(raw.readLine(0.2), std::nullopt);
    resume(suspended[0], std::string("first done"));
    EXPECT_EQ(raw.readLine(), R"({"result":"first done"})");
    EXPECT_EQ(raw.readLine(), R"({"result":"second"})");
    EXPECT_EQ(raw.readLine(), R"({"error":{"message":"Unknown command.","number":-1}})");

    // A suspended command that ends with a script error answers with it; a second resume is ignored.
    ASSERT_TRUE(raw.write("{\"command\":\"later\"}\n"));
    // The count includes the first command, which was resumed but is still in the list.
    suspended = waitForSuspended(2);
    ASSERT_EQ(suspended.size(), 2u);
    // Error number and text are set before the resume, in the same block on the queue, because the
    // resume is what sends the reply.
    commandQueue_.sync([&] {
        suspended[1]->setScriptErrorNumber(1703);
        suspended[1]->setScriptErrorString("Tallowgate did not finish starting in time.");
        suspended[1]->resumeExecution({});
        suspended[1]->resumeExecution(std::string("again"));
    });
    EXPECT_EQ(raw.readLine(), R"({"error":{"message":"Tallowgate did not finish starting in time.","number":1703}})");
    // Silence here shows that the second resume did not produce another line.
    EXPECT_EQ(raw.readLine(0.2), std::nullopt);
}

TEST_F(ScriptCommandServerTest, AClientThatStopsSendingStillGetsItsRepliesAndOneThatLeftIsDropped) {
    {
        // This client closes just its sending side: the server sees the end of the input, but the
        // connection can still carry replies. It must answer both requests, the suspended one
        // included, before it closes.
        RawClient halfClosed(path_);
        ASSERT_TRUE(halfClosed.write("{\"command\":\"echo\",\"parameter\":\"a\"}\n{\"command\":\"later\"}\n"));
        ::shutdown(halfClosed.fd, SHUT_WR);
        EXPECT_EQ(halfClosed.readLine(), R"({"result":"a"})");
        auto suspended = waitForSuspended(1);
        ASSERT_EQ(suspended.size(), 1u);
        resume(suspended[0], std::string("b"));
        EXPECT_EQ(halfClosed.readLine(), R"({"result":"b"})");
        EXPECT_TRUE(halfClosed.closedWithoutReply());
    }
    {
        RawClient leaving(path_);
        ASSERT_TRUE(leaving.write("{\"command\":\"later\"}\n"));
        // The command from the block above is still listed, so this one is the second.
        auto suspended = waitForSuspended(2);
        ASSERT_EQ(suspended.size(), 2u);
        ::close(leaving.fd);
        // Keeps the destructor from closing the same number again, which by then could belong to
        // another descriptor in this process.
        leaving.fd = -1;
        resume(suspended[1], std::string("nobody reads this"));
    }
    // The server runs inside the test process, so an answer here shows that writing to the
    // departed client neither stopped the server nor ended the process.
    EXPECT_EQ(call("echo", "still serving").lines, std::vector<std::string>{"still serving"});
}

TEST_F(ScriptCommandServerTest, ALineOverSixtyFourKibibytesClosesTheClient) {
    // The JSON around the parameter takes 33 characters, so with 40 held back the line ends up 7
    // below the limit.
    std::string parameter(sys::ScriptCommandServer::kMaxLineLength - 40, 'x');
    std::string fits = "{\"command\":\"echo\",\"parameter\":\"" + parameter + "\"}";
    ASSERT_LE(fits.size(), sys::ScriptCommandServer::kMaxLineLength);
    RawClient raw(path_);
    ASSERT_TRUE(raw.write(fits + "\n"));
    auto reply = raw.readLine();
    ASSERT_TRUE(reply);
    // The reply adds {"result":" in front and "} behind, 11 + 2 = 13 characters.
    EXPECT_EQ(reply->size(), parameter.size() + 13);

    // Without a newline the line never ends, so the server has to apply the limit while it is
    // still collecting.
    for (bool withNewline : {false, true}) {
        RawClient tooLong(path_);
        std::string line = "{\"command\":\"echo\",\"parameter\":\"" + std::string(sys::ScriptCommandServer::kMaxLineLength, 'y') + "\"}";
        // The result of the write is not checked, because the server may close the connection
        // while bytes are still being sent.
        tooLong.write(withNewline ? line + "\n" : line);
        EXPECT_TRUE(tooLong.closedWithoutReply()) << withNewline;
    }
}

TEST_F(ScriptCommandServerTest, TheSocketIsPrivateAndAStaleOneIsReplacedButALiveOneIsLeftAlone) {
    EXPECT_EQ(path_, tempHome().runtimeDir() + "/tallowgate/command.sock");
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masking with 0777 leaves the permission bits: read and write for the owner of the socket,
    // and nobody else can even enter the folder, which is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((tempHome().runtimeDir() + "/tallowgate").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second copy finds the live socket and leaves it alone.
    sys::ScriptCommandServer second(testDefinition(), [](const auto &) { return std::string("second"); }, commandQueue_);
    auto started = second.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, EADDRINUSE);
    EXPECT_EQ(call("echo", "first").lines, std::vector<std::string>{"first"});

    // A socket nobody listens on any more (its copy ended without removing it) is replaced.
    std::string stale = tempHome().root() + "/stale.sock";
    {
        // bind creates the socket file and close does not remove it, which leaves a file that
        // refuses connections, as after a crash.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_EQ(sys::callScriptCommand(stale, "list", {}, 1).outcome, ScriptCallOutcome::NotRunning);
    // The same object is started again after its failed start, this time on a path of its own.
    started = second.start(stale);
    ASSERT_TRUE(started) << started.error().localizedDescription();
    EXPECT_EQ(sys::callScriptCommand(stale, "list", {}, 5).lines, std::vector<std::string>{"second"});
    second.stop();
    // Stopping must remove the socket file too, or the next client would find a stale one.
    EXPECT_NE(::access(stale.c_str(), F_OK), 0);

    server_->stop();
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
    EXPECT_EQ(call("list").outcome, ScriptCallOutcome::NotRunning);
}

TEST_F(ScriptCommandServerTest, TwentyClientsAtOnceEachGetTheirOwnReply) {
    std::vector<std::thread> threads;
    // Sized in advance so that each thread writes its own element and needs no lock. The main
    // thread reads them after the joins.
    std::vector<std::string> answers(20);
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            auto r = call("echo", "client " + std::to_string(i));
            // An unexpected outcome leaves the element empty, and the comparison on the main
            // thread then fails with its index.
            if (r.outcome == ScriptCallOutcome::Result && r.lines.size() == 1) answers[size_t(i)] = r.lines[0];
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[size_t(i)], "client " + std::to_string(i));
}

// With every descriptor in use the server cannot accept: it waits instead of spinning on the
// pending connection, and serves it once descriptors are free again.
TEST_F(ScriptCommandServerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's vptr check reads an object's vtable, on the first check of a
    // type (thread states, shared_ptr control blocks, ...), through a pipe it opens for the
    // purpose. With every descriptor in use that pipe cannot be made, and it reports a type
    // mismatch that is not there. The report cannot be suppressed: the build makes the check
    // abort, and the runtime never skips a report that aborts; made recoverable, it still could
    // not read its suppressions or stop on a real error without a descriptor. The default build
    // runs this test.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Lowers the soft limit to at most 4096 so that the loop below stays short on systems with a
    // very high limit. The hard limit is kept, which allows raising the soft one again.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The descriptors and the limit come back however the test ends: later tests need them.
    struct Held {
        rlimit limit;
        std::vector<int> fds;
        // Runs once in the middle of the test and again from the destructor. Clearing the list
        // keeps the second run from closing numbers that have been reused.
        void release() {
            for (int fd : fds) ::close(fd);
            fds.clear();
        }
        ~Held() {
            release();
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    } holding{saved, {}};
    std::vector<int> &held = holding.fds;
    // Opens until the call fails, which leaves the process, and so the server in it, without a
    // free descriptor.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    ASSERT_FALSE(held.empty());
    ::close(held.back());  // the client's own socket
    // Taken off the list as well, so that release() does not close the number once the client owns
    // it.
    held.pop_back();
    {
        // The client takes the one free descriptor. Connecting and writing work without the
        // server's accept, because the kernel queues the connection and the bytes; accept itself
        // has no descriptor left.
        RawClient raw(path_);
        ASSERT_TRUE(raw.write("{\"command\":\"echo\",\"parameter\":\"late\"}\n"));
        // User and system time of the whole process, so a server thread that spins is counted
        // while this thread sleeps in poll.
        auto cpuSeconds = [] {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        };
        const double before = cpuSeconds();
        EXPECT_EQ(raw.readLine(0.4), std::nullopt);
        EXPECT_LT(cpuSeconds() - before, 0.2);  // a spinning listener burns the whole 0.4 s
        holding.release();
        // The request has been waiting in the socket since before the release; the server has to
        // come back to it without a new connection to wake it.
        EXPECT_EQ(raw.readLine(), R"({"result":"late"})");
    }
}

TEST_F(ScriptCommandServerTest, APeerOfAnotherUserIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Open the folders to the other user, so only the peer check stands in its way: every folder
    // above the socket gets search permission for others (a test run's private TMPDIR too), and
    // gets its own mode back at the end.
    std::vector<std::pair<std::string, mode_t>> opened;
    // Walks up one folder at a time: /tmp/x/command.sock gives /tmp/x and then /tmp, and stops
    // before the root. Folders that others can already search are skipped and not recorded.
    for (std::string p = path_; p.rfind('/') > 0;) {
        p = p.substr(0, p.rfind('/'));
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH)) continue;
        opened.emplace_back(p, st.st_mode & 07777);
        ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
    // A destructor does the restoring, so it also happens when an assertion leaves the test early.
    // It refers to the list, which must be declared before it.
    struct RestoreModes {
        std::vector<std::pair<std::string, mode_t>> &folders;
        ~RestoreModes() {
            for (const auto &[folder, mode] : folders) ::chmod(folder.c_str(), mode);
        }
    } restoreModes{opened};
    ::chmod(path_.c_str(), 0666);

    // Carries the child's verdict back as a single letter.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The request and the ids are prepared before the fork, because building strings or looking up
    // users can take locks, which the child must avoid.
    const std::string request = "{\"command\":\"echo\",\"parameter\":\"secret\"}\n";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: other threads may hold locks the child would need.
        ::close(pipeFds[0]);
        // Stays 'x' unless the change of user succeeds, so a child still running as root cannot
        // pass for a refused client.
        char verdict = 'x';
        // The user id goes last: after setuid the process no longer has the right to change its
        // groups.
        if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
            RawClient raw(path_);
            // The server may close the connection before the request is written (the write then
            // finds it gone) or after: unanswered either way.
            if (raw.fd < 0) verdict = 'c';
            else if (!raw.write(request) && errno != EPIPE && errno != ECONNRESET) verdict = 'w';
            else verdict = raw.closedWithoutReply() ? 'k' : 'r';
        }
        (void)!::write(pipeFds[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Remains 0 if the child ends without writing or nothing arrives within ten seconds, and 0
    // does not match 'k' either.
    char verdict = 0;
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) > 0) (void)!::read(pipeFds[0], &verdict, 1);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(verdict, 'k') << "c: could not connect, w: could not write, r: got a reply, x: could not drop to nobody";
}

// tgcli, run from the staged tree.
class TgcliTest : public ScriptCommandServerTest {
protected:
    struct Run {
        // -1 remains when the pipes could not be made and nothing was started.
        int status = -1;
        std::string out, err;
    };
    // Runs the program with its output and errors sent into two pipes, collects both to the end,
    // and then waits for the exit status. The child keeps the environment of the test process,
    // since execv passes it on.
    Run tgcli(const std::vector<std::string> &args) {
        std::string program = foundation::Bundle::main().binPath() + "/tgcli";
        int out[2], err[2];
        Run run;
        if (::pipe(out) != 0 || ::pipe(err) != 0) return run;
        // Built before the fork, so the child makes system calls only. The entries point into
        // program and args, which stay in place until the function returns.
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // Reads until end of file, which comes once no process holds the write end any more; that
        // is why the parent closes its own copies first.
        auto drain = [](int fd, std::string &into) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, size_t(n));
            ::close(fd);
        };
        // Errors are read on a second thread so that both pipes empty at the same time. Read one
        // after the other, a child filling the second pipe would block while this side still waits
        // on the first.
        std::thread errReader([&] { drain(err[0], run.err); });
        drain(out[0], run.out);
        errReader.join();
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An exit gives its own code, with 127 if the program could not be started. Death by a
        // signal gives 128 plus its number, as a shell reports it: 137 for signal 9.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return run;
    }
};

TEST_F(TgcliTest, PrintsRepliesAndExitsWithItsCodes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;
        // A null pointer means that the error text is not compared, as in the cases of wrong
        // usage; there the exit code 64, EX_USAGE in sysexits.h, and an empty output are enough.
        const char *err;
    } cases[] = {
        {{"list"}, 0, "Office (SOCKS Proxy)\nLab (Local Forward)\n", ""},
        {{"echo", "Office"}, 0, "Office\n", ""},
        {{"--timeout", "5", "echo", "x y"}, 0, "x y\n", ""},
        {{"fail"}, 1, "", "tgcli: No connection named ‘x’ exists. (1701)\n"},
        {{"nonsense"}, 1, "", "tgcli: Unknown command. (-1)\n"},
        {{}, 64, "", nullptr},
        {{"echo", "a", "b"}, 64, "", nullptr},
        {{"--timeout"}, 64, "", nullptr},
        {{"--timeout", "soon", "list"}, 64, "", nullptr},
        {{"--verbose", "list"}, 64, "", nullptr},
    };
    for (const auto &c : cases) {
        auto run = tgcli(c.args);
        std::string label = c.args.empty() ? "(no arguments)" : c.args[0];
        EXPECT_EQ(run.status, c.status) << label;
        EXPECT_EQ(run.out, c.out) << label;
        if (c.err) {
            EXPECT_EQ(run.err, c.err) << label;
        }
    }
}

TEST_F(TgcliTest, NoReplyInTimeGivesSeventyFiveAndNotRunningSixtyNine) {
    // The handler suspends this command and nobody resumes it, so the 0.3 seconds run out. 75 is
    // EX_TEMPFAIL in sysexits.h, and 69 further down is EX_UNAVAILABLE.
    auto waiting = tgcli({"--timeout", "0.3", "later"});
    EXPECT_EQ(waiting.status, 75);
    EXPECT_EQ(waiting.out, "");
    auto suspended = waitForSuspended(1);
    ASSERT_EQ(suspended.size(), 1u);
    // The client has already given up, but the server still has the command pending; resuming it
    // finishes the request before the server is stopped.
    resume(suspended[0], std::string("too late"));

    server_->stop();
    auto notRunning = tgcli({"list"});
    EXPECT_EQ(notRunning.status, 69);
    // The message is searched for, not compared whole, so text around it may change.
    EXPECT_NE(notRunning.err.find("tgcli: Tallowgate is not running"), std::string::npos) << notRunning.err;
}

}  // namespace
