#pragma once
// The machine's network interface addresses, in the system's order (getifaddrs), with a source
// that tests replace.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sys {

struct InterfaceAddress {
    std::string name;     // interface name ("eth0")
    int family = 0;       // AF_INET, AF_INET6 ..., 0 for an entry without an address
    std::string address;  // numeric form; empty for an entry without an address
    bool operator==(const InterfaceAddress &) const = default;
};

using InterfaceAddressSource = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// Every entry of the current source; nullopt when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();
// The system's list (getifaddrs); nullopt when it fails.
std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses();
// Replaces the source (nullptr restores the system's).
void setInterfaceAddressSource(InterfaceAddressSource source);

}  // namespace sys
