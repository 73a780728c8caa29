// The updater against a local HTTPS update server (test CA) with packages signed by a key the
// test makes: what it finds, what reaches the installer (only verified packages), what a
// mismatch does, the abort codes, and the schedule on the manual clock.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Updater.h"
#include "support/FileContents.h"
#include "support/TempHome.h"
#include "support/UpdateFeedFixture.h"

using namespace sys;

namespace {

// Serves as both delegate and user driver, so that a single list shows the order of events across
// the two interfaces. Tests compare the whole list where order matters and use saw() where one
// event is enough.
class UpdateRecorder : public UpdaterDelegate, public UpdateUserDriver {
public:
    std::vector<std::string> events;
    // Without a value the delegate offers no address, and the updater turns to the one stored in
    // the user defaults.
    std::optional<std::string> feed;
    // Turns on gentle reminders and, at the same time, makes the delegate decline to have a
    // scheduled find shown.
    bool gentle = false;
    // The answer to the update window, kept so that a test can play the user later. It is set by
    // showUpdateFound, so wait for the "window" event before calling it.
    std::function<void(UpdateChoice)> reply;

    std::optional<std::string> feedURLString() override { return feed; }
    void didFindValidUpdate(const AppcastItem &item) override { events.push_back("found " + item.versionString); }
    void didNotFindUpdate(const foundation::Error &e) override { events.push_back("none " + std::to_string(e.code)); }
    void willDownloadUpdate(const AppcastItem &) override { events.push_back("download"); }
    void didDownloadUpdate(const AppcastItem &) override { events.push_back("downloaded"); }
    void failedToDownloadUpdate(const AppcastItem &, const foundation::Error &e) override {
        events.push_back("download failed " + std::to_string(e.code));
    }
    void willInstallUpdate(const AppcastItem &) override { events.push_back("install"); }
    bool supportsGentleScheduledUpdateReminders() override { return gentle; }
    bool shouldHandleShowingScheduledUpdate(const AppcastItem &) override { return !gentle; }
    void willHandleShowingUpdate(bool show, const AppcastItem &, UpdateCheck) override { events.push_back(show ? "will show" : "will not show"); }
    void didReceiveUserAttention(const AppcastItem &) override { events.push_back("attention"); }
    void willFinishUpdateSession() override { events.push_back("session end"); }
    void didAbortWithError(const foundation::Error &e) override { events.push_back("abort " + std::to_string(e.code)); }
    void didFinishUpdateCycle(UpdateCheck check, const std::optional<foundation::Error> &e) override {
        // The " error" ending makes a failed cycle a different event: waiting for "user cycle end"
        // is not satisfied by a cycle that failed.
        events.push_back(std::string(check == UpdateCheck::Scheduled ? "scheduled" : "user") + " cycle end" + (e ? " error" : ""));
    }
    void showUpdateFound(const AppcastItem &item, std::function<void(UpdateChoice)> r) override {
        events.push_back("window " + item.shownVersion());
        reply = std::move(r);
    }
    void showInstalling(const AppcastItem &) override { events.push_back("window installing"); }
    void dismissUpdate() override { events.push_back("window closed"); }

