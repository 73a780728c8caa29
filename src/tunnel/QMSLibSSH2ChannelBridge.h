#pragma once
// The relay of one jump hop: copies bytes between a direct-tcpip channel of the previous hop's
// SSH session and one end of a local socket pair, over whose other end the next hop's session
// runs. The relay runs on a global-queue thread and is the only user of the parent session from
// start() until stopAndWait() returns; it also keeps that session alive (a keep-alive every
// second). It ends by itself when the next hop closes its end, the channel or the parent
// session fails, or the parent's socket reports an error, hang-up or the server's end; it then
// shuts the bridge socket down, so the next hop's session sees its connection end, but leaves
// both sockets open (the transport closes them in its cleanup).

#include <atomic>
#include <cstddef>
#include <memory>

#include <libssh2.h>

#include "platform/foundation/Dispatch.h"

class QMSLibSSH2ChannelBridge : public std::enable_shared_from_this<QMSLibSSH2ChannelBridge> {
public:
    // Most bytes a direction holds before it stops reading its source.
    static constexpr std::size_t kMaximumQueuedBytes = 262144;
    // The least room a read is given; a read takes all the room its queue has, so one read can
    // bring in up to this much more than kMaximumQueuedBytes.
    static constexpr std::size_t kReadSize = 32768;
    // Most bytes of the parent's socket one channel read decrypts before what it brought goes on
    // to the bridge socket, so the next hop decrypts one slice while the relay decrypts the next.
    static constexpr std::size_t kChannelReadSlice = 65536;
    // Most channel bytes one pass of the relay moves before it turns to the bridge socket's bytes
    // (the next hop's requests), which would otherwise wait while a download keeps coming.
    static constexpr std::size_t kChannelBytesPerPass = 131072;

    // A bridge between channel (opened in parentSession) and bridgeSocket; sessionSocket is the
    // socket parentSession runs over. Owns none of them.
    static std::shared_ptr<QMSLibSSH2ChannelBridge> initWithSession(LIBSSH2_SESSION *parentSession,
                                                                    LIBSSH2_CHANNEL *channel, int bridgeSocket,
                                                                    int sessionSocket);
    ~QMSLibSSH2ChannelBridge();
    QMSLibSSH2ChannelBridge(const QMSLibSSH2ChannelBridge &) = delete;
    QMSLibSSH2ChannelBridge &operator=(const QMSLibSSH2ChannelBridge &) = delete;

    // The parent's keep-alive spacing and how many intervals may pass without a byte from its
    // server before the relay gives up (closing the bridge socket); countMax 0 never gives up.
    void setServerAliveLimits(double interval, long countMax) {
        serverAliveInterval_ = interval;
        serverAliveCountMax_ = countMax;
    }
    // Makes the parent session and both sockets non-blocking and starts the relay.
    void start();
    // Stops the relay, waits for it without a time limit, and gives the session socket back the
    // file-status flags it had before start().
    void stopAndWait();
    // True once the relay thread has ended (by itself or on request).
    bool hasEnded() const { return ended_.load(); }

    LIBSSH2_CHANNEL *channel() const { return channel_; }
    int bridgeSocket() const { return bridgeSocket_; }

private:
    QMSLibSSH2ChannelBridge(LIBSSH2_SESSION *parentSession, LIBSSH2_CHANNEL *channel, int bridgeSocket,
                            int sessionSocket);
    void relay();
    double serverAliveInterval_ = 0;
    long serverAliveCountMax_ = 0;

    LIBSSH2_SESSION *const parentSession_;
    LIBSSH2_CHANNEL *const channel_;
    const int bridgeSocket_;
    const int sessionSocket_;
    int originalSessionSocketFlags_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{false};
    foundation::DispatchSemaphore stopped_{0};
};
