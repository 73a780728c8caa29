#pragma once
// A real DNS server (Debian's dnsmasq-base) on a free 127.0.0.1 port (or a given loopback address
// and port), UDP and TCP, serving
// records from a configuration in a temp folder of its own. It never forwards: names it does not
// know under "test" are NXDOMAIN, others REFUSED.
//
//     testsupport::DnsmasqFixture dns({.configLines = {"host-record=www.test,192.0.2.10,2001:db8::10",
//                                                      "cname=alias.test,www.test"}});
//     ASSERT_TRUE(dns.start());
//     ... ask 127.0.0.1:dns.port() ...
//
// A missing dnsmasq fails the test naming the package. The server stops when the object goes.

#include <cstdint>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testsupport {

struct DnsmasqOptions {
    // Configuration lines (dnsmasq.conf syntax) appended as written: host-record=, cname=, ...
    std::vector<std::string> configLines = {};
    // The TTL of the answers from the configuration.
    int ttl = 300;
    // Where it listens: a loopback IPv4 address, and a fixed port (0: a free one). A fixed port
    // below 1024 needs root; callers serialise such servers with a MachineLock.
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

class DnsmasqFixture {
public:
    explicit DnsmasqFixture(DnsmasqOptions options = {});
    ~DnsmasqFixture();

    // Starts dnsmasq and waits until it accepts TCP connections; false (test failed) otherwise.
    bool start();
    // Stops dnsmasq (also done by the destructor).
    void stop();
    // The server's port on its address, the same for UDP and TCP (0 before start()).
    std::uint16_t port() const { return port_; }
    // The server's log so far (queries are logged).
    std::string log() const { return process_.output(); }

private:
    DnsmasqOptions options_;
    TempFolder folder_{"tallowgate-dnsmasq"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