    // Compares whole strings, so "install" is not found in "window installing". The check that
    // nothing was installed relies on this.
    bool saw(const std::string &event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

// Gives each test a temporary home, fresh defaults, a running update server and a 2.1.0 package.
// The updater is left to the test, because its configuration names the running version.
class UpdaterPeerTest : public testsupport::TempHomeTest {
protected:
    // The home is set up first, so that the defaults are reset inside it. The feed is started
    // before its address is handed to the recorder.
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        ASSERT_TRUE(feed.start());
        package = feed.debianPackage("2.1.0", "Tallowgate 2.1");
        recorder->feed = feed.feedURL();
    }
    // Undoes the setup from the top: the updater is let go before the defaults are reset and the
    // home is taken down.
    void TearDown() override {
        updater.reset();
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
    // Replaces the updater of an earlier round, if there is one. The same recorder is attached
    // again, so a loop has to clear the events between rounds.
    void makeUpdater(sys::UpdaterConfiguration configuration) {
        updater = Updater::make(std::move(configuration));
        updater->setDelegate(recorder);
        updater->setUserDriver(recorder);
    }
    bool waitFor(const std::string &event) {
        // Runs the main run loop while waiting, since the updater's work is carried on there;
        // merely sleeping would hold it up. The limit is 60 seconds, and false means that the
        // event never came.
        return foundation::RunLoop::main().runUntil([&] { return recorder->saw(event); }, 60);
    }
    bool downloadsEmpty() {
        std::error_code ec;
        // A folder that was never created counts as empty. If its contents cannot be read,
        // is_empty reports false, and the check using it fails rather than passes.
        return !std::filesystem::exists(feed.downloadFolder()) || std::filesystem::is_empty(feed.downloadFolder(), ec);
    }
    std::string package;
    testsupport::UpdateFeedFixture feed;
    std::shared_ptr<UpdateRecorder> recorder = std::make_shared<UpdateRecorder>();
    std::shared_ptr<Updater> updater;
};

TEST_F(UpdaterPeerTest, CheckNowFindsTheNewestUpdateAndInstallsTheVerifiedPackage) {
    // The newest release stands in the middle, so taking simply the first or the last entry would
    // fail. The other two carry plain text in place of a package, as they should never be fetched.
    feed.publish({{"1.9.0", "1.9", "old"}, {"2.1.0", "2.1", package}, {"2.0.5", "2.0.5", "older"}});
    makeUpdater(feed.configuration("2.0.0"));
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor("user cycle end"));
    // The cycle ends as soon as the window is up, while the session stays open until the user
    // answers; "session end" is therefore missing here.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"found 2.1.0", "will show", "window 2.1", "user cycle end"}));
    ASSERT_TRUE(updater->lastUpdateCheckDate());

    // Cleared so that the list below holds only what the user's answer sets off.
    recorder->events.clear();
    recorder->reply(UpdateChoice::Install);
    ASSERT_TRUE(waitFor("session end"));
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"window installing", "download", "downloaded", "install", "window closed", "session end"}));
    const auto calls = feed.installerCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], feed.installerCall(package));
    EXPECT_TRUE(downloadsEmpty()) << "the package is removed after the installer ran";
    struct stat st {};
    ASSERT_EQ(::stat(feed.downloadFolder().c_str(), &st), 0);
    // The download folder is open to its owner alone, so that other users cannot swap a package
    // before it is installed. The mask leaves only the permission bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdaterPeerTest, PackagesThatDoNotMatchTheFeedAreDeletedAndNeverInstalled) {
    const struct {
        const char *name;
        // The values run: version, shown version, package bytes, the bytes to sign if they differ
        // from the package, and the declared length if it differs from the real one.
        testsupport::UpdateFeedFixture::Release release;
    } cases[] = {
        {"signature of other bytes", {"2.1.0", "2.1", package, std::string("something else"), std::nullopt}},
        {"longer than declared", {"2.1.0", "2.1", package, std::nullopt, package.size() - 4}},
        {"shorter than declared", {"2.1.0", "2.1", package, std::nullopt, package.size() + 4}},
        // Signed, but an older package under a newer number (a replaced feed), or not newer than
        // what runs, or no package at all.
        {"older package announced as newer", {"2.1.0", "2.1", feed.debianPackage("1.9.0"), std::nullopt, std::nullopt}},
        {"package as old as the running version", {"2.1.0", "2.1", feed.debianPackage("2.0.0"), std::nullopt, std::nullopt}},
        {"not a Debian package", {"2.1.0", "2.1", "plain bytes", std::nullopt, std::nullopt}},
        // The same number written otherwise: the install step would refuse it after the download.
        {"feed version written shorter than the package's", {"2.1", "2.1", package, std::nullopt, std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recorder->events.clear();
        feed.publish({c.release});
        // Each case gets a new updater, so nothing of the session before carries over.
        makeUpdater(feed.configuration("2.0.0"));
        updater->checkForUpdates();
        // The faults do not show in the announcement: the window still opens, and the refusal
        // comes only after the user has chosen to install.
        ASSERT_TRUE(waitFor("window 2.1"));
        recorder->reply(UpdateChoice::Install);
        ASSERT_TRUE(waitFor("session end"));
        // The failure is reported twice with the same code, first for the download and then as the
        // end of the session.
        EXPECT_TRUE(recorder->saw("download failed 3001")) << testing::PrintToString(recorder->events);
        EXPECT_TRUE(recorder->saw("abort 3001"));
        EXPECT_FALSE(recorder->saw("install"));
        EXPECT_TRUE(feed.installerCalls().empty());
        EXPECT_TRUE(downloadsEmpty());
    }
}

TEST_F(UpdaterPeerTest, AnEnclosureAboveTheLimitIsNotDownloaded) {
    feed.publish({{"2.1.0", "2.1", package}});
    auto configuration = feed.configuration("2.0.0");
    // One byte below the package's real size, the tightest limit that must refuse it.
    configuration.maximumDownloadBytes = package.size() - 1;
    makeUpdater(configuration);
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor("window 2.1"));
    recorder->reply(UpdateChoice::Install);
    ASSERT_TRUE(waitFor("session end"));
    EXPECT_TRUE(recorder->saw("download failed 2001"));
    // No request for the package reached the server, so the size was judged from the feed before
    // any download began.
    EXPECT_EQ(feed.requestCount("/packages/tallowgate_2.1.0_amd64.deb"), 0u);
}

