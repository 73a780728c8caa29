// The folder event stream over real folders: batching for the latency, the first event of a quiet
// time without waiting, root changes, and nothing delivered after stop.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/FileEventStream.h"
#include "support/TempHome.h"

using namespace sys;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh folder to watch and collects what a stream delivers, one element of
// batches for each call of its handler. The handler runs from the main queue, so nothing shows up
// in batches until a test runs that queue.
class FileEventStreamTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        folder = tempHome().root() + "/watched";
        fs::create_directories(folder);
    }

    // Appends, so the first write to a name creates the file and later ones only modify it; the
    // flags expected below depend on that. The temporary stream is closed before write returns, so
    // the text has reached the file by then.
    void write(const std::string &name, const std::string &text) {
        std::ofstream(folder + "/" + name, std::ios::app) << text;
    }

    // An empty list means the fixture's own folder. The handler captures this, so the stream must
    // not outlive the fixture; the tests keep it in a local variable.
    std::unique_ptr<FileEventStream> makeStream(FileEventStream::Options options,
                                                std::vector<std::string> folders = {}) {
        if (folders.empty()) folders = {folder};
        return std::make_unique<FileEventStream>(folders, options, [this](const std::vector<FileEvent> &events) {
            batches.push_back(events);
        });
    }

    // Gives the flags of the first event for the path, or 0 when the batch has none, which fails a
    // bit test and an exact comparison alike.
    std::uint32_t flagsFor(const std::vector<FileEvent> &batch, const std::string &path) {
        for (const auto &event : batch)
            if (event.path == path) return event.flags;
        return 0;
    }

    // Runs the main queue until the stream has read the kernel's events and holds them for its
    // latency.
    void runUntilEventsPending(const FileEventStream &stream) {
        // A failed ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !stream.pendingEvents().empty(); }, 10));
    }
    // Runs whatever the main queue holds now.
    void drainMainQueue() {
        while (foundation::RunLoop::main().runOnce()) {
        }
    }

    std::string folder;
    std::vector<std::vector<FileEvent>> batches;
};

TEST_F(FileEventStreamTest, EventsWithinTheLatencyArriveAsOneBatchWithOneEventPerPath) {
    // Time stands still until advance is called, so the latency cannot run out by itself on a slow
    // machine and deliver a batch early.
    foundation::ManualClockScope clock;
    auto stream = makeStream({.latency = 0.2});
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(stream->watchedFolders(), std::vector<std::string>{folder});

    // Three writes to two paths: both writes to config fold into one event carrying created and
    // modified together, and other adds the second event, hence a batch of 2.
    write("config", "Host a\n");
    write("config", "Host b\n");
    write("other", "x");
    runUntilEventsPending(*stream);
    drainMainQueue();
    EXPECT_TRUE(batches.empty()) << "nothing before the latency has passed";

    clock->advance(0.2);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !batches.empty(); }, 10));
    ASSERT_EQ(batches.size(), 1u);
    const auto &batch = batches[0];
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(flagsFor(batch, folder + "/config"), FileEventFlag::ItemCreated | FileEventFlag::ItemModified);
    EXPECT_TRUE(flagsFor(batch, folder + "/other") & FileEventFlag::ItemCreated);
}

TEST_F(FileEventStreamTest, WithoutDeferTheFirstEventOfAQuietTimeComesAtOnceAndTheNextWaits) {
    foundation::ManualClockScope clock;
    auto stream = makeStream({.latency = 0.2, .noDefer = true});
    ASSERT_TRUE(stream->start());

    // The clock is not advanced before this wait, so the batch can only come from noDefer
    // delivering at once.
    write("config", "Host a\n");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return batches.size() == 1; }, 10));

    // This write falls within the 0.2 seconds after the first delivery, so it is held until the
    // clock moves. The file exists by now, which is why the flags are exactly ItemModified.
    write("config", "Host b\n");
    runUntilEventsPending(*stream);
    EXPECT_EQ(batches.size(), 1u);
    clock->advance(0.2);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return batches.size() == 2; }, 10));
    EXPECT_EQ(flagsFor(batches[1], folder + "/config"), FileEventFlag::ItemModified);
}

TEST_F(FileEventStreamTest, AWatchedFolderDeletedOrMovedAwayIsARootChange) {
    std::string second = tempHome().root() + "/second";
    fs::create_directories(second);
    auto stream = makeStream({.latency = 0}, {folder, second});
    ASSERT_TRUE(stream->start());

    fs::remove_all(folder);
    // Looks through the batches so far, since removing a folder may raise several events and the
    // root change need not be in the first batch.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] {
        for (const auto &batch : batches)
            if (flagsFor(batch, folder) & FileEventFlag::RootChanged) return true;
        return false;
    }, 10));

    // The other folder is still watched; moving it away is a root change too.
    fs::rename(second, tempHome().root() + "/moved");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] {
        for (const auto &batch : batches)
            if (flagsFor(batch, second) & FileEventFlag::RootChanged) return true;
        return false;
    }, 10));
    // Both roots are gone by now, yet the stream counts as running until it is stopped.
    EXPECT_TRUE(stream->isRunning());
}

TEST_F(FileEventStreamTest, StartFailsOnlyWhenNoFolderCanBeWatched) {
    std::string missing = tempHome().root() + "/missing";
    auto none = makeStream({.latency = 0}, {missing});
    EXPECT_FALSE(none->start());
    EXPECT_FALSE(none->isRunning());

    // One folder that can be watched is enough; the missing one is left out of watchedFolders.
    auto some = makeStream({.latency = 0}, {missing, folder});
    EXPECT_TRUE(some->start());
    EXPECT_EQ(some->watchedFolders(), std::vector<std::string>{folder});
}

TEST_F(FileEventStreamTest, StopDropsEventsNotYetDeliveredAndStartsAfresh) {
    foundation::ManualClockScope clock;
    auto stream = makeStream({.latency = 0.2});
    ASSERT_TRUE(stream->start());
    write("config", "Host a\n");
    runUntilEventsPending(*stream);

    stream->stop();
    EXPECT_FALSE(stream->isRunning());
    EXPECT_TRUE(stream->pendingEvents().empty());
    // Five times the latency: a delivery still scheduled from before the stop would come due here
    // and fill batches.
    clock->advance(1);
    drainMainQueue();
    EXPECT_TRUE(batches.empty());

    // The same object is started again. Had the dropped event survived the stop, the batch would
    // carry ItemCreated as well; exactly ItemModified shows that only the new write was delivered.
    ASSERT_TRUE(stream->start());
    write("config", "Host b\n");
    runUntilEventsPending(*stream);
    clock->advance(0.2);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return batches.size() == 1; }, 10));
    EXPECT_EQ(flagsFor(batches[0], folder + "/config"), FileEventFlag::ItemModified);
}

}  // namespace
