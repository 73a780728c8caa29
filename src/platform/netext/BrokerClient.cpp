/*
 * Turns one shared broker connection, opened on first need, into blocking calls and event
 * callbacks. A request gets or makes the channel, files a Pending entry under a fresh number and
 * sleeps on it; the channel's handlers find the entry by that number, fill it and wake the caller.
 * mutex_ guards the channel, the pending map and the handlers, while each entry has its own lock.
 * Code may take mutex_ while holding an entry's lock but must not do the reverse, and event
 * handlers run with neither held.
 */
#include "platform/netext/BrokerClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/netext/NetworkTypes.h"

namespace netext {

using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;

// Shared by the waiting caller and pending_, so it outlives whichever lets go first. An answer
// that comes after the caller gave up finds no entry and is dropped.
struct BrokerClient::Pending {
    // The channel the request went out on: only its closing fails the request.
    std::weak_ptr<wire::Channel> channel;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Expected<Dictionary> result = Error::posix(ETIMEDOUT);
};

namespace {
std::atomic<bool> gLaunchAllowed{true};
// Set on the error of a request that found no broker to send to.
constexpr const char *kUnreachableKey = "NetextBrokerUnreachable";
}  // namespace

void BrokerClient::setLaunchAllowed(bool allowed) { gLaunchAllowed = allowed; }

bool BrokerClient::isUnreachableError(const Error &error) { return error.userInfo.boolean(kUnreachableKey); }

// Never deleted: the channel handlers capture this and may run as late as process exit.
BrokerClient &BrokerClient::shared() {
    static BrokerClient *client = new BrokerClient();
    return *client;
}

BrokerClient::BrokerClient() : queue_(foundation::DispatchQueue::serial("netext.broker-client")) {
    // The extension runs with network capabilities this process lacks, which hides its
    // executable from us: the broker, which admitted it on the word of the helper that started
    // it, says which process it is.
    security::setPeerVoucher([](const security::PeerIdentity &identity, const std::string &identifier) {
        // The start time goes along because a process id can be reused. No answer within 3
        // seconds, an error or a different identifier all mean the peer is not vouched for.
        auto reply = BrokerClient::shared().request(
            Dictionary{{"op", "extensionProcess"}, {"pid", long(identity.pid)}, {"startTime", long(identity.startTime)}}, {}, 3);
        return reply && reply->string("identifier") == identifier;
    });
}

// Runs with mutex_ held by channel(), so other callers wait through a launch instead of starting a
// second one.
Expected<int> BrokerClient::connectOrLaunch() {
    wire::registerDefaultExecutables();
    std::string path = wire::brokerSocketPath();
    auto fd = wire::connectVerified(path, wire::kBrokerIdentifier);
    if (fd) return fd;
    // Only a missing socket file (ENOENT) or one nobody listens on (ECONNREFUSED) means there is
    // no broker. Any other failure, such as a peer that did not verify, is returned, since a
    // second broker would not cure it.
    if (fd.error().domain != foundation::kPOSIXErrorDomain ||
        (fd.error().code != ENOENT && fd.error().code != ECONNREFUSED))
        return fd.error();
    if (!gLaunchAllowed) return fd.error();
    // No broker listens: start one. It takes a lock, so two launches leave one broker.
    std::string executable = foundation::Bundle::main().helperPath(wire::kBrokerExecutableName);
    // The new broker must accept the same executables this process does, so registered paths are
    // passed on as IDENTIFIER=PATH; an identifier without a path is left out.
    std::vector<std::string> arguments;
    for (const char *id : {security::kApplicationIdentifier, wire::kFlowInjectorIdentifier}) {
        std::string trusted = security::CodeRequirement::executableFor(id);
        if (!trusted.empty()) {
            arguments.push_back("--trust");
            arguments.push_back(std::string(id) + "=" + trusted);
        }
    }
    auto process = std::make_unique<foundation::Process>(executable, arguments);
    process->setStandardInput(foundation::ProcessStream::nullDevice());
    // In its own group, the broker does not get signals meant for ours, such as Ctrl-C in a
    // terminal.
    process->setCreatesProcessGroup(true);
    if (auto launched = process->launch(); !launched) return launched.error();
    launched_ = std::move(process);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The broker needs time to create its socket, so this tries every 20 ms, at most about 500
    // times in 10 seconds. POSIX errors are retried; an error of another domain will not pass with
    // waiting and ends the loop.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = wire::connectVerified(path, wire::kBrokerIdentifier);
        if (fd) return fd;
        if (fd.error().domain != foundation::kPOSIXErrorDomain) return fd.error();
    }
    return fd.error();
}