TEST_F(UpdaterPeerTest, InstallerOutcomesAbortWithTheirCodes) {
    // Pairs of the installer's exit status and the event expected for it: 126 and 127 have codes
    // of their own, while 1 gives 4005.
    const std::pair<int, std::string> outcomes[] = {{126, "abort 4007"}, {127, "abort 4008"}, {1, "abort 4005"}};
    feed.publish({{"2.1.0", "2.1", package}});
    for (const auto &[status, abort] : outcomes) {
        recorder->events.clear();
        feed.setInstallerStatus(status);
        makeUpdater(feed.configuration("2.0.0"));
        updater->checkForUpdates();
        ASSERT_TRUE(waitFor("window 2.1"));
        recorder->reply(UpdateChoice::Install);
        ASSERT_TRUE(waitFor("session end"));
        EXPECT_TRUE(recorder->saw(abort)) << testing::PrintToString(recorder->events);
        // The package is removed after a failed installation too, not only after a successful one.
        EXPECT_TRUE(downloadsEmpty());
    }
}

TEST_F(UpdaterPeerTest, NothingNewerAndBadFeedsEndTheCycleWithErrors) {
    // One release equals the running version and one is older, so both sides of "not newer" are
    // covered.
    feed.publish({{"2.0.0", "2.0", "same"}, {"1.0", "1.0", "old"}});
    makeUpdater(feed.configuration("2.0.0"));
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor("user cycle end error"));
    // The wait ends at "user cycle end error", yet "session end" is expected as well. The updater
    // must therefore report both before the run loop looks at the condition again.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"none 1001", "abort 1001", "user cycle end error", "session end"}));

    recorder->events.clear();
    // A feed that brings its own document type and entity is turned down with 1000, the code an
    // unreachable feed also gives, and not with 1001 for "nothing newer".
    feed.publishFeed("<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY v \"9.0\">]><rss><channel/></rss>");
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor("user cycle end error"));
    EXPECT_TRUE(recorder->saw("abort 1000"));

    // A feed that is not HTTPS is not fetched.
    recorder->events.clear();
    recorder->feed = "http://127.0.0.1:9/api/v1/updates/appcast.xml";
    updater->checkForUpdates();
    // No waiting here: the address is refused within checkForUpdates itself, before anything is
    // left to the run loop.
    EXPECT_TRUE(recorder->saw("abort 1002"));
}

