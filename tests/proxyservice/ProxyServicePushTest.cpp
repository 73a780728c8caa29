// Pushing the configuration to the running extension with the "configure" message.

#include "LiveServiceFixture.h"
#include "platform/foundation/NotificationCenter.h"

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using netext::VPNStatus;
using namespace proxytest;
namespace pm = providermessage;

namespace {

class ProxyServicePushTest : public LiveServiceTest {
protected:
    // A service whose owned tunnel is connected, with every push so far applied and the DNS
    // proxy set up for the current document. The extension answers with reply_.
    std::shared_ptr<LiveService> connected() {
        save(settings({{proxykeys::kEnabled, true}}));
        managerID_ = system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
        system_->setMessageResponder([this](const Data &data) -> std::optional<Data> {
            std::lock_guard lock(mutex_);
            auto decoded = decode(data);
            // The tick's flow-event pulls are not pushes.
            if (decoded && decoded->string(pm::kCommand) == pm::kEvents) return std::nullopt;
            if (auto message = decoded) messages_.push_back(*message);
            else messages_.push_back(Dictionary{});
            if (!replies_.empty()) return takeReply();
            return encode(Dictionary{{pm::kOK, true}, {pm::kApplied, true}});
        });
        auto service = live();
        EXPECT_TRUE(service->manager_);
        service->dnsSettingsSnapshot_ = service->dnsSignatureForConfiguration(stored());
        advance(0.5);
        service->appliedConfigurationRevision_ = service->configurationRefreshRevision_;
        clearMessages();
        return service;
    }
    // Replies given in turn (the last one repeats); empty: ok.
    void reply(std::vector<std::optional<Data>> replies) {
        std::lock_guard lock(mutex_);
        replies_ = std::move(replies);
    }
    std::vector<Dictionary> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void clearMessages() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    // A normal save that changes nothing the DNS proxy depends on.
    void rename(const std::string &name) {
        Dictionary d = stored();
        d.set("proxies", foundation::Array{Dictionary{
                             {"id", "p1"}, {"name", name}, {"type", "SOCKS5"}, {"host", "127.0.0.1"}, {"port", 1080}}});
        save(d);
        drain();  // the change is noted now; its push follows 200 ms later
    }
    static std::uint64_t revisionOf(const Dictionary &message) { return std::uint64_t(message[pm::kRefreshRevision].integerValue()); }

    std::string managerID_;
    std::mutex mutex_;
    std::vector<Dictionary> messages_;
    std::vector<std::optional<Data>> replies_;

    // The next scripted reply; the last one answers every later message. Out of line: inlined into
    // the responder, GCC 12 takes the copied reply's vector for uninitialized (-Wmaybe-uninitialized).
    [[gnu::noinline]] std::optional<Data> takeReply() {
        auto reply = replies_.front();
        if (replies_.size() > 1) replies_.erase(replies_.begin());
        return reply;
    }
};

}  // namespace

