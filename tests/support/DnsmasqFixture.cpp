#include "support/DnsmasqFixture.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/TempHome.h"

namespace testsupport {

DnsmasqFixture::DnsmasqFixture(DnsmasqOptions options) : options_(std::move(options)) {}

DnsmasqFixture::~DnsmasqFixture() { stop(); }

bool DnsmasqFixture::start() {
    std::string program = requireProgram("dnsmasq", "dnsmasq-base");
    if (program.empty() || folder_.path().empty()) return false;
    // dnsmasq drops root to "nobody" by default; stay the test's own user instead.
    const passwd *pw = ::getpwuid(::geteuid());
    std::string user = pw && pw->pw_name ? pw->pw_name : "root";
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeUDPPort();
        std::string config = "port=" + std::to_string(port_) +
                             "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
                             "no-negcache\nlog-queries\nuser=" + user + "\nlocal=/test/\nlocal-ttl=" +
                             std::to_string(options_.ttl) + "\n";
        for (const auto &line : options_.configLines) config += line + "\n";
        std::string configPath = folder_.write("dnsmasq.conf", config, 0600);
        if (!process_.launch(program, {"--keep-in-foreground", "--log-facility=-", "--pid-file=" + folder_.file("dnsmasq.pid"),
                                       "--conf-file=" + configPath}))
            return false;
        if (waitForTCPPort(port_, 10) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "dnsmasq did not start listening:\n" << process_.output();
    port_ = 0;
    return false;
}

void DnsmasqFixture::stop() { process_.stop(); }

}  // namespace testsupport
