#pragma once
// A real HTTP proxy (Debian's tinyproxy) on a free 127.0.0.1 port, for tests of the HTTP
// CONNECT tunnel. It runs in the foreground (tinyproxy -d -c <config>) with its configuration
// in a temp folder of its own, accepts clients from 127.0.0.1 only, and allows CONNECT to any
// port. With basic-auth credentials it answers 407 to a request without them.
//
//     testsupport::TinyproxyFixture proxy({.basicAuthUser = "user", .basicAuthPassword = "pass"});
//     ASSERT_TRUE(proxy.start());
//     connect to 127.0.0.1:proxy.port() ...
//
// A missing tinyproxy fails the test naming the package. The proxy stops when the object goes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testsupport {

struct TinyproxyOptions {
    // When both are set the proxy demands Basic authentication with them.
    std::optional<std::string> basicAuthUser = std::nullopt;
    std::optional<std::string> basicAuthPassword = std::nullopt;
    // Further configuration lines appended as written.
    std::vector<std::string> extraConfigLines = {};
};

class TinyproxyFixture {
public:
    explicit TinyproxyFixture(TinyproxyOptions options = {});
    ~TinyproxyFixture();

    // Starts the proxy and waits until it accepts connections; false (test failed) otherwise.
    bool start();
    // Stops the proxy (also done by the destructor).
    void stop();
    // The proxy's port on 127.0.0.1 (0 before start()).
    std::uint16_t port() const { return port_; }
    // The proxy's log output so far (for failure messages).
    std::string log() const { return process_.output(); }

private:
    TinyproxyOptions options_;
    TempFolder folder_{"tallowgate-tinyproxy"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
