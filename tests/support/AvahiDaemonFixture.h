#pragma once
// A real avahi-daemon for the DNS-SD tests: it runs in a network, mount and host-name namespace of
// its own (its interfaces the namespace's loopback and, as Debian configures it, a veth pair
// inside the namespace; its runtime folder private), so nothing it announces leaves the
// namespace, and it talks on a private system bus that DBUS_SYSTEM_BUS_ADDRESS names while the
// fixture lives. Making namespaces needs root: tests
// check canRun() and skip otherwise.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/PrivateBusFixture.h"

namespace testsupport {

class PeerProcess;
class TempFolder;

// One service as `avahi-browse -rpt` resolves it.
struct BrowsedService {
    std::string name;  // unescaped
    std::string type;
    std::string host;  // "name.local"
    int port = 0;
    std::vector<std::string> txt;  // the TXT strings, unquoted
};

class AvahiDaemonFixture {
public:
    enum class Configuration {
        // Announces on the namespace's loopback only (allow-interfaces=lo).
        LoopbackOnly,
        // The configuration Debian ships; the namespace has a
        // veth interface with a private address (10.251.77.2) for it. Avahi 0.8 announces on
        // loopback too.
        Debian,
        // Debian's with "deny-interfaces=lo": announced on the network address only, as Avahi
        // before 0.7 did and as servers that keep it off loopback do.
        DebianWithoutLoopback,
    };

    // hostName: what the daemon announces as this host ("name" of "name.local"); with Debian's
    // configuration it is the namespace's own host name.
    explicit AvahiDaemonFixture(std::string hostName = "tallowgate-test",
                                Configuration configuration = Configuration::LoopbackOnly);
    ~AvahiDaemonFixture();
    AvahiDaemonFixture(const AvahiDaemonFixture &) = delete;
    AvahiDaemonFixture &operator=(const AvahiDaemonFixture &) = delete;

    // True when namespaces can be made (root); the caller skips otherwise.
    static bool canRun();

    // Starts the private system bus; the daemon is started apart so tests can publish first. Every
    // fixture of one test program puts its bus at the same address: the D-Bus library under the
    // Avahi client reads DBUS_SYSTEM_BUS_ADDRESS only once per process.
    bool startBus();
    // Starts avahi-daemon and waits (10 s at most) until it runs; the test fails otherwise.
    bool startDaemon();
    // Stops the daemon (the bus stays).
    void stopDaemon();
    // Stops the running daemon's process where it is (SIGSTOP), so that calls to it wait for an
    // answer as they do on a hung daemon, or lets it go on; stopDaemon() lets it go on first.
    void pauseDaemon(bool paused);

    // The services of type (and subtype form "_sub._sub._type._tcp") that avahi-browse resolves now.
    std::vector<BrowsedService> browse(const std::string &type) const;
    // Waits (10 s at most) until browsing type finds a service for which match answers true.
    bool waitForService(const std::string &type, const std::function<bool(const BrowsedService &)> &match) const;
    // Waits until browsing type finds no service named name.
    bool waitForNoService(const std::string &type, const std::string &name) const;

    const std::string &hostName() const { return hostName_; }
    const std::string &busAddress() const { return bus_.address(); }

private:
    std::string hostName_;
    Configuration configuration_;
    std::string busFolder_;
    PrivateBusFixture bus_{PrivateBusFixture::kSystemBusVariable};
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<PeerProcess> daemon_;
};

}  // namespace testsupport
