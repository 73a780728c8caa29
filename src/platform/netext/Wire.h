#pragma once
// The broker's wire: a connected Unix stream socket carrying messages, each a property-list
// dictionary framed by its 4-byte big-endian length, optionally with descriptors passed along
// (SCM_RIGHTS; the dictionary's "fdCount" says how many belong to it). Used between the
// broker and the application library, the extension program and the flow injector.
// Not for code outside the network-extension stand-in.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/security/PeerIdentity.h"

namespace netext::wire {

// The identifiers of the broker and of the flow injector, whose executables are
// libexec/tallowgate/tallowgate-netext-broker and bin/tgflow under the prefix.
inline constexpr const char *kBrokerIdentifier = "net.quillmoor.tallowgate.netext-broker";
inline constexpr const char *kFlowInjectorIdentifier = "net.quillmoor.tallowgate.tgflow";
inline constexpr const char *kBrokerExecutableName = "tallowgate-netext-broker";

// Registers the default executables of the broker and the flow injector (unless a test
// registered others), so peers can be checked against them.
void registerDefaultExecutables();

// <runtime>/netext-broker.sock
std::string brokerSocketPath();

struct Message {
    Message() = default;
    Message(Message &&o) noexcept : body(std::move(o.body)), fds(std::move(o.fds)) { o.fds.clear(); }
    Message &operator=(Message &&o) noexcept;
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    foundation::Dictionary body;
    std::vector<int> fds;  // owned by the receiver
    // Takes descriptor i (-1 when absent); the caller then owns it.
    int takeFd(size_t i);
    ~Message();
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    using MessageHandler = std::function<void(Message &)>;
    // A channel on a connected socket (which it owns) whose messages are handled on queue.
    static std::shared_ptr<Channel> make(int fd, foundation::DispatchQueue queue, security::PeerIdentity peer);
    ~Channel();

    void setMessageHandler(MessageHandler handler);
    // Called once when the peer hangs up or the channel is closed.
    void setCloseHandler(std::function<void()> handler);
    void start();
    // Sends body with copies of fds (the caller keeps its descriptors). False when closed.
    bool send(foundation::Dictionary body, const std::vector<int> &fds = {});
    void close();
    bool isClosed() const;
    const security::PeerIdentity &peer() const { return peer_; }

private:
    Channel(int fd, foundation::DispatchQueue queue, security::PeerIdentity peer);
    void readAvailable();
    void finish();

    int fd_;
    foundation::DispatchQueue queue_;
    security::PeerIdentity peer_;
    std::optional<foundation::ReadSource> source_;
    mutable std::mutex sendMutex_;
    std::mutex handlerMutex_;
    MessageHandler handler_;
    std::function<void()> closeHandler_;
    bool closed_ = false;
    bool finished_ = false;
    std::vector<std::uint8_t> buffer_;
    std::vector<int> pendingFds_;
};

// A listening socket at path, created 0600 (a stale socket file is replaced).
foundation::Expected<int> listenUnix(const std::string &path);
// A connection to path.
foundation::Expected<int> connectUnix(const std::string &path);
// A connection to path whose peer passes the check for requiredIdentifier; a peer that fails
// is dropped at once.
foundation::Expected<int> connectVerified(const std::string &path, const std::string &requiredIdentifier);

// Errors as {domain, code, description} dictionaries, and back.
foundation::Dictionary errorDictionary(const foundation::Error &error);
foundation::Error errorFromDictionary(const foundation::Dictionary &d);
// The "error" entry of a reply, if any.
std::optional<foundation::Error> replyError(const foundation::Dictionary &reply);

// Sends one message on a blocking socket and waits up to timeoutSeconds for one reply.
// For short-lived programs (the flow injector) that need no channel.
foundation::Expected<Message> exchange(int fd, const foundation::Dictionary &body, const std::vector<int> &fds,
                                       double timeoutSeconds);
// Blocking helpers behind exchange().
bool sendMessage(int fd, const foundation::Dictionary &body, const std::vector<int> &fds);
foundation::Expected<Message> receiveMessage(int fd, double timeoutSeconds);

}  // namespace netext::wire
