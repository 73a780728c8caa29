// The connect sequence of the in-process transport: hop resolution, the first TCP hop (direct or
// through an HTTP CONNECT proxy), and per hop the relay through the previous hop, session set-up,
// handshake, host-key check, authentication and keep-alive.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Format.h"
#include "tunnel/QMSHostKeyVerification.h"
#include "tunnel/QMSLibSSH2Handles.h"
#include "tunnel/QMSSessionActivity.h"
#include "tunnel/QMSLibSSH2Sockets.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSystemSSHJumpHosts.h"

namespace Key = ConnectionConfigKey;
using foundation::Error;
using foundation::QMSFormat;
using foundation::Expected;

namespace {

// Guards gJumpHopConnectedHook, which the setter at the end of the file may replace while a
// connect on another thread reads it.
std::mutex gJumpHopHookMutex;
std::function<void(QMSLibSSH2Transport &, std::size_t)> gJumpHopConnectedHook;

// Hands out a copy made under the lock, so the caller runs the hook with the mutex released. A
// hook may then call the setter without deadlock, and replacing the hook does not destroy a
// function that is still running.
std::function<void(QMSLibSSH2Transport &, std::size_t)> jumpHopConnectedHook() {
    std::lock_guard lock(gJumpHopHookMutex);
    return gJumpHopConnectedHook;
}

// OpenSSH's delayed compression first, then plain zlib, then none.
constexpr const char *kCompressionPreference = "zlib@openssh.com,zlib,none";

// One station of the route with its settings as makeHop read them. The connection is kept as well,
// because the host-key check and authentication work on the record itself.
struct Hop {
    QMSConnection::Pointer connection;
    bool isTarget = false;
    std::string host;
    long port = 22;
    bool compression = false;
    // Only picks the auth label of the connecting log line; authenticateSession is given the
    // connection, not this flag.
    bool useIdentity = false;
};

// Names a hop in log lines, falling back to the stored server when the name is empty. Line breaks
// become spaces so that one entry stays on one line, and double quotes become single ones.
std::string displayName(const QMSConnection::Pointer &connection) {
    std::string name = connection->name();
    if (name.empty()) name = connection->storedConfigForKey(Key::sshServer).stringValue();
    for (char &c : name) {
        if (c == '\r' || c == '\n') c = ' ';
        else if (c == '"') c = '\'';
    }
    return name;
}

// A null value, or one that reads as 0 and has no text, means port 22. A 0 that comes with text is
// returned as 0.
long portValue(const foundation::Value &value) {
    if (value.isNull()) return 22;
    std::int64_t port = value.integerValue(0);
    if (port == 0 && value.stringValue().empty()) return 22;
    return long(port);
}

Hop makeHop(const QMSConnection::Pointer &connection, bool isTarget) {
    Hop hop;
    hop.connection = connection;
    hop.isTarget = isTarget;
    // The target is read through its effective settings, a jump host through what is stored in its
    // own record.
    auto read = [&](const char *key) {
        return isTarget ? connection->effectiveSSHConfigForKey(key) : connection->storedConfigForKey(key);
    };
    hop.host = read(Key::sshServer).stringValue();
    hop.port = portValue(read(Key::sshPort));
    hop.compression = read(Key::compressData).boolValue();
    hop.useIdentity = read(Key::useCustomIdentity).boolValue();
    return hop;
}

}  // namespace

// Adds the host's name only to an error that already carries the jump host UUID key; other errors
// come back unchanged.
Error QMSLibSSH2Transport::jumpHostError(Error error, const QMSConnection::Pointer &owner) const {
    // Value cannot hold a record: the host is named by its display name; its UUID identifies it.
    if (owner && error.userInfo.contains(QMSLibSSH2JumpHostUUIDKey))
        error.userInfo.set(QMSLibSSH2JumpHostConnectionKey, owner->name());
    return error;
}