TEST_F(UpdaterPeerTest, ScheduledFindWaitsForTheUserWithoutAWindow) {
    // Put in place before the updater exists, so that its schedule is counted on this clock from
    // the start.
    foundation::ManualClockScope clock;
    feed.publish({{"2.1.0", "2.1", package}});
    recorder->gentle = true;
    makeUpdater(feed.configuration("2.0.0"));
    // Set before startUpdater, which plans the first check from the stored interval.
    foundation::UserDefaults::standard().set(Updater::kScheduledCheckIntervalKey, foundation::Value(3600));
    updater->startUpdater();
    // One second short of the interval. The brief real-time run of the loop that follows gives a
    // check that came too early the chance to show itself.
    clock->advance(3599);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(feed.requestCount("/api/v1/updates/appcast.xml"), 0u);
    // Brings the total to 3601 seconds, just past the interval.
    clock->advance(2);
    ASSERT_TRUE(waitFor("scheduled cycle end"));
    // "will not show" without a "window" event: the delegate declined, so the find is kept and the
    // cycle ends while the session stays open.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"found 2.1.0", "will not show", "scheduled cycle end"}));

    // The user asks: the waiting update is shown without another fetch.
    recorder->events.clear();
    updater->checkForUpdates();
    // All four events arrive during the call, because the update is already known and nothing has
    // to be fetched. "attention" tells the delegate that the user has now seen the waiting update.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"will show", "window 2.1", "attention", "user cycle end"}));
    EXPECT_EQ(feed.requestCount("/api/v1/updates/appcast.xml"), 1u);
    recorder->reply(UpdateChoice::Later);
    // Choosing Later ends the session at once, within the reply.
    EXPECT_TRUE(recorder->saw("session end"));
    EXPECT_FALSE(updater->sessionInProgress());

    // With automatic checks off nothing is scheduled.
    foundation::UserDefaults::standard().set(Updater::kEnableAutomaticChecksKey, foundation::Value(false));
    // Makes the updater plan anew, so that the setting just changed takes effect.
    updater->resetUpdateCycle();
    // Two full intervals, so that a check still planned would surely be due; the request count
    // must stay at 1.
    clock->advance(7200);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(feed.requestCount("/api/v1/updates/appcast.xml"), 1u);
}

TEST_F(UpdaterPeerTest, ForgettingTheFeedRemovesTheStoredAddress) {
    auto &defaults = foundation::UserDefaults::standard();
    defaults.set(Updater::kFeedURLKey, foundation::Value(feed.feedURL()));
    feed.publish({{"2.1.0", "2.1", package}});
    // With no address from the delegate, only the stored one can lead to the feed.
    recorder->feed.reset();
    makeUpdater(feed.configuration("2.0.0"));
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor("window 2.1")) << "the stored address is used when the delegate gives none";
    recorder->reply(UpdateChoice::Later);
    // Forgets the stored address itself, which is why the key is looked up in the defaults
    // afterwards.
    updater->resetFeedURL();
    EXPECT_FALSE(defaults.object(Updater::kFeedURLKey));
}

TEST(UpdatePackageTest, VerificationNeedsTheRightKeyLengthAndSignature) {
    testsupport::TempHome home;
    EXPECT_FALSE(verifyUpdatePackage(home.root() + "/missing", 1, "AAAA", home.root() + "/key.pem"));
    const std::string file = home.writeFile("p.deb", "abc");
    // The length 3 matches "abc", so the size cannot be the reason for the refusal; what remains
    // is the malformed signature and the absent key.
    const auto wrong = verifyUpdatePackage(file, 3, "not base64!", home.root() + "/missing-key.pem");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(kUpdaterErrorDomain, kUpdaterSignatureError));
}

// What the application accepts before it downloads and what the install step accepts afterwards are
// the same: the feed's version as written (up to an epoch and a revision), newer in dpkg's order.
const struct VersionCase {
    // package is the version inside the package, feed the one announced. Both tests that use the
    // table take 2.0.0 as installed, and every expected answer depends on that. For example
    // 1:2.1.0-1 matches 2.1.0, because the feed may leave out epoch and revision, but 2.1.0 does
    // not match 2.1.
    const char *package, *feed;
    bool accepted;
} kVersionCases[] = {
    {"2.1.0", "2.1.0", true},
    {"2.1.0", "2.1", false},
    {"2.1", "2.1.0", false},
    {"1:2.1.0-1", "2.1.0", true},
    {"2.1.0-1", "2.1.0-1", true},
    {"2.10.0", "2.10.0", true},
    {"2.0.0", "2.0.0", false},        // not newer than the installed 2.0.0
    {"2.0.0~rc1", "2.0.0~rc1", false},  // a release candidate sorts before its release
    {"2.0.0+1", "2.0.0+1", true},
    {"2.0", "2.0", false},
};

