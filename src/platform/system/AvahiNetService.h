#pragma once
// The NetService backend of a Linux desktop: services are announced by avahi-daemon through its
// client library (one entry group per publication, with its TXT record and subtypes). The client
// runs on a thread of its own and follows the daemon: publications made while it is not running
// are kept and announced once it starts, announced again after it restarts or after the host
// name changed, and renamed ("Name #2") when another host announces the same name. While the
// daemon runs, the host name it announces is the computer's local host name
// (ComputerName::localHostName).
//
// The daemon is reached on the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket),
// from the client's thread only: creating the backend does not wait for the bus or the daemon, nor
// do publish and withdraw (what they ask is handed to the client's thread, which announces it at
// once while the daemon runs), so a hung daemon or bus holds up none of their callers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/NetService.h"

namespace sys {

class AvahiNetServiceBackend : public NetServiceBackend {
public:
    enum class State {
        WaitingForDaemon,  // avahi-daemon is not running (or the system bus is missing): waits for it
        Running,           // publications are announced
        Failed,            // the client gave up (detail says why); nothing is announced any more
    };
    // Told of every change of state, on the client's thread; it must not call into the backend.
    using StateHandler = std::function<void(State state, const std::string &detail)>;

    // Starts the client; nullptr (with the reason in *error) when its thread cannot be started.
    static std::shared_ptr<AvahiNetServiceBackend> create(StateHandler handler = {}, std::string *error = nullptr);
    // Withdraws every publication and ends the client, waiting 2 s at most for a daemon or system
    // bus that does not answer (the client then ends by itself once they do).
    ~AvahiNetServiceBackend() override;
    AvahiNetServiceBackend(const AvahiNetServiceBackend &) = delete;
    AvahiNetServiceBackend &operator=(const AvahiNetServiceBackend &) = delete;

    // Accepts a well-formed service (type, subtypes, name, domain, port) at once, also while the
    // daemon is not running; false for one the daemon would refuse.
    bool publish(std::uint64_t id, const NetServiceInfo &info) override;
    void withdraw(std::uint64_t id) override;

    State state() const;
    // The host name the daemon announces ("host", without ".local"); empty unless running.
    std::string hostName() const;
    // The name a publication is announced under once the daemon confirmed it (another one after a
    // collision); empty until then.
    std::string announcedName(std::uint64_t id) const;

    // Splits a NetService type ("_http._tcp", "_http._tcp.,_printer,_sub") into the service type
    // and the subtypes in the responder's form ("_printer._sub._http._tcp"). False when the type
    // or a subtype is not valid DNS-SD.
    static bool splitType(const std::string &type, std::string *serviceType, std::vector<std::string> *subtypes);

    struct Impl;

private:
    AvahiNetServiceBackend();
    std::unique_ptr<Impl> impl_;
};

}  // namespace sys
