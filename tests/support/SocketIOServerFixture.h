#pragma once
// A management server on loopback for the Socket.IO client and the management-server client:
// Debian's python3-socketio (Socket.IO 5, python3-engineio for Engine.IO 4) on python3-aiohttp,
// running tests/support/socketio_server.py. It keeps accounts, registered clients with their
// tokens and a key/value store in its temp folder, so a server stopped and started again on the
// same port still knows them. See the script for the control members and the commands.
//
//   testsupport::SocketIOServerFixture server;
//   server.addAccount("alice", "secret");
//   ASSERT_TRUE(server.start());                 // plain, endpoint "/ticket"
//   ... connect a client to 127.0.0.1:server.port() ...
//   server.setControl({{"dropOn", "set"}});
//   server.events()                              // what the server received, oldest first

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "support/PeerProcess.h"
#include "support/StunnelFixture.h"

namespace testsupport {

class SocketIOServerFixture {
public:
    struct Options {
        std::string path = "/ticket";
        double pingInterval = 25, pingTimeout = 20;
        // TLS with this certificate (issue it for "localhost").
        std::optional<TestCertificate> certificate;
    };
    SocketIOServerFixture() = default;
    explicit SocketIOServerFixture(Options options) : options_(std::move(options)) {}
    ~SocketIOServerFixture();

    // Starts the server on port (0: a free one; a restart passes the old port) and waits until
    // it listens; false (test failed) otherwise.
    bool start(std::uint16_t port = 0);
    // Stops the server (SIGTERM, then SIGKILL); its state stays in the folder.
    void stop();
    bool isRunning() const { return process_.isRunning(); }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/ticket", or "https://localhost:PORT/ticket" with TLS.
    std::string url() const;

    // An account the "register" command accepts (written to the store; works while running).
    void addAccount(const std::string &user, const std::string &password);
    // Replaces the control members the server reads at every event.
    void setControl(const foundation::Dictionary &control);
    // Every event received, oldest first: {"event", "data", "sid"}.
    std::vector<foundation::Dictionary> events() const;
    // Only the events named name, oldest first.
    std::vector<foundation::Dictionary> events(const std::string &name) const;
    // The store: "accounts", "clients", "tokens", "values".
    foundation::Dictionary store() const;
    // The server's output so far, for failure messages.
    std::string output() const { return process_.output(); }

private:
    // Replaces the folder's file name with contents as JSON, in one step for the server.
    void replaceJSONFile(const std::string &name, const foundation::Dictionary &contents) const;
    Options options_;
    TempFolder folder_{"tallowgate-socketio"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