TEST(UpdatePackageTest, PackageVersionIsTheFeedsAsWrittenAndNewerInDpkgsOrder) {
    for (const auto &c : kVersionCases) {
        const auto checked = checkUpdatePackageVersion(c.package, c.feed, "2.0.0");
        EXPECT_EQ(bool(checked), c.accepted) << c.package << " announced as " << c.feed;
    }
    // Expected signs of a compared with b. An epoch outweighs everything after it (1:0.1 is above
    // 9.9), numbers compare by value (1.01 equals 1.1, and revision 2 is below 10), and a missing
    // revision equals revision 0.
    const struct {
        const char *a, *b;
        int order;
    } orders[] = {{"2.0.0", "2.0", 1},  {"1.0~rc1", "1.0", -1}, {"1:0.1", "9.9", 1},   {"2.10", "2.9", 1},
                  {"1.0-2", "1.0-10", -1}, {"1.0a", "1.0+", -1}, {"1.01", "1.1", 0}, {"1.0", "1.0-0", 0}};
    for (const auto &o : orders) {
        const int c = debianVersionCompare(o.a, o.b);
        // Reduces the result to -1, 0 or 1, since only its sign matters: 5 gives 1 - 0 = 1, and -3
        // gives 0 - 1 = -1.
        EXPECT_EQ((c > 0) - (c < 0), o.order) << o.a << " vs " << o.b;
    }
}

// One order everywhere: the updater's, the package check's and the install step's are dpkg's own.
TEST(UpdatePackageTest, VersionsAreOrderedAsDpkgOrdersThem) {
    const std::string dpkg = testsupport::requireProgram("dpkg", "dpkg");
    // The comparison needs the real dpkg as its judge, so an empty path ends the test here.
    ASSERT_FALSE(dpkg.empty());
    const std::pair<const char *, const char *> pairs[] = {
        {"2.0.0+1", "2.0.0"},     {"2.1.0", "2.1.0~rc1"},   {"2.1.0~rc1", "2.1.0~rc2"}, {"1.0~~", "1.0~"},
        {"1.0", "1.0.0"},         {"2.10", "2.9"},          {"1:0.1", "9.9"},           {"0:1.0", "1.0"},
        {"1.0-1", "1.0"},         {"1.0-2", "1.0-10"},      {"1.0a", "1.0+"},           {"1.0.", "1.0"},
        {"2.0.0", "2.0.0-0"},     {"1.01", "1.1"},          {"2.0b", "2.0a"},           {"1.0+dfsg", "1.0"},
        {"1.0~beta+1", "1.0~beta"}, {"2.0.0-1~bpo1", "2.0.0-1"}, {"10.0", "9.99"},     {"1.2.3-4.5", "1.2.3-4.10"},
        {"1.0a1", "1.0-a1"},      {"3.0", "3.0~"},          {"2.0.0", "2.0.0"},         {"7.3p1", "7.3"}};
    for (const auto &[a, b] : pairs) {
        const auto dpkgSays = [&](const char *relation) {
            auto r = foundation::runProcess(dpkg, {"--compare-versions", a, relation, b}, std::nullopt, 30);
            // dpkg answers through its exit status, where 0 means that the relation holds. The
            // result is tested first, because there may be none if the program could not be run.
            return r && r->exitStatus == 0;
        };
        // Compared both ways round, since a comparison can be right for a and b and still not give
        // the opposite sign for b and a.
        const int ours = debianVersionCompare(a, b), reverse = debianVersionCompare(b, a);
        // Two questions are enough: what is neither lower nor equal has to be higher.
        const int expected = dpkgSays("lt") ? -1 : dpkgSays("eq") ? 0 : 1;
        EXPECT_EQ((ours > 0) - (ours < 0), expected) << a << " vs " << b;
        EXPECT_EQ((reverse > 0) - (reverse < 0), -expected) << b << " vs " << a;
    }
    for (const char *valid : {"2.0.0", "1:2.0-1", "2.0~rc1", "2.0+git.1", "0"}) EXPECT_TRUE(isDebianVersion(valid)) << valid;
    // One fault each: empty text, no digit at the start, a space, an epoch that is not a number,
    // an empty revision, an underscore in the revision, and an empty epoch.
    for (const char *invalid : {"", "v2.0", "2.0 beta", "a:1.0", "2.0-", "1.0-r_1", ":1.0"}) EXPECT_FALSE(isDebianVersion(invalid)) << invalid;
}

