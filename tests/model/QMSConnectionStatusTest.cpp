// The status word and the status queue: arithmetic, notifications, and the order in which queued
// updates are applied through the tree's announcement.

#include "model/QMSConnectionStatus.h"

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ConnectionTestSupport.h"
#include "model/QMSConnection.h"
#include "model/QMSConnectionErrorState.h"
#include "model/QMSLog.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"

using connectiontest::ConnectionTest;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Stands in for the tree and the status-menu controller: collects announced connections and, like
// the controller, takes exactly one connection and applies one of its updates per announcement.
class StatusHub : public QMSConnectionStatusListener, public std::enable_shared_from_this<StatusHub> {
public:
    // The connection is listed first and the lock released before anything is applied, because a
    // reaction may queue more updates and so enter this method again on the same thread.
    void connectionDidQueueStatusUpdate(const std::shared_ptr<QMSConnection> &connection) override {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(connection);
        }
        // Counted ahead of the early return, so tests that switch applying off can still count
        // announcements.
        ++announcements;
        if (!applyOnAnnouncement) return;
        // Takes the front of the list, which need not be the connection just announced. Since
        // there is one entry per queued update, both the entry and its update must exist here.
        auto next = takeConnection();
        ASSERT_NE(next, nullptr);
        auto update = next->dequeueStatusUpdate();
        ASSERT_TRUE(update.has_value());
        next->setStatusWithUpdate(*update);
        // Noted before the reaction runs, so updates queued by the reaction are listed after the
        // one that caused them.
        applied.emplace_back(next->name(), (*update)[StatusUpdateKey::status].integerValue());
        if (reaction) reaction(next, *update);
    }

    // Hands out the oldest entry, or null when there is none. A connection with two queued updates
    // is listed twice and has to be taken twice.
    std::shared_ptr<QMSConnection> takeConnection() {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return nullptr;
        auto first = pending_.front();
        pending_.pop_front();
        return first;
    }

    // Switch off to leave updates in the queues and take them by hand.
    bool applyOnAnnouncement = true;
    int announcements = 0;
    std::vector<std::pair<std::string, ConnectionStatus>> applied;
    // Runs after an update has been applied, still inside the queueing call; it may queue further
    // updates.
    std::function<void(const std::shared_ptr<QMSConnection> &, const StatusUpdate &)> reaction;

private:
    std::recursive_mutex mutex_;
    std::deque<std::shared_ptr<QMSConnection>> pending_;
};

// Puts a marker at the end of the main queue and runs the loop until it has executed. Blocks
// queued earlier have run by then, so a notification that is still missing was not posted.
void drainMain() {
    bool done = false;
    foundation::DispatchQueue::main().async([&done] { done = true; });
    foundation::RunLoop::main().runUntil([&done] { return done; });
}

}  // namespace

TEST(QMSConnectionStatusWord, Arithmetic) {
    struct Case {
        ConnectionStatus oldStatus, newStatus, expected;
    };
    // The state sits below 65536 and the sync bits from 65536 up; a half that is zero in the new
    // word is normally kept from the old one. So 4 with 1048576 gives 1048580, and 8 on top of
    // that replaces the 4 and gives 1048584.
    const Case cases[] = {
        {4, 1048576, 1048580},              // sync bit added, state kept
        {1048580, 8, 1048584},              // state replaced, sync bit kept
        {262144 | 4, 1048576, 1048576 | 4}, // sync bits replaced as a whole
        {1, 2, 2},
        {1048580, 0, 4},                    // no state and no sync bits: sync bits cleared
        {65536 | 2, 65536 | 4, 65536 | 4},  // a word with both halves replaces the state, keeps old sync bits
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QMSCombineConnectionStatus(c.oldStatus, c.newStatus), c.expected) << c.oldStatus << " + " << c.newStatus;
    }
}

TEST(QMSConnectionStatusWord, LogNames) {
    // A name is found for a single exact value. Combined words are not taken apart: 6 is 2 + 4 and
    // 1048580 is 4 + 1048576, and both come out as unknown with their number.
    const std::pair<ConnectionStatus, const char *> cases[] = {
        {1, "Idle"},          {2, "Connecting"},         {4, "Connected"},
        {8, "Error"},         {16, "Authentication Failed"}, {32, "Unknown Host Key"},
        {64, "Host Key Changed"}, {128, "Invalid"},      {256, "Info Received"},
        {65536, "General Config Changed"}, {131072, "Config Invalidated"}, {262144, "Updating Config"},
        {524288, "Sync Failure"}, {1048576, "Sync OK"}, {2097152, "Network Config Changed"},
        {4194304, "Config Revalidated"}, {8388608, "Sync Conflict"}, {6, "Unknown (6)"},
        {1048580, "Unknown (1048580)"}, {0, "Unknown (0)"},
    };
    for (const auto &[status, name] : cases) EXPECT_EQ(QMSConnection::logNameForStatus(status), name) << status;
}

