// The WebDAV transport against real servers on loopback: rclone (Basic), lighttpd with mod_webdav
// (Digest), and the scripted HTTP fixture for redirects, odd statuses, large and slow bodies.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/foundation/RunLoop.h"
#include "preferences/QMSWebDAVTransport.h"
#include "support/HTTPFixtureServer.h"
#include "support/TempHome.h"
#include "support/WebDAVServerFixture.h"

using foundation::Dictionary;
using foundation::Error;
using testsupport::WebDAVServerFixture;
using testsupport::WebDAVServerKind;

namespace {

// Sends uploads and downloads through the WebDAV transport to servers on loopback, then tests its
// challenge and status rules directly, without a server. The fixture's upload and download turn
// the asynchronous calls into plain ones: the completion fills an Outcome while the main run loop
// turns until done is set. The tests on real servers each start one with their own credentials.
// The scripted fixture inherits the same helpers but answers by routes that each test sets, which
// allows redirects, size limits and stalls. An Outcome without an error means success only when
// done is true.
struct Outcome {
    bool done = false;
    std::optional<std::string> data;
    std::optional<Error> error;
    bool onMain = false;
};

class WebDAVTransportPeerTest : public ::testing::Test {
protected:
    // folder must parse as a URL, since the result is dereferenced unchecked. The configuration is
    // a parameter so that a test can shorten the timeout.
    std::shared_ptr<QMSWebDAVTransport> transport(const std::string &folder, const std::string &user,
                                                  const std::string &password,
                                                  sys::URLSessionConfiguration configuration = QMSWebDAVTransport::defaultConfiguration()) {
        return QMSWebDAVTransport::make(*foundation::URL::parse(folder), user, password, configuration);
    }
    // Runs the main loop until the completion came (generous limit for a loaded machine).
    Outcome upload(const std::shared_ptr<QMSWebDAVTransport> &t, const std::string &bytes, const std::string &name) {
        Outcome outcome;
        t->uploadData(bytes, name, [&](std::optional<Error> error) {
            // An upload has no data to return, so that part stays empty. The queue is noted inside
            // the completion, because afterwards there is no telling where it ran.
            outcome = {true, std::nullopt, std::move(error), foundation::DispatchQueue::main().isCurrent()};
        });
        // EXPECT and not ASSERT, which needs a function returning void. When the limit passes, the
        // test is marked failed and the caller gets an Outcome with neither data nor error.
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return outcome.done; }, 90));
        return outcome;
    }
    Outcome download(const std::shared_ptr<QMSWebDAVTransport> &t) {
        Outcome outcome;
        t->downloadLatest([&](std::optional<std::string> data, std::optional<Error> error) {
            outcome = {true, std::move(data), std::move(error), foundation::DispatchQueue::main().isCurrent()};
        });
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return outcome.done; }, 90));
        return outcome;
    }
    // 0 stands for no error, which lets a test compare success and failure codes in one
    // expression.
    static long code(const Outcome &o) { return o.error ? o.error->code : 0; }
    // The server said no to the user name or password, and the user is told so.
    static void expectCredentialsRefused(const Error &error) {
        EXPECT_EQ(error.domain, QMSWebDAVErrorDomain);
        EXPECT_EQ(error.code, 401);
        // A 401 has a sentence of its own; a missing latest file gives the general "WebDAV server
        // returned HTTP 404." instead.
        EXPECT_EQ(error.localizedDescription(), "The WebDAV server refused the user name or password (HTTP 401).");
    }

    testsupport::TempHome home;
};

TEST_F(WebDAVTransportPeerTest, UploadsAndDownloadsTheLatestFileWithBasicCredentials) {
    // The password holds a colon, a space and a letter outside ASCII. Basic joins user and
    // password with a colon, so one inside the password must not be taken for the separator.
    WebDAVServerFixture server({.kind = WebDAVServerKind::Rclone, .user = "backup", .password = "pa:ss wörd"});
    ASSERT_TRUE(server.start());
    auto t = transport(server.folderURL(), "backup", "pa:ss wörd");
    std::string bytes(300000, '\0');
    // Steps of 7, cut to one byte, run through all 256 values before repeating: index 36 gives 252
    // and index 37 gives 259, stored as 3. Zero bytes are among them, so treating the body as text
    // would damage it.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);

    const auto put = upload(t, bytes, QMSWebDAVLatestBackupFilename);
    ASSERT_FALSE(put.error) << put.error->localizedDescription();
    EXPECT_TRUE(put.onMain);
    // Read through the fixture and not through the transport, so a fault shared by upload and
    // download cannot hide.
    EXPECT_EQ(server.fileContents(QMSWebDAVLatestBackupFilename), bytes);

    const auto got = download(t);
    ASSERT_FALSE(got.error) << got.error->localizedDescription();
    EXPECT_TRUE(got.onMain);
    EXPECT_EQ(got.data, bytes);

    // A name with characters outside the plain set lands as that one file of the folder.
    ASSERT_FALSE(upload(t, "x", "a b#c?.bin").error);
    EXPECT_EQ(server.fileContents("a b#c?.bin"), "x");
}

