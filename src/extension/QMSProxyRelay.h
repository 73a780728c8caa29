#pragma once
// QMSProxyRelay: what the transparent proxy provider knows of every live relay in its bridges
// set (TCP relays here; UDP and DNS-over-UDP relays derive from it too), so that stop, the
// end-flow message, traffic pauses and the snapshot can treat them alike.

#include <cstdint>
#include <memory>
#include <string>

class QMSProxyRelay {
public:
    enum class Kind { TCP, UDP, DNSUDP };
    virtual ~QMSProxyRelay() = default;

    virtual Kind relayKind() const = 0;
    // The flow id of the flow's events (empty for relays without one).
    virtual std::string monitorFlowID() const = 0;
    // The id of the proxy that carries the flow.
    virtual std::string proxyID() const = 0;
    // Ends the relay without a reason (an ordinary closed event), once.
    virtual void finishWithoutReason() = 0;
    // Ends the relay as the user asked (End Connection): an ordinary closed event, and the
    // program's connection is reset, so it stops at once instead of reading what is buffered.
    virtual void endByUser() { finishWithoutReason(); }

    struct Traffic {
        std::uint64_t bytesUp = 0;
        std::uint64_t bytesDown = 0;
        double lastTrafficAtMs = 0;
    };
    // The counters, read under the relay's own lock.
    virtual Traffic traffic() const = 0;
};
