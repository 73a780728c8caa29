#include "platform/netext/ExtensionMain.h"

#include <cstdio>
#include <map>
#include <unistd.h>

#include "platform/foundation/RunLoop.h"
#include "platform/netext/Wire.h"

namespace netext {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;

namespace {

// The extension's side of the broker connection: runs the providers the broker asks for.
class ExtensionRuntime : public ProviderHost, public std::enable_shared_from_this<ExtensionRuntime> {
public:
    explicit ExtensionRuntime(ProviderClasses classes) : classes_(std::move(classes)) {}

    bool connect() {
        wire::registerDefaultExecutables();
        auto fd = wire::connectVerified(wire::brokerSocketPath(), wire::kBrokerIdentifier);
        if (!fd) {
            std::fprintf(stderr, "extension: cannot reach the broker: %s\n", fd.error().localizedDescription().c_str());
            return false;
        }
        auto peer = security::PeerIdentity::ofSocket(*fd);
        channel_ = wire::Channel::make(*fd, foundation::DispatchQueue::main(), peer ? *peer : security::PeerIdentity{});
        std::weak_ptr<ExtensionRuntime> weak = shared_from_this();
        channel_->setMessageHandler([weak](wire::Message &m) {
            if (auto self = weak.lock()) self->handle(m);
        });
        channel_->setCloseHandler([] {
            // The broker ended the connection: the system is done with this extension.
            foundation::RunLoop::main().stop();
        });
        channel_->start();
        Dictionary kinds;
        foundation::Array offered;
        if (classes_.transparentProxy) offered.push_back(providerKindName(ProviderKind::TransparentProxy));
        if (classes_.dnsProxy) offered.push_back(providerKindName(ProviderKind::DNSProxy));
        channel_->send(Dictionary{{"op", "hello"}, {"role", "extension"}, {"pid", long(::getpid())}, {"kinds", offered}});
        return true;
    }

    void applyTunnelNetworkSettings(Provider &provider, std::optional<TransparentProxyNetworkSettings> settings,
                                    FlowCompletion completion) override {
        std::string kind = kindOf(provider);
        auto p = provider.shared_from_this();
        foundation::DispatchQueue::main().async([self = shared_from_this(), kind, p, settings, completion] {
            long id = ++self->nextId_;
            self->pendingSettings_[id] = [p, settings, completion](std::optional<Error> error) {
                if (!error) p->recordNetworkSettings(settings);
                completion(error);
            };
            Dictionary body{{"op", "settings"}, {"kind", kind}, {"id", id}};
            if (settings) body.set("settings", settings->dictionary());
            if (!self->channel_->send(body)) {
                auto done = std::move(self->pendingSettings_[id]);
                self->pendingSettings_.erase(id);
                done(Error::make(kVPNErrorDomain, kVPNErrorConnectionFailed, "The broker is gone."));
            }
        });
    }

    void cancelProvider(Provider &provider, std::optional<Error> error) override {
        Dictionary body{{"op", "cancel"}, {"kind", kindOf(provider)}};
        if (error) body.set("error", wire::errorDictionary(*error));
        channel_->send(body);
    }

private:
    std::string kindOf(Provider &provider) {
        for (auto &[kind, p] : providers_)
            if (p.get() == &provider) return kind;
        return {};
    }

    std::shared_ptr<Provider> create(const std::string &kind) {
        auto k = providerKindFromName(kind);
        if (k == ProviderKind::TransparentProxy && classes_.transparentProxy) return classes_.transparentProxy();
        if (k == ProviderKind::DNSProxy && classes_.dnsProxy) return classes_.dnsProxy();
        return nullptr;
    }

