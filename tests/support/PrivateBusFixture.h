#pragma once
// A private message bus for tests that talk D-Bus: one dbus-daemon (no service activation unless
// a service folder is given, every name may be owned, every message allowed) listening on a
// socket in a temp folder. While it runs, the environment variable given at construction (the
// session or the system bus address) names it; stop() ends the daemon, and whatever it or its
// clients started that still names the bus, and restores the variable.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class PeerProcess;
class TempFolder;

class PrivateBusFixture {
public:
    static constexpr const char *kSessionBusVariable = "DBUS_SESSION_BUS_ADDRESS";
    static constexpr const char *kSystemBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

    // variable: the address variable to point at the bus while it runs; nullptr leaves the
    // environment alone.
    explicit PrivateBusFixture(const char *variable = kSessionBusVariable);
    ~PrivateBusFixture();
    PrivateBusFixture(const PrivateBusFixture &) = delete;
    PrivateBusFixture &operator=(const PrivateBusFixture &) = delete;

    // Puts the bus's socket in folder (which the caller makes and removes) instead of a temp folder
    // of its own, so that successive buses of one test program share an address. Before start().
    void setSocketFolder(std::string folder) { socketFolder_ = std::move(folder); }

    // Starts the daemon and waits (10 s at most) until its socket accepts; false (and the test
    // fails) otherwise.
    bool start();
    // Ends the daemon and restores the variable. Safe to call twice.
    void stop();
    // Points the variable at the bus again (after a TempHome unset it).
    void exportAddress() const;
    // Lets the bus start the services that folder's .service files describe (before start()).
    void setServiceDirectory(std::string folder) { serviceDirectory_ = std::move(folder); }
    // The processes, other than the daemon and this one, whose environment names the bus: its
    // clients and what it or they started (activated services inherit the address).
    std::vector<pid_t> processesNamingTheBus() const;
    // Their names (for messages).
    static std::string processNames(const std::vector<pid_t> &pids);

    // The bus's address ("unix:path=...").
    const std::string &address() const { return address_; }

private:
    const char *variable_;
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<PeerProcess> daemon_;
    std::string address_;
    std::string serviceDirectory_;
    pid_t daemonPid_ = 0;
    std::string socketFolder_;
    bool savedKnown_ = false;
    std::optional<std::string> saved_;
};

}  // namespace testsupport
