#pragma once
// A private message bus for tests that talk D-Bus: one dbus-daemon (no service activation, every
// name may be owned, every message allowed) listening on a socket in a temp folder. While it
// runs, the environment variable given at construction (the session or the system bus address)
// names it; stop() ends the daemon and restores the variable.

#include <memory>
#include <optional>
#include <string>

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

    // The bus's address ("unix:path=...").
    const std::string &address() const { return address_; }

private:
    const char *variable_;
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<PeerProcess> daemon_;
    std::string address_;
    std::string socketFolder_;
    bool savedKnown_ = false;
    std::optional<std::string> saved_;
};

}  // namespace testsupport
