/*
 * Runs an extension process: it connects to the broker, creates the providers the broker asks for
 * and serves its messages until the connection closes or a signal arrives. Messages are handled on
 * the main queue, and provider work is passed on to each provider's own queue. Flows reach a
 * provider either as broker messages or, when this process intercepts, from local listeners on
 * worker threads; divertMutex_ guards what those threads read. The order of setDiverted matters: a
 * provider is known before the table sends it traffic and is let go only afterwards.
 */
#include "platform/netext/ExtensionMain.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/foundation/RunLoop.h"
#include "platform/netext/FlowOwner.h"
#include "platform/netext/Interception.h"
#include "platform/netext/Interceptor.h"
#include "platform/netext/NetextLog.h"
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

    // Needs a runtime already owned by a shared_ptr, because shared_from_this throws otherwise.
    // Returns false when no verified broker answers; unlike the application's client, the
    // extension does not start one.
    bool connect() {
        wire::registerDefaultExecutables();
        auto fd = wire::connectVerified(wire::brokerSocketPath(), wire::kBrokerIdentifier);
        if (!fd) {
            netextLog("ERROR", "cannot reach the broker: %s", fd.error().localizedDescription().c_str());
            return false;
        }
        auto peer = security::PeerIdentity::ofSocket(*fd);
        channel_ = wire::Channel::make(*fd, foundation::DispatchQueue::main(), peer ? *peer : security::PeerIdentity{});
        // The runtime owns the channel and the channel owns this handler, so a strong reference
        // would keep both alive for good.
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
        // Tells the broker which provider kinds this program has classes for.
        channel_->send(Dictionary{{"op", "hello"}, {"role", "extension"}, {"pid", long(::getpid())}, {"kinds", offered}});
        return true;
    }

    // Works in two steps: the settings go to the broker under a new id, and the stored
    // continuation runs when "settingsResult" brings that id back. Only then is the diversion set
    // up, the settings recorded and the completion called. With an error from either step nothing
    // is recorded and the completion gets that error.
    void applyTunnelNetworkSettings(Provider &provider, std::optional<TransparentProxyNetworkSettings> settings,
                                    FlowCompletion completion) override {
        std::string kind = kindOf(provider);
        auto p = provider.shared_from_this();
        foundation::DispatchQueue::main().async([self = shared_from_this(), kind, p, settings, completion] {
            long id = ++self->nextId_;
            // Removing the settings stops the diversion first, so no flow is lost on the way.
            if (!settings && kind == providerKindName(ProviderKind::TransparentProxy)) self->setDiverted(kind, nullptr, std::nullopt);
            self->pendingSettings_[id] = [self, kind, p, settings, completion](std::optional<Error> error) {
                if (!error && settings) error = self->setDiverted(kind, p, settings);
                if (!error) p->recordNetworkSettings(settings);
                completion(error);
            };
            Dictionary body{{"op", "settings"}, {"kind", kind}, {"id", id}};
            if (settings) body.set("settings", settings->dictionary());
            if (!self->channel_->send(body)) {
                // No answer will come, so the continuation is run here with an error; otherwise
                // the provider would wait for ever. It is moved out first because erasing the
                // entry destroys the stored copy.
                auto done = std::move(self->pendingSettings_[id]);
                self->pendingSettings_.erase(id);
                done(Error::make(kVPNErrorDomain, kVPNErrorConnectionFailed, "The broker is gone."));
            }
        });
    }

    // Only reports to the broker. The provider stays in providers_ and is stopped when a "stop"
    // message arrives.
    void cancelProvider(Provider &provider, std::optional<Error> error) override {
        Dictionary body{{"op", "cancel"}, {"kind", kindOf(provider)}};
        if (error) body.set("error", wire::errorDictionary(*error));
        channel_->send(body);
    }

    // Ends the interception (the table first, then the listeners); main queue.
    void endInterception() {
        {
            // With the providers cleared, a flow that still arrives from a listener finds no taker
            // and is closed.
            std::lock_guard lock(divertMutex_);
            transparent_.reset();
            dns_.reset();
            claimed_.reset();
        }
        // Without interception there is neither a table nor a listener to remove.
        if (!intercepting_) return;
        if (auto removed = interception::remove(); !removed)
            netextLog("ERROR", "cannot remove the interception: %s", removed.error().localizedDescription().c_str());
        if (interceptor_) interceptor_->stop();
        interceptor_.reset();
    }

    // Removes what an earlier run of the extension left (it ended without removing it).
    void removeLeftovers() {
        // Called before connecting, so that the leftovers go even when the broker cannot be
        // reached.
        if (!intercepting_) return;
        if (interception::installed()) netextLog("WARN", "removing the interception an earlier run left");
        (void)interception::remove();
    }

