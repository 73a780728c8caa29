/*
 * Runs a Socket.IO client over a WebSocket, plain or TLS, with the network work on a thread of its
 * own and the client's state on the main queue. connect() creates a Session, whose coroutine
 * resolves, connects, shakes hands and reads frames; what it learns travels as a Report to the
 * main queue, where Impl::handle updates the state and calls the delegate. Calls in the other
 * direction are posted to the session's io_context, so neither side needs a lock. A generation
 * number ties reports to the session that sent them, and late ones from a dropped session are
 * ignored.
 */
#include "platform/system/SocketIOClient.h"

// Boost 1.74 finds clang's coroutines only with libc++; clang in C++20 mode has them with
// libstdc++'s <coroutine> too.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "platform/foundation/Dispatch.h"

namespace sys {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The largest message the client accepts from a server.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// How long a closing handshake may take before the socket is simply closed.
constexpr double kCloseGraceSeconds = 5;

foundation::Error socketIOError(long code, const std::string &description) {
    return foundation::Error::make(kSocketIOErrorDomain, code, description);
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// What a session tells the main thread.
struct Report {
    // packet is filled for Received only and error for Ended only; the other reports leave them
    // default.
    enum class Kind { Connected, Received, Ended } kind;
    SocketIOPacket packet;
    foundation::Error error;
};

using Reporter = std::function<void(Report)>;

// One connection attempt and, when it succeeds, the connection. Lives on the client's thread;
// the main thread reaches it only through post().
class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void start(std::string host, std::uint16_t port, std::string target, double handshakeTimeout) = 0;
    // Queues one text frame.
    virtual void send(std::string text) = 0;
    // Sends DISCONNECT, closes the WebSocket and the socket; reports nothing more.
    virtual void close() = 0;
};

// Members are touched on the io_context's thread only, which is why the public methods do nothing
// but post. Each posted handler, pending write and the run() coroutine hold a shared_ptr to the
// session, so it outlives the client's own reference until they finish.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... StreamArgs>
    Session(asio::io_context &ioc, Reporter reporter, StreamArgs &&...args)
        : ioc_(ioc), report_(std::move(reporter)), resolver_(ioc), ws_(std::forward<StreamArgs>(args)...), watchdog_(ioc) {}

    void start(std::string host, std::uint16_t port, std::string target, double handshakeTimeout) override {
        auto self = this->shared_from_this();
        asio::post(ioc_, [self, host = std::move(host), port, target = std::move(target), handshakeTimeout]() mutable {
            // This one deadline covers resolving, connecting, both handshakes and joining the
            // namespace; it is replaced only when the server confirms the join.
            self->arm(handshakeTimeout, "The Socket.IO handshake timed out");
            asio::co_spawn(self->ioc_, self->run(std::move(host), port, std::move(target)), asio::detached);
        });
    }

    void send(std::string text) override {
        asio::post(ioc_, [self = this->shared_from_this(), text = std::move(text)]() mutable {
            self->queue_.push_back(std::move(text));
            // Before the WebSocket is open the text just waits in the queue; while a write is in
            // flight, its completion picks up the next one.
            if (self->open_ && !self->writing_) self->writeNext();
        });
    }

    void close() override {
        asio::post(ioc_, [self = this->shared_from_this()] {
            // Set before anything is torn down, so that run(), which ends as a result, does not
            // report the end the client asked for.
            self->silenced_ = true;
            if (!self->open_) {
                self->abort();
                return;
            }
            self->closing_ = true;
            // A Socket.IO DISCONNECT inside an Engine.IO message. It goes behind the frames
            // already queued, and writeNext() starts the WebSocket close once the queue is empty.
            self->queue_.push_back("41");
            self->arm(kCloseGraceSeconds, {});
            if (!self->writing_) self->writeNext();
        });
    }

private:
    // Tells the TLS steps of run() apart at compile time; a plain tcp_stream has no handshake or
    // certificate members to compile against.
    static constexpr bool kSecure = !std::is_same_v<Stream, beast::tcp_stream>;

