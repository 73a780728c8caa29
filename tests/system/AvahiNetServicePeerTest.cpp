// Services announced through a real avahi-daemon (in a network namespace of its own, on a private
// system bus), as avahi-browse sees them: TXT record and subtypes, withdrawal, a daemon that starts
// late or restarts, a name another publisher holds, and the host name it announces.

#include "platform/system/AvahiNetService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/system/ComputerName.h"
#include "support/AvahiDaemonFixture.h"
#include "support/PeerProcess.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"
#include "support/WaitFor.h"

using sys::AvahiNetServiceBackend;
using testsupport::AvahiDaemonFixture;
using testsupport::BrowsedService;

namespace {

class AvahiNetServicePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!AvahiDaemonFixture::canRun()) GTEST_SKIP() << "network namespaces need root";
        if (!startsWithoutBus()) {
            ASSERT_TRUE(avahi.startBus());
        }
    }
    virtual bool startsWithoutBus() const { return false; }
    void TearDown() override { backend.reset(); }

    std::shared_ptr<AvahiNetServiceBackend> makeBackend() {
        std::string error;
        auto made = AvahiNetServiceBackend::create(
            [this](AvahiNetServiceBackend::State state, const std::string &detail) {
                std::lock_guard lock(statesMutex);
                states.push_back(state);
                lastDetail = detail;
            },
            &error);
        EXPECT_NE(made, nullptr) << error;
        return made;
    }
    bool waitForState(AvahiNetServiceBackend::State state) {
        if (testsupport::waitFor([&] { return backend && backend->state() == state; }, 10, 0.01)) return true;
        std::lock_guard lock(statesMutex);
        ADD_FAILURE() << "states told: " << ::testing::PrintToString(states) << ", last detail: " << lastDetail;
        return false;
    }

    // Stops the daemon (every call to it then waits up to 25 s for an answer) until the guard goes.
    auto pauseDaemon() {
        avahi.pauseDaemon(true);
        auto resume = [](AvahiDaemonFixture *daemon) { daemon->pauseDaemon(false); };
        return std::unique_ptr<AvahiDaemonFixture, decltype(resume)>(&avahi, resume);
    }

    static sys::NetServiceInfo webService(const std::string &name, const std::string &type = "_http._tcp") {
        sys::NetServiceInfo info{"", type, name, 8080, {}};
        info.txtRecord = sys::NetService::dataFromTXTRecord({{"txtvers", {'1'}}, {"path", {'/', 'w'}}});
        return info;
    }

    testsupport::TempHome home;
    AvahiDaemonFixture avahi;
    std::shared_ptr<AvahiNetServiceBackend> backend;
    std::mutex statesMutex;
    std::vector<AvahiNetServiceBackend::State> states;
    std::string lastDetail;
};

TEST_F(AvahiNetServicePeerTest, AnnouncesTheServiceWithItsTXTRecordAndSubtypesAndWithdrawsIt) {
    ASSERT_TRUE(avahi.startDaemon());
    backend = makeBackend();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::Running));
    EXPECT_EQ(backend->hostName(), avahi.hostName());

    ASSERT_TRUE(backend->publish(1, webService("Team Wiki", "_http._tcp.,_wiki")));
    auto isWiki = [](const BrowsedService &s) {
        return s.name == "Team Wiki" && s.port == 8080 && s.host == "tallowgate-test.local" &&
               s.txt == std::vector<std::string>{"txtvers=1", "path=/w"};
    };
    EXPECT_TRUE(avahi.waitForService("_http._tcp", isWiki));
    EXPECT_TRUE(avahi.waitForService("_wiki._sub._http._tcp", isWiki)) << "the subtype is browsable";
    EXPECT_EQ(backend->announcedName(1), "Team Wiki");

    backend->withdraw(1);
    EXPECT_TRUE(avahi.waitForNoService("_http._tcp", "Team Wiki"));
}

TEST_F(AvahiNetServicePeerTest, KeepsPublicationsWhileTheDaemonIsMissingAndAnnouncesThemWhenItRunsAgain) {
    backend = makeBackend();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::WaitingForDaemon));
    EXPECT_TRUE(backend->publish(7, webService("Early Bird"))) << "accepted while avahi-daemon is missing";
    EXPECT_EQ(sys::ComputerName::localHostName(), "");

    ASSERT_TRUE(avahi.startDaemon());
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::Running));
    EXPECT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) { return s.name == "Early Bird"; }));
    EXPECT_EQ(sys::ComputerName::localHostName(), avahi.hostName()) << "the announced host name is a computer name";

    avahi.stopDaemon();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::WaitingForDaemon));
    EXPECT_EQ(sys::ComputerName::localHostName(), "");
    ASSERT_TRUE(avahi.startDaemon());
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::Running));
    EXPECT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) { return s.name == "Early Bird"; }))
        << "announced again after the restart";

    {
        std::lock_guard lock(statesMutex);
        using S = AvahiNetServiceBackend::State;
        EXPECT_EQ(states, (std::vector<S>{S::WaitingForDaemon, S::Running, S::WaitingForDaemon, S::Running}))
            << "each change is told once";
    }
    backend.reset();
    EXPECT_TRUE(avahi.waitForNoService("_http._tcp", "Early Bird")) << "ending the client withdraws everything";
    EXPECT_EQ(sys::ComputerName::localHostName(), "");
}