// A version dpkg takes as newer is offered, one it takes as older is not: a rebuild ("+1") of the
// running version, the release after its candidate, and never the candidate after its release.
TEST_F(UpdaterPeerTest, UpdatesAreOfferedInDpkgsOrder) {
    const struct {
        const char *installed, *published;
        // Whether "found" is expected. v3.0 looks higher than 2.0.0, but it is not a Debian
        // version and so is not offered.
        bool offered;
    } cases[] = {{"2.0.0", "2.0.0+1", true}, {"2.1.0~rc1", "2.1.0", true}, {"2.1.0", "2.1.0~rc1", false}, {"2.0.0", "v3.0", false}};
    for (const auto &c : cases) {
        // The package is 2.1.0 in every case, whatever the feed announces. That does no harm, as
        // no case goes on to install it.
        feed.publish({{c.published, c.published, package}});
        makeUpdater(feed.configuration(c.installed));
        recorder->events.clear();
        updater->checkForUpdates();
        ASSERT_TRUE(foundation::RunLoop::main().runUntil(
            [&] { return recorder->saw("user cycle end") || recorder->saw("user cycle end error"); }, 60));
        // Either ending can come, depending on the case, so the wait above accepts both and the
        // decision is read from the "found" event.
        EXPECT_EQ(recorder->saw(std::string("found ") + c.published), c.offered) << c.published << " to " << c.installed;
        updater.reset();
    }
}

// A check whose feed cannot be read is not the last check, and the schedule tries again an
// interval later, not at once.
TEST_F(UpdaterPeerTest, AFailedCheckDoesNotCountAsTheLastCheck) {
    foundation::ManualClockScope clock;
    // The only release is the running version, so the cycle ends in an error although the feed was
    // read. Such a check still counts as the last one.
    feed.publish({{"2.0.0", "2.0", "same"}});
    makeUpdater(feed.configuration("2.0.0"));
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor("user cycle end error"));
    const auto checked = updater->lastUpdateCheckDate();
    ASSERT_TRUE(checked);

    // No route to the feed (nothing listens at its port).
    recorder->feed = "https://127.0.0.1:" + std::to_string(testsupport::freeTCPPort()) + "/api/v1/updates/appcast.xml";
    // Moves the clock on, so that a date wrongly stored by the failing check would differ from the
    // one remembered above.
    clock->advance(600);
    recorder->events.clear();
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor("user cycle end error"));
    EXPECT_TRUE(recorder->saw("abort 1000"));
    EXPECT_EQ(updater->lastUpdateCheckDate()->secondsSince1970, checked->secondsSince1970) << "a failed check counted";

    // The schedule: a failing check waits its interval as any other.
    foundation::UserDefaults::standard().set(Updater::kScheduledCheckIntervalKey, foundation::Value(3600));
    updater->startUpdater();
    // The last good check lies 600 seconds back, the failed one is just over; 3601 seconds pass
    // the interval counted from either.
    clock->advance(3601);
    ASSERT_TRUE(waitFor("scheduled cycle end error")) << "the check an interval after the failed one";
    recorder->events.clear();
    // Far less than the interval, so only an immediate retry could produce another event here.
    clock->advance(60);
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(recorder->saw("scheduled cycle end error")) << "the failed check was tried again at once";
    // Together with the 60 seconds before, this makes 3660 since the scheduled failure, so the
    // next regular check is due.
    clock->advance(3600);
    EXPECT_TRUE(waitFor("scheduled cycle end error"));
}