TEST_F(ProxyServicePushTest, ABurstOfSavesSendsOneMessageOfTheLastRevision) {
    auto service = connected();
    // DNS set up for the proxy list too, so no DNS set-up follows these pushes.
    rename("a");
    advance(0.5);
    service->dnsSettingsSnapshot_ = service->dnsSignatureForConfiguration(stored());
    clearMessages();

    rename("b");
    clock_->advance(0.05);
    drain();
    rename("c");
    clock_->advance(0.05);
    drain();
    rename("d");
    drain();
    EXPECT_TRUE(messages().empty());
    advance(0.5);
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    const Dictionary &m = sent[0];
    EXPECT_EQ(revisionOf(m), service->configurationRefreshRevision_);
    std::vector<std::string> keys = m.keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "configuration", "dnsBootstrapAddress", "proxyBootstrapAddresses",
                                              "proxyPasswords", "refreshEpoch", "refreshRevision"}));
    EXPECT_EQ(m.string(pm::kCommand), "configure");
    const Dictionary *configuration = m.dictionary(pm::kConfiguration);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(QMSString(*configuration->array("proxies")->at(0).asDictionary(), "name"), "d");
    EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
    EXPECT_EQ(logged("Transparent Proxy configuration refreshed revision=" + std::to_string(revisionOf(m))), 1u);

    // A presentation-only save sends nothing.
    int notes = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSProxyConfigurationDidChangeNotification, nullptr, [&](const foundation::Notification &) { ++notes; });
    ASSERT_TRUE(QMSProxyConfiguration::savePresentationConfiguration(stored()).ok());
    drain();
    EXPECT_EQ(notes, 1);
    advance(1.0);
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(ProxyServicePushTest, RefusedRepliesAreRetriedTwiceThenGivenUp) {
    struct Case {
        const char *name;
        std::optional<Data> reply;
    };
    const Case cases[] = {
        {"stale", encode(Dictionary{{pm::kOK, true}, {pm::kStale, true}})},
        {"not ok", encode(Dictionary{{pm::kOK, false}})},
        {"no ok", encode(Dictionary{{pm::kApplied, true}})},
        {"not a property list", Data{'x', 'y'}},
        {"not a dictionary", *foundation::writePropertyList(foundation::Value(foundation::Array{1}), foundation::PropertyListFormat::Binary)},
        {"no data", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto service = connected();
        reply({c.reply});
        auto rejectedBefore = logged("Transparent Proxy rejected a configuration update");
        rename(c.name);
        advance(0.2);
        drain();
        EXPECT_EQ(messages().size(), 1u);
        advance(1.0);  // first retry after 1 s
        EXPECT_EQ(messages().size(), 2u);
        advance(1.5);
        EXPECT_EQ(messages().size(), 2u);
        advance(0.5);  // second retry 2 s after the second failure
        EXPECT_EQ(messages().size(), 3u);
        advance(5.0);
        EXPECT_EQ(messages().size(), 3u);
        EXPECT_EQ(logged("Transparent Proxy rejected a configuration update") - rejectedBefore, 3u);
        EXPECT_GE(logged("Transparent Proxy configuration refresh exhausted retries revision=" +
                         std::to_string(service->configurationRefreshRevision_)), 1u);

        // A new save starts again, and an accepted push ends it.
        reply({});
        rename(std::string(c.name) + " again");
        advance(0.5);
        EXPECT_EQ(messages().size(), 4u);
        EXPECT_EQ(service->configurationRefreshFailures_, 0u);
        EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
        dropService();
        system_->uninstall();
        system_ = netext::InProcessSystem::install();
        system_->setDNSProxyRecord(std::nullopt, false);
    }
}

TEST_F(ProxyServicePushTest, ASaveDuringAPushIsPushedRightAfter) {
    auto service = connected();
    // The first reply is late: the second save arrives while the first push is in flight.
    system_->hold("message");
    rename("first");
    advance(0.2);
    ASSERT_TRUE(service->configurationRefreshInProgress_);
    rename("second");
    advance(0.2);
    EXPECT_TRUE(service->configurationRefreshInProgress_);
    system_->releaseHeld("message");
    drain();
    auto sent = messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(revisionOf(sent[1]), revisionOf(sent[0]) + 1);
    EXPECT_EQ(QMSString(*sent[1].dictionary(pm::kConfiguration)->array("proxies")->at(0).asDictionary(), "name"), "second");
    EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
}

TEST_F(ProxyServicePushTest, ANewDNSModeSetsTheDNSProxyUpAndPushesOnceMore) {
    auto service = connected();
    ASSERT_FALSE(service->ensureOwnerServer());
    ASSERT_TRUE(pumpUntil([&] { return service->networkCleanupGuardianReady_; }, 10));
    system_->clearOperations();

    Dictionary d = stored();
    d.set(proxykeys::kDNSMode, std::string(kDNSModeNone));
    save(d);
    drain();
    advance(0.25);
    // The DNS set-up resolves on a queue of its own: wait in real time.
    ASSERT_TRUE(pumpUntil([&] { return messages().size() >= 2 && !service->configurationRefreshInProgress_; }, 10));
    auto sent = messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(revisionOf(sent[1]), revisionOf(sent[0]) + 1);
    // One DNS set-up, between the two messages; the second push needs none.
    EXPECT_EQ(ops("saveDNS"), 1u);
    ASSERT_TRUE(system_->dnsProxyRecord());
    EXPECT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));
    EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
    advance(1.0);
    EXPECT_EQ(messages().size(), 2u);
    EXPECT_EQ(ops("saveDNS"), 1u);
}