// A daemon that hangs while the client runs (every call to it waits up to 25 s for an answer)
// holds up neither a publication, a withdrawal nor the question what was announced; once it
// answers again, both take effect.
TEST_F(AvahiNetServicePeerTest, AHungDaemonHoldsUpNeitherAPublicationNorAWithdrawal) {
    ASSERT_TRUE(avahi.startDaemon());
    backend = makeBackend();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::Running));
    ASSERT_TRUE(backend->publish(1, webService("Before")));
    ASSERT_TRUE(testsupport::waitFor([&] { return backend->announcedName(1) == "Before"; }, 10, 0.01));

    auto paused = pauseDaemon();
    auto asked = std::async(std::launch::async, [&] {
        const bool accepted = backend->publish(2, webService("During"));
        backend->withdraw(1);
        return accepted && backend->announcedName(1).empty() && backend->announcedName(2).empty();
    });
    const bool answered = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    paused.reset();
    EXPECT_TRUE(answered) << "the caller waited for the hung daemon";
    EXPECT_TRUE(asked.get());

    EXPECT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) { return s.name == "During"; }));
    EXPECT_TRUE(testsupport::waitFor([&] { return backend->announcedName(2) == "During"; }, 10, 0.01));
    EXPECT_TRUE(avahi.waitForNoService("_http._tcp", "Before"));
}

// The quit of a program whose daemon hangs: the end does not wait on the withdrawal asked just
// before it (nor on the client's own withdrawals), and the withdrawal still takes effect once the
// daemon answers again.
TEST_F(AvahiNetServicePeerTest, AHungDaemonHoldsUpTheEndAMomentAtMost) {
    ASSERT_TRUE(avahi.startDaemon());
    backend = makeBackend();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::Running));
    ASSERT_TRUE(backend->publish(1, webService("Leaving")));
    ASSERT_TRUE(backend->publish(2, webService("Staying Until The End")));
    ASSERT_TRUE(testsupport::waitFor([&] { return backend->announcedName(2) == "Staying Until The End"; }, 10, 0.01));

    auto paused = pauseDaemon();
    const auto ending = std::chrono::steady_clock::now();
    backend->withdraw(1);
    backend->publish(3, webService("Late"));
    backend.reset();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - ending).count();
    paused.reset();
    EXPECT_LT(waited, 5) << "the end waited on the hung daemon";
    EXPECT_TRUE(avahi.waitForNoService("_http._tcp", "Leaving"));
    EXPECT_TRUE(avahi.waitForNoService("_http._tcp", "Staying Until The End"));
}

TEST_F(AvahiNetServicePeerTest, TakesTheNextNameWhenAnotherPublisherHoldsIt) {
    ASSERT_TRUE(avahi.startDaemon());
    testsupport::PeerProcess other;
    ASSERT_TRUE(other.launch(testsupport::requireProgram("avahi-publish", "avahi-utils"),
                             {"-s", "Printer Room", "_http._tcp", "9100"}));
    ASSERT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) { return s.port == 9100; }));

    backend = makeBackend();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::Running));
    ASSERT_TRUE(backend->publish(3, webService("Printer Room")));
    EXPECT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) {
        return s.name == "Printer Room #2" && s.port == 8080;
    }));
    EXPECT_TRUE(testsupport::waitFor([&] { return backend->announcedName(3) == "Printer Room #2"; }, 5, 0.01));
}

class AvahiWithoutSystemBusPeerTest : public AvahiNetServicePeerTest {
protected:
    bool startsWithoutBus() const override { return true; }
    void TearDown() override {
        AvahiNetServicePeerTest::TearDown();
        ::rmdir(busFolder().c_str());  // when the fixture's bus did not take it over
    }
    // The folder of the fixture's bus: the D-Bus library reads the system bus's address once.
    static std::string busFolder() { return "/tmp/tallowgate-avahi-bus-" + std::to_string(::getpid()); }
    // A system bus that takes the connection and never answers (a hung dbus-daemon) where the
    // fixture's bus will be, and a backend whose client is stuck on it.
    std::unique_ptr<testsupport::UnansweringSocket> hangSystemBus() {
        if (::mkdir(busFolder().c_str(), 0700) != 0 && errno != EEXIST) ADD_FAILURE() << "cannot make " << busFolder();
        auto hung = std::make_unique<testsupport::UnansweringSocket>(busFolder() + "/bus");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", hung->address().c_str(), 1);
        backend = makeBackend();
        EXPECT_TRUE(backend && testsupport::waitFor([&] { return hung->hasWaitingConnection(); }, 5, 0.01))
            << "the client's thread is stuck on the bus";
        return hung;
    }
};