// The privileged step trusts nothing the user could still change: it checks its own copy again.
TEST_F(UpdaterPeerTest, TheInstallStepChecksItsOwnCopyOfThePackage) {
    // The staged copy, as the application runs it.
    const std::string script = foundation::Bundle::main().resourcePath() + "/tallowgate-install-update";
    testsupport::TempFolder folder("tallowgate-install-step");
    auto verify = [&](const std::string &contents, const std::string &signature, const std::string &key, const std::string &version) {
        // Every call overwrites the same file, so each run of the script sees only the contents
        // given to it.
        const std::string path = folder.write("update.deb", contents);
        // The 2.0.0 stands for the installed version, and --verify-only keeps the script to its
        // checks, so nothing gets installed on the machine running the tests.
        auto result = foundation::runProcess("/bin/sh", {script, path, signature, key, version, "2.0.0", "--verify-only"}, std::nullopt, 60);
        // -1 marks a script that could not be run; it equals none of the expected statuses, so it
        // cannot pass for a refusal.
        return result ? result->exitStatus : -1;
    };
    if (::geteuid() != 0) {
        // Only root's key counts, and a test that is not root cannot make one.
        EXPECT_EQ(verify(package, feed.signature(package), feed.publicKeyFile(), "2.1.0"), 67);
        return;
    }
    // Both are signed correctly below, so their versions alone must lead to the refusal.
    const std::string older = feed.debianPackage("1.9.0"), same = feed.debianPackage("2.0.0");
    testsupport::TempFolder open("tallowgate-open-key");
    ::chmod(open.path().c_str(), 0777);
    // The same key bytes as the accepted one, but in a folder anyone can write to; only the place
    // differs.
    const std::string openKey = open.write("key.pem", testsupport::readFile(feed.publicKeyFile()));
    const struct {
        const char *name;
        std::string contents, signature, key, version;
        // The expected exit statuses: 0 for verified, 65 for the signature, 66 for the version and
        // 67 for the key.
        int status;
    } cases[] = {
        {"verified", package, feed.signature(package), feed.publicKeyFile(), "2.1.0", 0},
        {"signature of other bytes", package, feed.signature("other"), feed.publicKeyFile(), "2.1.0", 65},
        {"older package under a newer version", older, feed.signature(older), feed.publicKeyFile(), "2.1.0", 66},
        {"not newer than the installed version", same, feed.signature(same), feed.publicKeyFile(), "2.0.0", 66},
        {"a key in a folder others can write", package, feed.signature(package), openKey, "2.1.0", 67},
    };
    for (const auto &c : cases) EXPECT_EQ(verify(c.contents, c.signature, c.key, c.version), c.status) << c.name;
}

TEST_F(UpdaterPeerTest, TheInstallStepAcceptsTheVersionsTheApplicationAccepts) {
    // For any other user every row would end at the key check, and the versions would never be
    // compared.
    if (::geteuid() != 0) GTEST_SKIP() << "the install step trusts only a key of root's";
    const std::string script = foundation::Bundle::main().resourcePath() + "/tallowgate-install-update";
    testsupport::TempFolder folder("tallowgate-install-versions");
    for (const auto &c : kVersionCases) {
        // Built and signed anew for each row, so that the version is the only thing that can be
        // refused.
        const std::string contents = feed.debianPackage(c.package);
        const std::string path = folder.write("update.deb", contents);
        auto result = foundation::runProcess("/bin/sh", {script, path, feed.signature(contents), feed.publicKeyFile(), c.feed, "2.0.0", "--verify-only"},
                                             std::nullopt, 60);
        ASSERT_TRUE(result);
        // 66 is the script's status for a version it refuses, so a failure for some other reason
        // is not mistaken for the expected one.
        EXPECT_EQ(result->exitStatus, c.accepted ? 0 : 66) << c.package << " announced as " << c.feed << ": " << result->standardError;
        // The application's own check is held to the same row, so the test fails if the two sides
        // ever drift apart.
        EXPECT_EQ(bool(checkUpdatePackageVersion(c.package, c.feed, "2.0.0")), c.accepted) << c.package;
    }
}

}  // namespace
