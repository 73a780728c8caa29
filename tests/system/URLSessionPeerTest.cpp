/*
 * Runs URL sessions against a small HTTP or HTTPS server on this machine and checks what the
 * completion receives: body, status, headers, error code and queue. Tests set routes on a fixture
 * server first; where one task's outcome is enough they pass the request to run(), which turns the
 * asynchronous task into a returned Result. Some then compare that with the requests the server
 * recorded. RecordingDelegate plays the application where a redirect or a credential has to be
 * decided. The download and cancellation tests resume their tasks themselves, because they look at
 * what happens around the completion.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "platform/system/URLSession.h"
#include "support/FileContents.h"
#include "support/HTTPFixtureServer.h"
#include "support/StunnelFixture.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"

using namespace sys;
using foundation::Dictionary;

namespace {

// What one completion delivered, kept so that a test can look at it after the task is over. An
// empty optional means the session passed nothing for that argument.
struct Result {
    std::optional<std::string> data;
    std::optional<HTTPURLResponse> response;
    std::optional<foundation::Error> error;
    std::string fileContents;
    bool fileExisted = false;
    // Measured inside the completion; asking after run() has returned would describe the test's
    // own thread instead.
    bool onDelegateQueue = false;
};

// Runs one task to its completion (generous limit: a loaded machine).
Result run(const std::shared_ptr<URLSession> &session, URLRequest request, std::optional<std::string> upload = {}) {
    std::mutex mutex;
    // Stays empty until the completion has run, so has_value() doubles as the finished flag. The
    // mutex guards it because the completion may run on another thread.
    std::optional<Result> result;
    auto queue = session->delegateQueue();
    auto done = [&, queue](std::optional<std::string> data, std::optional<HTTPURLResponse> response,
                           std::optional<foundation::Error> error) {
        std::lock_guard lock(mutex);
        result = Result{std::move(data), std::move(response), std::move(error), {}, false, queue.isCurrent()};
    };
    // Both kinds of task share one completion, so a Result reads the same for an upload as for a
    // plain request.
    auto task = upload ? session->uploadTask(std::move(request), *upload, done) : session->dataTask(std::move(request), done);
    task->resume();
    // The predicate takes the lock anew for each look and lets it go between looks; holding it
    // throughout would keep the completion from ever storing its result.
    EXPECT_TRUE(testsupport::waitFor([&] { std::lock_guard lock(mutex); return result.has_value(); }, 60));
    std::lock_guard lock(mutex);
    // A time-out is already recorded as a failure above, but EXPECT does not leave the function,
    // so an empty Result is returned then.
    return result.value_or(Result{});
}

// The parsed URL is dereferenced without a look, so callers must pass text that parses.
URLRequest request(const std::string &url) { return URLRequest(*foundation::URL::parse(url)); }

// Writes down each question the session asks and answers it from two settings, followRedirects and
// credential, which a test changes before it starts the task.
class RecordingDelegate : public URLSessionDelegate {
public:
    std::optional<URLRequest> willPerformHTTPRedirection(const HTTPURLResponse &response, URLRequest next) override {
        redirects.push_back(response.statusCode);
        // Returning no request stops the redirect, and the 3xx response itself becomes the task's
        // result.
        if (!followRedirects) return std::nullopt;
        return next;
    }
    std::pair<AuthChallengeDisposition, URLCredential> didReceiveChallenge(const URLAuthenticationChallenge &c) override {
        challenges.push_back(c);
        // The first challenge has a count of 0 and gets the credential. Once a credential was
        // refused the count is above 0 and the challenge is cancelled, which keeps a wrong
        // password from being offered over and over.
        if (c.previousFailureCount > 0) return {AuthChallengeDisposition::CancelAuthenticationChallenge, {}};
        return {AuthChallengeDisposition::UseCredential, credential};
    }
    bool followRedirects = true;
    URLCredential credential{"alice", "secret"};
    std::vector<long> redirects;
    std::vector<URLAuthenticationChallenge> challenges;
};

class URLSessionPeerTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    std::string url(const std::string &path) const { return server.baseURL() + path; }
    testsupport::HTTPFixtureServer server;
};

TEST_F(URLSessionPeerTest, DataTaskDeliversBodyStatusAndHeadersOnTheDelegateQueue) {
    server.setRoute("GET /hello", Dictionary{{"status", 201}, {"body", "hi there"}, {"headers", Dictionary{{"X-Thing", "1"}}}});
    const auto r = run(URLSession::make(), request(url("/hello")));
    ASSERT_FALSE(r.error) << r.error->localizedDescription();
    EXPECT_EQ(r.data, "hi there");
    EXPECT_EQ(r.response->statusCode, 201);
    // The route sends the name as X-Thing; the other spelling here shows that header names are
    // looked up without regard to case.
    EXPECT_EQ(r.response->valueForHeaderField("x-THING"), "1");
    EXPECT_TRUE(r.onDelegateQueue);

    // An HTTP failure status is a response, not an error.
    const auto missing = run(URLSession::make(), request(url("/nothing-here")));
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.response->statusCode, 404);
}

TEST_F(URLSessionPeerTest, UploadSendsMethodHeadersAndBody) {
    server.setRoute("PUT /file", Dictionary{{"status", 204}});
    auto req = request(url("/file"));
    req.method = "PUT";
    req.setValue("application/octet-stream", "Content-Type");
    const auto r = run(URLSession::make(), req, std::string("payload\n"));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.response->statusCode, 204);
    const auto seen = server.requests();
    // Exactly one request: the upload is neither repeated nor preceded by a probe. The fatal check
    // also protects the indexing below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].string("method"), "PUT");
    EXPECT_EQ(seen[0].string("body"), "payload\n");
    // The server's record is looked up by the lower-case header name, although the request set it
    // as Content-Type.
    EXPECT_EQ(seen[0]["headers"].asDictionary()->string("content-type"), "application/octet-stream");
}

TEST_F(URLSessionPeerTest, FailuresMapToURLErrorCodes) {
    server.setRoute("/slow", Dictionary{{"delay", 5}, {"body", "late"}});
    server.setRoute("/drop", Dictionary{{"drop", true}});
    // Ten characters repeated 200 times make a body of 2000 bytes, the number the limits below are
    // chosen around.
    server.setRoute("/big", Dictionary{{"body", "0123456789"}, {"repeat", 200}});
    URLSessionConfiguration quick;
    // Each of the two configurations shortens just one time-out to 1 second against the 5 second
    // delay of /slow, so each limit has to end the task on its own.
    quick.timeoutIntervalForRequest = 1;
    URLSessionConfiguration shortResource;
    shortResource.timeoutIntervalForResource = 1;
    auto limited = request(url("/big"));
    // One byte less than the 2000 the route sends, the smallest excess that must fail.
    limited.maximumResponseBytes = 1999;

    struct Case {
        const char *name;
        URLRequest req;
        URLSessionConfiguration configuration;
        long code;
    };
    const Case cases[] = {
        {"closed port", request("http://127.0.0.1:" + std::to_string(testsupport::freeTCPPort()) + "/"), {}, kURLErrorCannotConnectToHost},
        {"idle time-out", request(url("/slow")), quick, kURLErrorTimedOut},
        {"total time-out", request(url("/slow")), shortResource, kURLErrorTimedOut},
        {"dropped connection", request(url("/drop")), {}, kURLErrorNetworkConnectionLost},
        {"body over the limit", limited, {}, kURLErrorDataLengthExceedsMaximum},
        {"unsupported scheme", request("ftp://127.0.0.1:1/x"), {}, kURLErrorUnsupportedURL},
    };
    for (const auto &c : cases) {
        // A new session for each case, since the time-outs belong to the session's configuration
        // and not to the request.
        const auto r = run(URLSession::make(c.configuration), c.req);
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.error->domain, kURLErrorDomain) << c.name;
        EXPECT_EQ(r.error->code, c.code) << c.name;
        // A failed task hands over no partial body, not even where the error came after bytes had
        // arrived.
        EXPECT_FALSE(r.data) << c.name;
    }
    // A body exactly at the limit passes.
    limited.maximumResponseBytes = 2000;
    EXPECT_EQ(run(URLSession::make(), limited).data->size(), 2000u);
}

TEST_F(URLSessionPeerTest, RedirectsFollowUnlessTheDelegateStops) {
    server.setRoute("/from", Dictionary{{"status", 302}, {"headers", Dictionary{{"Location", "/to"}}}});
    server.setRoute("/to", Dictionary{{"body", "arrived"}});
    server.setRoute("POST /form", Dictionary{{"status", 303}, {"headers", Dictionary{{"Location", "/to"}}}});
    server.setRoute("/loop", Dictionary{{"status", 301}, {"headers", Dictionary{{"Location", "/loop"}}}});

    EXPECT_EQ(run(URLSession::make(), request(url("/from"))).data, "arrived");

    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->followRedirects = false;
    server.clearRoutes();
    server.setRoute("/from", Dictionary{{"status", 302}, {"headers", Dictionary{{"Location", "/to"}}}});
    // Earlier requests of this test may still be in the server's record, so the check below
    // compares with this count rather than with 1.
    const auto before = server.requests().size();
    const auto stopped = run(URLSession::make({}, delegate), request(url("/from")));
    ASSERT_FALSE(stopped.error);
    EXPECT_EQ(stopped.response->statusCode, 302);
    EXPECT_EQ(delegate->redirects, std::vector<long>{302});
    EXPECT_EQ(server.requests().size(), before + 1);  // the target was never contacted

    // 303 after a POST continues as a GET without the body.
    server.setRoute("POST /form", Dictionary{{"status", 303}, {"headers", Dictionary{{"Location", "/to"}}}});
    server.setRoute("GET /to", Dictionary{{"body", "arrived"}});
    auto post = request(url("/form"));
    post.method = "POST";
    post.body = "a=1";
    EXPECT_EQ(run(URLSession::make(), post).data, "arrived");
    // The last request recorded is the one to the redirect's target; its method shows that POST
    // was not carried over.
    EXPECT_EQ(server.requests().back().string("method"), "GET");

    server.setRoute("/loop", Dictionary{{"status", 301}, {"headers", Dictionary{{"Location", "/loop"}}}});
    URLSessionConfiguration few;
    // /loop points to itself, so without a limit the task would not end; with 3 it ends in an
    // error instead of a 301 response.
    few.maximumRedirects = 3;
    EXPECT_EQ(run(URLSession::make(few), request(url("/loop"))).error->code, kURLErrorHTTPTooManyRedirects);
}

TEST_F(URLSessionPeerTest, ChallengesAskTheDelegateAndCountRefusals) {
    server.setRoute("/private", Dictionary{{"basicAuth", "alice:secret"}, {"body", "welcome"}});
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto ok = run(URLSession::make({}, delegate), request(url("/private")));
    EXPECT_EQ(ok.data, "welcome");
    // One challenge only: the first credential was accepted, so the delegate was not asked again.
    ASSERT_EQ(delegate->challenges.size(), 1u);
    EXPECT_EQ(delegate->challenges[0].authenticationMethod, "Basic");
    EXPECT_EQ(delegate->challenges[0].host, "127.0.0.1");
    EXPECT_EQ(delegate->challenges[0].port, server.port());
    EXPECT_FALSE(delegate->challenges[0].isProxy);
    EXPECT_EQ(delegate->challenges[0].previousFailureCount, 0);

    // A refused credential brings a second challenge with one failure; cancelling it ends the task.
    auto wrong = std::make_shared<RecordingDelegate>();
    wrong->credential = {"alice", "wrong"};
    const auto refused = run(URLSession::make({}, wrong), request(url("/private")));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, kURLErrorCancelled);
    // Counts 0 and 1: the first challenge is answered with the wrong credential, the second is
    // cancelled by the delegate, and that gives the cancelled code above.
    ASSERT_EQ(wrong->challenges.size(), 2u);
    EXPECT_EQ(wrong->challenges[1].previousFailureCount, 1);

    // Without a delegate the 401 is the result.
    EXPECT_EQ(run(URLSession::make(), request(url("/private"))).response->statusCode, 401);
}

TEST_F(URLSessionPeerTest, DownloadWritesATemporaryFileRemovedAfterTheCompletion) {
    server.setRoute("/file", Dictionary{{"body", "abc"}, {"repeat", 1000}});
    auto session = URLSession::make();
    std::mutex mutex;
    std::optional<std::string> location;
    std::string contents;
    bool finished = false;
    session->downloadTask(request(url("/file")), [&](std::optional<std::string> file, std::optional<HTTPURLResponse> response,
                                                     std::optional<foundation::Error> error) {
        std::lock_guard lock(mutex);
        location = file;
        // The file has to be read inside the completion, because the session removes it
        // afterwards.
        if (file) contents = testsupport::readFile(*file);
        finished = true;
    })->resume();
    ASSERT_TRUE(testsupport::waitFor([&] { std::lock_guard lock(mutex); return finished; }, 60));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(location);
    EXPECT_EQ(contents.size(), 3000u);
    // The removal follows the completion, so the file may still exist for a moment after finished
    // is set; hence polling instead of a single look.
    EXPECT_TRUE(testsupport::waitFor([&] { return ::access(location->c_str(), F_OK) != 0; }));
}

TEST_F(URLSessionPeerTest, CancelAndInvalidateEndTasksWithCancelled) {
    server.setRoute("/slow", Dictionary{{"delay", 30}});
    auto session = URLSession::make();
    std::mutex mutex;
    std::vector<long> codes;
    auto record = [&](auto, auto, std::optional<foundation::Error> error) {
        std::lock_guard lock(mutex);
        // Success would be stored as 0, so a task that wrongly succeeds shows up in the comparison
        // at the end.
        codes.push_back(error ? error->code : 0);
    };
    auto running = session->dataTask(request(url("/slow")), record);
    running->resume();
    // Waits until the server has seen the request, so that the invalidation meets a task under way
    // and not one still waiting to start.
    ASSERT_TRUE(testsupport::waitFor([&] { return !server.requests().empty(); }, 30));
    session->invalidateAndCancel();
    session->dataTask(request(url("/slow")), record)->resume();  // refused: the session is invalid
    ASSERT_TRUE(testsupport::waitFor([&] { std::lock_guard lock(mutex); return codes.size() == 2; }, 30));
    EXPECT_EQ(codes, (std::vector<long>{kURLErrorCancelled, kURLErrorCancelled}));
}

TEST_F(URLSessionPeerTest, HTTPSVerifiesAgainstTheTrustedCAOnly) {
    testsupport::TestCertificateAuthority ca;
    auto certificate = ca.issue("localhost", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(certificate);
    testsupport::HTTPFixtureServer tls;
    ASSERT_TRUE(tls.start(*certificate));
    tls.setRoute("/secure", Dictionary{{"body", "sealed"}});
    {
        // The inner block ends this scope, and with it the use of the first CA, before another CA
        // is put in place.
        testsupport::CAFileScope trust(ca.caFile());
        EXPECT_EQ(run(URLSession::make(), request(tls.baseURL() + "/secure")).data, "sealed");
    }
    // The test CA is not among the system's: the same server is refused.
    testsupport::TestCertificateAuthority other;
    // The server and its certificate are unchanged; only the CA file differs, so the refusal can
    // come from nothing but the chain.
    testsupport::CAFileScope wrongTrust(other.caFile());
    const auto refused = run(URLSession::make(), request(tls.baseURL() + "/secure"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, kURLErrorServerCertificateUntrusted);
}

TEST(URLSessionTest, StatusTextsAndErrorDescriptions) {
    EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(404), "not found");
    EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(500), "internal server error");
    // Codes without a text of their own, such as 299 and 599, get the text of their class.
    EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(299), "success");
    EXPECT_EQ(HTTPURLResponse::localizedStringForStatusCode(599), "server error");
    const auto error = makeURLError(kURLErrorTimedOut, "https://example.invalid/x");
    EXPECT_EQ(error.localizedDescription(), "The request timed out.");
    EXPECT_EQ(error.userInfo.string(kURLErrorFailingURLStringKey), "https://example.invalid/x");
}

}  // namespace
