/*
 * Accepts loopback TCP connections and UDP datagrams and offers each as a flow to a provider
 * through the broker, falling back to a direct socket when the offer is not accepted. The
 * arguments become an Options value that the serving loops share read-only. A TCP client's own
 * descriptor is handed over, while a UDP source gets a socket pair that carries framed datagrams.
 * Sockets are bound before the ready line is printed, and in dns mode both protocols are served
 * side by side.
 */
#include "platform/netext/FlowInjector.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Identifiers.h"
#include "platform/netext/AppProxyFlow.h"
#include "platform/netext/Interceptor.h"
#include "platform/netext/NetworkTypes.h"
#include "platform/netext/Wire.h"

namespace netext {

using foundation::Data;
using foundation::Dictionary;

namespace {

// Filled in by parse, which returns a value only when listen and to are both set; app can be empty
// in dns mode alone.
struct Options {
    std::string mode;  // tcp, udp, dns
    Endpoint listen;
    Endpoint to;
    std::string app;
    // 0 or less means that no process was named, and metadataFor then adds no token.
    pid_t pid = 0;
};

std::optional<Options> parse(const std::vector<std::string> &args) {
    if (args.empty()) return std::nullopt;
    Options o;
    o.mode = args[0];
    if (o.mode != "tcp" && o.mode != "udp" && o.mode != "dns") return std::nullopt;
    std::optional<Endpoint> listen, to;
    // Options are read in name and value pairs, so a repeated option overrides the earlier one.
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string &k = args[i], &v = args[i + 1];
        if (k == "--listen") listen = parseHostPort(v);
        else if (k == "--to") to = parseHostPort(v);
        else if (k == "--app") o.app = v;
        else if (k == "--pid") o.pid = pid_t(std::atoi(v.c_str()));
        else return std::nullopt;
    }
    // The loop stops before an option that lacks its value, so it is caught here: "tcp --listen"
    // has 2 arguments, and (2 - 1) % 2 is 1, which is rejected.
    if ((args.size() - 1) % 2 != 0 || !listen) return std::nullopt;
    // Without any name server to stays empty, and the next check turns that into the usage error.
    if (!to && o.mode == "dns") {
        auto servers = readResolvConf();
        if (!servers.empty()) to = Endpoint::host(servers[0], "53");
    }
    if (!to || (o.mode != "dns" && o.app.empty())) return std::nullopt;
    o.listen = *listen;
    o.to = *to;
    return o;
}

// Resolves a host endpoint to a socket address.
bool resolve(const Endpoint &e, int socktype, sockaddr_storage &out, socklen_t &len) {
    // The zeroed family admits IPv4 and IPv6; the first address returned is the one used, with no
    // retry on later ones.
    addrinfo hints{};
    hints.ai_socktype = socktype;
    addrinfo *list = nullptr;
    if (::getaddrinfo(e.hostname().c_str(), e.port().c_str(), &hints, &list) != 0 || !list) return false;
    std::memcpy(&out, list->ai_addr, list->ai_addrlen);
    len = list->ai_addrlen;
    ::freeaddrinfo(list);
    return true;
}

bool isLoopback(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr) >> 24) == 127;
    if (ss.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr);
    return false;
}

int listenOn(const Endpoint &e, int socktype) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!resolve(e, socktype, ss, len)) return -1;
    if (!isLoopback(ss)) {
        std::fprintf(stderr, "tgflow: only loopback addresses can be listened on\n");
        return -1;
    }
    int fd = ::socket(ss.ss_family, socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || (socktype == SOCK_STREAM && ::listen(fd, 128) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

FlowMetadata metadataFor(const Options &o) {
    FlowMetadata m;
    m.sourceAppSigningIdentifier = o.app;
    m.sourceAppUniqueIdentifier = o.app;
    // Made anew for each offer, so two connections of the same application remain distinct flows.
    m.flowIdentifier = foundation::makeUUID();
    if (o.pid > 0)
        if (auto token = ProcessToken::ofProcess(o.pid)) m.sourceAppAuditToken = token->data();
    return m;
}

// Offers a flow on fd to the provider; true when it took it.
bool offer(const Options &o, const char *protocol, const char *kind, int fd) {
    // Each offer uses its own broker connection, so concurrent TCP threads never share one. No
    // broker, no reply and a refusal all give false, which sends the caller down the direct path;
    // fd stays the caller's to close.
    auto broker = wire::connectVerified(wire::brokerSocketPath(), wire::kBrokerIdentifier);
    if (!broker) return false;
    Dictionary body{{"op", "flow"}, {"protocol", protocol}, {"kind", kind}, {"remote", o.to.dictionary()},
                    {"metadata", metadataFor(o).dictionary()}};
    auto reply = wire::exchange(*broker, body, {fd}, 15);
    ::close(*broker);
    return reply && reply->body.boolean("accepted");
}

// Carries a TCP connection directly to its destination.
void carryDirect(int client, const Endpoint &to) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int upstream = -1;
    if (resolve(to, SOCK_STREAM, ss, len)) {
        upstream = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            ::close(upstream);
            upstream = -1;
        }
    }
    // With no upstream the client is simply closed, so the application sees its connection end.
    if (upstream < 0) {
        ::close(client);
        return;
    }
    // Both descriptors are closed only after the relay has returned, since it works on them until
    // then.
    relayStreams(client, upstream);
    ::close(client);
    ::close(upstream);
}