// Collects what the verification needs to know about one hop and returns true when its key is
// accepted. Otherwise it returns false with the reason in error, which is left untouched on
// success.
bool QMSLibSSH2Transport::checkHostKey(LIBSSH2_SESSION *session, const QMSConnection::Pointer &hop, bool isTarget,
                                       Error &error) {
    auto connection = this->connection();
    QMSConnection::Pointer checked = hop;
    // A target that resolves to a host preset is checked against the preset's fingerprint and
    // trust state, while the strictness below still comes from the hop's own configuration.
    if (isTarget) {
        if (auto preset = hop->resolvedHostProfile()) checked = preset;
    }
    const foundation::Dictionary checkedConfig = checked->connectionConfig();
    const foundation::Dictionary ownerConfig = hop->connectionConfig();
    QMSHostKeyCheck check;
    check.checkedHostUUID = checkedConfig.string(Key::UUID);
    check.checkedHostIsHostPreset = checked->type() == ConnectionTypeHost;
    check.confirmedFingerprint = checkedConfig.string(Key::hostKeyFingerPrint);
    check.hostTrustReset = checkedConfig.boolean(Key::hostTrustReset);
    // Compares the records themselves, not their UUIDs: false for a target whose place was taken
    // by a different preset.
    check.checkedHostIsTransportConnection = checked == connection;
    check.ownerUUID = ownerConfig.string(Key::UUID);
    // A missing setting counts as strict; only a stored value can turn strict checking off.
    check.ownerStrictHostKeys = ownerConfig.contains(Key::strictHostKeys) ? ownerConfig.boolean(Key::strictHostKeys) : true;
    check.transportConnectionUUID = connection ? connection->storedConfigForKey(Key::UUID).stringValue() : std::string();
    // Weak references keep the callback from prolonging the life of either record; if one is gone
    // when the callback runs, its step is skipped.
    std::weak_ptr<QMSConnection> weakChecked = checked;
    std::weak_ptr<QMSConnection> weakConnection = connection;
    // The UUID is copied out of check here, so checkedHostUUID has to be assigned before this
    // line.
    check.consumeConfirmedFingerprint = [weakChecked, weakConnection, isTarget, uuid = check.checkedHostUUID] {
        if (auto c = weakChecked.lock())
            c->updateConnectionConfig([](foundation::Dictionary &config) { config.erase(Key::hostKeyFingerPrint); });
        // A jump host listed by a host of the ssh configuration is a new record at every connect:
        // its confirmation is kept in the listing, and used up there.
        if (auto owner = weakConnection.lock(); owner && !isTarget) QMSSetSystemSSHJumpHostFingerprint(*owner, uuid, {});
    };
    Expected<void> verified = QMSHostKeyVerification::verifyHostKeyForSession(session, check);
    if (verified) return true;
    error = jumpHostError(verified.error(), checked);
    return false;
}

// The banner argument is -1 for an answer that is not SSH, 0 for no answer and 1 for an SSH
// banner. The order of the tests matters: a non-SSH answer wins over a timeout, and a timeout wins
// over "closed". So banner 0 with LIBSSH2_ERROR_TIMEOUT reads as timed out, and banner 1 with
// another error as rejected.
std::string handshakeFailureText(const std::string &host, long port, int result, int banner) {
    return QMSFormat(QMSLocalizedString(banner < 0                          ? QMSHandshakeNotSSHText
                                        : result == LIBSSH2_ERROR_TIMEOUT ? QMSHandshakeTimedOutText
                                        : banner == 0                     ? QMSHandshakeClosedText
                                                                          : QMSHandshakeRejectedText),
                     host, std::to_string(port));
}

