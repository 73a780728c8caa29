/*
 * Answers the flows handed to two proxy providers. One sends TCP and UDP payloads back to their
 * sender or, when configured to relay, joins a TCP flow to a real socket; the other replies to DNS
 * queries over UDP and TCP with a fixed address. A flow is opened first, and its completion starts
 * a loop in which each finished read leads to the next, until an error or an empty read closes it.
 * The echo provider takes flows only between a successful start and a stop, while the DNS provider
 * has no such gate. The last options and the last flow metadata are shared between callers under
 * one mutex.
 */
#include "EchoProvider.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/PropertyList.h"

namespace netexttest {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using netext::AppProxyFlow;
using netext::AppProxyTCPFlow;
using netext::AppProxyUDPFlow;
using netext::Endpoint;

namespace {

Data echoBytes(const std::string &s) { return Data(s.begin(), s.end()); }

// Ends both directions with the same result. An empty read arrives here with no error, so the flow
// then closes normally; a failed read or write passes its error on.
void closeBoth(const std::shared_ptr<AppProxyFlow> &flow, std::optional<Error> error) {
    flow->closeWriteWithError(error);
    flow->closeReadWithError(error);
}

// Keeps one operation in flight: the next read is issued only after the write completes, so a slow
// reader holds back the sender and the bytes stay in order. The flow captured in each callback
// keeps it alive between steps.
void pumpEcho(std::shared_ptr<AppProxyTCPFlow> flow) {
    flow->readData([flow](Data data, std::optional<Error> error) {
        if (error || data.empty()) return closeBoth(flow, error);
        flow->writeData(std::move(data), [flow](std::optional<Error> error) {
            if (error) return closeBoth(flow, error);
            pumpEcho(flow);
        });
    });
}

void pumpUDPEcho(std::shared_ptr<AppProxyUDPFlow> flow) {
    flow->readDatagrams([flow](std::vector<Data> datagrams, std::vector<Endpoint> endpoints, std::optional<Error> error) {
        if (error || datagrams.empty()) return closeBoth(flow, error);
        // Endpoints go back in the order they came, so datagram i returns to endpoint i.
        flow->writeDatagrams(std::move(datagrams), std::move(endpoints), [flow](std::optional<Error> error) {
            if (error) return closeBoth(flow, error);
            pumpUDPEcho(flow);
        });
    });
}

// A connected socket closed when the last direction of a relay lets go of it.
struct Socket {
    // Stays -1 when connecting fails, which makes the destructor skip the close.
    int fd = -1;
    ~Socket() { if (fd >= 0) ::close(fd); }
};

// Blocks while it resolves and connects, trying the addresses in resolver order and keeping the
// first that accepts. Returns a descriptor the caller must close, or -1.
int connectTo(const Endpoint &remote) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(remote.hostname().c_str(), remote.port().c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        ::close(fd);
        // Without this reset, a failure on the last address would return a descriptor that is
        // already closed.
        fd = -1;
    }
    ::freeaddrinfo(list);
    return fd;
}

// Carries flow data to the socket, while the loop in relayTCP carries the other direction. Both
// hold the shared Socket, so neither can close the descriptor under the other.
void pumpUp(std::shared_ptr<AppProxyTCPFlow> flow, std::shared_ptr<Socket> socket) {
    flow->readData([flow, socket](Data data, std::optional<Error> error) {
        if (error || data.empty()) {
            ::shutdown(socket->fd, SHUT_WR);
            // Only the sending half was shut down above, so the remote sees end of input but can
            // still finish its reply through the receive loop.
            flow->closeReadWithError(error);
            return;
        }
        size_t off = 0;
        while (off < data.size()) {
            // send may take only part of the data: with 1000 bytes and a first result of 600, the
            // next pass sends the 400 from offset 600. MSG_NOSIGNAL turns a broken connection into
            // an error return instead of a SIGPIPE that would end the process.
            ssize_t n = ::send(socket->fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                flow->closeReadWithError(netext::appProxyFlowError(netext::kAppProxyFlowErrorPeerReset));
                return;
            }
            off += size_t(n);
        }
        pumpUp(flow, socket);
    });
}

}  // namespace

void EchoProxyProvider::startProxyWithOptions(Dictionary options, StartCompletion completion) {
    std::string failure = options.string("failWith");
    // A requested failure returns before options are stored or settings applied, so started_ is
    // left as it was.
    if (!failure.empty()) {
        completion(Error::make("EchoProxyProvider", 1, failure));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        options_ = options;
    }
    netext::TransparentProxyNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    netext::NetworkRule tcp, udp;
    tcp.protocol = netext::NetworkRuleProtocol::TCP;
    udp.protocol = netext::NetworkRuleProtocol::UDP;
    settings.includedNetworkRules = {tcp, udp};
    auto self = std::static_pointer_cast<EchoProxyProvider>(shared_from_this());
    setTunnelNetworkSettings(settings, [self, completion](std::optional<Error> error) {
        // Set before the completion runs, so a flow that arrives as soon as the caller learns of
        // the start is not declined.
        if (!error) self->started_ = true;
        completion(error);
    });
}

