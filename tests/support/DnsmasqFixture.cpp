/*
 * Runs dnsmasq as a child process on a configuration generated for each attempt. start() picks a
 * port, writes the file, launches the program and probes it over TCP, moving to another port if
 * that fails. The temp folder holds the configuration and the pid file.
 */
#include "support/DnsmasqFixture.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/TempHome.h"
#include "support/WaitFor.h"

namespace testsupport {

namespace {

// Whether a TCP connection to address:port succeeds within 10 s.
bool waitForListening(const std::string &address, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
    return waitFor([&] {
        // Each try needs a fresh socket, since one whose connect has failed cannot be relied on
        // for another.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }, 10, 0.05);
}

}  // namespace

DnsmasqFixture::DnsmasqFixture(DnsmasqOptions options) : options_(std::move(options)) {}

DnsmasqFixture::~DnsmasqFixture() { stop(); }

bool DnsmasqFixture::start() {
    std::string program = requireProgram("dnsmasq", "dnsmasq-base");
    if (program.empty() || folder_.path().empty()) return false;
    // dnsmasq drops root to "nobody" by default; stay the test's own user instead.
    const passwd *pw = ::getpwuid(::geteuid());
    std::string user = pw && pw->pw_name ? pw->pw_name : "root";
    // A free port may be taken by someone else before dnsmasq binds it: try a few.
    const int attempts = options_.port ? 1 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        port_ = options_.port ? options_.port : freeUDPPort();
        std::string config = "port=" + std::to_string(port_) + "\nlisten-address=" + options_.address +
                             "\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
                             "no-negcache\nlog-queries\nuser=" + user + "\nlocal=/test/\nlocal-ttl=" +
                             std::to_string(options_.ttl) + "\n";
        // The caller's lines come after the fixed ones and are not checked here; a line dnsmasq
        // rejects shows up as a failed start.
        for (const auto &line : options_.configLines) config += line + "\n";
        std::string configPath = folder_.write("dnsmasq.conf", config, 0600);
        if (!process_.launch(program, {"--keep-in-foreground", "--log-facility=-", "--pid-file=" + folder_.file("dnsmasq.pid"),
                                       "--conf-file=" + configPath}))
            return false;
        // A successful connection alone could have reached another program holding the port, so
        // our own process must be running as well.
        if (waitForListening(options_.address, port_) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "dnsmasq did not start listening:\n" << process_.output();
    port_ = 0;
    return false;
}

void DnsmasqFixture::stop() { process_.stop(); }

}  // namespace testsupport