// Runs the hops in order and returns success once the target is authenticated, with the target's
// session left in session_. Early returns do not undo earlier hops: their sockets, bridges and
// sessions are already recorded in members, from which cleanup closes them.
Expected<void> QMSLibSSH2Transport::connectAndAuthenticate() {
    auto connection = this->connection();
    if (!connection) return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSHandshakeFailedText);
    const std::string context = diagnosticContext();

    // Hop resolution.
    std::vector<Hop> hops;
    std::vector<std::string> candidates;
    if (connection->jumpHostsEnabled()) candidates = connection->effectiveJumpHostUUIDs();
    auto root = connection->root();
    std::vector<std::string> seen;
    for (const std::string &uuid : candidates) {
        if (std::find(seen.begin(), seen.end(), uuid) != seen.end()) continue;
        seen.push_back(uuid);
        auto found = root ? root->findConnectionWithUUID(uuid) : nullptr;
        if (!found || found->type() != ConnectionTypeHost) continue;
        if (std::any_of(hops.begin(), hops.end(), [&](const Hop &h) { return h.connection == found; })) continue;
        hops.push_back(makeHop(found, false));
    }
    // A candidate that did not become a hop fails the connect instead of being dropped, because a
    // shorter route would reach the target by another way than the configured one. With three
    // candidates, one of them no longer in the tree, 2 < 3 returns the error.
    if (hops.size() < candidates.size())
        return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSJumpHostUnavailableText);
    // The route of a host of the user's ssh configuration, listed with it (the SFTP browser of such
    // a host) or copied with its settings into a connection made from it, follows.
    if (QMSConnectionListsSystemSSHJumpHosts(*connection)) {
        // Tested before the listing is read, so a listing marked invalid never contributes part of
        // a route.
        if (connection->storedConfigForKey(Key::systemSSHJumpInvalid).boolValue())
            return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSJumpChannelFailedText);
        const foundation::Value listed = connection->storedConfigForKey(Key::systemSSHJumpHosts);
        if (const foundation::Array *array = listed.asArray()) {
            for (const auto &item : *array) {
                // The scan lists each hop as the settings of a host of the same configuration
                // (with its "name"); a UUID names a host of the tree.
                if (const foundation::Dictionary *settings = item.asDictionary()) {
                    hops.push_back(makeHop(QMSSystemSSHJumpHostFromSettings(*settings), false));
                    continue;
                }
                auto found = root ? root->findConnectionWithUUID(item.stringValue()) : nullptr;
                if (found && found->type() == ConnectionTypeHost) hops.push_back(makeHop(found, false));
            }
        }
    }
    // Taken before the target is appended: two jump hosts give jumpCount 2 and three hops. The
    // target is therefore last, and hops.front() below exists even without jump hosts.
    const std::size_t jumpCount = hops.size();
    hops.push_back(makeHop(connection, true));

    // First hop.
    const foundation::Dictionary own = connection->connectionConfig();
    // Proxy settings come from the connection being opened, not from the first jump host, although
    // the proxy is used to reach that host.
    const bool useProxy = own.boolean(Key::useHTTPProxy);
    std::string tcpHost = hops.front().host;
    long tcpPort = hops.front().port;
    if (useProxy) {
        tcpHost = own.string(Key::httpProxyHost);
        tcpPort = portValue(own[Key::httpProxyPort]);
    }
    QMS_LOG_INFO("%@ event=ssh_route_start hops=%lu", context, (unsigned long)(jumpCount + 1));
    for (std::size_t i = 0; i < jumpCount; ++i)
        QMS_LOG_INFO("%@ using jump server %@ hop=%lu/%lu endpoint=%@:%ld", context, displayName(hops[i].connection),
                     (unsigned long)(i + 1), (unsigned long)jumpCount, hops[i].host, hops[i].port);

    // The callback lets the socket code see a stop request while it is still working.
    QMSLibSSH2SocketOperations sockets(context, own.string(Key::bindToDevice), [this] { return stopRequested_.load(); });
    Expected<int> tcp = sockets.connectSocketToHost(tcpHost, tcpPort, !useProxy);
    // A stop can arrive just as the connect succeeds. The descriptor is not in transportSockets_
    // yet, so it has to be closed here, and the stop takes precedence over the connect's own
    // error.
    if (!tcp || stopRequested_.load()) {
        if (tcp) ::close(*tcp);
        if (!stopRequested_.load())
            QMS_LOG_WARN("%@ event=ssh_hop_failed hop=1 phase=tcp_connect endpoint=%@:%ld", context, tcpHost, tcpPort);
        if (stopRequested_.load()) return cancellation();
        return tcp.error();
    }
    {
        // From here the descriptor belongs to the transport. Later failure paths must not close it
        // themselves, or the recorded number would be closed twice.
        std::lock_guard lock(descriptorMutex_);
        transportSockets_.push_back(*tcp);
    }
    setSSHSocket(*tcp);
    if (useProxy) {
        QMSHTTPProxyCredentials credentials;
        credentials.needsPassword = own.boolean(Key::httpProxyNeedsPassword);
        if (own.contains(Key::httpProxyUsername)) credentials.username = own.string(Key::httpProxyUsername);
        // The password is looked up through configForKey rather than in own, and only when the
        // proxy asks for one.
        if (credentials.needsPassword)
            credentials.password = connection->configForKey(Key::httpProxyPassword).stringValue();
        // The tunnel leads to the first hop, not to the final target. It must stand before the
        // handshake, because the same socket carries the SSH bytes afterwards.
        Expected<void> tunnel = sockets.establishHTTPProxyTunnelToHost(*tcp, hops.front().host, hops.front().port,
                                                                       credentials);
        if (!tunnel) return stopRequested_.load() ? cancellation() : tunnel.error();
    }

    // Worked out once from the connection's own settings and applied to every hop and bridge; a
    // missing setting is passed on as 0.
    const tunnel::ServerAliveLimits alive = tunnel::serverAliveLimits(long(own.integer(Key::sshServerAliveInterval, 0)),
                                                                      long(own.integer(Key::sshServerAliveCountMax, 0)));
    const long aliveInterval = alive.keepaliveInterval;
    const long aliveCountMax = alive.silentCountMax;
    serverAliveInterval_ = aliveInterval;
    serverAliveCountMax_ = aliveCountMax;
    // The authenticated session of the hop before, null for the first hop and again once a bridge
    // has taken it over.
    LIBSSH2_SESSION *previous = nullptr;
    for (std::size_t index = 0; index < hops.size(); ++index) {
        const Hop &hop = hops[index];
        const unsigned long n = index + 1;
        const std::string hopContext = hop.connection->logContext();
        const std::string role = hop.isTarget ? "target" : "jump_host";
        const std::string authLabel = hop.useIdentity ? "publickey_with_fallback" : "password";
        QMS_LOG_INFO("%@ event=ssh_hop_connecting hop=%lu role=%@ endpoint=%@:%ld auth=%@", hopContext, n, role,
                     hop.host, hop.port, authLabel);
        if (stopRequested_.load()) return cancellation();

        // From the second hop on, the connection is a channel inside the previous session. libssh2
        // wants a socket for its handshake, so a socket pair stands in: the new session uses
        // pair[0], and the bridge joins pair[1] to the channel.
        if (n > 1) {
            QMS_LOG_INFO("%@ using jump server %@ to reach hop=%lu endpoint=%@:%ld", context,
                         displayName(hops[index - 1].connection), n, hop.host, hop.port);
            // In non-blocking mode the open could return null merely because it has to be
            // repeated, which the test below would take for a failure.
            libssh2_session_set_blocking(previous, 1);
            // The previous hop resolves the host name, so names known only in its network work.
            // The last two arguments are the originator address and port reported to the server.
            LIBSSH2_CHANNEL *channel =
                libssh2_channel_direct_tcpip_ex(previous, hop.host.c_str(), int(hop.port), "127.0.0.1", 0);
            if (!channel) {
                QMS_LOG_WARN("%@ event=ssh_hop_failed hop=%lu phase=jump_channel_open via_hop=%lu destination=%@:%ld",
                             hopContext, n, n - 1, hop.host, hop.port);
                Error error = sessionErrorForSession(previous, LibSSH2ErrorConnection, QMSJumpChannelFailedText);
                return stopRequested_.load() ? cancellation() : error;
            }
            QMS_LOG_INFO("%@ event=jump_channel_opened via_hop=%lu destination_hop=%lu endpoint=%@:%ld", hopContext,
                         n - 1, n, hop.host, hop.port);
            int pair[2] = {-1, -1};
            // SOCK_CLOEXEC keeps both ends out of programs started by this process; an inherited
            // copy would hold the stream open after it is closed here.
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSJumpSocketPairFailedText);
            {
                std::lock_guard lock(descriptorMutex_);
                transportSockets_.push_back(pair[0]);
                transportSockets_.push_back(pair[1]);
            }
            // sshSocket() still returns the socket that carries the previous session, so the
            // bridge must be created before setSSHSocket(pair[0]). For hop 2 that is the TCP
            // socket, for hop 3 the pair[0] made for hop 2.
            auto bridge = QMSLibSSH2ChannelBridge::initWithSession(previous, channel, pair[1], sshSocket());
            bridge->setServerAliveLimits(double(aliveInterval), aliveCountMax);
            channelBridges_.push_back(bridge);
            setSSHSocket(pair[0]);
            bridge->start();
            // The bridge now works with that session, and a libssh2 session must not be used from
            // two threads at once, so this function gives up its pointer.
            previous = nullptr;
        }

        tunnel::SessionHandle created = tunnel::makeSession(&prompter_);
        if (!created) return QMSLibSSH2LocalizedError(LibSSH2ErrorConnection, QMSSessionInitFailedText);
        // Ownership moves from the handle to the member, so an early return below leaves the
        // session to the transport instead of freeing it at the end of the scope.
        session_ = created.release();
        tunnel::trackInboundActivity(session_);
        // Compression is negotiated during the handshake, so the flag and both preferences have to
        // be set before it. The closing "none" lets a server without compression still connect.
        if (hop.compression) {
            libssh2_session_flag(session_, LIBSSH2_FLAG_COMPRESS, 1);
            libssh2_session_method_pref(session_, LIBSSH2_METHOD_COMP_CS, kCompressionPreference);
            libssh2_session_method_pref(session_, LIBSSH2_METHOD_COMP_SC, kCompressionPreference);
        }
        libssh2_session_set_blocking(session_, 1);
        // Milliseconds: a blocking call gives up after 10 seconds with LIBSSH2_ERROR_TIMEOUT,
        // which handshakeFailureText turns into its own message. Without a limit a silent server
        // would hold the connect forever.
        libssh2_session_set_timeout(session_, 10000);

        if (libssh2_session_handshake(session_, sshSocket()) != 0) {
            // Tested first, so that a handshake that fails after a stop request is reported as a
            // cancellation and not logged as the server's failure.
            if (stopRequested_.load()) return cancellation();
            QMS_LOG_WARN("%@ event=ssh_hop_failed hop=%lu phase=handshake endpoint=%@:%ld", hopContext, n, hop.host,
                         hop.port);
            // Read before further calls on the session can replace the last error.
            const int result = libssh2_session_last_errno(session_);
            const char *banner = libssh2_session_banner_get(session_);
            // A banner "SSH-2.0-x" leads to 1 below, other text such as "HTTP/1.1 400" to -1, and
            // a null or empty one to 0.
            const bool speaksSSH = banner && std::string_view(banner).starts_with("SSH-");
            const bool answered = banner && *banner;
            (void)sessionErrorForSession(session_, LibSSH2ErrorConnection, QMSHandshakeFailedText);
            // The server's own reason for disconnecting, when it sent one, takes precedence over
            // the texts derived from result and banner.
            if (std::optional<std::string> words = tunnel::serverDisconnectDescription(session_)) {
                QMS_LOG_WARN("%@ event=server_disconnected hop=%lu phase=handshake description=\"%@\"", hopContext, n,
                             *words);
                return QMSLibSSH2ErrorWithCode(LibSSH2ErrorConnection,
                                               QMSFormat(QMSLocalizedString(QMSHandshakeDisconnectedText), hop.host,
                                                         std::to_string(hop.port), *words));
            }
            return QMSLibSSH2ErrorWithCode(
                LibSSH2ErrorConnection,
                handshakeFailureText(hop.host, hop.port, result, answered ? (speaksSSH ? 1 : -1) : 0));
        }
        // The key is checked before authentication, so no credentials go to a server whose key was
        // not accepted.
        Error hostKeyError;
        if (!checkHostKey(session_, hop.connection, hop.isTarget, hostKeyError)) {
            // A key not seen before is the usual first connect, waiting for the user's yes; a
            // changed key or a failed check is worth a warning.
            if (hostKeyError.code == QMSSSHUnknownHostKeyErrorCode)
                QMS_LOG_INFO("%@ event=ssh_hop_failed hop=%lu phase=host_key endpoint=%@:%ld", hopContext, n, hop.host,
                             hop.port);
            else
                QMS_LOG_WARN("%@ event=ssh_hop_failed hop=%lu phase=host_key endpoint=%@:%ld", hopContext, n, hop.host,
                             hop.port);
            return hostKeyError;
        }
        Expected<void> authenticated = authenticateSession(session_, hop.connection);
        if (!authenticated) {
            // A cancelled login is returned like other errors but not logged as a failed hop.
            if (!isCancellation(authenticated.error()))
                QMS_LOG_WARN("%@ event=ssh_hop_failed hop=%lu phase=authentication endpoint=%@:%ld", hopContext, n,
                             hop.host, hop.port);
            return authenticated.error();
        }
        // The 1 asks the server to answer each keep-alive, and an interval of 0 turns them off.
        // This call only configures them; sending takes separate calls to libssh2_keepalive_send.
        libssh2_keepalive_config(session_, 1, unsigned(aliveInterval));
        QMS_LOG_INFO("%@ event=ssh_hop_connected hop=%lu role=%@ endpoint=%@:%ld", hopContext, n, role, hop.host,
                     hop.port);
        if (hop.isTarget) return {};
        // The authenticated hop is recorded at once, so cleanup closes it whatever ends the chain
        // (a stop, a failed channel or a failed later hop).
        previous = session_;
        // A session is held in one place at a time: left here as well, it would be found both in
        // session_ and in intermediateSessions_.
        session_ = nullptr;
        intermediateSessions_.push_back(previous);
        // Runs on the connecting thread after the session is recorded, with hops counted from 1. A
        // stop requested by the hook is seen at the start of the next hop.
        if (auto hook = jumpHopConnectedHook()) hook(*this, n);
    }
    return {};
}

// The hook is shared by all transports of the process. Passing an empty function removes it, since
// the connect loop tests it before calling.
void QMSLibSSH2Transport::setJumpHopConnectedHookForTesting(
    std::function<void(QMSLibSSH2Transport &, std::size_t hop)> hook) {
    std::lock_guard lock(gJumpHopHookMutex);
    gJumpHopConnectedHook = std::move(hook);
}