TEST_F(WebDAVTransportPeerTest, MissingLatestFileAndRefusedCredentialsAreReported) {
    WebDAVServerFixture server({.kind = WebDAVServerKind::Rclone, .user = "backup", .password = "right"});
    ASSERT_TRUE(server.start());
    const auto missing = download(transport(server.folderURL(), "backup", "right"));
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->domain, QMSWebDAVErrorDomain);
    EXPECT_EQ(missing.error->code, 404);
    EXPECT_EQ(missing.error->localizedDescription(), "WebDAV server returned HTTP 404.");
    EXPECT_FALSE(missing.data);

    // The wrong password goes with the request, once more in answer to the challenge, then the
    // next challenge is cancelled.
    const auto refused = upload(transport(server.folderURL(), "backup", "wrong"), "x", "f.bin");
    ASSERT_TRUE(refused.error);
    expectCredentialsRefused(*refused.error);
    // The refused upload must leave no file behind, not even an empty one.
    EXPECT_EQ(server.fileNames(), std::vector<std::string>{});
}

TEST_F(WebDAVTransportPeerTest, AnUploadIntoAFolderTheServerLacksSaysSoAndNamesTheFolder) {
    WebDAVServerFixture server({.kind = WebDAVServerKind::Rclone, .user = "backup", .password = "right"});
    ASSERT_TRUE(server.start());
    std::string folder = server.folderURL();
    // Ensures a slash before the new folder name; without it the name would be glued onto the last
    // part of the path.
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += "not-made-yet/";
    const auto put = upload(transport(folder, "backup", "right"), "x", QMSWebDAVLatestBackupFilename);
    ASSERT_TRUE(put.error);
    EXPECT_EQ(put.error->domain, QMSWebDAVErrorDomain);
    // Servers differ in how they answer a PUT into a missing folder, so both 404 and 409 are
    // accepted, and the message must be the same for either.
    EXPECT_TRUE(put.error->code == 404 || put.error->code == 409) << put.error->code;
    EXPECT_EQ(put.error->localizedDescription(),
              "The folder “" + foundation::URL::parse(folder)->path() + "” does not exist on the WebDAV server.");
    EXPECT_EQ(server.fileNames(), std::vector<std::string>{});
}

TEST_F(WebDAVTransportPeerTest, DigestChallengeIsAnsweredOnceAndAWrongPasswordIsReportedAsRefused) {
    WebDAVServerFixture server({.kind = WebDAVServerKind::LighttpdDigest, .user = "alice", .password = "digest-secret"});
    ASSERT_TRUE(server.start());
    const auto put = upload(transport(server.folderURL(), "alice", "digest-secret"), "digest bytes", "d.bin");
    // The server's log is added to the failure text, because a refused Digest answer is hard to
    // explain from the client's error alone.
    ASSERT_FALSE(put.error) << put.error->localizedDescription() << "\n" << server.log();
    EXPECT_EQ(server.fileContents("d.bin"), "digest bytes");

    // The file is put there by the fixture, so the download is tested independently of the upload
    // above.
    server.writeFile(QMSWebDAVLatestBackupFilename, "latest");
    // data is an optional, so a failed download leaves it empty and the comparison fails without a
    // separate error check.
    EXPECT_EQ(download(transport(server.folderURL(), "alice", "digest-secret")).data, "latest");

    const auto refused = download(transport(server.folderURL(), "alice", "nope"));
    ASSERT_TRUE(refused.error);
    expectCredentialsRefused(*refused.error);
    EXPECT_FALSE(refused.data);
}

