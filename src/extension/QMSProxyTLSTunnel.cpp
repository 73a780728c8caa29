/*
 * Connects to a proxy over TLS and bridges that connection to a local socket pair. openToHost does
 * the connect, handshake and certificate check on the caller's thread, then creates the pair,
 * returns one end and starts the pump on a utility queue. The pump holds at most one chunk per
 * direction and reads more only when that chunk is delivered, so a slow receiver slows the sender.
 * The tunnel and the pump closure share ownership of the pump state, which therefore outlives the
 * tunnel if needed. stop only signals; descriptors are closed by the pump thread or the last
 * owner.
 */
#include "extension/QMSProxyTLSTunnel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "extension/QMSProxySockets.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"

namespace {

constexpr size_t kChunk = 32768;
// An outbound TLS send that makes no progress for this long stops the tunnel.
constexpr double kSendStallSeconds = 30;

// One client context per CA-store setting: a test (or the user) may point SSL_CERT_FILE or
// SSL_CERT_DIR elsewhere, and the store is loaded once per setting, not per connection.
std::mutex gContextMutex;
SSL_CTX *gContext = nullptr;
std::string gContextKey;

std::string caStoreKey() {
    const char *file = std::getenv(X509_get_default_cert_file_env());
    const char *dir = std::getenv(X509_get_default_cert_dir_env());
    // The separator keeps different settings apart: without it, file /a with directory /b would
    // give the same key as file /a/b with no directory.
    return std::string(file ? file : "") + '\n' + (dir ? dir : "");
}

// A new reference to the client context, or nullptr.
SSL_CTX *clientContext() {
    std::lock_guard lock(gContextMutex);
    std::string key = caStoreKey();
    if (!gContext || key != gContextKey) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return nullptr;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        // The old context is replaced only after the new one is complete. Tunnels still using the
        // old one hold their own references, so this releases just the cache's.
        if (gContext) SSL_CTX_free(gContext);
        gContext = ctx;
        gContextKey = key;
    }
    // Taken while the lock is held, since another thread with a changed key could otherwise free
    // the context first. The caller owns this reference; Pump's destructor gives it back.
    SSL_CTX_up_ref(gContext);
    return gContext;
}

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Configures ssl to check the peer's certificate against serverName; false when the name is unusable.
bool configurePeerCheck(SSL *ssl, std::string name) {
    // Brackets around an IPv6 literal are removed, so [::1] is checked as ::1, the form inet_pton
    // accepts.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // The OpenSSL calls below take C strings, so an embedded NUL would cut the name and check only
    // its first part.
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    in_addr v4{};
    in6_addr v6{};
    // A numeric address is matched against the certificate's IP entries and sent without SNI,
    // which carries host names only.
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

}  // namespace

// The pump's state. Only the pump thread touches ssl and net; relay is closed by the pump
// thread (or the destructor) under mutex, so stop() can shut it down without racing a close.
struct QMSProxyTLSTunnel::Pump {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int net = -1;
    int relay = -1;
    int wake = -1;
    std::mutex mutex;
    std::atomic<bool> stopRequested{false};

