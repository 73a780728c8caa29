/*
 * Drives a provider through its own queue and turns its callback answers into return values.
 * start, stop and sendMessage post work to that queue and poll a small shared state with
 * waitUntil, so a completion that arrives after the time-out still has somewhere valid to write.
 * Flow offers run synchronously on the queue instead and hand back the peer descriptor with the
 * provider's answer. In the other direction the provider calls applyTunnelNetworkSettings and
 * cancelProvider, whose outcome is kept for the test to read, partly under mutex_.
 */
#include "platform/netext/InProcessHost.h"

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Identifiers.h"
#include "platform/foundation/RunLoop.h"

namespace netext {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;

// Off the main thread pred is asked once more after the deadline, so a condition that came true
// during the last sleep still counts. A time-out of 0 there checks twice and never sleeps. pred
// runs repeatedly, so it should be cheap and free of side effects.
bool waitUntil(const std::function<bool()> &pred, double timeoutSeconds) {
    if (foundation::isMainThread()) return foundation::RunLoop::main().runUntil(pred, timeoutSeconds);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

InProcessHost::InProcessHost(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

// The constructor is private, which rules out std::make_shared. The host must be owned by a
// shared_ptr because cancelProvider calls shared_from_this.
std::shared_ptr<InProcessHost> InProcessHost::make(std::shared_ptr<Provider> provider, TunnelProviderProtocol protocol,
                                                   std::optional<std::vector<std::string>> dnsServers) {
    auto host = std::shared_ptr<InProcessHost>(new InProcessHost(provider));
    provider->attachHost(host, std::move(protocol), std::move(dnsServers));
    return host;
}

InProcessHost::~InProcessHost() = default;

std::optional<Error> InProcessHost::start(Dictionary options, double timeoutSeconds) {
    struct State {
        std::mutex m;
        bool done = false;
        std::optional<Error> error;
    };
    auto state = std::make_shared<State>();
    // The queued block captures this copy rather than the host, since after a time-out it may run
    // when the host is already gone.
    auto provider = provider_;
    provider->queue().async([provider, options = std::move(options), state] {
        provider->startProxyWithOptions(options, [state](std::optional<Error> error) {
            std::lock_guard lock(state->m);
            // The first completion wins; a repeated call must not change an error that start may
            // already have returned.
            if (state->done) return;
            state->done = true;
            state->error = std::move(error);
        });
    });
    bool finished = waitUntil([&] { std::lock_guard lock(state->m); return state->done; }, timeoutSeconds);
    std::lock_guard lock(state->m);
    if (!finished) return Error::make(kVPNErrorDomain, kVPNErrorConnectionFailed, "The provider did not start in time.");
    if (!state->error) {
        std::lock_guard l(mutex_);
        running_ = true;
    }
    return state->error;
}

bool InProcessHost::stop(ProviderStopReason reason, double timeoutSeconds) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto provider = provider_;
    provider->queue().async([provider, reason, done] {
        provider->stopProxyWithReason(reason, [done] { done->store(true); });
    });
    bool finished = waitUntil([&] { return done->load(); }, timeoutSeconds);
    // running_ is cleared on a time-out too, so isRunning() is false after stop whatever stop
    // returned.
    std::lock_guard lock(mutex_);
    running_ = false;
    return finished;
}

bool InProcessHost::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

namespace {
void fillIdentifier(FlowMetadata &metadata) {
    if (metadata.flowIdentifier.empty()) metadata.flowIdentifier = foundation::makeUUID();
}
}  // namespace

InProcessHost::TCPFlowOffer InProcessHost::offerTCPFlow(const Endpoint &remote, FlowMetadata metadata) {
    TCPFlowOffer offer;
    int fds[2];
    // When no socket pair can be made, the offer keeps its defaults: not accepted, peerFd -1 and a
    // null flow.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return offer;
    fillIdentifier(metadata);
    offer.peerFd = fds[1];
    offer.flow = AppProxyTCPFlow::make(fds[0], remote, std::move(metadata));
    auto provider = provider_;
    bool accepted = false;
    // sync returns only after the provider has answered, which is what makes capturing the locals
    // by reference valid.
    provider->queue().sync([&] { accepted = provider->handleNewFlow(offer.flow); });
    offer.accepted = accepted;
    return offer;
}

InProcessHost::UDPFlowOffer InProcessHost::offerUDPFlow(const Endpoint &initialRemote, FlowMetadata metadata) {
    UDPFlowOffer offer;
    int fds[2];
    // SOCK_SEQPACKET keeps record boundaries, so one written frame is read as one frame; a stream
    // socket could join or split datagrams.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return offer;
    fillIdentifier(metadata);
    offer.peerFd = fds[1];
    offer.flow = AppProxyUDPFlow::make(fds[0], std::move(metadata));
    auto provider = provider_;
    bool accepted = false;
    provider->queue().sync([&] { accepted = provider->handleNewUDPFlow(offer.flow, initialRemote); });
    offer.accepted = accepted;
    return offer;
}

std::optional<std::optional<Data>> InProcessHost::sendMessage(const Data &message, bool wantsReply, double timeoutSeconds) {
    struct State {
        std::mutex m;
        bool done = false;
        std::optional<Data> reply;
    };
    auto state = std::make_shared<State>();
    auto provider = provider_;
    provider->queue().async([provider, message, wantsReply, state] {
        Provider::MessageCompletion completion;
        // Without wantsReply the completion stays an empty function, which is what the provider
        // receives.
        if (wantsReply)
            completion = [state](std::optional<Data> reply) {
                std::lock_guard lock(state->m);
                if (state->done) return;
                state->done = true;
                state->reply = std::move(reply);
            };
        provider->handleAppMessage(message, std::move(completion));
    });
    if (!wantsReply) {
        // Let the provider see the message before returning.
        provider->queue().sync([] {});
        return std::optional<Data>();
    }
    if (!waitUntil([&] { std::lock_guard lock(state->m); return state->done; }, timeoutSeconds)) return std::nullopt;
    std::lock_guard lock(state->m);
    // The outer optional is filled even when reply is empty, which keeps an answer without data
    // apart from the std::nullopt of a time-out.
    return state->reply;
}

std::optional<TransparentProxyNetworkSettings> InProcessHost::networkSettings() const {
    return provider_->currentNetworkSettings();
}

bool InProcessHost::wasCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::optional<Error> InProcessHost::cancelError() const {
    std::lock_guard lock(mutex_);
    return cancelError_;
}

void InProcessHost::failNextNetworkSettings(Error error) {
    std::lock_guard lock(mutex_);
    failNextSettings_ = std::move(error);
}

void InProcessHost::applyTunnelNetworkSettings(Provider &provider, std::optional<TransparentProxyNetworkSettings> settings,
                                               FlowCompletion completion) {
    std::optional<Error> failure;
    {
        std::lock_guard lock(mutex_);
        // Moving from an optional leaves it engaged, so the reset below is what limits the failure
        // to a single call. A failed call records nothing, and the completion runs after the lock
        // is released.
        failure = std::move(failNextSettings_);
        failNextSettings_.reset();
    }
    if (!failure) provider.recordNetworkSettings(std::move(settings));
    completion(failure);
}

void InProcessHost::cancelProvider(Provider &provider, std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        cancelError_ = error;
    }
    auto self = shared_from_this();
    auto p = provider.shared_from_this();
    // Queued instead of called here, so that the stop does not run inside the provider's own
    // cancel call. The captured self and p keep both objects alive until it has finished.
    p->queue().async([self, p, error] {
        p->stopProxyWithReason(error ? ProviderStopReason::ProviderFailed : ProviderStopReason::UserInitiated, [self] {
            std::lock_guard lock(self->mutex_);
            self->running_ = false;
        });
    });
}

}  // namespace netext