void serveTCP(const Options &o, int listener, const char *kind) {
    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // A thread per connection keeps a slow offer from holding up accept. It is detached, so it
        // copies o; kind points to a string literal, which outlives it.
        std::thread([o, client, kind] {
            if (offer(o, "tcp", kind, client)) ::close(client);  // the provider holds its own copy now
            else carryDirect(client, o.to);
        }).detach();
    }
}

// One UDP source address: its datagrams go to the provider's flow, or directly.
struct UDPPeer {
    // -1 also marks a source not seen yet, as a failed map lookup leaves the default value.
    int fd = -1;  // our end of the flow's socket pair, or the direct socket
    bool direct = false;
};

void serveUDP(const Options &o, int sock, const char *kind) {
    std::mutex mutex;
    std::map<std::string, UDPPeer> peers;
    std::vector<std::uint8_t> buf(kMaxDatagramSize + 1);
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The raw socket address is the key, so a different port on the same host is a different
        // peer.
        std::string key(reinterpret_cast<char *>(&from), fromLen);
        UDPPeer peer;
        {
            std::lock_guard lock(mutex);
            auto it = peers.find(key);
            if (it != peers.end()) peer = it->second;
        }
        if (peer.fd < 0) {
            int pair[2];
            // SOCK_SEQPACKET keeps message boundaries, so one send is one frame. pair[1] goes to
            // the provider, and our copy must be closed afterwards, or the reader below would
            // never see the provider's end close.
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) continue;
            if (offer(o, "udp", kind, pair[1])) {
                peer.fd = pair[0];
            } else {
                ::close(pair[0]);
                sockaddr_storage ss{};
                socklen_t len = 0;
                // A failure here drops the datagram and records no peer, so the next one from this
                // source makes a new offer.
                if (!resolve(o.to, SOCK_DGRAM, ss, len)) { ::close(pair[1]); continue; }
                peer.fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                // Connecting a UDP socket sends nothing; it fixes the destination, so plain send
                // and recv work and datagrams from other addresses are filtered out.
                if (peer.fd < 0 || ::connect(peer.fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
                    if (peer.fd >= 0) ::close(peer.fd);
                    ::close(pair[1]);
                    continue;
                }
                peer.direct = true;
            }
            ::close(pair[1]);
            {
                std::lock_guard lock(mutex);
                peers[key] = peer;
            }
            // Answers go back to the source from our listening socket.
            std::thread([sock, peer, from, fromLen] {
                // A frame carries an endpoint besides its payload, hence the room beyond
                // kMaxDatagramSize.
                std::vector<std::uint8_t> in(kMaxDatagramSize + 600);
                for (;;) {
                    ssize_t r = ::recv(peer.fd, in.data(), in.size(), 0);
                    if (r <= 0) break;
                    if (peer.direct) {
                        ::sendto(sock, in.data(), size_t(r), 0, reinterpret_cast<const sockaddr *>(&from), fromLen);
                    } else if (auto frame = decodeDatagramFrame(in.data(), size_t(r))) {
                        ::sendto(sock, frame->first.data(), frame->first.size(), 0, reinterpret_cast<const sockaddr *>(&from), fromLen);
                    }
                }
            }).detach();
        }
        // The datagram that created the peer also passes through here, so the first one is
        // forwarded too. A direct socket takes the bare payload, whereas the provider needs the
        // destination in the frame.
        if (peer.direct) {
            ::send(peer.fd, buf.data(), size_t(n), 0);
        } else {
            Data frame = encodeDatagramFrame(Data(buf.begin(), buf.begin() + n), o.to);
            ::send(peer.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
    }
}

}  // namespace

int runFlowInjector(const std::vector<std::string> &arguments) {
    auto options = parse(arguments);
    if (!options) {
        std::fprintf(stderr,
                     "usage: tgflow tcp|udp --listen 127.0.0.1:PORT --to HOST:PORT --app ID [--pid N]\n"
                     "       tgflow dns --listen 127.0.0.1:PORT [--to SERVER:53] [--app ID] [--pid N]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    wire::registerDefaultExecutables();
    const Options o = *options;
    int tcp = -1, udp = -1;
    if (o.mode == "tcp" || o.mode == "dns") tcp = listenOn(o.listen, SOCK_STREAM);
    if (o.mode == "udp" || o.mode == "dns") udp = listenOn(o.listen, SOCK_DGRAM);
    // Each mode checks just the sockets it needs; dns matches neither name, so both its TCP and
    // UDP sockets must be open.
    if ((o.mode != "udp" && tcp < 0) || (o.mode != "tcp" && udp < 0)) {
        std::fprintf(stderr, "tgflow: cannot listen on %s\n", o.listen.description().c_str());
        return 1;
    }
    const char *kind = o.mode == "dns" ? "dns-proxy" : "transparent-proxy";
    std::printf("tgflow: listening on %s\n", o.listen.description().c_str());
    // Output to a pipe is buffered in full, so without the flush a program waiting for this line
    // might not see it while the injector runs.
    std::fflush(stdout);
    std::thread udpThread;
    // The references stay valid because this function joins the thread before it returns.
    if (udp >= 0) udpThread = std::thread([&] { serveUDP(o, udp, kind); });
    // Blocks in tcp and dns modes; in udp mode the join below does the waiting.
    if (tcp >= 0) serveTCP(o, tcp, kind);
    if (udpThread.joinable()) udpThread.join();
    // Reached only once the serving loops have stopped on a socket error, hence a failure status
    // even after a good start.
    return 1;
}

}  // namespace netext
