#pragma once
// The extension's transparent listeners: they take the TCP connections and UDP datagrams that the
// interception table diverts (Interception.h), with their original destinations, and offer each
// as a flow to a provider, as the flow injector does for loopback connections. A flow no provider
// takes is carried directly, from a socket carrying the extension's own mark so the table lets
// it pass. UDP answers reach the client from the address it sent to (a transparent socket bound
// to that address).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "platform/foundation/Error.h"
#include "platform/netext/AppProxyFlow.h"
#include "platform/netext/FlowOwner.h"
#include "platform/netext/Interception.h"
#include "platform/netext/NetworkTypes.h"

namespace netext {

// Copies bytes both ways between two connected stream sockets until both directions ended
// (each end's close is passed on as a write shutdown), passing each piece on as it arrives
// (TCP_NODELAY on TCP ends); closes neither. beforeAnswer (may be empty) runs once on the
// relay's thread as soon as the relay has a moment (nothing waits to be passed on, or a first
// piece has been), and at the latest before anything from b (or its end) reaches a.
void relayStreams(int a, int b, const std::function<void()> &beforeAnswer = {});

// The numeric endpoint of a socket address, and back (nullopt for a host name or another family).
Endpoint endpointOfAddress(const sockaddr_storage &address);
std::optional<sockaddr_storage> addressOfEndpoint(const Endpoint &endpoint);

class Interceptor {
public:
    // Offers a flow: remote is its original destination, fd the client's end (a TCP socket, or
    // for UDP a datagram socket pair end that carries frames, encodeDatagramFrame). The offer
    // owns fd in every case; true when a provider took the flow. Called on a worker thread.
    using Offer = std::function<bool(bool udp, const Endpoint &remote, int fd, const FlowMetadata &metadata)>;
    // What is known about the process that owns the client's socket, which the interceptor has
    // found by its addresses (findFlowSocket) once for the flow. Not called when no socket is
    // found (its program ended): the flow's metadata then names no program.
    using OwnerLookup = std::function<FlowMetadata(const FlowSocket &socket)>;

    // TCP flows let go directly without being offered (called on a worker thread; either may be
    // empty). ahead: asked before the flow's program is looked up, whether it goes directly
    // whatever its program; its connection is then begun at once (and reset should the flow be
    // taken after all). decide: with the flow's metadata, true when it goes directly; else it is
    // offered.
    struct DirectFlows {
        std::function<bool(const Endpoint &remote)> ahead;
        std::function<bool(const Endpoint &remote, const FlowMetadata &metadata)> decide;
    };

    // Opens the listeners (loopback, ports chosen by the system). Needs CAP_NET_ADMIN.
    static foundation::Expected<std::shared_ptr<Interceptor>> start(Offer offer, OwnerLookup owner, DirectFlows direct = {});
    ~Interceptor();
    Interceptor(const Interceptor &) = delete;
    Interceptor &operator=(const Interceptor &) = delete;

    // The plan's listener ports; the caller fills in what to divert.
    interception::Plan plan() const;
    // Why IPv6 cannot be intercepted (no listener on ::1: the machine has no IPv6 loopback);
    // nullopt when it can.
    std::optional<std::string> ipv6Unavailable() const;
    // Closes the listeners; flows under way go on until they end.
    void stop();

    struct State;

private:
    Interceptor() = default;
    std::shared_ptr<State> state_;
};

}  // namespace netext
