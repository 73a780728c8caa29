#include "support/SOCKSServerFixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempHome.h"

namespace testsupport {

MicrosocksFixture::MicrosocksFixture(MicrosocksOptions options) : options_(std::move(options)) {}

MicrosocksFixture::~MicrosocksFixture() { stop(); }

bool MicrosocksFixture::start() {
    std::string program = requireProgram("microsocks", "microsocks");
    if (program.empty()) return false;
    bool fixedPort = port_ != 0;
    // A free port can be taken between the probe and the server's bind; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!fixedPort) port_ = freeTCPPort();
        std::vector<std::string> arguments = {"-i", options_.listenAddress, "-p", std::to_string(port_)};
        if (options_.username && options_.password) {
            arguments.insert(arguments.end(), {"-u", *options_.username, "-P", *options_.password});
        }
        if (!process_.launch(program, arguments)) return false;
        if (waitForTCPPort(options_.listenAddress, port_, 10) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "microsocks did not start listening:\n" << process_.output();
    return false;
}

void MicrosocksFixture::stop() { process_.stop(); }

DantedFixture::DantedFixture(DantedOptions options) : options_(options) {}

DantedFixture::~DantedFixture() { stop(); }

bool DantedFixture::start() {
    std::string program = requireProgram("danted", "dante-server");
    if (program.empty() || folder_.path().empty()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeTCPPort();
        std::string config = "logoutput: stderr\n"
                             "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n"
                             "external: " + options_.external + "\n";
        config += options_.requireUsername ? "socksmethod: username\n" : "socksmethod: none\n";
        config += "clientmethod: none\n";
        // Started as root (CI containers) danted insists on the users it switches between.
        if (::geteuid() == 0) config += "user.privileged: root\nuser.unprivileged: nobody\n";
        if (options_.udp)
            config += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate }\n"
                      "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
        config += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
        std::string configPath = folder_.write("danted.conf", config, 0644);
        if (!process_.launch(program, {"-f", configPath, "-p", folder_.file("danted.pid"), "-N", "1"})) return false;
        if (waitForTCPPort(port_, 10) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "danted did not start listening:\n" << process_.output();
    port_ = 0;
    return false;
}

void DantedFixture::stop() {
    // danted's negotiate, request and i/o children run in its process group (under titles of
    // their own, "danted: io-child ..."): they go with it, and stop returns once they are gone.
    process_.stop();
}

}  // namespace testsupport