TEST(QMSConnectionStatusWord, Images) {
    // The image depends on the state alone: connecting together with the sync bit 1048576 still
    // shows the connecting image. States 32 and 256 share an image name with 128 and differ from
    // it in the flag.
    const std::pair<ConnectionStatus, QMSStatusImage> cases[] = {
        {1, {"NSStatusNone", false}},
        {2 | 1048576, {"NSStatusPartiallyAvailable", false}},
        {4, {"NSStatusAvailable", false}},
        {8, {"NSStatusUnavailable", false}},
        {16, {"NSStatusUnavailable", false}},
        {128, {"NSStopProgressTemplate", false}},
        {32, {"NSStopProgressTemplate", true}},
        {256, {"NSStopProgressTemplate", true}},
    };
    for (const auto &[status, image] : cases) EXPECT_EQ(QMSConnection::imageForStatus(status), image) << status;
}

// Readers skip work while the counters stand still, so every change that can alter the errors of
// a tree must move them, and the frequent ones that cannot should not. The connections keep their
// secrets and logs under the test's own home.
using QMSConnectionErrorStateTest = ConnectionTest;
TEST_F(QMSConnectionErrorStateTest, CountersMoveExactlyForChangesThatCanAlterErrors) {
    auto root = QMSConnection::initWithName("root", ConnectionTypeContainer);
    auto c = QMSConnection::initWithName("c", ConnectionTypeLocalForward, foundation::Dictionary{{"UUID", "C"}, {"localPort", "80"}});
    // Reads both counters, makes the change and reports which of them moved: first the error
    // counter, then the tree counter. The steps below build on each other, so their order matters.
    auto moved = [](const std::function<void()> &change) {
        auto errors = QMSConnectionErrorStateGeneration(), tree = QMSConnectionTreeGeneration();
        change();
        return std::pair{QMSConnectionErrorStateGeneration() != errors, QMSConnectionTreeGeneration() != tree};
    };
    using Moves = std::pair<bool, bool>;
    // New children can bring errors with them and change the shape of the tree, so both counters
    // move.
    EXPECT_EQ(moved([&] { root->setChildren({c}); }), (Moves{true, true}));
    EXPECT_EQ(moved([&] { c->setStatus(ConnectionStatusConnecting); }), (Moves{false, false}));
    EXPECT_EQ(moved([&] { c->setStatusForKey(ConnectionStatusKey::message, "starting"); }), (Moves{false, false})) << "not in error";
    // Entering the error state changes the errors but not the tree. From here to the write of
    // status 4, a changed message counts too.
    EXPECT_EQ(moved([&] { c->setStatus(ConnectionStatusError); }), (Moves{true, false}));
    EXPECT_EQ(moved([&] { c->setStatusForKey(ConnectionStatusKey::message, "refused"); }), (Moves{true, false}));
    EXPECT_EQ(moved([&] { c->setStatusForKey(ConnectionStatusKey::message, "refused"); }), (Moves{false, false})) << "the same message";
    // Removing the message while in error alters what a reader would show.
    EXPECT_EQ(moved([&] { c->setStatusForKey(ConnectionStatusKey::message, foundation::Value()); }), (Moves{true, false}));
    // Writes the status through the record's key instead of setStatus. Value 4 is connected, so
    // the connection leaves the error state and the counter must move on this path as well.
    EXPECT_EQ(moved([&] { c->connectionStatus()->setValueForKey(ConnectionStatusKey::currentStatus, foundation::Value(std::int64_t(4))); }),
              (Moves{true, false}));
    // From connected to idle: neither is an error, so readers have nothing to redo.
    EXPECT_EQ(moved([&] { c->connectionStatus()->setCurrentStatus(ConnectionStatusIdle); }), (Moves{false, false}));
    EXPECT_EQ(moved([&] { c->setConfigForKey("localPort", foundation::Value("81")); }), (Moves{false, false}));
    // The UUID identifies the connection in the tree, so changing it moves both counters, while a
    // port change moves neither. The same holds for updateConnectionConfig below.
    EXPECT_EQ(moved([&] { c->setConfigForKey("UUID", foundation::Value("D")); }), (Moves{true, true}));
    EXPECT_EQ(moved([&] { c->updateConnectionConfig([](foundation::Dictionary &d) { d.set("localPort", "82"); }); }), (Moves{false, false}));
    EXPECT_EQ(moved([&] { c->updateConnectionConfig([](foundation::Dictionary &d) { d.set("UUID", "E"); }); }), (Moves{true, true}));
    // Storing an equal copy of the settings is no change.
    EXPECT_EQ(moved([&] { c->setConnectionConfig(c->connectionConfig()); }), (Moves{false, false}));
    // Another status record can carry another status and message, so the swap moves both counters.
    EXPECT_EQ(moved([&] { c->setConnectionStatus(std::make_shared<QMSConnectionStatusRecord>()); }), (Moves{true, true}));
}

