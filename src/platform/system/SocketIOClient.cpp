#include "platform/system/SocketIOClient.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <thread>

#include "platform/foundation/Dispatch.h"
#include "platform/system/SocketIOSession.h"

namespace sys {

namespace asio = boost::asio;

std::string socketIOTarget(const std::string &path) {
    std::string base = path.empty() || path == "/" ? "/socket.io" : path;
    if (base.front() != '/') base.insert(base.begin(), '/');
    if (base.back() != '/') base += '/';
    return base + "?EIO=4&transport=websocket";
}

struct SocketIOClient::Impl : std::enable_shared_from_this<SocketIOClient::Impl> {
    // Declared first so that it goes last: pending handlers still hold sessions.
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread;

    SocketIOClient *owner = nullptr;
    std::weak_ptr<SocketIOClientDelegate> delegate;
    bool secure = false;
    std::string path = "/socket.io";
    double handshakeTimeout = 20;

    std::shared_ptr<SocketIOSession> session;
    std::uint64_t generation = 0;
    bool connected = false;
    std::int64_t nextAckId = 0;
    std::map<std::int64_t, AckHandler> acks;

    ~Impl() {
        if (session) session->close();
        work.reset();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }

    std::shared_ptr<SocketIOClientDelegate> currentDelegate() const { return delegate.lock(); }

    void handle(SocketIOReport report) {
        auto keep = shared_from_this();
        switch (report.kind) {
        case SocketIOReport::Kind::Connected:
            connected = true;
            if (auto d = currentDelegate()) d->didConnect(*owner);
            break;
        case SocketIOReport::Kind::Received:
            received(report.packet);
            break;
        case SocketIOReport::Kind::Ended: {
            session.reset();
            ++generation;
            const bool wasConnected = connected;
            connected = false;
            if (auto d = currentDelegate()) {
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
            if (found == acks.end()) return;
            AckHandler handler = std::move(found->second);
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
        acks.clear();
        return pending;
    }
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
        ++generation;
    }
};

std::shared_ptr<SocketIOClient> SocketIOClient::make(std::weak_ptr<SocketIOClientDelegate> delegate) {
    std::shared_ptr<SocketIOClient> client(new SocketIOClient());
    client->impl_ = std::make_shared<Impl>();
    client->impl_->owner = client.get();
    client->impl_->delegate = std::move(delegate);
    client->impl_->thread = std::thread([impl = client->impl_.get()] { impl->ioc.run(); });
    return client;
}

SocketIOClient::~SocketIOClient() = default;

void SocketIOClient::setSecure(bool secure) { impl_->secure = secure; }
bool SocketIOClient::isSecure() const { return impl_->secure; }
void SocketIOClient::setPath(const std::string &path) { impl_->path = path.empty() ? "/socket.io" : path; }
const std::string &SocketIOClient::path() const { return impl_->path; }
void SocketIOClient::setHandshakeTimeout(double seconds) { impl_->handshakeTimeout = seconds; }
bool SocketIOClient::isConnected() const { return impl_->connected; }

void SocketIOClient::connect(const std::string &host, std::uint16_t port) {
    Impl &impl = *impl_;
    impl.dropSession();
    impl.connected = false;
    // Acknowledgements of a connection dropped here can never come: they fail.
    if (!impl.acks.empty())
        foundation::DispatchQueue::main().async([pending = impl.takeAcknowledgements()]() mutable { Impl::fail(pending); });
    const std::uint64_t generation = impl.generation;
    SocketIOReporter reporter = [weak = std::weak_ptr<Impl>(impl_), generation](SocketIOReport report) {
        foundation::DispatchQueue::main().async([weak, generation, report = std::move(report)]() mutable {
            auto impl = weak.lock();
            if (impl && impl->generation == generation) impl->handle(std::move(report));
        });
    };
    impl.session = impl.secure ? makeSecureSocketIOSession(impl.ioc, std::move(reporter))
                               : makePlainSocketIOSession(impl.ioc, std::move(reporter));
    impl.session->start(host, port ? port : (impl.secure ? 443 : 80), socketIOTarget(impl.path), impl.handshakeTimeout);
}

void SocketIOClient::disconnect() {
    Impl &impl = *impl_;
    if (!impl.session) return;
    const bool wasConnected = impl.connected;
    impl.dropSession();
    impl.connected = false;
    // The disconnection is reported first and the outstanding acknowledgements fail after it, so
    // a sender that reacts to a failure already sees the client down.
    std::weak_ptr<Impl> weak = impl_;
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
        foundation::DispatchQueue::main().async([handler = std::move(handler)] { handler(false, {}); });
        return;
    }
    SocketIOPacket packet;
    packet.type = SocketIOPacketType::Event;
    packet.id = impl.nextAckId++;
    packet.data = foundation::Array{foundation::Value(name), data};
    impl.acks.emplace(*packet.id, std::move(handler));
    impl.session->send(encodeSocketIOMessage(packet));
    if (auto d = impl.currentDelegate()) d->didSendMessage(*this, packet);
}

}  // namespace sys
