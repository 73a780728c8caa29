#pragma once
// A Secret Service of our own for the keychain's peer tests: a private session bus
// (dbus-daemon, no service activation) with gnome-keyring-daemon on it, whose login keyring is
// created and unlocked with a known password. Both run in a temp folder that is also the
// daemon's HOME and XDG_DATA_HOME (the keyring files lie in data/keyrings). While it runs,
// DBUS_SESSION_BUS_ADDRESS of this process names the private bus; stop() ends both daemons
// (their process groups) and restores the variable.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace testsupport {

class TempFolder;
class PrivateBusFixture;

class SecretServiceFixture {
public:
    // The login keyring's password.
    static constexpr const char *kPassword = "tallowgate-test-keyring";

    SecretServiceFixture();
    ~SecretServiceFixture();
    SecretServiceFixture(const SecretServiceFixture &) = delete;
    SecretServiceFixture &operator=(const SecretServiceFixture &) = delete;

    // Starts the bus and the keyring daemon, then waits (10 s at most) until ready() answers
    // true, e.g. until the service answers on the bus. False (and the test fails) otherwise.
    // Without loginKeyring the daemon starts with no keyring at all, as on a new account: the
    // service has no default collection, and the first item added has it ask the user (through
    // the prompter, see startPrompter) to create one.
    bool start(const std::function<bool()> &ready, bool loginKeyring = true);
    // Starts the desktop's prompter (gcr-prompter) on the private bus, showing its windows on the
    // X display DISPLAY names; it ends with stop(). False (and the test fails) when it is missing.
    bool startPrompter();
    // Ends both daemons and restores DBUS_SESSION_BUS_ADDRESS. Safe to call twice.
    void stop();
    // Ends the keyring daemon and starts it again on the same bus and files, with the login
    // keyring unlocked by the password or, when not unlocked, left locked as a new session
    // finds it before the user unlocks it (no prompt can unlock it: there is no prompter on the
    // bus). Waits (10 s at most) until ready() answers true.
    bool restart(bool unlocked, const std::function<bool()> &ready);
    // Points DBUS_SESSION_BUS_ADDRESS at the private bus again (after a TempHome unset it).
    void exportAddress() const;

    // Runs an xdotool command line on the display DISPLAY names; its standard output.
    static std::string xdotool(const std::string &arguments);
    // The visible window of the prompter's dialog (xdotool's id), or "" while there is none.
    static std::string promptWindow();

    // The private bus's address ("unix:path=...").
    const std::string &address() const { return address_; }
    // The folder where the keyring files are kept.
    std::string keyringFolder() const;

private:
    // Starts gnome-keyring-daemon on the bus, with the login keyring unlocked (created on first
    // use) or left as it lies on disk.
    bool startKeyring(bool unlock);
    // What the keyring daemon and the prompter run with: this fixture's home, data and runtime
    // folders and its private bus.
    std::vector<std::string> serviceEnvironment() const;

    std::unique_ptr<TempFolder> folder_;
    std::string address_;
    std::unique_ptr<PrivateBusFixture> bus_;
    pid_t keyring_ = -1;
    pid_t prompter_ = -1;
    bool savedAddressKnown_ = false;
    std::optional<std::string> savedAddress_;
};

}  // namespace testsupport