TEST_F(AvahiWithoutSystemBusPeerTest, WaitsForTheSystemBusAndTheDaemonWithoutGivingUp) {
    // The address the fixture's bus will have, with nothing listening there yet.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busFolder() + "/bus").c_str(), 1);
    backend = makeBackend();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::WaitingForDaemon));
    EXPECT_TRUE(backend->publish(9, webService("Late Bus")));

    ASSERT_TRUE(avahi.startBus());
    ASSERT_TRUE(avahi.startDaemon());
    EXPECT_TRUE(testsupport::waitFor([&] { return backend->state() == AvahiNetServiceBackend::State::Running; }, 15, 0.05));
    EXPECT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) { return s.name == "Late Bus"; }));
    std::lock_guard lock(statesMutex);
    EXPECT_EQ(std::count(states.begin(), states.end(), AvahiNetServiceBackend::State::Failed), 0);
}

// A system bus that takes the connection and never answers (a hung dbus-daemon) holds up neither
// the backend's creation nor a publication; once a bus and the daemon run, the publication made
// meanwhile is announced.
TEST_F(AvahiWithoutSystemBusPeerTest, AHungSystemBusHoldsUpNeitherTheCreationNorAPublication) {
    {
        auto hung = hangSystemBus();
        ASSERT_FALSE(HasFailure());
        EXPECT_TRUE(backend->publish(4, webService("Patient")));
        EXPECT_TRUE(backend->publish(5, webService("Withdrawn")));
        backend->withdraw(5);
        EXPECT_EQ(backend->announcedName(4), "");
        EXPECT_FALSE(hung->releasedByDeadline()) << "the caller waited for the bus";
    }
    ASSERT_TRUE(avahi.startBus());
    ASSERT_TRUE(avahi.startDaemon());
    EXPECT_TRUE(testsupport::waitFor([&] { return backend->state() == AvahiNetServiceBackend::State::Running; }, 15, 0.05));
    EXPECT_TRUE(avahi.waitForService("_http._tcp", [](const BrowsedService &s) { return s.name == "Patient"; }));
    EXPECT_TRUE(testsupport::waitFor([&] { return backend->announcedName(4) == "Patient"; }, 5, 0.01));
    EXPECT_TRUE(avahi.waitForNoService("_http._tcp", "Withdrawn"));
}

// Ending the backend while its client waits on a hung system bus does not wait for the bus either.
TEST_F(AvahiWithoutSystemBusPeerTest, AHungSystemBusDoesNotHoldUpTheEnd) {
    auto hung = hangSystemBus();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(backend->publish(6, webService("Never Announced")));
    backend.reset();
    EXPECT_FALSE(hung->releasedByDeadline()) << "the end waited for the bus";
    std::lock_guard lock(statesMutex);
    EXPECT_TRUE(states.empty()) << "nothing is told once the backend is gone";
}

TEST(AvahiNetServiceTypeTest, SplitsTheServiceTypeFromItsSubtypes) {
    struct Case {
        const char *type;
        bool valid;
        const char *serviceType;
        std::vector<std::string> subtypes;
    } cases[] = {
        {"_http._tcp", true, "_http._tcp", {}},
        {"_http._tcp.,_printer", true, "_http._tcp", {"_printer._sub._http._tcp"}},
        {"_ssh._tcp,_sftp,_scp", true, "_ssh._tcp", {"_sftp._sub._ssh._tcp", "_scp._sub._ssh._tcp"}},
        {"_._tcp", false, "", {}},  // an empty service name
        {"http", false, "", {}},
        {"_http._tcp.,", false, "", {}},
    };
    for (const Case &c : cases) {
        std::string type;
        std::vector<std::string> subtypes;
        EXPECT_EQ(AvahiNetServiceBackend::splitType(c.type, &type, &subtypes), c.valid) << c.type;
        if (!c.valid) continue;
        EXPECT_EQ(type, c.serviceType) << c.type;
        EXPECT_EQ(subtypes, c.subtypes) << c.type;
    }
}

TEST_F(AvahiNetServicePeerTest, RefusesAServiceTheDaemonWouldRefuseAlsoWhileItIsMissing) {
    backend = makeBackend();
    ASSERT_TRUE(waitForState(AvahiNetServiceBackend::State::WaitingForDaemon));
    EXPECT_FALSE(backend->publish(1, {"", "_._tcp", "Name", 80, {0}}));
    EXPECT_FALSE(backend->publish(2, {"", "_http._tcp", "", 80, {0}}));
    EXPECT_FALSE(backend->publish(3, {"", "_http._tcp", "Name", 70000, {0}}));
    EXPECT_FALSE(backend->publish(4, {"", "_http._tcp", std::string(64, 'n'), 80, {0}}));
    EXPECT_TRUE(backend->publish(5, {"", "_http._tcp", "Name", 80, {0}}));
}

}  // namespace
