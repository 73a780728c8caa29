/*
 * Lists the machine's network interface addresses by walking the getifaddrs list, or hands the
 * question to a replacement source. The installed source is process-wide state guarded by a mutex;
 * an empty function there means the system's own list is used.
 */
#include "platform/system/InterfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <mutex>

namespace sys {

namespace {

std::mutex sourceMutex;

InterfaceAddressSource &installedSource() {
    static InterfaceAddressSource source;
    return source;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        InterfaceAddress item;
        item.name = entry->ifa_name ? entry->ifa_name : "";
        if (const sockaddr *sa = entry->ifa_addr) {
            char text[INET6_ADDRSTRLEN] = {};
            if (sa->sa_family == AF_INET &&
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text)) {
                item.family = AF_INET;
                item.address = text;
            } else if (sa->sa_family == AF_INET6 &&
                       inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text)) {
                item.family = AF_INET6;
                item.address = text;
            } else {
                // Entries of another family, or whose text conversion failed, keep their family
                // number but an empty address, so callers should test address before using it.
                item.family = sa->sa_family;
            }
        }
        out.push_back(std::move(item));
    }
    freeifaddrs(list);
    return out;
}

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    InterfaceAddressSource source;
    {
        std::lock_guard lock(sourceMutex);
        source = installedSource();
    }
    // Runs on a copy, after the lock is released, so a source may itself call
    // setInterfaceAddressSource without deadlocking.
    return source ? source() : systemInterfaceAddresses();
}

void setInterfaceAddressSource(InterfaceAddressSource source) {
    std::lock_guard lock(sourceMutex);
    installedSource() = std::move(source);
}

}  // namespace sys
