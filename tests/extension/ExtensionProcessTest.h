#pragma once
// A test that runs the real extension program under the broker. It builds a private prefix whose
// bin/tallowgate is this test executable (so the broker and the extension accept this process as
// the application and owner) with links to the staged broker, flow injector and extension, and
// tears the broker and every program it started down again.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ExtensionTestPeers.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/netext/BrokerClient.h"
#include "platform/netext/InProcessHost.h"
#include "platform/netext/SystemExtension.h"
#include "platform/netext/Wire.h"
#include "platform/security/PeerIdentity.h"
#include "support/TempHome.h"

namespace exttest {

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
        failed = true;
    }
    std::string failure;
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
    }
    void TearDown() override {
        pid_t broker = netext::BrokerClient::shared().brokerProcessID();
        netext::BrokerClient::shared().disconnect();
        if (broker > 0) ::kill(broker, SIGTERM);
        for (auto &p : programs_) p->terminate();
        programs_.clear();
        stopOwner();
        ::unsetenv("TALLOWGATE_PREFIX");
        // The programs of the private prefix were registered on first use; the prefix is gone.
        security::CodeRequirement::unregisterExecutable(netext::wire::kBrokerIdentifier);
        security::CodeRequirement::unregisterExecutable(netext::wire::kFlowInjectorIdentifier);
        TempHomeTest::TearDown();
    }
    // Stops what the test started as the proxy's owner, after the programs are gone.
    virtual void stopOwner() {}

    // Starts a program and waits until its standard output shows readyText (at once when empty).
    void startProgram(const std::string &path, const std::vector<std::string> &args, const std::string &readyText) {
        auto p = std::make_shared<foundation::Process>(path, args);
        auto ready = std::make_shared<std::atomic<bool>>(readyText.empty());
        p->setStandardOutput(foundation::ProcessStream::pipe());
        p->setStandardError(foundation::ProcessStream::nullDevice());
        p->setStandardOutputHandler([ready, readyText](std::string_view chunk) {
            if (chunk.find(readyText) != std::string_view::npos) *ready = true;
        });
        auto launched = p->launch();
        ASSERT_TRUE(launched.ok()) << path << ": " << launched.error().localizedDescription();
        programs_.push_back(p);
        ASSERT_TRUE(netext::waitUntil([&] { return ready->load(); }, 10)) << path;
    }

    std::string prefix_;
    std::vector<std::shared_ptr<foundation::Process>> programs_;
};

}  // namespace exttest
