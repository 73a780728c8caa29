#pragma once
// A test that runs the real extension program under the broker. It builds a private prefix whose
// bin/tallowgate is this test executable (so the broker and the extension accept this process as
// the application and owner) with links to the staged broker, flow injector and extension, and
// tears the broker and every program it started down again. Header-only: the suites that use it
// link the network extension, proxy configuration and security libraries themselves.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/netext/BrokerClient.h"
#include "platform/netext/InProcessHost.h"
#include "platform/netext/Managers.h"
#include "platform/netext/SystemExtension.h"
#include "platform/netext/Wire.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"

namespace testsupport {

inline constexpr const char *kTransparentProxyExtensionID = "net.quillmoor.tallowgate.transparent-proxy";

// Answers an activation request: replaces an older extension, records the outcome.
class ActivationDelegate : public netext::SystemExtensionRequestDelegate {
public:
    netext::SystemExtensionReplacementAction actionForReplacingExtension(
        netext::SystemExtensionRequest &, const netext::SystemExtensionProperties &,
        const netext::SystemExtensionProperties &) override {
        return netext::SystemExtensionReplacementAction::Replace;
    }
    void requestNeedsUserApproval(netext::SystemExtensionRequest &) override {}
    void foundProperties(netext::SystemExtensionRequest &, const std::vector<netext::SystemExtensionProperties> &) override {}
    void didFinishWithResult(netext::SystemExtensionRequest &, netext::SystemExtensionRequestResult) override {
        finished = true;
    }
    void didFailWithError(netext::SystemExtensionRequest &, const foundation::Error &e) override {
        failure = e.domain + " " + std::to_string(e.code) + " " + e.localizedDescription();
        error = e;
        failed = true;
    }
    std::string failure;
    std::optional<foundation::Error> error;
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
};

class ExtensionProcessTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        TempHomeTest::SetUp();
        // The staged tree of this build, then a private prefix of links to it.
        const std::string stage = foundation::Bundle::main().prefix();
        const std::string broker = std::string("/libexec/tallowgate/") + netext::wire::kBrokerExecutableName;
        const std::string extension = std::string("/lib/tallowgate/extensions/") + kTransparentProxyExtensionID;
        prefix_ = tempHome().root() + "/prefix";
        fs::create_directories(prefix_ + "/bin");
        fs::create_directories(prefix_ + "/libexec/tallowgate");
        fs::create_directories(prefix_ + "/lib/tallowgate/extensions");
        fs::create_symlink(selfExecutable(), prefix_ + "/bin/tallowgate");
        fs::create_symlink(stage + "/bin/tgflow", prefix_ + "/bin/tgflow");
        fs::create_symlink(stage + broker, prefix_ + broker);
        fs::create_symlink(stage + extension, prefix_ + extension);
        if (fs::exists(stage + "/share")) fs::create_symlink(stage + "/share", prefix_ + "/share");
        ::setenv("TALLOWGATE_PREFIX", prefix_.c_str(), 1);
        // Run as root, an activation turns interception on, which would divert the machine's
        // own traffic: off, unless a test in a private network namespace writes its own settings.
        std::string netextData = foundation::paths::join(foundation::paths::applicationSupport(), "netext");
        fs::create_directories(netextData);
        ASSERT_TRUE(foundation::writePropertyListFile(foundation::paths::join(netextData, "settings.plist"),
                                                      foundation::Dictionary{{"Interception", false}},
                                                      foundation::PropertyListFormat::XML, 0600));
        netext::BrokerClient::setLaunchAllowed(true);
    }
    void TearDown() override {
        // Late work of this test must not start a broker once this test's folders are gone, nor
        // may asking for the broker's id.
        netext::BrokerClient::setLaunchAllowed(false);
        pid_t broker = netext::BrokerClient::shared().brokerProcessID();
        netext::BrokerClient::shared().disconnect();
        // The broker and the extensions it started end before this test's folders go.
        EXPECT_TRUE(testsupport::endProcessGroup(broker));
        // Each program runs in a process group of its own: the group goes, children included
        // (socat's forked handlers ...), and the test waits for the end.
        for (auto &p : programs_) p->terminate();
        for (auto &p : programs_)
            if (!p->waitUntilExit(3)) {
                p->kill();
                p->waitUntilExit(5);
            }
        for (auto &p : programs_) p->kill();  // members that outlived the leader
        programs_.clear();
        stopOwner();
        ::unsetenv("TALLOWGATE_PREFIX");
        // The programs of the private prefix were registered on first use; the prefix is gone.
        security::CodeRequirement::unregisterExecutable(netext::wire::kBrokerIdentifier);
        security::CodeRequirement::unregisterExecutable(netext::wire::kFlowInjectorIdentifier);
        TempHomeTest::TearDown();
    }
    // Stops the owner that startTunnel started, after the programs are gone.
    virtual void stopOwner() {
        if (owner_) owner_->stop();
    }

    // Activates the extension and waits until the activation finished.
    void activateExtension() {
        using namespace netext;
        auto delegate = std::make_shared<ActivationDelegate>();
        auto request = SystemExtensionRequest::activationRequest(kTransparentProxyExtensionID, foundation::DispatchQueue::main());
        request->setDelegate(delegate);
        SystemExtensionManager::shared().submitRequest(request);
        ASSERT_TRUE(waitUntil([&] { return delegate->finished || delegate->failed; }, 10));
        ASSERT_TRUE(delegate->finished) << delegate->failure;
    }

    // Activates the extension, starts the owner and the tunnel with settings; session_ is the
    // connected tunnel's session.
    void startTunnel(const foundation::Dictionary &settings) {
        namespace fs = std::filesystem;
        using namespace netext;
        ASSERT_NO_FATAL_FAILURE(activateExtension());
        std::string group = *QMSProxyConfiguration::groupContainerPath();
        fs::create_directories(group);
        owner_ = QMSProxyOwnerServer::make(group);
        ASSERT_TRUE(owner_->start());
        foundation::Dictionary providerConfiguration = owner_->ownerConfiguration();
        providerConfiguration.set("configuration", settings);

        auto manager = TransparentProxyManager::make();
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = kTransparentProxyExtensionID;
        protocol.serverAddress = "Tallowgate";
        protocol.providerConfiguration = providerConfiguration;
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Tallowgate Transparent Proxy");
        manager->setEnabled(true);
        std::optional<std::optional<foundation::Error>> saved;
        manager->saveToPreferences([&](std::optional<foundation::Error> e) { saved = e; });
        ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10));
        ASSERT_FALSE(*saved);
        session_ = manager->connection();
        ASSERT_TRUE(session_->startVPNTunnelWithOptions(foundation::Dictionary{{"preferProtocolConfiguration", true}}).ok());
        ASSERT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Connected; }, 15));
    }

    // Sends one provider message on session_ and waits up to timeout seconds for its reply
    // dictionary (empty on failure).
    foundation::Dictionary send(const foundation::Dictionary &message, double timeout = 10) {
        auto data = *foundation::writePropertyList(foundation::Value(message), foundation::PropertyListFormat::Binary);
        std::optional<std::optional<foundation::Data>> reply;
        if (!session_->sendProviderMessage(data, [&](std::optional<foundation::Data> d) { reply = d; }).ok()) return {};
        if (!netext::waitUntil([&] { return reply.has_value(); }, timeout) || !*reply) return {};
        auto v = foundation::readPropertyList(**reply);
        return v && v->asDictionary() ? *v->asDictionary() : foundation::Dictionary{};
    }

    // Starts a program and waits until its standard output shows readyText (at once when empty).
    void startProgram(const std::string &path, const std::vector<std::string> &args, const std::string &readyText) {
        auto p = std::make_shared<foundation::Process>(path, args);
        auto ready = std::make_shared<std::atomic<bool>>(readyText.empty());
        p->setStandardOutput(foundation::ProcessStream::pipe());
        p->setStandardError(foundation::ProcessStream::nullDevice());
        p->setCreatesProcessGroup(true);
        p->setStandardOutputHandler([ready, readyText](std::string_view chunk) {
            if (chunk.find(readyText) != std::string_view::npos) *ready = true;
        });
        auto launched = p->launch();
        ASSERT_TRUE(launched.ok()) << path << ": " << launched.error().localizedDescription();
        programs_.push_back(p);
        // A busy machine can take seconds to start a program (python3 above all); one that ended
        // ends the wait at once.
        ASSERT_TRUE(netext::waitUntil([&] { return ready->load() || !p->isRunning(); }, 60) && ready->load()) << path;
    }

    std::string prefix_;
    std::vector<std::shared_ptr<foundation::Process>> programs_;
    std::shared_ptr<QMSProxyOwnerServer> owner_;
    std::shared_ptr<netext::TunnelProviderSession> session_;
};

}  // namespace testsupport
