// The single-instance lock: the setting read from the settings file, claim and release, a lock
// another holder keeps, failures that are not another copy, the copy to hand off to and the
// hand-off itself; and the termination signals.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/QMSAppConfig.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/DistributedNotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSInstanceGuard.h"
#include "shell/QMSTerminationSignals.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

namespace {

class InstanceGuardTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        QMSInstanceGuard::resetForTesting();
    }
    void TearDown() override {
        QMSInstanceGuard::resetForTesting();
        TempHomeTest::TearDown();
    }
    static void writeSettings(const foundation::Value &settings) {
        std::string path = QMSAppConfig::configFilePath();
        ASSERT_TRUE(foundation::paths::createDirectories(path.substr(0, path.rfind('/'))));
        ASSERT_TRUE(foundation::writePropertyListFile(path, settings));
    }
    static void setSingleInstance(bool on) {
        foundation::Dictionary settings;
        settings.set("singleInstanceOnly", foundation::Value(on));
        writeSettings(foundation::Value(settings));
    }
};

TEST_F(InstanceGuardTest, TheSettingIsReadFromTheFileAndBadFilesReadAsOff) {
    EXPECT_FALSE(QMSInstanceGuard::isPreferenceEnabled());  // no file
    setSingleInstance(true);
    EXPECT_TRUE(QMSInstanceGuard::isPreferenceEnabled());
    foundation::Dictionary wrongType;
    wrongType.set("singleInstanceOnly", foundation::Value("yes"));
    writeSettings(foundation::Value(wrongType));
    EXPECT_FALSE(QMSInstanceGuard::isPreferenceEnabled());
    tempHome().writeFile("config/tallowgate/net.quillmoor-config.plist", "not a property list");
    EXPECT_FALSE(QMSInstanceGuard::isPreferenceEnabled());
}

TEST_F(InstanceGuardTest, ClaimHoldsTheLockAndReleaseLeavesTheFile) {
    setSingleInstance(true);
    EXPECT_FALSE(QMSInstanceGuard::ownsTheGuard());  // setting on, not claimed yet
    QMSInstanceGuard::claimGuardAtLaunch();
    EXPECT_TRUE(QMSInstanceGuard::holdsLock());
    EXPECT_TRUE(QMSInstanceGuard::ownsTheGuard());
    EXPECT_EQ(QMSInstanceGuard::tryToClaimGuard(), QMSInstanceGuard::Claim::Held);  // again: nothing changes

    auto path = QMSInstanceGuard::lockFilePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, tempHome().dataHome() + "/tallowgate/instance.lock");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another open file description cannot take it meanwhile.
    int other = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    QMSInstanceGuard::applySingleInstancePreference(false);
    EXPECT_FALSE(QMSInstanceGuard::holdsLock());
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(::access(path->c_str(), F_OK), 0);

    // Now the other holder keeps it: the claim is refused and this copy does not own the guard.
    EXPECT_EQ(QMSInstanceGuard::tryToClaimGuard(), QMSInstanceGuard::Claim::Refused);
    EXPECT_FALSE(QMSInstanceGuard::ownsTheGuard());
    ::close(other);
    QMSInstanceGuard::applySingleInstancePreference(true);
    EXPECT_TRUE(QMSInstanceGuard::holdsLock());
}

TEST_F(InstanceGuardTest, AFailureThatIsNotAnotherCopyLetsThisCopyRun) {
    setSingleInstance(true);
    // The data folder's place is taken by a file: neither folder nor lock file can be made.
    tempHome().writeFile("data/tallowgate", "");
    EXPECT_EQ(QMSInstanceGuard::tryToClaimGuard(), QMSInstanceGuard::Claim::Failed);
    EXPECT_FALSE(QMSInstanceGuard::holdsLock());
    EXPECT_TRUE(QMSInstanceGuard::ownsTheGuard());
}