    void handle(wire::Message &m) {
        const Dictionary &b = m.body;
        std::string op = b.string("op");
        std::string kind = b.string("kind");
        long id = long(b.integer("id"));
        auto self = shared_from_this();
        if (op == "settingsResult") {
            auto it = pendingSettings_.find(id);
            if (it == pendingSettings_.end()) return;
            auto done = std::move(it->second);
            pendingSettings_.erase(it);
            done(wire::replyError(b));
            return;
        }
        if (op == "start") {
            auto provider = providers_[kind];
            if (!provider) provider = providers_[kind] = create(kind);
            if (!provider) {
                channel_->send(Dictionary{{"op", "started"}, {"id", id}, {"kind", kind},
                                          {"error", wire::errorDictionary(Error::make(kVPNErrorDomain, kVPNErrorConfigurationInvalid,
                                                                                      "This extension has no such provider."))}});
                return;
            }
            std::optional<std::vector<std::string>> dns;
            if (const foundation::Array *servers = b.array("dnsServers")) {
                dns.emplace();
                for (const auto &s : *servers) dns->push_back(s.stringValue());
            }
            const Dictionary *protocol = b.dictionary("protocol");
            provider->attachHost(self, protocol ? TunnelProviderProtocol::fromDictionary(*protocol) : TunnelProviderProtocol{}, dns);
            const Dictionary *options = b.dictionary("options");
            Dictionary opts = options ? *options : Dictionary{};
            provider->queue().async([self, provider, opts, id, kind] {
                provider->startProxyWithOptions(opts, [self, id, kind](std::optional<Error> error) {
                    Dictionary reply{{"op", "started"}, {"id", id}, {"kind", kind}};
                    if (error) reply.set("error", wire::errorDictionary(*error));
                    self->channel_->send(reply);
                });
            });
            return;
        }
        if (op == "stop") {
            auto it = providers_.find(kind);
            if (it == providers_.end() || !it->second) {
                channel_->send(Dictionary{{"op", "stopped"}, {"kind", kind}});
                return;
            }
            auto provider = it->second;
            providers_.erase(it);
            auto reason = ProviderStopReason(b.integer("reason", int(ProviderStopReason::UserInitiated)));
            provider->queue().async([self, provider, reason, kind] {
                provider->stopProxyWithReason(reason, [self, provider, kind] {
                    self->channel_->send(Dictionary{{"op", "stopped"}, {"kind", kind}});
                });
            });
            return;
        }
        if (op == "message") {
            auto provider = providers_[kind];
            bool wantsReply = b.boolean("wantsReply");
            const Data *data = b.data("data");
            Data message = data ? *data : Data{};
            if (!provider) {
                if (wantsReply) channel_->send(Dictionary{{"op", "reply"}, {"id", id}});
                return;
            }
            provider->queue().async([self, provider, message, wantsReply, id] {
                Provider::MessageCompletion completion;
                if (wantsReply)
                    completion = [self, id](std::optional<Data> reply) {
                        Dictionary body{{"op", "reply"}, {"id", id}};
                        if (reply) body.set("data", *reply);
                        self->channel_->send(body);
                    };
                provider->handleAppMessage(message, std::move(completion));
            });
            return;
        }
        if (op == "flow") {
            auto provider = providers_[kind];
            int fd = m.takeFd(0);
            const Dictionary *meta = b.dictionary("metadata");
            FlowMetadata metadata = meta ? FlowMetadata::fromDictionary(*meta) : FlowMetadata{};
            const Dictionary *remoteD = b.dictionary("remote");
            Endpoint remote = remoteD ? Endpoint::fromDictionary(*remoteD) : Endpoint{};
            bool udp = b.string("protocol") == "udp";
            if (!provider || fd < 0) {
                if (fd >= 0) ::close(fd);
                channel_->send(Dictionary{{"op", "flowResult"}, {"id", id}, {"accepted", false}});
                return;
            }
            provider->queue().async([self, provider, fd, metadata, remote, udp, id] {
                bool accepted;
                if (udp) accepted = provider->handleNewUDPFlow(AppProxyUDPFlow::make(fd, metadata), remote);
                else accepted = provider->handleNewFlow(AppProxyTCPFlow::make(fd, remote, metadata));
                self->channel_->send(Dictionary{{"op", "flowResult"}, {"id", id}, {"accepted", accepted}});
            });
            return;
        }
    }

    ProviderClasses classes_;
    std::shared_ptr<wire::Channel> channel_;
    std::map<std::string, std::shared_ptr<Provider>> providers_;
    std::map<long, FlowCompletion> pendingSettings_;
    long nextId_ = 0;
};

}  // namespace

int startSystemExtensionMode(const ProviderClasses &classes) {
    auto runtime = std::make_shared<ExtensionRuntime>(classes);
    if (!runtime->connect()) return 1;
    foundation::RunLoop::main().run();
    return 0;
}

}  // namespace netext