TEST(QMSConnectionStatusUpdate, HasExactlyFourKeysAndAUTCTimestamp) {
    StatusUpdate update = QMSMakeStatusUpdate(8, "boom");
    EXPECT_EQ(update.size(), 4u);
    EXPECT_EQ(update["status"], Value(8));
    EXPECT_EQ(update["data"], Value("boom"));
    EXPECT_EQ(update["args"], Value(""));
    auto regex = foundation::Regex::compile("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\+0000$");
    ASSERT_TRUE(regex);
    EXPECT_TRUE(regex->matchesEntirely(update["timestamp"].stringValue())) << update["timestamp"].stringValue();
    // Missing data becomes an empty string rather than a missing key, so the update keeps its four
    // keys.
    EXPECT_EQ(QMSMakeStatusUpdate(1, std::nullopt, "arg")["data"], Value(""));
}

// Both connections report to the same hub, so the order of updates across connections can be
// checked as well as the order within one.
class StatusQueueTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        hub = std::make_shared<StatusHub>();
        a = QMSConnection::initWithName("A", ConnectionTypeLocalForward, Dictionary{});
        b = QMSConnection::initWithName("B", ConnectionTypeSOCKSProxy, Dictionary{});
        a->addStatusListener(hub);
        b->addStatusListener(hub);
    }

    std::shared_ptr<StatusHub> hub;
    QMSConnection::Pointer a, b;
};

TEST_F(StatusQueueTest, StatusChangeNotificationOnlyForStateChanges) {
    int posted = 0;
    // Bound to a as the sender, so only its notifications are counted.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSConnectionStatusDidChangeNotification, a.get(), [&posted](const foundation::Notification &) { ++posted; });
    a->setStatus(ConnectionStatusConnected);
    EXPECT_EQ(posted, 0);  // asynchronous
    drainMain();
    EXPECT_EQ(posted, 1);
    // Only the sync half changes: 4 + 1048576 = 1048580. The state is still connected, so no
    // notification follows.
    a->setStatus(ConnectionStatusSyncOK);
    EXPECT_EQ(a->status(), 1048580);
    drainMain();
    EXPECT_EQ(posted, 1);
    // The state goes from 4 to 8 while the sync bit stays, giving 1048584, and one more
    // notification is posted.
    a->setStatus(ConnectionStatusError);
    EXPECT_EQ(a->status(), 1048584);
    drainMain();
    EXPECT_EQ(posted, 2);
    // Setting the same state again is not a change.
    a->setStatus(ConnectionStatusError);
    drainMain();
    EXPECT_EQ(posted, 2);
}

TEST_F(StatusQueueTest, UpdatesAreAppliedInQueueingOrderOnePerAnnouncement) {
    a->queueStatusUpdate(ConnectionStatusConnecting);
    a->queueStatusUpdate(ConnectionStatusConnected, "up");
    a->queueStatusUpdate(ConnectionStatusSyncOK, "Sync okay");
    // On the main thread each queueing call announces and applies its update before it returns, so
    // no loop run is needed.
    EXPECT_EQ(hub->announcements, 3);
    EXPECT_EQ(hub->applied, (std::vector<std::pair<std::string, ConnectionStatus>>{{"A", 2}, {"A", 4}, {"A", 1048576}}));
    EXPECT_EQ(a->status(), 1048580);
    // The text of a sync update is stored under its own key, so "Sync okay" does not overwrite
    // "up".
    EXPECT_EQ(a->statusForKey(ConnectionStatusKey::message), Value("up"));
    EXPECT_EQ(a->statusForKey(ConnectionStatusKey::syncMessage), Value("Sync okay"));
    EXPECT_EQ(a->connectionStatus()->pendingUpdateCount(), 0u);
}