    // Takes the connection through its whole life. Every failure, thrown or returned by
    // readLoop(), ends up in one error, so there is a single place that closes the socket and
    // sends at most one Ended report.
    asio::awaitable<void> run(std::string host, std::uint16_t port, std::string target) {
        auto self = this->shared_from_this();
        foundation::Error failure;
        try {
            auto endpoints = co_await resolver_.async_resolve(host, std::to_string(port), asio::use_awaitable);
            // The resolver may give several endpoints; they are tried in turn until one accepts.
            co_await beast::get_lowest_layer(ws_).async_connect(endpoints, asio::use_awaitable);
            if constexpr (kSecure) {
                // SNI and the name check: the certificate must be valid for host.
                SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
                ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
                co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            }
            // A larger message fails the read and so ends the session.
            ws_.read_message_max(kMaxMessageBytes);
            // The first argument is the Host header, port included: host "h" and port 80 give
            // "h:80".
            co_await ws_.async_handshake(host + ":" + std::to_string(port), target, asio::use_awaitable);
            ws_.text(true);
            open_ = true;
            if (!queue_.empty() && !writing_) writeNext();
            failure = co_await readLoop();
        } catch (const boost::system::system_error &e) {
            failure = transportFailure(e.code());
        } catch (const std::exception &e) {
            // Nothing may escape to the thread's run loop: the session ends with the reason.
            failure = socketIOError(kSocketIOErrorTransport, e.what());
        }
        abort();
        if (!silenced_) report_({Report::Kind::Ended, {}, failure});
        silenced_ = true;
    }

    // Reads frames until the connection ends; returns why it ended.
    asio::awaitable<foundation::Error> readLoop() {
        // The session opens in two steps: opened after the Engine.IO open packet, joined after the
        // server confirms the namespace. Only joined counts as connected for the client.
        bool opened = false, joined = false;
        double pingWindow = 0;
        for (;;) {
            // A fresh buffer for each message, since async_read appends to what the buffer already
            // holds.
            beast::flat_buffer buffer;
            co_await ws_.async_read(buffer, asio::use_awaitable);
            if (!ws_.got_text()) co_return socketIOError(kSocketIOErrorUnsupportedPacket, "Binary WebSocket frames are not supported");
            const std::string frame = beast::buffers_to_string(buffer.data());
            auto engine = decodeEngineIOPacket(frame);
            if (!engine) co_return engine.error();
            if (!opened) {
                if (engine->type != EngineIOPacketType::Open)
                    co_return socketIOError(kSocketIOErrorMalformedPacket, "The server did not open an Engine.IO session");
                auto open = decodeEngineIOOpen(engine->payload);
                if (!open) co_return open.error();
                opened = true;
                // The longest silence to expect between pings: an interval of 25 s and a time-out
                // of 20 s give 45 s.
                pingWindow = open->pingIntervalSeconds + open->pingTimeoutSeconds;
                // Asks to join the default namespace: a Socket.IO CONNECT inside an Engine.IO
                // message.
                write("40");
                continue;
            }
            // In both switches continue goes on to the next frame; here break leads to decoding
            // the Socket.IO packet.
            switch (engine->type) {
            case EngineIOPacketType::Ping:
                write("3");
                // Until the join the handshake deadline must keep running; re-arming here would
                // let a server that pings but never confirms hold the attempt open.
                if (joined) arm(pingWindow, "The Socket.IO server stopped answering (ping time-out)");
                continue;
            case EngineIOPacketType::Close:
                co_return socketIOError(kSocketIOErrorClosedByServer, "The Socket.IO server closed the session");
            case EngineIOPacketType::Message:
                break;
            default:
                continue;
            }
            auto packet = decodeSocketIOPacket(engine->payload);
            if (!packet) co_return packet.error();
            // Only the default namespace was joined, so packets of others are dropped.
            if (packet->nsp != "/") continue;
            switch (packet->type) {
            case SocketIOPacketType::Connect:
                // A repeated confirmation is ignored, so Connected is reported once per session.
                if (joined) continue;
                joined = true;
                arm(pingWindow, "The Socket.IO server stopped answering (ping time-out)");
                report_({Report::Kind::Connected, {}, {}});
                continue;
            case SocketIOPacketType::ConnectError: {
                // The reason comes either as an object with a message or as a bare string; an
                // empty one falls back to a fixed text.
                const foundation::Dictionary *details = packet->data.asDictionary();
                std::string message = details ? details->string("message") : packet->data.stringValue();
                co_return socketIOError(kSocketIOErrorConnectRefused,
                                        message.empty() ? "The Socket.IO server refused the connection" : message);
            }
            case SocketIOPacketType::Disconnect:
                co_return socketIOError(kSocketIOErrorClosedByServer, "The Socket.IO server closed the session");
            default:
                if (joined) report_({Report::Kind::Received, std::move(*packet), {}});
                continue;
            }
        }
    }

