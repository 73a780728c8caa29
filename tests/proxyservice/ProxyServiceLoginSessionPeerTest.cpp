// The login session followed through logind: a stand-in logind on a private bus that the test
// starts changes the session's Active property, and the notice and the proxy follow at once. The
// manual clock never moves here, so no 15 s question can be what brought the change.

#include <memory>

#include "ProxyServiceFixture.h"
#include "platform/netext/NetworkTypes.h"
#include "support/FakeLogindSession.h"
#include "support/PrivateBusFixture.h"

namespace proxytest {
namespace {

using foundation::Error;

class ProxyServiceLoginSessionPeerTest : public ProxyServiceTest {
protected:
    void SetUp() override {
        ProxyServiceTest::SetUp();
        bus_ = std::make_unique<testsupport::PrivateBusFixture>(nullptr);  // the environment keeps its (absent) system bus
        ASSERT_TRUE(bus_->start());
        QMSProxyService::setLoginSessionBus(bus_->address());
    }
    void TearDown() override {
        ProxyServiceTest::TearDown();  // the service lets go of the bus first
        QMSProxyService::setLoginSessionBus(std::nullopt);
        logind_.stop();
        bus_->stop();
    }

    void stopGuardian() {
        if (auto guardian = service_->networkCleanupGuardian_; guardian && guardian->isRunning()) {
            guardian->kill();
            guardian->waitUntilExit(5);
        }
    }

    static Error refusal() {
        return netext::interceptionError(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorAuthorizationRequired,
                                         netext::interception_reason::kInactiveSession, "", kRefusalText);
    }
    static constexpr const char *kRefusalText = "Interception is allowed only from an active local session.";

    std::unique_ptr<testsupport::PrivateBusFixture> bus_;
    testsupport::FakeLogindSession logind_;
};

// Active → inactive: the notice says so at once; a Reinitialize refused then leaves the proxy
// stopped; inactive → active: the notice goes and the proxy runs again, with no question asked
// on a timer meanwhile.
TEST_F(ProxyServiceLoginSessionPeerTest, TheNoticeAndTheProxyFollowTheSessionsActivePropertyAtOnce) {
    ASSERT_TRUE(logind_.start(bus_->address(), true));
    start();
    ASSERT_TRUE(pumpUntil([&] { return service_->isWatchingLoginSession(); }, 10));
    service_->running_ = true;
    service_->calls.clear();
    service_->onStartManager = [&] {
        service_->running_ = true;
        service_->finishStart(std::nullopt);
    };

    // The session goes inactive: polkit (the broker) refuses from now on, and logind says so.
    service_->setInterception(refusal());
    ASSERT_TRUE(logind_.setActive(false));
    ASSERT_TRUE(pumpUntil([&] { return service_->proxyNotice() == kRefusalText; }, 10));

    netext::InProcessSystem::RequestScript refuse;
    refuse.answer = netext::InProcessSystem::RequestScript::Answer::Fail;
    refuse.error = refusal();
    system_->setDeactivationScript(refuse);
    std::optional<std::optional<Error>> result;
    service_->reinitializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    service_->running_ = false;
    pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(service_->count("startManager"), 0u);
    EXPECT_EQ(service_->proxyNotice(), kRefusalText);
    // Watched, the tick asks nothing while the session refuses.
    const int beforeTicks = service_->interceptionQuestionCount();
    advance(16);
    pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(service_->interceptionQuestionCount(), beforeTicks);

    // Active again: the notice goes and the proxy that was running runs again.
    const int asked = service_->interceptionQuestionCount();
    service_->setInterception(std::nullopt);
    ASSERT_TRUE(logind_.setActive(true));
    ASSERT_TRUE(pumpUntil([&] { return service_->proxyNotice().empty(); }, 10));
    EXPECT_TRUE(pumpUntil([&] { return service_->count("startManager") == 1u; }, 10));
    EXPECT_EQ(service_->interceptionQuestionCount(), asked + 1) << "asked once, on logind's word";
    stopGuardian();
}

// A bus without logind: nothing is watched, and while the session refuses the tick asks again
// every 15 s as before.
TEST_F(ProxyServiceLoginSessionPeerTest, WithoutLogindTheTickAsksAgainWhileTheSessionRefuses) {
    service_ = std::make_shared<TestService>();
    service_->setInterception(refusal());
    service_->init();
    service_->refreshInterceptionState();  // as a tunnel change does
    ASSERT_TRUE(pumpUntil([&] { return service_->proxyNotice() == kRefusalText; }, 10));
    // The start's outcome (no logind) comes back through the main queue; give it its turn.
    pumpUntil([] { return false; }, 0.5);
    EXPECT_FALSE(service_->isWatchingLoginSession());
    const int asked = service_->interceptionQuestionCount();
    advance(16);
    EXPECT_TRUE(pumpUntil([&] { return service_->interceptionQuestionCount() > asked; }));
    stopGuardian();
}

}  // namespace
}  // namespace proxytest