TEST_F(InstanceGuardTest, TheHandOffTargetIsTheLowestLiveCopyOfTheExecutable) {
    // A private copy of a program, so that no other process of the machine runs it.
    const std::string program = tempHome().root() + "/tg-instance";
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    EXPECT_FALSE(QMSInstanceGuard::lowestRunningInstanceOf(program));

    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        children.push_back(child);
    }
    std::sort(children.begin(), children.end());
    // Both children must run the copy (exec done) before the candidates are compared.
    auto runsProgram = [&](pid_t pid) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == program;
    };
    for (int i = 0; i < 250 && !(runsProgram(children[0]) && runsProgram(children[1])); ++i) ::usleep(20000);
    ASSERT_TRUE(runsProgram(children[0]) && runsProgram(children[1]));
    EXPECT_EQ(QMSInstanceGuard::lowestRunningInstanceOf(program), children[0]);

    // A zombie is no candidate: the other copy is next.
    ::kill(children[0], SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, id_t(children[0]), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(QMSInstanceGuard::lowestRunningInstanceOf(program), children[1]);
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

TEST_F(InstanceGuardTest, TheHandOffPostsAsksForActivationAndExitsWithZero) {
    appkit_test::AppKitScope scope;
    int heard = 0;
    auto token = foundation::DistributedNotificationCenter::defaultCenter().addObserver(
        QMSInstanceHandoffNotification, "", [&](const foundation::DistributedNotification &) { ++heard; });
    std::vector<pid_t> activated;
    std::vector<int> exits;
    QMSInstanceGuard::setActivationHandler([&](pid_t pid) { activated.push_back(pid); });
    QMSInstanceGuard::setExitHandler([&](int status) { exits.push_back(status); });
    QMSInstanceGuard::handOffToRunningInstanceAndTerminate();
    EXPECT_EQ(heard, 1);  // delivered during the 0.2 s the hand-off waits
    EXPECT_EQ(exits, std::vector<int>{0});
    // Activation goes to whatever copy of this test program runs besides this one, if any.
    EXPECT_LE(activated.size(), 1u);
    token.reset();
    foundation::DistributedNotificationCenter::defaultCenter().stopListening();
}

TEST_F(InstanceGuardTest, AHandOffArrivingWhileTheHolderStartsIsKeptForItsInterface) {
    appkit_test::AppKitScope scope;
    auto drain = [] { foundation::RunLoop::main().runUntil([] { return false; }, 0.05); };
    auto &centre = foundation::DistributedNotificationCenter::defaultCenter();
    setSingleInstance(true);
    QMSInstanceGuard::claimGuardAtLaunch();
    ASSERT_TRUE(QMSInstanceGuard::holdsLock());
    ASSERT_TRUE(centre.post(QMSInstanceHandoffNotification));
    drain();
    EXPECT_TRUE(QMSInstanceGuard::takeHandoffReceivedBeforeInterface());
    EXPECT_FALSE(QMSInstanceGuard::takeHandoffReceivedBeforeInterface());  // answered once
    // From then on the interface's own observer answers; the early one is gone.
    ASSERT_TRUE(centre.post(QMSInstanceHandoffNotification));
    drain();
    EXPECT_FALSE(QMSInstanceGuard::takeHandoffReceivedBeforeInterface());

    // A copy that finds the lock taken does not listen for hand-offs meant for the holder.
    QMSInstanceGuard::resetForTesting();
    int holder = ::open(QMSInstanceGuard::lockFilePath()->c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    QMSInstanceGuard::claimGuardAtLaunch();
    EXPECT_FALSE(QMSInstanceGuard::ownsTheGuard());
    ASSERT_TRUE(centre.post(QMSInstanceHandoffNotification));
    drain();
    EXPECT_FALSE(QMSInstanceGuard::takeHandoffReceivedBeforeInterface());
    ::close(holder);
    centre.stopListening();
}

class RecordingDelegate : public appkit::ApplicationDelegate {
public:
    int requests = 0;
    appkit::TerminateReply applicationShouldTerminate() override {
        ++requests;
        return appkit::TerminateReply::Later;
    }
};

TEST(TerminationSignalsTest, EachSignalBecomesATerminationRequestOnTheMainQueue) {
    appkit_test::AppKitScope scope;
    auto delegate = std::make_shared<RecordingDelegate>();
    appkit::Application::shared().setDelegate(delegate);
    ASSERT_TRUE(QMSTerminationSignals::install());
    const int before = QMSTerminationSignals::requestCount();
    int expected = before;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ++expected;
        ::raise(signal);
        ASSERT_TRUE(appkit_test::pump([&] { return QMSTerminationSignals::requestCount() == expected; }));
        EXPECT_EQ(delegate->requests, 1);  // later ones are second requests to a pending termination
    }
    EXPECT_EQ(QMSTerminationSignals::requestCount(), before + 3);
    EXPECT_TRUE(appkit::Application::shared().isTerminating());
    QMSTerminationSignals::uninstall();
}

TEST(TerminationSignalsTest, ASignalDuringAModalRunCancelsItFirst) {
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(appkit::ModalKind::ModalWindow);
    auto delegate = std::make_shared<RecordingDelegate>();
    appkit::Application::shared().setDelegate(delegate);
    ASSERT_TRUE(QMSTerminationSignals::install());
    foundation::DispatchQueue::main().async([] { ::raise(SIGTERM); });
    auto window = appkit::Window::make({0, 0, 200, 100});
    EXPECT_EQ(appkit::Application::shared().runModalForWindow(window), appkit::Response::Abort);
    EXPECT_TRUE(appkit_test::pump([&] { return delegate->requests == 1; }));
    QMSTerminationSignals::uninstall();
}

}  // namespace