    // expiry_ is checked first because the watchdog works by closing the socket: the pending
    // operation then fails with a plain cancellation error that would hide the time-out.
    foundation::Error transportFailure(const boost::system::error_code &code) {
        if (!expiry_.empty()) return socketIOError(kSocketIOErrorTimedOut, expiry_);
        if (code == websocket::error::closed)
            return socketIOError(kSocketIOErrorClosedByServer, "The Socket.IO server closed the connection");
        std::string text = code.message();
        if (code.category() == asio::error::get_ssl_category()) text = "TLS: " + text;
        return socketIOError(kSocketIOErrorTransport, text);
    }

    // For frames the session itself sends from readLoop(), already on the right thread, so no post
    // is needed.
    void write(std::string text) {
        queue_.push_back(std::move(text));
        if (!writing_) writeNext();
    }

    // Sends the queue one frame at a time, each completion starting the next, because a WebSocket
    // stream allows a single write at once. writing_ stays true for the whole chain.
    void writeNext() {
        if (queue_.empty()) {
            writing_ = false;
            // A requested close waits for the last queued frame. The flag is cleared first so the
            // closing handshake starts once.
            if (closing_) {
                closing_ = false;
                ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) { self->abort(); });
            }
            return;
        }
        writing_ = true;
        // The buffer only points at the string, so it stays at the front of the queue until the
        // write completes; push_back on a deque does not move it.
        ws_.async_write(asio::buffer(queue_.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.pop_front();
            if (ec) {
                self->writing_ = false;
                // Closing the socket makes the read in readLoop() fail, and run() then reports the
                // end.
                self->abort();
                return;
            }
            self->writeNext();
        });
    }

    // Closes the socket after seconds unless re-armed; whyText (when given) becomes the reason.
    void arm(double secondsFromNow, std::string whyText) {
        // Setting a new expiry cancels the earlier wait, whose handler then gets an error code and
        // does nothing.
        watchdog_.expires_after(seconds(secondsFromNow));
        // Held weakly, so a pending timer does not keep a finished session alive.
        watchdog_.async_wait([weak = this->weak_from_this(), whyText = std::move(whyText)](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            // The stand-by text keeps expiry_ non-empty, the sign that the watchdog fired.
            self->expiry_ = whyText.empty() ? "closed" : whyText;
            self->abort();
        });
    }

    // Cancels whatever is pending, which makes run() fail out of its current step. It may run
    // several times for one session, from the watchdog, a failed write and run() itself, so errors
    // are ignored.
    void abort() {
        watchdog_.cancel();
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    asio::io_context &ioc_;
    // Before the stream: a secure session's reporter keeps the TLS context the stream uses.
    Reporter report_;
    tcp::resolver resolver_;
    websocket::stream<Stream> ws_;
    asio::steady_timer watchdog_;
    std::deque<std::string> queue_;
    std::string expiry_;
    // open_: the WebSocket handshake succeeded. writing_: a write is in flight. closing_: close
    // once the queue is empty. silenced_: send no more reports.
    bool open_ = false, writing_ = false, closing_ = false, silenced_ = false;
};

}  // namespace

// Makes the request target with exactly the slashes it needs at both ends: "chat" becomes
// "/chat/?EIO=4&transport=websocket", and an empty path or "/" becomes
// "/socket.io/?EIO=4&transport=websocket".
std::string socketIOTarget(const std::string &path) {
    std::string base = path.empty() || path == "/" ? "/socket.io" : path;
    if (base.front() != '/') base.insert(base.begin(), '/');
    if (base.back() != '/') base += '/';
    return base + "?EIO=4&transport=websocket";
}

struct SocketIOClient::Impl : std::enable_shared_from_this<SocketIOClient::Impl> {
    // Declared first so that it goes last: pending handlers still hold sessions.
    asio::io_context ioc;
    // Keeps run() from returning while there is no session, since the thread starts before the
    // first connect().
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;