class WebDAVTransportScriptedPeerTest : public WebDAVTransportPeerTest {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    // There is no slash at the end, yet the routes below are "/dav/ok.bin" and the like: the
    // transport has to put the slash between folder and name.
    std::string folder() const { return server.baseURL() + "/dav"; }
    testsupport::HTTPFixtureServer server;
};

TEST_F(WebDAVTransportScriptedPeerTest, RequestsCarryBasicCredentialsAndRedirectsAreNotFollowed) {
    server.setRoute("PUT /dav/ok.bin", Dictionary{{"status", 204}});
    server.setRoute("PUT /dav/moved301.bin", Dictionary{{"status", 301}, {"headers", Dictionary{{"Location", "/elsewhere/a"}}}});
    server.setRoute("PUT /dav/moved302.bin", Dictionary{{"status", 302}, {"headers", Dictionary{{"Location", "/elsewhere/b"}}}});
    // The redirect targets would answer with success, so a followed redirect would show up as an
    // upload without an error.
    server.setRoute("/elsewhere/*", Dictionary{{"status", 201}});
    auto t = transport(folder(), "user", "pw");

    EXPECT_EQ(code(upload(t, "body", "ok.bin")), 0);
    for (const long status : {301L, 302L}) {
        const auto moved = upload(t, "body", "moved" + std::to_string(status) + ".bin");
        ASSERT_TRUE(moved.error);
        EXPECT_EQ(moved.error->domain, QMSWebDAVErrorDomain);
        EXPECT_EQ(moved.error->code, status);
    }
    const auto requests = server.requests();
    // Three uploads make three requests, so no redirect was followed and no request had to be
    // repeated for its credentials.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto &request : requests) {
        // rfind with position 0 matches only at the start, so this asks whether the path begins
        // with "/dav/".
        EXPECT_EQ(request.string("path").rfind("/dav/", 0), 0u) << request.string("path");
        const auto headers = *request["headers"].asDictionary();
        // The header is on each request although the server never issued a challenge, so the
        // credentials go out unasked.
        EXPECT_EQ(headers.string("authorization"), "Basic dXNlcjpwdw==");
        EXPECT_EQ(headers.string("content-type"), "application/octet-stream");
    }
    EXPECT_EQ(requests[0].string("body"), "body");
}

TEST_F(WebDAVTransportScriptedPeerTest, RefusedCredentialsAreSentTwiceAtMost) {
    server.setRoute("/dav/*", Dictionary{{"status", 201}, {"basicAuth", "user:right"}});
    const auto refused = upload(transport(folder(), "user", "wrong"), "body", "f.bin");
    ASSERT_TRUE(refused.error);
    expectCredentialsRefused(*refused.error);
    // With the request, then once in answer to the challenge; the next challenge is cancelled.
    EXPECT_EQ(server.requests().size(), 2u);
    // The same route accepts the right password, so the refusal above was due to the password and
    // not to the route.
    EXPECT_EQ(code(upload(transport(folder(), "user", "right"), "body", "f.bin")), 0);
}

TEST_F(WebDAVTransportScriptedPeerTest, OversizedAndStalledDownloadsFail) {
    // One byte over the limit: stopped while it arrives, reported as too large.
    server.setRoute("GET /dav/Tallowgate-latest.tallowgatebackup", Dictionary{{"body", "0123456789ABCDEF"}, {"repeat", 1310720}});
    // 16 bytes repeated 1310720 times make 20971520 bytes, exactly the limit, which must still be
    // accepted.
    server.setRoute("GET /dav2/Tallowgate-latest.tallowgatebackup", Dictionary{{"body", "0123456789ABCDEF"}, {"repeat", 1310720}});
    const auto exact = download(transport(server.baseURL() + "/dav2", "u", "p"));
    ASSERT_FALSE(exact.error) << exact.error->localizedDescription();
    EXPECT_EQ(exact.data->size(), 20971520u);

    // One byte repeated 20971521 times, one more than the accepted size.
    server.setRoute("GET /dav/Tallowgate-latest.tallowgatebackup",
                    Dictionary{{"body", "x"}, {"repeat", 20971521}});
    const auto big = download(transport(folder(), "u", "p"));
    ASSERT_TRUE(big.error);
    EXPECT_TRUE(big.error->is(QMSWebDAVErrorDomain, QMSWebDAVErrorTooLarge));
    // What had arrived before the stop is not handed over as data.
    EXPECT_FALSE(big.data);

    server.setRoute("GET /slow/Tallowgate-latest.tallowgatebackup", Dictionary{{"delay", 30}, {"body", "late"}});
    auto quick = QMSWebDAVTransport::defaultConfiguration();
    // Well below the route's delay of 30, so the request times out before the answer comes.
    quick.timeoutIntervalForRequest = 1;
    const auto stalled = download(transport(server.baseURL() + "/slow", "u", "p", quick));
    ASSERT_TRUE(stalled.error);
    // No status ever arrived, so the error keeps the URL loading domain and not the WebDAV one.
    EXPECT_TRUE(stalled.error->is(sys::kURLErrorDomain, sys::kURLErrorTimedOut));
}

