#pragma once
// Helpers of the transparent proxy provider tests: proxy settings documents, an owner (the
// owner liveness server) in this process or in a child process, a provider under the in-process
// host, and readers of the flow events the provider queues.

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ExtensionTestPeers.h"
#include "ExtensionTestHelpers.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "extension/QMSTransparentProxyProvider.h"
#include "platform/foundation/Value.h"
#include "platform/netext/InProcessHost.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "support/TempHome.h"

namespace exttest {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

inline Dictionary socksProxy(const std::string &id, std::uint16_t port, const std::string &host = "127.0.0.1") {
    return Dictionary{{"id", id}, {"name", id + " name"}, {"host", host}, {"port", int(port)}, {"type", "SOCKS5"}};
}

inline Array stringArray(std::initializer_list<std::string> items) {
    Array a;
    for (const auto &s : items) a.emplace_back(s);
    return a;
}

// A valid document with proxies and one rule for application "com.example.app" to every host:
// action PROXY through proxyIDs (the first primary, the rest fallbacks with failover), or the
// action given.
inline Dictionary document(const Array &proxies, const std::vector<std::string> &proxyIDs, const std::string &action = "PROXY",
                           std::optional<int> failoverTimeout = std::nullopt) {
    Dictionary d = QMSProxyConfiguration::emptyConfiguration();
    d.set("proxies", proxies);
    Dictionary rule{{"id", "r1"},
                    {"name", "Test Rule"},
                    {"enabled", true},
                    {"action", action},
                    {"applications", stringArray({"com.example.app"})},
                    {"targetHosts", stringArray({"*"})},
                    {"targetPorts", Array{}}};
    if (action == "PROXY" && !proxyIDs.empty()) {
        rule.set("proxyID", proxyIDs.front());
        if (proxyIDs.size() > 1) {
            Array fallbacks;
            for (size_t i = 1; i < proxyIDs.size(); ++i) fallbacks.emplace_back(proxyIDs[i]);
            rule.set("failoverEnabled", true);
            rule.set("fallbackProxyIDs", fallbacks);
            if (failoverTimeout) rule.set("failoverTimeoutSeconds", *failoverTimeout);
        }
    }
    d.set("rules", Array{Value(rule)});
    EXPECT_FALSE(QMSProxyConfiguration::validate(Value(d)).has_value()) << *QMSProxyConfiguration::validate(Value(d));
    return d;
}

// The application-group container of the current (temp) home, created.
inline std::string groupContainer() {
    std::string dir = *QMSProxyConfiguration::groupContainerPath();
    std::filesystem::create_directories(dir);
    return dir;
}

// The owner liveness server run by a child process (this executable in its owner mode).
struct OwnerProcess {
    pid_t pid = -1;
    std::string endpoint;
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~OwnerProcess() { kill(); }
};

inline std::unique_ptr<OwnerProcess> startOwnerProcess(const std::string &directory) {
    auto owner = std::make_unique<OwnerProcess>();
    int fds[2];
    if (::pipe(fds) != 0) return owner;
    owner->pid = ::fork();
    if (owner->pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        std::string self = selfExecutable();
        ::execl(self.c_str(), self.c_str(), kOwnerServerMode, directory.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') owner->endpoint += c;
    ::close(fds[0]);
    return owner;
}

// A provider under the in-process host whose owner is a server in this process. This test
// executable stands in for both the application and the extension.
class ProviderTestBase : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, selfExecutable());
        security::CodeRequirement::registerExecutable(security::kTransparentProxyIdentifier, selfExecutable());
        QMSTakePendingFlowEvents(SIZE_MAX);
        QMSTakePendingAutoConnectProxyIDs();
        QMSRemoveAllProxyFailureCooldowns();
        owner_ = QMSProxyOwnerServer::make(groupContainer());
        ASSERT_TRUE(owner_->start());
    }
    void TearDown() override {
        if (host_ && host_->isRunning()) host_->stop();
        host_.reset();
        provider_.reset();
        if (owner_) owner_->stop();
        owner_.reset();
        security::CodeRequirement::setRefuseAll(false);
        security::CodeRequirement::unregisterExecutable(security::kApplicationIdentifier);
        security::CodeRequirement::unregisterExecutable(security::kTransparentProxyIdentifier);
        TempHomeTest::TearDown();
    }

    // The provider configuration: the owner endpoint and, when given, a settings document.
    Dictionary providerConfiguration(std::optional<Dictionary> settings, const std::string &endpoint = {}) {
        Dictionary c = owner_->ownerConfiguration();
        if (!endpoint.empty()) c.set(QMSOwnerEndpointKey, endpoint);
        if (settings) c.set("configuration", *settings);
        return c;
    }

    // Makes the provider and its host for settings (preferred over the shared suite).
    void makeProvider(std::optional<Dictionary> settings, const std::string &endpoint = {}) {
        provider_ = QMSTransparentProxyProvider::make();
        netext::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = security::kTransparentProxyIdentifier;
        protocol.serverAddress = "Tallowgate";
        protocol.providerConfiguration = providerConfiguration(std::move(settings), endpoint);
        host_ = netext::InProcessHost::make(provider_, protocol);
    }

    std::optional<foundation::Error> startProvider(const Dictionary &settings, Dictionary options = {}) {
        makeProvider(settings);
        if (!options.contains("preferProtocolConfiguration")) options.set("preferProtocolConfiguration", true);
        return host_->start(options, 10);
    }

    // Offers a TCP flow of "com.example.app" to host:port.
    netext::InProcessHost::TCPFlowOffer offer(const std::string &host, std::uint16_t port,
                                              const std::string &app = "com.example.app") {
        netext::FlowMetadata metadata;
        metadata.sourceAppSigningIdentifier = app;
        return host_->offerTCPFlow(netext::Endpoint::host(host, std::to_string(port)), metadata);
    }

    // Events queued so far (taken), optionally only those of one flow.
    std::vector<Dictionary> takeEvents() {
        std::vector<Dictionary> out;
        for (auto &v : QMSTakePendingFlowEvents(SIZE_MAX)) out.push_back(*v.asDictionary());
        return out;
    }
    // Collects events until one of type for flowID (any flow when empty) arrives or timeout.
    std::vector<Dictionary> eventsUntil(const std::string &type, double timeout = 10) {
        std::vector<Dictionary> all;
        netext::waitUntil([&] {
            for (auto &e : takeEvents()) all.push_back(e);
            for (auto &e : all)
                if (e.string("type") == type) return true;
            return false;
        }, timeout);
        return all;
    }
    static std::vector<std::string> types(const std::vector<Dictionary> &events) {
        std::vector<std::string> t;
        for (auto &e : events) t.push_back(e.string("type"));
        return t;
    }
    static const Dictionary *find(const std::vector<Dictionary> &events, const std::string &type) {
        for (auto &e : events)
            if (e.string("type") == type) return &e;
        return nullptr;
    }

    std::shared_ptr<QMSProxyOwnerServer> owner_;
    std::shared_ptr<QMSTransparentProxyProvider> provider_;
    std::shared_ptr<netext::InProcessHost> host_;
};

}  // namespace exttest