    SocketIOClient *owner = nullptr;
    std::weak_ptr<SocketIOClientDelegate> delegate;
    bool secure = false;
    std::string path = "/socket.io";
    double handshakeTimeout = 20;

    std::shared_ptr<SessionBase> session;
    // Goes up whenever a session ends or is dropped. A report carries the value from its connect()
    // and is handled only while the two are equal.
    std::uint64_t generation = 0;
    bool connected = false;
    // Not reset between connections, so an id is not reused by a later session.
    std::int64_t nextAckId = 0;
    std::map<std::int64_t, AckHandler> acks;

    ~Impl() {
        if (session) session->close();
        work.reset();
        // The loop must be stopped and the thread joined before the members go, because the thread
        // runs ioc through a raw pointer.
        ioc.stop();
        if (thread.joinable()) thread.join();
    }

    std::shared_ptr<SocketIOClientDelegate> currentDelegate() const { return delegate.lock(); }

    void handle(Report report) {
        // A delegate may release the client from its callback; this reference keeps Impl alive
        // until the method returns.
        auto keep = shared_from_this();
        switch (report.kind) {
        case Report::Kind::Connected:
            connected = true;
            if (auto d = currentDelegate()) d->didConnect(*owner);
            break;
        case Report::Kind::Received:
            received(report.packet);
            break;
        case Report::Kind::Ended: {
            // All state is cleared before the delegate is told, so a delegate that calls connect()
            // from the callback starts a new session that nothing below undoes.
            session.reset();
            ++generation;
            const bool wasConnected = connected;
            connected = false;
            if (auto d = currentDelegate()) {
                // The same report means a lost connection after a join and a failed attempt before
                // it.
                if (wasConnected) d->didDisconnect(*owner, &report.error);
                else d->onError(*owner, report.error);
            }
            failAcknowledgements();
            break;
        }
        }
    }

    void received(const SocketIOPacket &packet) {
        if (packet.type == SocketIOPacketType::Ack) {
            auto found = acks.find(*packet.id);
            // An acknowledgement nobody waits for is ignored, for example a second one with the
            // same id.
            if (found == acks.end()) return;
            AckHandler handler = std::move(found->second);
            // Erased before the handler runs, so the handler may emit again or disconnect without
            // touching its own entry.
            acks.erase(found);
            auto reply = acknowledgementObject(packet);
            if (reply) handler(true, *reply);
            else handler(false, {});
            return;
        }
        if (packet.type != SocketIOPacketType::Event) return;
        auto d = currentDelegate();
        if (!d) return;
        const std::string name = packet.eventName();
        if (name == "message") d->didReceiveMessage(*owner, packet);
        else if (name == "json") d->didReceiveJSON(*owner, packet);
        else d->didReceiveEvent(*owner, packet);
    }

    using Acks = std::map<std::int64_t, AckHandler>;
    // The outstanding acknowledgements, which the client then no longer waits for.
    Acks takeAcknowledgements() {
        Acks pending = std::move(acks);
        // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
        acks.clear();
        return pending;
    }
    // Works on a map already detached from acks, so a handler that changes acks does not disturb
    // the loop.
    static void fail(Acks &pending) {
        for (auto &[id, handler] : pending) handler(false, {});
    }
    void failAcknowledgements() {
        auto pending = takeAcknowledgements();
        fail(pending);
    }

    // Ends the current session without reports.
    void dropSession() {
        if (!session) return;
        session->close();
        session.reset();
        // Reports of the old session may already wait on the main queue; the new number makes them
        // stale.
        ++generation;
    }
};

std::shared_ptr<SocketIOClient> SocketIOClient::make(std::weak_ptr<SocketIOClientDelegate> delegate) {
    std::shared_ptr<SocketIOClient> client(new SocketIOClient());
    client->impl_ = std::make_shared<Impl>();
    client->impl_->owner = client.get();
    client->impl_->delegate = std::move(delegate);
    // A raw pointer on purpose of lifetime: a shared one would let the thread keep alive the
    // object whose destructor joins it.
    client->impl_->thread = std::thread([impl = client->impl_.get()] { impl->ioc.run(); });
    return client;
}

SocketIOClient::~SocketIOClient() = default;

