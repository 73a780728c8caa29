// The managed update round of the connection tree: which records are asked, what the caller is
// told, and that a round always ends once its last record has answered.

#include "ConnectionTestSupport.h"
#include "model/QMSConnections.h"
#include "model/QMSManagedUpdating.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// A managed record whose synchronisations the test answers by hand (or at once).
class FakeManagedRecord : public QMSConnection, public QMSManagedUpdating {
public:
    static std::shared_ptr<FakeManagedRecord> make(const std::string &name, const std::string &uuid) {
        std::shared_ptr<FakeManagedRecord> record(new FakeManagedRecord(name));
        record->finishCreation(Dictionary{{"UUID", Value(uuid)}, {"managedConnection", Value(true)}});
        return record;
    }
    void updateConfiguration(Completion completion) override {
        ++asked;
        if (answerAtOnce) completion(std::nullopt);
        else pending.push_back(std::move(completion));
    }
    void answer(std::optional<Dictionary> configuration = std::nullopt) {
        auto completion = pending.front();
        pending.erase(pending.begin());
        completion(std::move(configuration));
    }
    int asked = 0;
    bool answerAtOnce = false;
    std::vector<Completion> pending;

private:
    explicit FakeManagedRecord(const std::string &name) : QMSConnection(name, ConnectionTypeManagedLocalForward) {}
};

struct Call {
    QMSConnection::Pointer record;
    std::optional<Dictionary> configuration;
};

class QMSManagedUpdatingTest : public connectiontest::ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        tree = QMSConnections::init();
        tree->addContainerForConnectionType(ConnectionTypeManagedLocalForward);
        tree->addContainerForConnectionType(ConnectionTypeLocalForward);
        first = FakeManagedRecord::make("a", "11111111-1111-1111-1111-111111111111");
        second = FakeManagedRecord::make("b", "22222222-2222-2222-2222-222222222222");
        ASSERT_TRUE(tree->addRootConnection(first));
        ASSERT_TRUE(tree->addRootConnection(second));
        // A plain record in an unmanaged container is never asked.
        ASSERT_TRUE(tree->addRootConnection(QMSConnection::initWithName("plain", ConnectionTypeLocalForward, Dictionary{})));
    }
    void check() {
        tree->checkManagedConnectionsForUpdates(
            [this](const QMSConnection::Pointer &record, std::optional<Dictionary> c) { calls.push_back({record, c}); });
    }
    QMSConnections::Pointer tree;
    std::shared_ptr<FakeManagedRecord> first, second;
    std::vector<Call> calls;
};

TEST_F(QMSManagedUpdatingTest, TwoRecordsInStepEndTheRoundOnceAfterBoth) {
    check();
    EXPECT_EQ(first->asked, 1);
    EXPECT_EQ(second->asked, 1);
    // Each record got the "updating" event queued.
    EXPECT_EQ(tree->statusUpdates().size(), 2u);
    first->answer();
    EXPECT_TRUE(calls.empty());
    second->answer();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].record, nullptr);
    EXPECT_FALSE(calls[0].configuration);
}

TEST_F(QMSManagedUpdatingTest, AServerConfigurationIsPassedOnAtOnce) {
    check();
    second->answer(Dictionary{{"revision", Value(3)}});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].record, second);
    EXPECT_EQ(calls[0].configuration->integer("revision"), 3);
    first->answer();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].record, nullptr);
}

TEST_F(QMSManagedUpdatingTest, RoundEndsWhateverTheStatusWordsStillHold) {
    // Answers that arrive before (at once) or after the "updating" event was applied both count.
    first->answerAtOnce = true;
    check();
    EXPECT_TRUE(calls.empty());
    while (auto record = tree->getHasStatusUpdateConnection()) record->setStatusWithUpdate(*record->dequeueStatusUpdate());
    second->setStatus(second->status() | ConnectionStatusUpdatingConfig);
    second->answer(Dictionary{{"revision", Value(2)}});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].record, nullptr);
}

TEST_F(QMSManagedUpdatingTest, NoManagedRecordsEndsAtOnce) {
    auto empty = QMSConnections::init();
    bool ended = false;
    empty->checkManagedConnectionsForUpdates([&](const QMSConnection::Pointer &record, std::optional<Dictionary> c) {
        ended = !record && !c;
    });
    EXPECT_TRUE(ended);
}

}  // namespace