TEST_F(StatusQueueTest, AHandlerThatQueuesMoreUpdatesWhileApplyingKeepsTheOrder) {
    // Reacting to "connecting" of A, the controller queues "connected" on A and an error on B;
    // each is announced and applied, nested, before the outer queueing call returns.
    hub->reaction = [this](const std::shared_ptr<QMSConnection> &connection, const StatusUpdate &update) {
        // The condition limits the reaction to A's connecting update; without it, the updates
        // queued here would set off the reaction again without end.
        if (connection == a && update["status"].integerValue() == ConnectionStatusConnecting) {
            a->queueStatusUpdate(ConnectionStatusConnected);
            b->queueStatusUpdate(ConnectionStatusError, "refused");
        }
    };
    a->queueStatusUpdate(ConnectionStatusConnecting);
    EXPECT_EQ(hub->applied,
              (std::vector<std::pair<std::string, ConnectionStatus>>{{"A", 2}, {"A", 4}, {"B", 8}}));
    EXPECT_EQ(a->status(), ConnectionStatusConnected);
    EXPECT_EQ(b->status(), ConnectionStatusError);
    EXPECT_EQ(b->statusForKey("message"), Value("refused"));
}

TEST_F(StatusQueueTest, QueueingFromAWorkerThreadHopsToMain) {
    std::thread worker([this] { a->queueStatusUpdate(ConnectionStatusConnected, "from worker", "4th"); });
    // The worker has finished, so the empty queue below shows that the update was handed to the
    // main queue and not merely delayed by the thread.
    worker.join();
    // Not yet queued: the update exists only once the main queue has run.
    EXPECT_EQ(a->connectionStatus()->pendingUpdateCount(), 0u);
    EXPECT_TRUE(hub->applied.empty());
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([this] { return !hub->applied.empty(); }));
    EXPECT_EQ(a->status(), ConnectionStatusConnected);
    EXPECT_EQ(a->statusForKey("message"), Value("from worker"));
}

TEST_F(StatusQueueTest, ContainersDropUpdates) {
    auto container = QMSConnection::initWithName("C", ConnectionTypeContainer, Dictionary{});
    container->addStatusListener(hub);
    // The update is dropped before it is queued: no announcement, nothing pending, status still
    // idle.
    container->queueStatusUpdate(ConnectionStatusConnected);
    EXPECT_EQ(hub->announcements, 0);
    EXPECT_EQ(container->connectionStatus()->pendingUpdateCount(), 0u);
    EXPECT_EQ(container->status(), ConnectionStatusIdle);
}

TEST_F(StatusQueueTest, DequeueFromAnEmptyQueueLogsAnError) {
    // Emptied first, so that the last entry is the one written by the dequeue.
    QMSClearLogs();
    EXPECT_EQ(a->dequeueStatusUpdate(), std::nullopt);
    auto entries = QMSRecentLogEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["level"], Value("ERROR"));
    EXPECT_NE(entries.back()["message"].stringValue().find("attempted to dequeue a missing status update"),
              std::string::npos);
}

TEST_F(StatusQueueTest, UpdatesWaitInTheQueueUntilTaken) {
    // With applying off, the status stays idle until someone takes the updates.
    hub->applyOnAnnouncement = false;
    a->queueStatusUpdate(ConnectionStatusConnecting);
    b->queueStatusUpdate(ConnectionStatusError);
    a->queueStatusUpdate(ConnectionStatusConnected);
    EXPECT_EQ(a->status(), ConnectionStatusIdle);
    EXPECT_EQ(a->connectionStatus()->pendingUpdateCount(), 2u);
    // The hub lists one entry per queued update, in queueing order.
    EXPECT_EQ(hub->takeConnection(), a);
    // The list keeps the order A, B, A and is not grouped by connection.
    EXPECT_EQ(hub->takeConnection(), b);
    EXPECT_EQ(hub->takeConnection(), a);
    auto first = a->dequeueStatusUpdate();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["status"], Value(2));
}