// Security, path and time-out are read by connect(), so a change leaves the current session as it
// is.
void SocketIOClient::setSecure(bool secure) { impl_->secure = secure; }
bool SocketIOClient::isSecure() const { return impl_->secure; }
void SocketIOClient::setPath(const std::string &path) { impl_->path = path.empty() ? "/socket.io" : path; }
const std::string &SocketIOClient::path() const { return impl_->path; }
void SocketIOClient::setHandshakeTimeout(double seconds) { impl_->handshakeTimeout = seconds; }
bool SocketIOClient::isConnected() const { return impl_->connected; }

// Returns at once; the outcome reaches the delegate later. A session still in place is dropped
// without a didDisconnect call.
void SocketIOClient::connect(const std::string &host, std::uint16_t port) {
    Impl &impl = *impl_;
    impl.dropSession();
    impl.connected = false;
    // Acknowledgements of a connection dropped here can never come: they fail.
    if (!impl.acks.empty())
        foundation::DispatchQueue::main().async([pending = impl.takeAcknowledgements()]() mutable { Impl::fail(pending); });
    // Read after dropSession(), which may have raised it.
    const std::uint64_t generation = impl.generation;
    // Runs on the session's thread and only forwards. The weak reference is locked on the main
    // queue, so the session's thread does not come to own the Impl.
    Reporter reporter = [weak = std::weak_ptr<Impl>(impl_), generation](Report report) {
        foundation::DispatchQueue::main().async([weak, generation, report = std::move(report)]() mutable {
            auto impl = weak.lock();
            if (impl && impl->generation == generation) impl->handle(std::move(report));
        });
    };
    if (impl.secure) {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        context->set_default_verify_paths();
        // The server's certificate chain is checked against the system's default authorities; the
        // host name check is added in run().
        context->set_verify_mode(asio::ssl::verify_peer);
        using Secure = Session<beast::ssl_stream<beast::tcp_stream>>;
        // The context must outlive the stream: the session's reporter keeps it.
        auto session = std::make_shared<Secure>(impl.ioc, [reporter, context](Report r) { reporter(std::move(r)); },
                                                impl.ioc, *context);
        impl.session = session;
    } else {
        impl.session = std::make_shared<Session<beast::tcp_stream>>(impl.ioc, reporter, impl.ioc);
    }
    // Port 0 selects the scheme's default, 443 or 80.
    impl.session->start(host, port ? port : (impl.secure ? 443 : 80), socketIOTarget(impl.path), impl.handshakeTimeout);
}

// Does nothing without a session. An attempt still connecting is ended without a delegate call; an
// established one gives didDisconnect with a null error, which tells it from a lost connection.
void SocketIOClient::disconnect() {
    Impl &impl = *impl_;
    if (!impl.session) return;
    const bool wasConnected = impl.connected;
    impl.dropSession();
    impl.connected = false;
    // The disconnection is reported first and the outstanding acknowledgements fail after it, so
    // a sender that reacts to a failure already sees the client down.
    std::weak_ptr<Impl> weak = impl_;
    // The handlers are taken now, not when the block runs, so a connect() in between cannot mix in
    // those of the next session.
    foundation::DispatchQueue::main().async([weak, wasConnected, pending = impl.takeAcknowledgements()]() mutable {
        auto impl = weak.lock();
        if (!impl) return;
        if (auto d = impl->currentDelegate(); d && wasConnected) d->didDisconnect(*impl->owner, nullptr);
        Impl::fail(pending);
    });
}

void SocketIOClient::emitWithAck(const std::string &name, const foundation::Value &data, AckHandler handler) {
    Impl &impl = *impl_;
    if (!impl.connected || !impl.session) {
        // Failed through the queue, so the handler does not run inside the caller's own call.
        foundation::DispatchQueue::main().async([handler = std::move(handler)] { handler(false, {}); });
        return;
    }
    SocketIOPacket packet;
    packet.type = SocketIOPacketType::Event;
    packet.id = impl.nextAckId++;
    // An event is an array with the name first: name "move" and data 5 give ["move", 5].
    packet.data = foundation::Array{foundation::Value(name), data};
    // Registered before the frame is queued, so the reply finds its handler.
    impl.acks.emplace(*packet.id, std::move(handler));
    impl.session->send(encodeSocketIOMessage(packet));
    // Told when the frame is handed to the session, not when it has been written.
    if (auto d = impl.currentDelegate()) d->didSendMessage(*this, packet);
}

}  // namespace sys
