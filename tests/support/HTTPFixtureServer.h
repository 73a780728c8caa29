#pragma once
// A small HTTP or HTTPS server on a free 127.0.0.1 port (python3's http.server) whose answers a
// test chooses: for URL-loading clients (redirects, authentication challenges, slow or large
// bodies, dropped connections) and for the ticket server of managed connections.
//
//   testsupport::HTTPFixtureServer server;
//   ASSERT_TRUE(server.start());
//   server.setRoute("GET /ticket/*/status", {{"body", R"({"revision": 2})"}});
//   ... request server.baseURL() + "/ticket/1111-2222-3333-4444/UUID/status" ...
//   server.requests()   // every request received: method, path, headers, body
//
// A route is a pattern "METHOD /path" or "/path" (shell wildcards) with these members:
//   "status" (default 200), "headers" (dictionary), "body" (text), "repeat" (the body repeated
//   that many times), "delay" (seconds before the reply), "drop" (close without a reply),
//   "basicAuth" ("user:password": 401 with a Basic challenge unless the request carries it),
//   "echoUUID" (the body is a JSON object whose "UUID" becomes the path's fourth segment).
// Later routes with the same pattern replace earlier ones; the first matching pattern in the
// order set answers; without one the server answers 404 with an empty body.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "support/PeerProcess.h"
#include "support/StunnelFixture.h"

namespace testsupport {

class HTTPFixtureServer {
public:
    HTTPFixtureServer() = default;
    ~HTTPFixtureServer();

    // Starts plain HTTP, or HTTPS with certificate; false (test failed) when it does not listen.
    bool start(std::optional<TestCertificate> certificate = std::nullopt);
    void stop();
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT", or "https://localhost:PORT" with a certificate (issue it for
    // "localhost").
    std::string baseURL() const;

    void setRoute(const std::string &pattern, const foundation::Dictionary &route);
    void clearRoutes();
    // The requests received so far, oldest first: "method", "path", "headers" (names
    // lower-cased), "body".
    std::vector<foundation::Dictionary> requests() const;

private:
    void writeRoutes() const;
    TempFolder folder_{"tallowgate-http"};
    PeerProcess process_;
    std::vector<std::pair<std::string, foundation::Dictionary>> routes_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace testsupport
