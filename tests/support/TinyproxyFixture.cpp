/*
 * Writes a tinyproxy configuration, launches the program on it and waits for the port to answer.
 * Each attempt uses a fresh port and rewrites the same file, and port_ returns to 0 once all
 * attempts have failed.
 */
#include "support/TinyproxyFixture.h"

#include "support/TempHome.h"

namespace testsupport {

TinyproxyFixture::TinyproxyFixture(TinyproxyOptions options) : options_(std::move(options)) {}

TinyproxyFixture::~TinyproxyFixture() { stop(); }

bool TinyproxyFixture::start() {
    std::string program = requireProgram("tinyproxy", "tinyproxy");
    if (program.empty() || folder_.path().empty()) return false;
    // A port can be taken between the probe and tinyproxy's bind; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeTCPPort();
        std::string config = "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                             "DisableViaHeader Yes\n";
        // One credential without the other adds no BasicAuth line, so the proxy then asks for
        // none.
        if (options_.basicAuthUser && options_.basicAuthPassword)
            config += "BasicAuth " + *options_.basicAuthUser + " " + *options_.basicAuthPassword + "\n";
        for (const auto &line : options_.extraConfigLines) config += line + "\n";
        std::string configPath = folder_.write("tinyproxy.conf", config, 0600);
        if (!process_.launch(program, {"-d", "-c", configPath})) return false;
        // An answering port alone could belong to another process that took it, so tinyproxy must
        // also still be running.
        if (waitForTCPPort(port_, 10) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "tinyproxy did not start listening:\n" << process_.output();
    port_ = 0;
    return false;
}

void TinyproxyFixture::stop() { process_.stop(); }

}  // namespace testsupport