    ~Pump() {
        // SSL_set_fd leaves the descriptor's ownership with the pump, so net is closed separately,
        // after the SSL object that uses it is gone.
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (net >= 0) ::close(net);
        closeRelay();
        if (wake >= 0) ::close(wake);
    }
    void closeRelay() {
        std::lock_guard lock(mutex);
        if (relay >= 0) {
            ::shutdown(relay, SHUT_RDWR);
            ::close(relay);
            relay = -1;
        }
    }
    void requestStop() {
        stopRequested = true;
        {
            std::lock_guard lock(mutex);
            // Shuts down without closing: the pump thread may be using this descriptor, and a
            // closed number could be reused by another socket.
            if (relay >= 0) ::shutdown(relay, SHUT_RDWR);
        }
        if (wake >= 0) {
            std::uint64_t one = 1;
            // The pump does not read the eventfd, so it stays readable and a later poll returns at
            // once, even if the stop came just before the poll.
            [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
        }
    }
    // Moves bytes both ways until either side ends or stop is requested.
    void run();
};

// Each pass tries both directions without blocking and notes what each side waits for; only a pass
// without progress reaches poll.
void QMSProxyTLSTunnel::Pump::run() {
    std::vector<std::uint8_t> fromNet;   // read from TLS, not yet written to the relay socket
    std::vector<std::uint8_t> toNet;     // read from the relay socket, not yet sent over TLS
    size_t fromNetOffset = 0;
    bool relayEOF = false, netEOF = false, closeNotifySent = false;
    double sendPendingSince = 0;
    std::vector<std::uint8_t> buffer(kChunk);

    while (!stopRequested) {
        bool progress = false;
        bool netWantsRead = false, netWantsWrite = false, relayWantsRead = false, relayWantsWrite = false;

        // Network to socket.
        if (fromNetOffset >= fromNet.size() && !netEOF) {
            fromNet.clear();
            fromNetOffset = 0;
            // SSL_get_error also looks at the thread's error queue, so a leftover entry could make
            // a plain want-read look like a failure.
            ERR_clear_error();
            int n = SSL_read(ssl, buffer.data(), int(buffer.size()));
            if (n > 0) {
                fromNet.assign(buffer.begin(), buffer.begin() + n);
                progress = true;
            } else {
                int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ) netWantsRead = true;
                else if (err == SSL_ERROR_WANT_WRITE) netWantsWrite = true;
                else netEOF = true;  // close_notify, a TCP end or a TLS error all end the stream
            }
        }
        if (fromNetOffset < fromNet.size()) {
            ssize_t n = ::send(relay, fromNet.data() + fromNetOffset, fromNet.size() - fromNetOffset,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                // If 20000 of 32768 bytes are accepted, the offset keeps the other 12768 for later
                // passes, and no further TLS data is read until they are gone.
                fromNetOffset += size_t(n);
                progress = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                relayWantsWrite = true;
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
        // Checked after the send, so data decrypted before the end of the stream still reaches the
        // caller.
        if (netEOF && fromNetOffset >= fromNet.size()) break;

        // Socket to network.
        if (toNet.empty() && !relayEOF) {
            ssize_t n = ::recv(relay, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                toNet.assign(buffer.begin(), buffer.begin() + n);
                sendPendingSince = foundation::uptime();
                progress = true;
            } else if (n == 0) {
                relayEOF = true;
                progress = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                relayWantsRead = true;
            } else if (errno != EINTR) {
                break;
            }
        }
        if (!toNet.empty()) {
            ERR_clear_error();
            int n = SSL_write(ssl, toNet.data(), int(toNet.size()));
            if (n > 0) {
                // toNet changes only after a successful write and is refilled only when empty, so
                // a retried SSL_write sees the same bytes, as OpenSSL requires.
                toNet.erase(toNet.begin(), toNet.begin() + n);
                sendPendingSince = foundation::uptime();
                progress = true;
            } else {
                int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ) netWantsRead = true;
                else if (err == SSL_ERROR_WANT_WRITE) netWantsWrite = true;
                else break;
                if (foundation::uptime() - sendPendingSince > kSendStallSeconds) break;
            }
        } else if (relayEOF && !closeNotifySent) {
            // The caller is done sending: end the TLS stream towards the proxy but keep reading.
            closeNotifySent = true;
            ERR_clear_error();
            SSL_shutdown(ssl);
            progress = true;
        }
        if (progress) continue;

        pollfd fds[3] = {};
        fds[0].fd = net;
        fds[0].events = short((netWantsRead ? POLLIN : 0) | (netWantsWrite ? POLLOUT : 0));
        fds[1].fd = relay;
        fds[1].events = short((relayWantsRead ? POLLIN : 0) | (relayWantsWrite ? POLLOUT : 0));
        fds[2].fd = wake;
        fds[2].events = POLLIN;
        // The one-second limit lets the stall check below run even when no descriptor reports an
        // event.
        int rc = ::poll(fds, 3, 1000);
        if (rc < 0 && errno != EINTR) break;
        if (!toNet.empty() && foundation::uptime() - sendPendingSince > kSendStallSeconds) break;
    }
}

std::shared_ptr<QMSProxyTLSTunnel> QMSProxyTLSTunnel::make() {
    // The constructor is private, so make_shared cannot be used. Shared ownership is required
    // because openToHost calls weak_from_this.
    return std::shared_ptr<QMSProxyTLSTunnel>(new QMSProxyTLSTunnel());
}

QMSProxyTLSTunnel::~QMSProxyTLSTunnel() { stop(); }

int QMSProxyTLSTunnel::relayFD() const {
    std::lock_guard lock(mutex_);
    return relayFD_;
}

int QMSProxyTLSTunnel::openToHost(const std::string &host, int port, const std::string &serverName, int timeout) {
    // Connect and handshake share this deadline: with a timeout of 10, a connect of 4 seconds
    // leaves 6 for the handshake.
    double deadline = foundation::uptime() + timeout;
    auto pump = std::make_shared<Pump>();
    {
        std::lock_guard lock(mutex_);
        // A tunnel opens at most once; a second call, or one after stop, returns -1 and leaves the
        // existing pump alone.
        if (stopped_ || pump_) return -1;
        pump_ = pump;
        relayFD_ = -1;
    }
    auto resolve = [this](bool ok) {
        std::lock_guard lock(mutex_);
        if (!readyResolved_) {
            readyResolved_ = true;
            ready_ = ok;
        }
    };

    // Each step runs only if the one before succeeded. Whatever was acquired stays in the pump,
    // whose destructor releases it on failure.
    pump->net = QMSConnectHostWithTimeout(host, port, timeout);
    pump->ctx = pump->net >= 0 ? clientContext() : nullptr;
    pump->ssl = pump->ctx ? SSL_new(pump->ctx) : nullptr;
    bool ok = pump->ssl && setNonBlocking(pump->net) && SSL_set_fd(pump->ssl, pump->net) == 1 &&
              configurePeerCheck(pump->ssl, serverName);
    if (ok) {
        // Partial writes let SSL_write return after one record instead of the whole chunk, and the
        // moving buffer mode permits a retry from a different address with the same content.
        SSL_set_mode(pump->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (;;) {
            ERR_clear_error();
            int rc = SSL_connect(pump->ssl);
            if (rc == 1) break;
            int err = SSL_get_error(pump->ssl, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (QMSWaitSocketUntil(pump->net, err == SSL_ERROR_WANT_WRITE, deadline)) continue;
            }
            ok = false;
            break;
        }
        ok = ok && SSL_get_verify_result(pump->ssl) == X509_V_OK;
    }
    resolve(ok);
    // Before the pump runs, a failure stops the tunnel and releases the connection at once.
    auto fail = [this] {
        stop();
        std::lock_guard lock(mutex_);
        pump_.reset();
        return -1;
    };
    if (!ok) return fail();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail();
    pump->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Only the tunnel's end becomes non-blocking; pair[0] stays blocking for the caller.
    if (pump->wake < 0 || !setNonBlocking(pair[1])) {
        ::close(pair[0]);
        ::close(pair[1]);
        return fail();
    }
    QMSSetSocketTimeouts(pair[0], timeout);
    {
        std::lock_guard lock(mutex_);
        // Catches a stop that ran during the connect or handshake, when there was no relay to shut
        // down. Because relay is set under the same lock, a later stop is sure to see it.
        if (stopped_) {
            ::close(pair[0]);
            ::close(pair[1]);
            pump_.reset();
            return -1;
        }
        pump->relay = pair[1];
        relayFD_ = pair[1];
    }
    // The closure holds the tunnel weakly, so dropping the last outside reference still runs the
    // destructor and stops the pump.
    std::weak_ptr<QMSProxyTLSTunnel> weak = weak_from_this();
    foundation::DispatchQueue::global(foundation::QoS::Utility).async([pump, weak] {
        pump->run();
        // Whatever ended the loop, the caller's end must see end of stream now.
        if (auto tunnel = weak.lock()) tunnel->stop();
        pump->closeRelay();
    });
    return pair[0];
}

void QMSProxyTLSTunnel::stop() {
    std::shared_ptr<Pump> pump;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        relayFD_ = -1;
        pump = pump_;
    }
    // Called after mutex_ is released. The exchange of stopped_ under the lock ensures that one
    // caller at most gets here.
    if (pump) pump->requestStop();
}