// A proxy password changed: the next push carries it, and the DNS proxy, which answers through
// that proxy, is set up again (off, then on with the new document) so its provider restarts.
TEST_F(ProxyServicePushTest, APasswordChangeReachesTheDNSProxyAtTheNextPush) {
    auto service = connected();
    ASSERT_FALSE(service->ensureOwnerServer());
    ASSERT_TRUE(pumpUntil([&] { return service->networkCleanupGuardianReady_; }, 10));
    Dictionary d = stored();
    d.set(proxykeys::kProxies, foundation::Array{Dictionary{{"id", "p1"}, {"name", "P1"}, {"type", "SOCKS5"}, {"host", "127.0.0.1"},
                                                            {"port", 1080}, {"authEnabled", true}, {"username", "u"}}});
    d.set(proxykeys::kDNSMode, std::string(kDNSModeNone));
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("old secret", "p1"));
    save(d);
    drain();
    advance(0.25);
    // The DNS set-up resolves on a queue of its own: wait in real time.
    ASSERT_TRUE(pumpUntil([&] { return messages().size() >= 2 && !service->configurationRefreshInProgress_; }, 10));
    ASSERT_TRUE(system_->dnsProxyRecord() && system_->dnsProxyRecord()->boolean("enabled"));
    clearMessages();
    system_->clearOperations();

    ASSERT_TRUE(QMSProxyConfiguration::setPassword("new secret", "p1"));
    foundation::NotificationCenter::defaultCenter().post(QMSProxyConfigurationDidChangeNotification, nullptr,
                                                         Dictionary{{QMSProxyConfigurationCredentialsChangedKey, true}});
    drain();
    advance(0.25);
    ASSERT_TRUE(pumpUntil([&] { return messages().size() >= 2 && !service->configurationRefreshInProgress_; }, 10));
    const auto sent = messages();
    const Dictionary *passwords = sent[0].dictionary(pm::kProxyPasswords);
    ASSERT_TRUE(passwords);
    EXPECT_EQ(passwords->string("p1"), "new secret");
    EXPECT_EQ(ops("saveDNS"), 2u);
    ASSERT_TRUE(system_->dnsProxyRecord());
    EXPECT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));
    EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
}

// A push the session refuses to send is a failure like a refused one: warned with the send
// error, retried a second later.
TEST_F(ProxyServicePushTest, APushThatCouldNotBeSentIsRetried) {
    auto service = connected();
    const Error refused = netext::vpnError(netext::kVPNErrorConnectionFailed, "not connected");
    system_->failNext("message", refused);
    rename("unsent");
    advance(0.2);
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(service->configurationRefreshInProgress_);
    EXPECT_EQ(service->configurationRefreshFailures_, 1u);
    EXPECT_EQ(logged("Transparent Proxy configuration update failed: domain=" + refused.domain +
                     " code=" + std::to_string(refused.code)),
              1u);
    advance(1.0);
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
}

TEST_F(ProxyServicePushTest, ADisconnectAbandonsThePushAndTheReconnectPushesAgain) {
    auto service = connected();
    system_->hold("message");
    rename("x");
    advance(0.2);
    ASSERT_TRUE(service->configurationRefreshInProgress_);
    system_->setStatus(managerID_, VPNStatus::Disconnected);
    drain();
    EXPECT_FALSE(service->configurationRefreshInProgress_);
    system_->releaseHeld("message");  // the reply of the abandoned push is ignored
    drain();
    EXPECT_NE(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
    EXPECT_EQ(logged("Transparent Proxy configuration refreshed"), 0u);

    // The reconnect pushes the current configuration again (the status mirror's saves of
    // "enabled" are changes of their own and follow).
    system_->setStatus(managerID_, VPNStatus::Connected);
    drain();
    EXPECT_GE(messages().size(), 2u);
    advance(0.5);
    auto sent = messages();
    EXPECT_EQ(revisionOf(sent.back()), service->configurationRefreshRevision_);
    EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
}

TEST_F(ProxyServicePushTest, NoReplyWithinEightSecondsIsAFailure) {
    auto service = connected();
    reply({});
    system_->hold("message");
    rename("slow");
    advance(0.2);
    advance(7.5);
    EXPECT_TRUE(service->configurationRefreshInProgress_);
    advance(0.5);
    EXPECT_FALSE(service->configurationRefreshInProgress_);
    EXPECT_EQ(logged("Transparent Proxy configuration update failed: stage=timeout"), 1u);
    EXPECT_EQ(service->configurationRefreshFailures_, 1u);
    system_->releaseHeld("message");  // late: ignored
    drain();
    EXPECT_EQ(service->configurationRefreshFailures_, 1u);
    advance(1.0);  // the retry is answered at once
    EXPECT_EQ(service->appliedConfigurationRevision_, service->configurationRefreshRevision_);
}
