#pragma once
// Real SOCKS5 servers on a free loopback port (127.0.0.1; microsocks also on ::1), each in a temp folder of its own and stopped
// when the object goes. A missing program fails the test naming its Debian package.
//
//   MicrosocksFixture (Debian's microsocks): no authentication, or username/password with
//   -u/-P.
//
//       testsupport::MicrosocksFixture socks({.username = "alice", .password = "secret"});
//       ASSERT_TRUE(socks.start());
//
//   DantedFixture (Debian's dante-server, run as "danted -f <conf>" in the foreground): accepts
//   clients from 127.0.0.0/8 and connects anywhere through lo. With requireUsername it offers
//   only the username/password method, so a client offering "no authentication" gets method FF.
//   With udp it also passes UDP ASSOCIATE from loopback clients and the replies of any host to
//   them, so datagrams can be relayed (to targets on loopback only: the external side is lo).

#include <cstdint>
#include <optional>
#include <string>

#include "support/PeerProcess.h"

namespace testsupport {

struct MicrosocksOptions {
    // When both are set the server demands username/password authentication with them.
    std::optional<std::string> username = std::nullopt;
    std::optional<std::string> password = std::nullopt;
    // The loopback address it listens on ("127.0.0.1" or "::1").
    std::string listenAddress = "127.0.0.1";
};

class MicrosocksFixture {
public:
    explicit MicrosocksFixture(MicrosocksOptions options = {});
    ~MicrosocksFixture();

    // Starts the server on port() (a free port unless one was chosen with usePort) and waits
    // until it accepts connections; false (test failed) otherwise.
    bool start();
    // Uses port instead of a free one (set before start(); for a server that starts late on a
    // port a client already knows).
    void usePort(std::uint16_t port) { port_ = port; }
    void stop();
    std::uint16_t port() const { return port_; }
    std::string log() const { return process_.output(); }

private:
    MicrosocksOptions options_;
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

struct DantedOptions {
    // Offer only the username/password method (else only "no authentication").
    bool requireUsername = false;
    // Pass UDP ASSOCIATE and UDP replies explicitly (see above).
    bool udp = false;
    // The interface (or address) outgoing connections leave from.
    std::string external = "lo";
};

class DantedFixture {
public:
    explicit DantedFixture(DantedOptions options = {});
    ~DantedFixture();

    // Starts the server and waits until it accepts connections; false (test failed) otherwise.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::string log() const { return process_.output(); }

private:
    DantedOptions options_;
    TempFolder folder_{"tallowgate-danted"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
