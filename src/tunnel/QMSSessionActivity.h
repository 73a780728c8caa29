#pragma once
// When each SSH session last received bytes from its server. libssh2 sends keep-alives that ask
// for a reply but does not say whether replies come, so a server that stops answering while TCP
// stays open (a stopped process, a lost NAT mapping) would leave a tunnel connected for ever.
// Sessions made by tunnel::makeSession read through a receive callback that stamps every read
// that brought bytes; the run loops compare that stamp with the keep-alive settings.
//
// Thread-safe: the stamp is written on the session's worker and read anywhere.

#include <libssh2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

// Installs the stamping receive callback on session and stamps it now (process clock uptime).
void trackInboundActivity(LIBSSH2_SESSION *session);
// Forgets session's stamp (call before the session is freed).
void forgetInboundActivity(LIBSSH2_SESSION *session);
// Uptime of the last bytes session received; nullopt when it is not tracked.
std::optional<double> lastInboundActivity(LIBSSH2_SESSION *session);
// True when session is tracked, countMax and interval are positive and nothing arrived for
// interval x countMax seconds up to now: the server was asked for interval-spaced replies and
// gave none. libssh2 reads only when the caller works a channel, so bytes waiting unread on
// socket (the session's socket) count as arrivals when their amount changed since the last check.
bool isServerSilent(LIBSSH2_SESSION *session, int socket, double interval, long countMax, double now);
// The description of the SSH_MSG_DISCONNECT session's server sent (as sanitizedServerText
// made it), or nullopt when none arrived, the description was empty or session is not tracked.
// Sessions made tracked record it through a disconnect callback, before the key exchange too.
std::optional<std::string> serverDisconnectDescription(LIBSSH2_SESSION *session);
// Forgets session's stamp, then frees it.
void freeTrackedSession(LIBSSH2_SESSION *session);
// libssh2_keepalive_send, except that a keep-alive due while a packet is still half sent (the
// socket took only part of it) is put off: libssh2 refuses to start a new packet then, and its
// refusal is no fault of the connection. Returns 0, LIBSSH2_ERROR_EAGAIN (try again later) or the
// error of a session that can no longer send.
int sendKeepAlive(LIBSSH2_SESSION *session, int *secondsToNext);

// Caps what the calling thread's reads take from the sockets of tracked sessions while it is in
// place: once bytes have come in, further reads report "would block", as an empty socket does.
// libssh2 processes every packet its socket holds before a channel read (or an SFTP read) returns,
// and before a channel write sends, so under a cap such a call goes on after decrypting about
// bytes (one read of libssh2's buffer more at most) instead of after all that arrived meanwhile.
// The session must be non-blocking under a cap (a blocking one would wait for the socket, find it
// readable and read again, for ever). Not nested; the destructor lifts the cap.
class ScopedReceiveLimit {
public:
    explicit ScopedReceiveLimit(std::size_t bytes);
    ~ScopedReceiveLimit();
    ScopedReceiveLimit(const ScopedReceiveLimit &) = delete;
    ScopedReceiveLimit &operator=(const ScopedReceiveLimit &) = delete;
};

// Makes the calling thread's reads from the sockets of tracked sessions take the server's end of
// the connection for "would block" while it is in place. libssh2 reads its socket dry before a
// channel read hands out what it holds, and an end of file there fails the read and drops the
// packets that came with it (a stream's last bytes, its end); under this scope they are handed out
// and the caller ends the session itself. Not nested.
class ScopedEndAsWouldBlock {
public:
    ScopedEndAsWouldBlock();
    ~ScopedEndAsWouldBlock();
    ScopedEndAsWouldBlock(const ScopedEndAsWouldBlock &) = delete;
    ScopedEndAsWouldBlock &operator=(const ScopedEndAsWouldBlock &) = delete;
};

// Text a server sent, made fit to show: valid UTF-8 only (invalid bytes dropped), line breaks and
// tabs as spaces, other control and direction-override characters dropped, runs of spaces as one,
// trimmed, and cut to maxCharacters characters with "…" after a cut.
std::string sanitizedServerText(std::string_view text, std::size_t maxCharacters = 200);

// The keep-alive and silent-server limits of a connection's configured alive interval and count.
struct ServerAliveLimits {
    long keepaliveInterval = 1;  // seconds between keep-alives that ask for a reply, at least 1
    long silentCountMax = 0;     // unanswered intervals before the server counts as gone; 0: never
};
// Keep-alives go out at least every second whatever is configured, but only a positive interval
// asks for the silent-server check: an interval of 0 means "off", as in OpenSSH, and must not turn
// into a limit of one second per count.
ServerAliveLimits serverAliveLimits(long configuredInterval, long configuredCountMax);

}  // namespace tunnel