TEST(WebDAVTransportTest, ChallengeRule) {
    using D = sys::AuthChallengeDisposition;
    struct Case {
        const char *method;
        const char *host;
        bool proxy;
        int failures;
        D expected;
    };
    // The rows show the order of the rule. Methods other than Basic and Digest get the default
    // handling, even with a proxy, another host and earlier failures, as in the last row. For
    // those two, whatever their case, the credential is used only on the first try, not for a
    // proxy, and only for the same host. Host names match without regard to case but as a whole: a
    // longer name that merely begins with the right one is cancelled.
    const Case cases[] = {
        {"Basic", "dav.example.test", false, 0, D::UseCredential},
        {"Digest", "DAV.Example.TEST", false, 0, D::UseCredential},
        {"basic", "dav.example.test", false, 0, D::UseCredential},
        {"Basic", "dav.example.test", false, 1, D::CancelAuthenticationChallenge},
        {"Digest", "dav.example.test", true, 0, D::CancelAuthenticationChallenge},
        {"Basic", "other.example.test", false, 0, D::CancelAuthenticationChallenge},
        {"Basic", "dav.example.test.evil", false, 0, D::CancelAuthenticationChallenge},
        {"Bearer", "dav.example.test", false, 0, D::PerformDefaultHandling},
        {"Negotiate", "other.example.test", true, 2, D::PerformDefaultHandling},
    };
    for (const auto &c : cases) {
        // A new challenge for each row, so no field carries over from the row before.
        sys::URLAuthenticationChallenge challenge;
        challenge.authenticationMethod = c.method;
        challenge.host = c.host;
        challenge.isProxy = c.proxy;
        challenge.previousFailureCount = c.failures;
        EXPECT_EQ(QMSWebDAVTransport::dispositionForChallenge(challenge, "dav.example.test"), c.expected)
            << c.method << " " << c.host << " proxy=" << c.proxy << " failures=" << c.failures;
    }
}

TEST(WebDAVTransportTest, StatusOutside2xxWinsOverTheNetworkError) {
    sys::HTTPURLResponse response;
    const auto network = sys::makeURLError(sys::kURLErrorTimedOut);
    struct Case {
        long status;
        bool withNetworkError;
        long expectedCode;  // 0: no error
        const char *domain;
    };
    // 299 and 300 mark the upper edge of success and 199 lies just below the lower one. 404 with a
    // network error stays 404, while 201 with a network error gives the network error, since a
    // good status does not prove that the exchange was completed. Status 0 also yields to the
    // network error.
    const Case cases[] = {{200, false, 0, ""},     {204, false, 0, ""},          {299, false, 0, ""},
                          {300, false, 300, QMSWebDAVErrorDomain},               {404, true, 404, QMSWebDAVErrorDomain},
                          {199, false, 199, QMSWebDAVErrorDomain},               {0, true, sys::kURLErrorTimedOut, sys::kURLErrorDomain},
                          {201, true, sys::kURLErrorTimedOut, sys::kURLErrorDomain}};
    for (const auto &c : cases) {
        response.statusCode = c.status;
        const auto error = QMSWebDAVTransport::errorForResponse(response, c.withNetworkError ? std::optional(network) : std::nullopt);
        EXPECT_EQ(error ? error->code : 0, c.expectedCode) << c.status;
        // Rows that expect no error have an empty domain, so the domain is compared only when
        // there is an error.
        if (error) {
            EXPECT_EQ(error->domain, c.domain) << c.status;
        }
    }
    // With neither a response nor a network error the function reports no error.
    EXPECT_FALSE(QMSWebDAVTransport::errorForResponse(std::nullopt, std::nullopt));
}

}  // namespace
