/*
 * Turns the hosts of proxy entries into numeric addresses within a time limit. Numeric hosts are
 * recorded at once; the others become operations on a shared queue that write into one shared
 * resolution object. The last look-up to end and a timer both try to finish that object, and the
 * first to do so delivers the result.
 */
#include "proxyservice/QMSProxyBootstrapResolver.h"

#include <arpa/inet.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Dictionary;

namespace {

constexpr double kResolutionTimeout = 8.0;

std::mutex gResolverMutex;
std::function<std::optional<std::string>(const std::string &)> gResolver;

// inet_pton returns 1 only for a valid address text; 16 bytes hold the larger, IPv6, form.
bool isNumericHost(const std::string &host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::optional<std::string> systemResolveFirst(const std::string &host) {
    addrinfo hints{};
    // One socket type keeps getaddrinfo from listing the same address once per type. The loop
    // below stops at the first entry that converts to text.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return std::nullopt;
    std::optional<std::string> address;
    for (addrinfo *a = result; a && !address; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) address = text;
    }
    ::freeaddrinfo(result);
    return address;
}

foundation::OperationQueue &resolutionQueue() {
    // Allocated once and never deleted, so a look-up still blocked at process exit does not meet a
    // destroyed queue.
    static auto *queue = new foundation::OperationQueue("app.tallowgate.bootstrap-resolution", 4, foundation::QoS::Utility);
    return *queue;
}

struct Resolution {
    std::mutex mutex;
    Dictionary addresses;
    bool completed = false;
    size_t remaining = 0;
    std::function<void(Dictionary)> completion;
    // Look-ups on the shared queue; those still queued at the end are cancelled, so that a
    // resolution that timed out leaves the queue to the next one.
    std::vector<foundation::OperationQueue::Operation> lookups;

    bool isCompleted() {
        std::lock_guard lock(mutex);
        return completed;
    }

    // Completes once (on the main queue) with a copy of the addresses.
    void finish() {
        std::function<void(Dictionary)> done;
        Dictionary copy;
        std::vector<foundation::OperationQueue::Operation> pending;
        {
            // Everything is taken out under the lock, but cancelling and the completion happen
            // after its release.
            std::lock_guard lock(mutex);
            if (completed) return;
            completed = true;
            done = std::move(completion);
            copy = addresses;
            pending.swap(lookups);
        }
        for (auto &operation : pending) operation.cancel();
        foundation::DispatchQueue::main().async([done, copy] { done(copy); });
    }
};

}  // namespace

void QMSSetProxyBootstrapResolverForTesting(std::function<std::optional<std::string>(const std::string &)> resolver) {
    std::lock_guard lock(gResolverMutex);
    gResolver = std::move(resolver);
}

void QMSResolveProxyBootstrapAddresses(const foundation::Array &proxies, std::function<void(Dictionary)> completion) {
    auto resolution = std::make_shared<Resolution>();
    resolution->completion = std::move(completion);
    std::vector<std::pair<std::string, std::string>> lookups;
    for (const auto &entry : proxies) {
        const Dictionary *proxy = entry.asDictionary();
        if (!proxy) continue;
        const std::string &id = QMSString(*proxy, proxykeys::kID);
        const std::string &host = QMSString(*proxy, proxykeys::kHost);
        if (id.empty() || host.empty()) continue;
        if (isNumericHost(host)) resolution->addresses.set(id, host);
        else lookups.emplace_back(id, host);
    }
    // With only numeric hosts, or no usable entry, no timer is started; the completion still
    // arrives through the main queue.
    if (lookups.empty()) return resolution->finish();
    // Set in full before any operation is queued, since a quick look-up could otherwise count down
    // to zero too early.
    resolution->remaining = lookups.size();
    std::function<std::optional<std::string>(const std::string &)> resolver;
    {
        std::lock_guard lock(gResolverMutex);
        // Copied under the lock, so look-ups run without it and a later replacement affects only
        // later calls.
        resolver = gResolver ? gResolver : systemResolveFirst;
    }
    for (const auto &[id, host] : lookups) {
        auto operation = resolutionQueue().addOperation([resolution, resolver, id = id, host = host](const auto &self) {
            if (self.isCancelled() || resolution->isCompleted()) return;
            auto address = resolver(host);
            bool last = false;
            {
                std::lock_guard lock(resolution->mutex);
                // A failed look-up adds nothing but still counts down: three hosts with one
                // failure end at zero with two addresses.
                if (address && !resolution->completed) resolution->addresses.set(id, *address);
                last = --resolution->remaining == 0;
            }
            if (last) resolution->finish();
        });
        // The last look-up may already have finished the resolution by now; storing its handle
        // then would be too late for the cancelling in finish().
        std::lock_guard lock(resolution->mutex);
        if (resolution->completed) operation.cancel();
        else resolution->lookups.push_back(std::move(operation));
    }
    foundation::DispatchQueue::main().asyncAfter(kResolutionTimeout, [resolution] { resolution->finish(); });
}