void EchoProxyProvider::stopProxyWithReason(netext::ProviderStopReason, std::function<void()> completion) {
    started_ = false;
    completion();
}

netext::FlowMetadata EchoProxyProvider::lastMetadata() const {
    std::lock_guard lock(mutex_);
    return lastMetadata_;
}

bool EchoProxyProvider::handleNewFlow(std::shared_ptr<AppProxyFlow> flow) {
    if (!started_) return false;
    auto tcp = std::dynamic_pointer_cast<AppProxyTCPFlow>(flow);
    // Flows that are not TCP are declined here; UDP is taken through handleNewUDPFlow.
    if (!tcp) return false;
    Dictionary config = protocolConfiguration().providerConfiguration;
    // Declining comes before the metadata and counter updates, so a declined flow changes neither.
    if (const foundation::Array *decline = config.array("declinePorts"))
        for (const auto &p : *decline)
            if (p.integerValue() == tcp->remoteEndpoint().portNumber()) return false;
    {
        std::lock_guard lock(mutex_);
        lastMetadata_ = flow->metaData();
    }
    ++accepted_;
    if (config.string("mode", "echo") == "relay") relayTCP(tcp);
    else echoTCP(tcp);
    return true;
}

bool EchoProxyProvider::handleNewUDPFlow(std::shared_ptr<AppProxyUDPFlow> flow, Endpoint initialRemoteEndpoint) {
    if (!started_) return false;
    Dictionary config = protocolConfiguration().providerConfiguration;
    if (const foundation::Array *decline = config.array("declinePorts"))
        for (const auto &p : *decline)
            if (p.integerValue() == initialRemoteEndpoint.portNumber()) return false;
    {
        std::lock_guard lock(mutex_);
        lastMetadata_ = flow->metaData();
    }
    ++accepted_;
    echoUDP(flow);
    return true;
}

void EchoProxyProvider::echoTCP(std::shared_ptr<AppProxyTCPFlow> flow) {
    flow->open(std::nullopt, [flow](std::optional<Error> error) {
        if (!error) pumpEcho(flow);
    });
}

void EchoProxyProvider::relayTCP(std::shared_ptr<AppProxyTCPFlow> flow) {
    // connectTo blocks, so it runs off the caller's thread, and handleNewFlow has already returned
    // true by then. A failed connection therefore shows up as a closed flow, not as a declined
    // one.
    foundation::DispatchQueue::global(foundation::QoS::Utility).async([flow] {
        auto socket = std::make_shared<Socket>();
        socket->fd = connectTo(flow->remoteEndpoint());
        if (socket->fd < 0) {
            closeBoth(flow, netext::appProxyFlowError(netext::kAppProxyFlowErrorRefused, "Cannot reach the destination."));
            return;
        }
        flow->open(std::nullopt, [flow, socket](std::optional<Error> error) {
            if (error) return;
            pumpUp(flow, socket);
            // The receive loop blocks until the remote ends, so it gets a queue task of its own
            // and lets the open completion return.
            foundation::DispatchQueue::global(foundation::QoS::Utility).async([flow, socket] {
                Data buffer(64 * 1024);
                for (;;) {
                    ssize_t n = ::recv(socket->fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    // Copies just the n bytes received, because the next recv overwrites the
                    // buffer.
                    flow->writeData(Data(buffer.begin(), buffer.begin() + n), {});
                }
                flow->closeWriteWithError(std::nullopt);
            });
        });
    });
}

void EchoProxyProvider::echoUDP(std::shared_ptr<AppProxyUDPFlow> flow) {
    flow->open(std::nullopt, [flow](std::optional<Error> error) {
        if (!error) pumpUDPEcho(flow);
    });
}

void EchoProxyProvider::handleAppMessage(Data message, MessageCompletion completion) {
    // With no completion the message is ignored whole, "cancel" included.
    if (!completion) return;
    std::string text(message.begin(), message.end());
    if (text == "noreply") return completion(std::nullopt);
    if (text == "dns") {
        std::string joined;
        for (const auto &s : systemDNSSettings().servers) joined += (joined.empty() ? "" : ",") + s;
        return completion(echoBytes(joined));
    }
    if (text == "config") {
        Dictionary config = protocolConfiguration().providerConfiguration;
        return completion(echoBytes(config.string("marker")));
    }
    if (text == "stats") return completion(echoBytes(std::to_string(accepted_.load())));
    if (text == "options") {
        Dictionary options;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock so that serialising runs without holding it.
            options = options_;
        }
        auto plist = foundation::writePropertyList(options);
        return completion(plist ? *plist : Data{});
    }
    if (text == "cancel") {
        // The reply goes out before the cancel, so the sender has its answer before the proxy is
        // torn down.
        completion(echoBytes("cancelling"));
        cancelProxyWithError(Error::make("EchoProxyProvider", 2, "cancelled on request"));
        return;
    }
    completion(std::move(message));
}