TEST_F(StatusQueueTest, ARemovedListenerIsNoLongerTold) {
    // The listener is removed by its raw address. Adding it twice later must not lead to two
    // announcements for one update.
    a->removeStatusListener(hub.get());
    a->queueStatusUpdate(ConnectionStatusConnecting);
    EXPECT_EQ(hub->announcements, 0);
    a->addStatusListener(hub);
    a->addStatusListener(hub);  // once only
    a->queueStatusUpdate(ConnectionStatusConnecting);
    EXPECT_EQ(hub->announcements, 1);
}

TEST_F(StatusQueueTest, ReplacementSharesTheStatusRecord) {
    a->setStatus(ConnectionStatusConnected);
    a->setStatusForKey(ConnectionStatusKey::SPID, Value("4242"));
    auto replacement = QMSConnection::initWithName("A", ConnectionTypeLocalForward, Dictionary{});
    // The record is shared and not copied: a key removed through the replacement is gone from the
    // original too, and both use the same lock.
    replacement->setConnectionStatus(a->connectionStatus());
    EXPECT_EQ(replacement->status(), ConnectionStatusConnected);
    EXPECT_EQ(replacement->statusForKey("SPID"), Value("4242"));
    // Setting a null value removes the entry.
    replacement->setStatusForKey("SPID", Value());
    EXPECT_TRUE(a->statusForKey("SPID").isNull());
    EXPECT_EQ(&replacement->statusLock(), &a->statusLock());
}

TEST_F(StatusQueueTest, SetStatusWithUpdateWithoutDataRemovesTheMessage) {
    a->setStatusForKey(ConnectionStatusKey::message, Value("old"));
    // An update without a "data" key clears the old message, so an earlier text is not shown
    // beside the new status.
    StatusUpdate bare{{"status", Value(ConnectionStatusError)}};
    a->setStatusWithUpdate(bare);
    EXPECT_EQ(a->status(), ConnectionStatusError);
    EXPECT_TRUE(a->statusForKey("message").isNull());
}

TEST_F(StatusQueueTest, WorkersReadTheStatusWhileAnAnnouncementIsUnderWay) {
    // The controller's reactions may wait for a runner whose worker reads the status: the reads
    // must not wait for the status lock that the main thread holds during the announcement.
    bool readInTime = false;
    // The worker writes and reads the status while the main thread is still inside
    // queueStatusUpdate. The wait is limited to five seconds, and the result is fetched only if it
    // arrived in time.
    hub->reaction = [&](const std::shared_ptr<QMSConnection> &connection, const StatusUpdate &) {
        auto read = std::async(std::launch::async, [connection] {
            connection->setStatusForKey(ConnectionStatusKey::PID, Value("77"));
            return connection->status() + connection->statusForKey(ConnectionStatusKey::PID).integerValue();
        });
        readInTime = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (readInTime) {
            // Connected is 4, so the sum is 4 + 77 = 81.
            EXPECT_EQ(read.get(), ConnectionStatusConnected + 77);
        }
    };
    a->queueStatusUpdate(ConnectionStatusConnected);
    EXPECT_TRUE(readInTime);
}

// The status word read without a lock follows every way the record's "currentStatus" is written.
TEST(QMSConnectionStatusRecordTest, TheStatusWordFollowsEveryWriteOfCurrentStatus) {
    QMSConnectionStatusRecord record;
    EXPECT_EQ(record.currentStatus(), ConnectionStatusIdle);
    record.setCurrentStatus(ConnectionStatusConnecting);
    EXPECT_EQ(record.currentStatus(), ConnectionStatusConnecting);
    // combineStatus returns the words before and after the change, so a caller learns both without
    // a separate read in between.
    auto [before, after] = record.combineStatus(ConnectionStatusConnected);
    EXPECT_EQ(before, ConnectionStatusConnecting);
    EXPECT_EQ(record.currentStatus(), after);
    // The write goes through the generic key, yet the separately kept status word and the
    // dictionary entry must agree afterwards.
    record.setValueForKey(ConnectionStatusKey::currentStatus, foundation::Value(ConnectionStatusError));
    EXPECT_EQ(record.currentStatus(), ConnectionStatusError);
    EXPECT_EQ(record.dictionary().integer(ConnectionStatusKey::currentStatus), ConnectionStatusError);
    // Removing the entry makes the word 0, not idle, which is 1.
    record.setValueForKey(ConnectionStatusKey::currentStatus, foundation::Value());
    EXPECT_EQ(record.currentStatus(), 0);
    EXPECT_FALSE(record.dictionary().contains(ConnectionStatusKey::currentStatus));
}