private:
    // Sets which provider of kind takes diverted flows (nullptr: none) and, for the transparent
    // provider, the settings that say which; then brings the table in line. An error when the
    // table could not be installed (then nothing is diverted).
    std::optional<Error> setDiverted(const std::string &kind, std::shared_ptr<Provider> provider,
                                     std::optional<TransparentProxyNetworkSettings> settings) {
        // Handles one kind at a time, but the plan has to describe both, since installing it sets
        // the table for the two together. The other kind's part is read from the current state.
        bool transparent = kind == providerKindName(ProviderKind::TransparentProxy);
        bool removing = !provider;
        interception::Plan plan;
        {
            std::lock_guard lock(divertMutex_);
            if (transparent) {
                // For example, with the DNS provider running, new transparent settings give a plan
                // with those settings and dns true. If the transparent provider is then removed,
                // the plan keeps only dns, and the table is installed again rather than taken
                // away.
                plan.transparent = provider ? settings : std::nullopt;
                plan.dns = dns_ != nullptr;
            } else {
                plan.transparent = claimed_;
                plan.dns = provider != nullptr;
            }
            // Growing: the listeners know the provider before packets arrive.
            if (!removing) (transparent ? transparent_ : dns_) = provider;
            if (!removing && transparent) claimed_ = settings;
        }
        auto apply = [&]() -> std::optional<Error> {
            // Without interception this succeeds with the provider merely noted; its flows then
            // come as "flow" messages from the broker.
            if (!intercepting_) return std::nullopt;
            if (!plan.divertsAnything()) {
                // The table goes before the listeners, as packets would otherwise be sent to ports
                // where nobody listens. The listeners are stopped even if the removal failed, and
                // the failure is returned after that.
                auto removed = interception::remove();
                if (interceptor_) interceptor_->stop();
                interceptor_.reset();
                return removed ? std::nullopt : std::optional<Error>(removed.error());
            }
            // The listeners are started once and kept while anything is diverted, so a change of
            // settings only installs a new table for the same ports.
            if (!interceptor_) {
                std::weak_ptr<ExtensionRuntime> weak = shared_from_this();
                // The provider's own answers for TCP flows that go directly, without its queue.
                Interceptor::DirectFlows direct;
                // Asked with the destination alone, while decide also gets the flow's metadata.
                // Both say false when the runtime is gone or no provider takes the destination.
                direct.ahead = [weak](const Endpoint &remote) {
                    auto self = weak.lock();
                    auto provider = self ? self->divertedProvider(false, remote) : nullptr;
                    return provider && provider->isTCPFlowDirectForEveryApplication(remote);
                };
                direct.decide = [weak](const Endpoint &remote, const FlowMetadata &metadata) {
                    auto self = weak.lock();
                    auto provider = self ? self->divertedProvider(false, remote) : nullptr;
                    return provider && provider->handleDirectTCPFlow(remote, metadata);
                };
                // The callback owns fd, so each path that refuses the flow has to close it. The
                // runtime is held weakly because it owns the interceptor.
                auto started = Interceptor::start(
                    [weak](bool udp, const Endpoint &remote, int fd, const FlowMetadata &metadata) {
                        auto self = weak.lock();
                        if (!self) {
                            ::close(fd);
                            return false;
                        }
                        return self->offerDiverted(udp, remote, fd, metadata);
                    },
                    [](const FlowSocket &socket) { return flowOwnerMetadata(socket); }, std::move(direct));
                if (!started) return started.error();
                interceptor_ = *started;
                // A missing IPv6 listener is no error: the interception goes on for IPv4 alone.
                const auto ipv6Problem = interceptor_->ipv6Unavailable();
                interception::setIPv6NotIntercepted(ipv6Problem.has_value());
                if (ipv6Problem)
                    netextLog("WARN", "IPv6 traffic is not intercepted (no listener on ::1: %s); it goes directly", ipv6Problem->c_str());
            }
            // The ports are those the listeners really have, which is why the table can be built
            // only after they have started.
            interception::Plan ports = interceptor_->plan();
            plan.tcpPort = ports.tcpPort;
            plan.udpPort = ports.udpPort;
            plan.tcpPort6 = ports.tcpPort6;
            plan.udpPort6 = ports.udpPort6;
            // The sockets of the user the extension runs for (the helper started it as that user).
            plan.user = ::getuid();
            auto installed = interception::install(plan);
            return installed ? std::nullopt : std::optional<Error>(installed.error());
        };
        // Runs without divertMutex_: the listeners' threads need it to look up a provider, and the
        // system calls here may take a while.
        std::optional<Error> error = apply();
        // Shrinking: the provider is let go once the table no longer sends it anything.
        if (removing || error) {
            // Also undoes the assignment made above when growing failed, so a provider whose table
            // could not be installed is not left registered.
            std::lock_guard lock(divertMutex_);
            (transparent ? transparent_ : dns_).reset();
            if (transparent) claimed_.reset();
        }
        if (error) netextLog("ERROR", "interception failed: %s", error->localizedDescription().c_str());
        return error;
    }

    // Where a diverted flow goes: DNS to the DNS provider while it runs, the rest to the
    // transparent provider when its settings claim it; nullptr: nowhere.
    std::shared_ptr<Provider> divertedProvider(bool udp, const Endpoint &remote) {
        // Returns a shared pointer, so the provider stays alive after the lock is released, even
        // if it is removed meanwhile.
        std::lock_guard lock(divertMutex_);
        // Port 53 counts for TCP as well as UDP and comes before the transparent provider's rules.
        // Without a DNS provider, a flow to port 53 is matched against those rules like any other:
        // UDP to port 443, say, goes to the transparent provider only if its settings claim it.
        if (remote.portNumber() == 53 && dns_) return dns_;
        if (transparent_ && claimed_ && claimed_->claims(udp ? NetworkRuleProtocol::UDP : NetworkRuleProtocol::TCP, remote))
            return transparent_;
        return nullptr;
    }

    // Offers a diverted flow to its provider (divertedProvider); worker thread.
    bool offerDiverted(bool udp, const Endpoint &remote, int fd, const FlowMetadata &metadata) {
        std::shared_ptr<Provider> provider = divertedProvider(udp, remote);
        if (!provider) {
            ::close(fd);
            return false;
        }
        // The flow is made before the provider's queue is taken: other flows' offers wait on
        // that queue for no more than the provider's own work. A flow not taken closes fd.
        std::shared_ptr<AppProxyUDPFlow> udpFlow = udp ? AppProxyUDPFlow::make(fd, metadata) : nullptr;
        std::shared_ptr<AppProxyTCPFlow> tcpFlow = udp ? nullptr : AppProxyTCPFlow::make(fd, remote, metadata);
        bool accepted = false;
        // Moves the flow into the provider, so it can run only once; one of the two branches below
        // calls it.
        auto take = [&] {
            accepted = udp ? provider->handleNewUDPFlow(std::move(udpFlow), remote) : provider->handleNewFlow(std::move(tcpFlow));
        };
        if (provider->takesNewFlowsOnAnyThread()) {
            take();
            return accepted;
        }
        // The worker waits for the provider's answer. accepted is read only after sync has
        // returned and counts only if sync reports success.
        return provider->queue().sync(take) && accepted;
    }

    // Finds the provider by address; the name is empty for one that is not, or no longer, in the
    // map.
    std::string kindOf(Provider &provider) {
        for (auto &[kind, p] : providers_)
            if (p.get() == &provider) return kind;
        return {};
    }

    // Gives nullptr for a kind the program supplied no class for, which "start" answers with an
    // error.
    std::shared_ptr<Provider> create(const std::string &kind) {
        auto k = providerKindFromName(kind);
        if (k == ProviderKind::TransparentProxy && classes_.transparentProxy) return classes_.transparentProxy();
        if (k == ProviderKind::DNSProxy && classes_.dnsProxy) return classes_.dnsProxy();
        return nullptr;
    }

    // Picks the action by "op"; an unknown one is ignored. The id is sent back in the answer so
    // the broker can match it. The lambdas hold self strongly, because a provider may complete
    // long after this returns.
    void handle(wire::Message &m) {
        const Dictionary &b = m.body;
        std::string op = b.string("op");
        std::string kind = b.string("kind");
        long id = long(b.integer("id"));
        auto self = shared_from_this();
        if (op == "settingsResult") {
            auto it = pendingSettings_.find(id);
            if (it == pendingSettings_.end()) return;
            // Taken out of the map before it runs, so a repeated answer with the same id finds
            // nothing.
            auto done = std::move(it->second);
            pendingSettings_.erase(it);
            done(wire::replyError(b));
            return;
        }
        if (op == "start") {
            // A provider already in the map is used again. For an unknown kind the lookup leaves
            // an empty entry behind, so other places must test the pointer and not just whether
            // the key exists.
            auto provider = providers_[kind];
            if (!provider) provider = providers_[kind] = create(kind);
            if (!provider) {
                channel_->send(Dictionary{{"op", "started"}, {"id", id}, {"kind", kind},
                                          {"error", wire::errorDictionary(Error::make(kVPNErrorDomain, kVPNErrorConfigurationInvalid,
                                                                                      "This extension has no such provider."))}});
                return;
            }
            // No "dnsServers" key leaves this unset, while an empty list gives an empty vector;
            // the provider can tell the two apart.
            std::optional<std::vector<std::string>> dns;
            if (const foundation::Array *servers = b.array("dnsServers")) {
                dns.emplace();
                for (const auto &s : *servers) dns->push_back(s.stringValue());
            }
            const Dictionary *protocol = b.dictionary("protocol");
            // The host and configuration must be in place before the start below, as the provider
            // may apply its settings while starting.
            provider->attachHost(self, protocol ? TunnelProviderProtocol::fromDictionary(*protocol) : TunnelProviderProtocol{}, dns);
            const Dictionary *options = b.dictionary("options");
            Dictionary opts = options ? *options : Dictionary{};
            provider->queue().async([self, provider, opts, id, kind] {
                provider->startProxyWithOptions(opts, [self, provider, id, kind](std::optional<Error> error) {
                    // The completion may come on any thread, but setDiverted and the listeners
                    // belong to the main queue, so the work returns there before "started" is
                    // sent.
                    foundation::DispatchQueue::main().async([self, provider, id, kind, error]() mutable {
                        // The DNS provider has no network settings: it sees the DNS flows once it runs.
                        if (!error && kind == providerKindName(ProviderKind::DNSProxy)) error = self->setDiverted(kind, provider, std::nullopt);
                        Dictionary reply{{"op", "started"}, {"id", id}, {"kind", kind}};
                        if (error) reply.set("error", wire::errorDictionary(*error));
                        self->channel_->send(reply);
                    });
                });
            });
            return;
        }
        if (op == "stop") {
            // The answer names the stop it answers (id).
            auto it = providers_.find(kind);
            // Nothing to stop is still answered, so the broker does not wait for a "stopped" that
            // never comes.
            if (it == providers_.end() || !it->second) {
                channel_->send(Dictionary{{"op", "stopped"}, {"id", id}, {"kind", kind}});
                return;
            }
            auto provider = it->second;
            // Taken out of the map at once, so a "start" that follows makes a new provider even
            // while this one is still stopping. The captured pointer keeps the old one alive until
            // it has finished.
            providers_.erase(it);
            setDiverted(kind, nullptr, std::nullopt);  // before the provider stops: nothing is lost
            auto reason = ProviderStopReason(b.integer("reason", int(ProviderStopReason::UserInitiated)));
            provider->queue().async([self, provider, reason, kind, id] {
                provider->stopProxyWithReason(reason, [self, provider, kind, id] {
                    self->channel_->send(Dictionary{{"op", "stopped"}, {"id", id}, {"kind", kind}});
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
                // A reply without "data" lets the sender stop waiting when no such provider runs.
                if (wantsReply) channel_->send(Dictionary{{"op", "reply"}, {"id", id}});
                return;
            }
            provider->queue().async([self, provider, message, wantsReply, id] {
                Provider::MessageCompletion completion;
                if (wantsReply)
                    completion = [self, id](std::optional<Data> reply) {
                        Dictionary body{{"op", "reply"}, {"id", id}};
                        // No reply from the provider leaves "data" out, whereas an empty one is
                        // sent as empty data.
                        if (reply) body.set("data", *reply);
                        self->channel_->send(body);
                    };
                provider->handleAppMessage(message, std::move(completion));
            });
            return;
        }
        if (op == "flow") {
            auto provider = providers_[kind];
            // Taking the descriptor makes this code its owner, so a refusal below has to close it;
            // negative means none came with the message. Otherwise it passes to the flow object
            // made on the provider's queue.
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
    // Continuations of settings sent to the broker and not yet answered, by message id.
    std::map<long, FlowCompletion> pendingSettings_;
    long nextId_ = 0;
    // Interception: whether this process does it, its listeners (main queue), and which
    // providers take the diverted flows (guarded: the listeners read them on their threads).
    const bool intercepting_ = interception::enabledForProcess();
    std::shared_ptr<Interceptor> interceptor_;
    std::mutex divertMutex_;
    std::shared_ptr<Provider> transparent_, dns_;
    // The settings in force for the transparent provider. They are kept so that a change to the
    // DNS provider can rebuild the whole plan, and so that each flow can be checked against them.
    std::optional<TransparentProxyNetworkSettings> claimed_;
};

// Global because a signal handler gets no context argument. The read end is watched on the main
// queue.
int signalPipe[2] = {-1, -1};

// Does nothing but write a byte, because few calls are allowed in a signal handler and stopping
// the run loop is not known to be one. The pipe is non-blocking, so a full one cannot hang the
// handler, and the bytes already in it wake the loop anyway.
void onTerminationSignal(int) {
    char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
}

}  // namespace

// Blocks until the extension is to end. Returns 1 if the broker could not be reached and 0 after
// an orderly end.
int startSystemExtensionMode(const ProviderClasses &classes) {
    // The program opened the system log under its own tag; these lines go there too.
    openNetextLog("extension");
    auto runtime = std::make_shared<ExtensionRuntime>(classes);
    runtime->removeLeftovers();
    if (!runtime->connect()) return 1;
    // Asked to end (the broker lets the extension go with SIGTERM): the interception goes first.
    std::optional<foundation::ReadSource> signals;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signals.emplace(signalPipe[0], foundation::DispatchQueue::main());
        signals->setEventHandler([] { foundation::RunLoop::main().stop(); });
        signals->resume();
        ::signal(SIGTERM, onTerminationSignal);
        ::signal(SIGINT, onTerminationSignal);
    }
    // Returns when the broker closes the connection or a signal byte arrives; both ways lead
    // through endInterception, so the table does not outlive its listeners.
    foundation::RunLoop::main().run();
    runtime->endInterception();
    return 0;
}

}  // namespace netext
