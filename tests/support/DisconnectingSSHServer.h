#pragma once
// A small SSH server of our own on a free 127.0.0.1 port (python3 running
// disconnecting_ssh_server.py beside this file): each connection gets its version line and then a
// cleartext disconnect message with the given description, before any key exchange. It stops when
// the object goes.
//
//     testsupport::DisconnectingSSHServer server("Server is going down for maintenance");
//     ASSERT_TRUE(server.start());
//     connect to 127.0.0.1:server.port() ...

#include <cstdint>
#include <string>

#include "support/PeerProcess.h"

namespace testsupport {

class DisconnectingSSHServer {
public:
    explicit DisconnectingSSHServer(std::string description) : description_(std::move(description)) {}
    // Starts the server and waits until it listens; false (test failed, with its output) otherwise.
    bool start();
    // The port it listens on (0 before start()).
    std::uint16_t port() const { return port_; }

private:
    std::string description_;
    TempFolder folder_{"tallowgate-disconnecting-ssh"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