// ---- DNS

Data EchoDNSProvider::answer(const Data &query) {
    // A DNS header is 12 bytes, and the first question starts right after it. An empty result
    // means the query was too short or cut off.
    if (query.size() < 12) return {};
    size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) pos += size_t(query[pos]) + 1;
    // pos is now at the zero byte ending the name, which needs 5 bytes: itself, two of type and
    // two of class. For a.com the walk goes 12, 14, 18, so the question ends at 23.
    if (pos + 5 > query.size()) return {};
    size_t questionEnd = pos + 5;
    bool isA = query[pos + 1] == 0 && query[pos + 2] == 1;
    // Keeps the query's ID, so the client can match the reply, and drops whatever follows the
    // first question. The counts below are rewritten to agree: one question, one answer for type A
    // or none otherwise, and nothing in the other sections.
    Data reply(query.begin(), query.begin() + long(questionEnd));
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply[4] = 0; reply[5] = 1;
    reply[6] = 0; reply[7] = isA ? 1 : 0;
    for (int i = 8; i < 12; ++i) reply[i] = 0;
    if (isA) {
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53};
        reply.insert(reply.end(), std::begin(record), std::end(record));
    }
    return reply;
}

bool EchoDNSProvider::handleNewFlow(std::shared_ptr<AppProxyFlow> flow) {
    if (auto udp = std::dynamic_pointer_cast<AppProxyUDPFlow>(flow)) {
        udp->open(std::nullopt, [udp](std::optional<Error> error) {
            if (error) return;
            // A lambda cannot name itself, so a static function of a local struct carries the
            // loop.
            struct Loop {
                static void run(std::shared_ptr<AppProxyUDPFlow> f) {
                    f->readDatagrams([f](std::vector<Data> d, std::vector<Endpoint> e, std::optional<Error> err) {
                        if (err || d.empty()) return closeBoth(f, err);
                        // Replaced in place, so each reply keeps the index of its endpoint even
                        // when it is empty.
                        for (auto &q : d) q = answer(q);
                        f->writeDatagrams(std::move(d), std::move(e), [f](std::optional<Error> err) {
                            if (err) return closeBoth(f, err);
                            run(f);
                        });
                    });
                }
            };
            Loop::run(udp);
        });
        return true;
    }
    if (auto tcp = std::dynamic_pointer_cast<AppProxyTCPFlow>(flow)) {
        auto self = std::static_pointer_cast<EchoDNSProvider>(shared_from_this());
        tcp->open(std::nullopt, [self, tcp](std::optional<Error> error) {
            if (!error) self->serveTCP(tcp, std::make_shared<Data>());
        });
        return true;
    }
    return false;
}

// DNS over TCP puts a two-byte big-endian length before each message, and reads need not match
// message boundaries. The buffer passes from call to call, holding an incomplete message until the
// rest arrives.
void EchoDNSProvider::serveTCP(std::shared_ptr<AppProxyTCPFlow> flow, std::shared_ptr<Data> buffer) {
    auto self = std::static_pointer_cast<EchoDNSProvider>(shared_from_this());
    flow->readData([self, flow, buffer](Data data, std::optional<Error> error) {
        if (error || data.empty()) return closeBoth(flow, error);
        buffer->insert(buffer->end(), data.begin(), data.end());
        while (buffer->size() >= 2) {
            size_t length = (size_t((*buffer)[0]) << 8) | (*buffer)[1];
            // Prefix bytes 0 and 29 need 31 bytes in all; with 20 buffered, the loop stops and
            // waits for the next read. Several queries in one read are answered in order.
            if (buffer->size() < length + 2) break;
            Data reply = answer(Data(buffer->begin() + 2, buffer->begin() + 2 + long(length)));
            buffer->erase(buffer->begin(), buffer->begin() + 2 + long(length));
            // High byte first: a 300-byte reply gets the prefix 1, 44.
            Data framed{std::uint8_t(reply.size() >> 8), std::uint8_t(reply.size())};
            framed.insert(framed.end(), reply.begin(), reply.end());
            flow->writeData(std::move(framed), {});
        }
        self->serveTCP(flow, buffer);
    });
}

}  // namespace netexttest
