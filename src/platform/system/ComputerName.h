#pragma once
// The computer's names: the user-visible computer name (the "pretty" host name that
// hostnamectl keeps in /etc/machine-info, the Linux counterpart of the computer name of the
// system configuration), the network host name of the process information and the local host
// name announced over multicast DNS. Tests replace
// both with fixed values. Thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

class ComputerName {
public:
    ComputerName() = delete;

    // The user-visible computer name; empty when none is set.
    static std::string current();
    // The host name (gethostname); empty when it cannot be read.
    static std::string hostName();
    // The local host name the DNS-SD responder announces (avahi-daemon's "host" of "host.local");
    // empty while no responder runs. Set by the responder's client.
    static std::string localHostName();
    static void setLocalHostName(std::string name);
    // Called (on the setter's thread, outside any lock) with each new local host name, so that
    // other processes can be told it; nullptr: none.
    static void setLocalHostNameObserver(std::function<void(const std::string &name)> observer);

    // PRETTY_HOSTNAME of a machine-info file's contents (environment-file syntax: comments,
    // single or double quotes, backslash escapes); empty when absent.
    static std::string prettyHostNameFromMachineInfo(std::string_view contents);

    // Test support: fixed answers for current() and hostName(); nullopt restores the system's.
    static void setForTesting(std::optional<std::string> computerName, std::optional<std::string> hostName);
};

}  // namespace sys