Expected<std::shared_ptr<wire::Channel>> BrokerClient::channel() {
    std::lock_guard lock(mutex_);
    // The runtime folder can change (tests give each case its own): a channel to another
    // folder's broker is dropped.
    if (channel_ && (channel_->isClosed() || channelPath_ != wire::brokerSocketPath())) {
        auto old = std::move(channel_);
        // The close handler takes mutex_, which is held here, so it is removed before the close.
        old->setCloseHandler(nullptr);
        old->close();
    }
    if (channel_) return channel_;
    auto fd = connectOrLaunch();
    if (!fd) return fd.error();
    auto peer = security::PeerIdentity::ofSocket(*fd);
    auto ch = wire::Channel::make(*fd, queue_, peer ? *peer : security::PeerIdentity{});
    brokerPid_ = peer ? peer->pid : 0;
    ch->setMessageHandler([this](wire::Message &m) { handle(m); });
    // Captured weakly, because a channel that owned itself through its handler would never be
    // freed.
    std::weak_ptr<wire::Channel> weak = ch;
    ch->setCloseHandler([this, weak] {
        std::map<long, std::shared_ptr<Pending>> failed;
        {
            std::lock_guard lock(mutex_);
            // Only if it is still the current channel: a late close must not drop its successor.
            if (channel_ == weak.lock()) channel_.reset();
            // A close reported late (the client may already talk to a new broker) fails only
            // the requests sent on this channel.
            for (auto it = pending_.begin(); it != pending_.end();) {
                const auto &sentOn = it->second->channel;
                // Neither owner ordered before the other means the same channel. This still works
                // when the channel has already been destroyed and lock() would give null.
                if (!sentOn.owner_before(weak) && !weak.owner_before(sentOn)) {
                    failed.insert(*it);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Done after mutex_ is released: a request that times out takes mutex_ while holding its
        // entry's lock, so nesting them the other way could deadlock.
        for (auto &[id, p] : failed) {
            std::lock_guard l(p->m);
            p->done = true;
            p->result = Error::posix(ECONNRESET, "the broker closed the connection");
            p->cv.notify_all();
        }
        // "disconnected" is made here, not sent by the broker, and its handler gets an empty
        // dictionary. It is copied out so that it runs unlocked and may use the client.
        std::function<void(const Dictionary &)> handler;
        {
            std::lock_guard lock(mutex_);
            auto it = handlers_.find("disconnected");
            if (it != handlers_.end()) handler = it->second;
        }
        if (handler) handler(Dictionary{});
    });
    // Started only once both handlers are set. A close handled on the queue waits for mutex_ and
    // so finds channel_ already filled in.
    ch->start();
    channel_ = ch;
    channelPath_ = wire::brokerSocketPath();
    return ch;
}

void BrokerClient::handle(wire::Message &m) {
    std::string op = m.body.string("op");
    if (op == "reply") {
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(long(m.body.integer("rid")));
            if (it == pending_.end()) return;
            p = it->second;
            pending_.erase(it);
        }
        std::lock_guard l(p->m);
        p->done = true;
        if (auto error = wire::replyError(m.body)) p->result = *error;
        else p->result = m.body;
        p->cv.notify_all();
        return;
    }
    std::function<void(const Dictionary &)> handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(op);
        if (it != handlers_.end()) handler = it->second;
    }
    if (handler) handler(m.body);
}

// Must not be called on the client's queue, for instance from an event handler: the reply is
// delivered there and would wait behind the caller. The timeout covers only the wait for the
// reply, so with a launch of up to 10 seconds the default can add up to about 20.
Expected<Dictionary> BrokerClient::request(Dictionary body, const std::vector<int> &fds, double timeoutSeconds) {
    auto ch = channel();
    if (!ch) {
        Error error = vpnError(kVPNErrorConfigurationReadWriteFailed, "The broker is unavailable: " + ch.error().localizedDescription());
        error.userInfo.set(kUnreachableKey, true);
        return error;
    }
    auto p = std::make_shared<Pending>();
    p->channel = *ch;
    long rid;
    {
        // Filed before sending, because the reply may arrive before send returns. The first
        // request gets number 1.
        std::lock_guard lock(mutex_);
        rid = ++nextRequest_;
        pending_[rid] = p;
    }
    body.set("rid", rid);
    if (!(*ch)->send(body, fds)) {
        std::lock_guard lock(mutex_);
        pending_.erase(rid);
        // No unreachable mark here, unlike above: a broker was connected, only the sending failed.
        return vpnError(kVPNErrorConfigurationReadWriteFailed, "The broker is unavailable.");
    }
    std::unique_lock l(p->m);
    if (!p->cv.wait_for(l, std::chrono::duration<double>(timeoutSeconds), [&] { return p->done; })) {
        std::lock_guard lock(mutex_);
        pending_.erase(rid);
        return Error::posix(ETIMEDOUT, "the broker did not answer");
    }
    return p->result;
}

// Carries no rid, so success says only that the channel took the message, not that the broker
// acted on it.
Expected<void> BrokerClient::post(Dictionary body) {
    auto ch = channel();
    if (!ch) return ch.error();
    if (!(*ch)->send(std::move(body))) return Error::posix(EPIPE, "the broker closed the connection");
    return {};
}

void BrokerClient::setEventHandler(const std::string &op, std::function<void(const Dictionary &)> handler) {
    std::lock_guard lock(mutex_);
    handlers_[op] = std::move(handler);
}

// Connects first if need be; channel() locks mutex_ itself, so it has to come before the lock
// below. The result is 0 while no connection has ever been made.
pid_t BrokerClient::brokerProcessID() {
    (void)channel();
    std::lock_guard lock(mutex_);
    return brokerPid_;
}

void BrokerClient::disconnect() {
    std::shared_ptr<wire::Channel> ch;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but closed outside it, since the close handler locks mutex_
        // too.
        ch = std::move(channel_);
    }
    if (ch) ch->close();
}

}  // namespace netext
