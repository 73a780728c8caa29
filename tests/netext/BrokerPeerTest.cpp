// The broker with a real extension process, the application library and the flow injector.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EchoProvider.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/netext/BrokerClient.h"
#include "platform/netext/InProcessHost.h"
#include "platform/netext/NetAdmin.h"
#include "platform/netext/Managers.h"
#include "platform/netext/SystemExtension.h"
#include "platform/netext/Wire.h"
#include "support/FileContents.h"
#include "support/HelperProcess.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempHome.h"

namespace {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using namespace netext;
using testsupport::selfExecutable;

const std::string kExtension = NETEXT_TEST_EXTENSION_ID;

Data bytes(const std::string &s) { return Data(s.begin(), s.end()); }

using testsupport::readFile;

// Records the callbacks of system-extension requests.
class RecordingDelegate : public SystemExtensionRequestDelegate {
public:
    // Returned for a replacement question. A test that wants another answer has to set it before
    // it submits the request, since it is read without the lock.
    SystemExtensionReplacementAction answer = SystemExtensionReplacementAction::Replace;
    SystemExtensionReplacementAction actionForReplacingExtension(SystemExtensionRequest &, const SystemExtensionProperties &existing,
                                                                 const SystemExtensionProperties &ext) override {
        // The installed version comes first, then the new one, each as short version and build:
        // 1.3 with 20 replaced by 1.4 with 27 gives "replace 1.3/20 -> 1.4/27".
        add("replace " + existing.bundleShortVersion + "/" + existing.bundleVersion + " -> " + ext.bundleShortVersion + "/" +
            ext.bundleVersion);
        return answer;
    }
    void requestNeedsUserApproval(SystemExtensionRequest &) override { add("needsApproval"); }
    void foundProperties(SystemExtensionRequest &, const std::vector<SystemExtensionProperties> &list) override {
        // The list and its event are stored under one lock, so whoever sees "found 1" also finds
        // the list filled. The event is pushed directly because add() would lock the same
        // non-recursive mutex again and deadlock.
        std::lock_guard lock(m);
        found = list;
        events.push_back("found " + std::to_string(list.size()));
    }
    void didFinishWithResult(SystemExtensionRequest &, SystemExtensionRequestResult result) override {
        add("finished " + std::to_string(int(result)));
    }
    void didFailWithError(SystemExtensionRequest &, const Error &error) override {
        {
            // The error is stored before its event is added, so a test that has seen "failed ..."
            // can read failure. The inner scope releases the mutex before add() takes it.
            std::lock_guard lock(m);
            failure = error;
        }
        add("failed " + error.domain + " " + std::to_string(error.code));
    }
    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
    // Returns a copy, so the caller can search it without holding the lock while further callbacks
    // add events.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return events;
    }
    // Compares whole event texts, not parts of them: "found 1" does not match "found 10".
    bool has(const std::string &e) {
        auto s = snapshot();
        return std::find(s.begin(), s.end(), e) != s.end();
    }
    // Guards the three members below against callbacks that run while a test looks at them. Tests
    // read found and failure without it, which works because they first wait for the event that is
    // recorded together with or after the value.
    std::mutex m;
    std::vector<std::string> events;
    std::vector<SystemExtensionProperties> found;
    std::optional<Error> failure;
};

// Gives a test its own temporary home, and so its own broker files, with the test binary in the
// role of the application. The broker is started on demand by a request of the client. The helpers
// wait for asynchronous answers with a time limit and report a timeout as a test failure, so a
// test does not hang on a missing callback.
class BrokerPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The permission is shared by the whole process and TearDown of the previous test switched
        // it off, so it must be given again before the first request.
        BrokerClient::setLaunchAllowed(true);
        // Registers the running test binary under the application's identifier, since it is the
        // one that talks to the broker here. TearDown takes the entry out again.
        security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, selfExecutable());
    }
    void TearDown() override {
        // Asking for the broker's id must not start one, nor may late work of this test.
        BrokerClient::setLaunchAllowed(false);
        // The id is taken before the disconnect because it is needed afterwards, to end the
        // broker's process group.
        pid_t broker = BrokerClient::shared().brokerProcessID();
        BrokerClient::shared().disconnect();
        // The broker and the extensions it started end before this test's folders go.
        EXPECT_TRUE(testsupport::endProcessGroup(broker));
        for (auto &p : programs_) p->terminate();
        programs_.clear();
        security::CodeRequirement::unregisterExecutable(security::kApplicationIdentifier);
        TempHomeTest::TearDown();
    }

    // Waits up to 10 s for the exact event text in until. A timeout is a non-fatal failure and the
    // delegate is returned all the same, so a caller that cannot go on without the event checks it
    // again with has().
    std::shared_ptr<RecordingDelegate> submit(std::shared_ptr<SystemExtensionRequest> request, const std::string &until) {
        auto delegate = std::make_shared<RecordingDelegate>();
        request->setDelegate(delegate);
        SystemExtensionManager::shared().submitRequest(request);
        EXPECT_TRUE(waitUntil([&] { return delegate->has(until); }, 10)) << until;
        return delegate;
    }

    // A failed ASSERT leaves only this helper, not the test that called it, so the test body goes
    // on after a failed activation.
    void activate() {
        auto d = submit(SystemExtensionRequest::activationRequest(kExtension, foundation::DispatchQueue::main()), "finished 0");
        ASSERT_TRUE(d->has("finished 0"));
    }

    // Replaces the whole file, so settings that are not in the dictionary are gone: an empty one
    // takes back an earlier RequiresUserApproval. It may be called while the broker runs, and the
    // next request is expected to go by the new contents.
    void writeBrokerSettings(const Dictionary &settings) {
        std::string dir = tempHome().dataHome() + "/tallowgate/netext";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(foundation::writePropertyListFile(dir + "/settings.plist", settings).ok());
    }

    // Saves an enabled transparent proxy manager for the test extension.
    std::shared_ptr<TransparentProxyManager> saveManager(const Dictionary &providerConfiguration) {
        auto manager = TransparentProxyManager::make();
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = kExtension;
        protocol.serverAddress = "Tallowgate";
        protocol.providerConfiguration = providerConfiguration;
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Tallowgate Transparent Proxy");
        manager->setEnabled(true);
        // The outer optional says whether the completion has run, the inner one holds its error.
        // Empty means still waiting; filled with an empty inner value means success. The same pair
        // is used for the other completions in these tests.
        std::optional<std::optional<Error>> saved;
        manager->saveToPreferences([&](std::optional<Error> e) { saved = e; });
        EXPECT_TRUE(waitUntil([&] { return saved.has_value(); }, 10));
        // After a timeout the outer optional is empty and must not be dereferenced. That case was
        // reported by the line before, so this one fails only for an error the completion
        // delivered.
        EXPECT_FALSE(saved && *saved);
        return manager;
    }

    // Looks at the current status again and again, so a status that lasts only a moment can be
    // missed. Tests that care about the steps in between record them with an observer instead.
    bool waitForStatus(const std::shared_ptr<TunnelProviderSession> &s, VPNStatus status) {
        return waitUntil([&] { return s->status() == status; }, 10);
    }

    // Installs the extension, saves a record that names it, then starts the session, in that order
    // because the start needs both. It uses EXPECT throughout, since a fatal ASSERT cannot be used
    // in a function that returns a value, so the manager comes back even after a failure.
    std::shared_ptr<TransparentProxyManager> startedManager(const Dictionary &config, const Dictionary &options = {}) {
        activate();
        auto manager = saveManager(config);
        auto session = manager->connection();
        EXPECT_TRUE(session->startVPNTunnelWithOptions(options).ok());
        EXPECT_TRUE(waitForStatus(session, VPNStatus::Connected));
        return manager;
    }

    // Sends the text and waits for the provider's reply. The result is nullopt both when the
    // provider answered without data and when no answer came in 10 s, but only the timeout also
    // records a test failure.
    std::optional<Data> roundTrip(const std::shared_ptr<TunnelProviderSession> &s, const std::string &text) {
        std::optional<std::optional<Data>> reply;
        EXPECT_TRUE(s->sendProviderMessage(bytes(text), [&](std::optional<Data> d) { reply = d; }).ok());
        EXPECT_TRUE(waitUntil([&] { return reply.has_value(); }, 10));
        return reply ? *reply : std::nullopt;
    }

    // Starts a program from the staged bin/ and waits for its first line of output.
    void startInjector(const std::vector<std::string> &args) {
        std::string path = foundation::Bundle::main().binPath() + "/tgflow";
        auto p = std::make_shared<foundation::Process>(path, args);
        // The handler holds its own reference to the flag, so output that arrives after this
        // function has returned still writes to live memory. It is atomic because the handler may
        // run on another thread.
        auto ready = std::make_shared<std::atomic<bool>>(false);
        p->setStandardOutput(foundation::ProcessStream::pipe());
        p->setStandardOutputHandler([ready](std::string_view chunk) {
            if (chunk.find("listening") != std::string_view::npos) *ready = true;
        });
        ASSERT_TRUE(p->launch().ok());
        // Stored before the wait, so that TearDown ends the program even when it never says that
        // it is listening.
        programs_.push_back(p);
        ASSERT_TRUE(waitUntil([&] { return ready->load(); }, 10));
    }

    // Keeps the injectors' process objects for the length of the test; TearDown terminates them
    // after the broker has ended.
    std::vector<std::shared_ptr<foundation::Process>> programs_;
};

// Returns a connected descriptor that the caller has to close, or -1 when nothing accepts on the
// port. HTTPServer uses the -1 to tell that its server is not up yet.
int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Collects at least n bytes, since a stream may deliver them in pieces. It gives up early when 5 s
// pass without data, at the end of the stream or on an error, so the caller has to check what it
// got. It can also return more than asked: with n at 18 and 30 bytes waiting, one read takes the
// 30.
std::string readAll(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

TEST_F(BrokerPeerTest, ManagerRecordsArePersistedAndLoadedByANewBroker) {
    auto manager = saveManager(Dictionary{{"marker", "kept"}});
    std::string id = manager->identifier();
    ASSERT_FALSE(id.empty());
    // A second broker process (after the first ended) reads the records from disk.
    pid_t first = BrokerClient::shared().brokerProcessID();
    // The client must let go of the old broker before it is killed, so that the next request makes
    // a new connection and starts a new process.
    BrokerClient::shared().disconnect();
    ::kill(first, SIGTERM);
    // Signal 0 is not delivered, it only asks whether the process exists. The call fails once the
    // process has ended and been reaped; a zombie would still count as existing.
    ASSERT_TRUE(waitUntil([&] { return ::kill(first, 0) != 0; }, 5));
    std::optional<std::vector<std::shared_ptr<TransparentProxyManager>>> loaded;
    TransparentProxyManager::loadAllFromPreferences([&](auto managers, std::optional<Error> e) {
        // The message is evaluated only when the check fails, which is just when e holds an error,
        // so dereferencing it there is valid.
        EXPECT_FALSE(e.has_value()) << e->domain << " " << e->code << " " << e->localizedDescription();
        loaded = managers;
    });
    ASSERT_TRUE(waitUntil([&] { return loaded.has_value(); }, 10));
    // A different process id shows that the records below came from disk and not from the memory
    // of the first broker.
    EXPECT_NE(BrokerClient::shared().brokerProcessID(), first);
    ASSERT_EQ(loaded->size(), 1u);
    auto &m = loaded->front();
    EXPECT_EQ(m->identifier(), id);
    EXPECT_EQ(m->localizedDescription(), "Tallowgate Transparent Proxy");
    EXPECT_TRUE(m->isEnabled());
    ASSERT_TRUE(m->protocolConfiguration().has_value());
    EXPECT_EQ(m->protocolConfiguration()->providerBundleIdentifier, kExtension);
    EXPECT_EQ(m->protocolConfiguration()->providerConfiguration.string("marker"), "kept");
    EXPECT_EQ(m->connection()->status(), VPNStatus::Disconnected);

    std::optional<std::optional<Error>> removed;
    m->removeFromPreferences([&](std::optional<Error> e) { removed = e; });
    ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }, 10));
    EXPECT_FALSE(*removed);
    std::optional<std::optional<Error>> reloaded;
    // The older object still carries the identifier of the record that was just removed through
    // another object. Loading it must report an invalid configuration instead of quietly keeping
    // the old values.
    manager->loadFromPreferences([&](std::optional<Error> e) { reloaded = e; });
    ASSERT_TRUE(waitUntil([&] { return reloaded.has_value(); }, 10));
    ASSERT_TRUE(reloaded->has_value());
    EXPECT_EQ((*reloaded)->code, kVPNErrorConfigurationInvalid);
}

// A damaged managers file is never overwritten unseen: an unreadable one is kept aside at once,
// one with entries that are not records is kept before the save that would drop them.
TEST_F(BrokerPeerTest, DamagedManagersFileIsKeptAsCorrupt) {
    const std::string dir = tempHome().dataHome() + "/tallowgate/netext";
    const std::string path = dir + "/managers.plist";
    // The damaged file is put in place before the first request of the test, so the broker meets
    // it when it reads its records.
    std::filesystem::create_directories(dir);
    { std::ofstream(path, std::ios::binary) << "<?xml version=\"1.0\"?><plist><array><dict><key>ident"; }
    auto first = saveManager(Dictionary{{"marker", "first"}});
    EXPECT_EQ(readFile(path + ".corrupt"), "<?xml version=\"1.0\"?><plist><array><dict><key>ident");
    // The save has written a fresh, readable file under the original name, while the damaged bytes
    // live on under the name with ".corrupt".
    ASSERT_TRUE(foundation::readPropertyListFile(path).ok());

    // A new broker reads a file with one record and one entry that is not a record.
    pid_t broker = BrokerClient::shared().brokerProcessID();
    BrokerClient::shared().disconnect();
    ::kill(broker, SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return ::kill(broker, 0) != 0; }, 5));
    // The file is changed only after the first broker has gone, so the junk entry is read from
    // disk by the next one instead of being overwritten from the memory of the old one.
    auto stored = foundation::readPropertyListFile(path);
    ASSERT_TRUE(stored.ok() && stored->asArray());
    foundation::Array entries = *stored->asArray();
    entries.push_back(foundation::Value("not a record"));
    ASSERT_TRUE(foundation::writePropertyListFile(path, foundation::Value(entries)).ok());
    // The exact bytes are remembered here, because the kept copy must equal the file as it was
    // before the save and not a rewritten form of it.
    const std::string withJunk = readFile(path);

    std::optional<std::vector<std::shared_ptr<TransparentProxyManager>>> loaded;
    TransparentProxyManager::loadAllFromPreferences([&](auto managers, std::optional<Error>) { loaded = managers; });
    ASSERT_TRUE(waitUntil([&] { return loaded.has_value(); }, 10));
    EXPECT_EQ(loaded->size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt-1")) << "nothing is kept before a save";
    saveManager(Dictionary{{"marker", "second"}});
    // The plain ".corrupt" name is taken by the first damaged file, so the second copy gets the
    // next name, ".corrupt-1". The line below makes sure that the first copy was not replaced.
    EXPECT_EQ(readFile(path + ".corrupt-1"), withJunk);
    EXPECT_EQ(readFile(path + ".corrupt"), "<?xml version=\"1.0\"?><plist><array><dict><key>ident");
}

// A save that stores nothing is an error to the caller, and the broker keeps what is stored.
TEST_F(BrokerPeerTest, SaveThatCannotBeStoredFailsAndChangesNothing) {
    const std::string dir = tempHome().dataHome() + "/tallowgate/netext";
    const std::string path = dir + "/managers.plist";
    std::filesystem::create_directories(dir);
    // One proper record and one entry that is not a record: loads must count 1, and the next save
    // must first put a copy of the file aside, which is what this test then makes impossible.
    foundation::Array entries{Dictionary{{"identifier", "kept-record"}, {"kind", "transparent-proxy"},
                                         {"owner", security::kApplicationIdentifier}, {"enabled", false}},
                              foundation::Value("not a record")};
    ASSERT_TRUE(foundation::writePropertyListFile(path, foundation::Value(entries)).ok());
    const std::string withJunk = readFile(path);
    // Asks the broker how many records it holds. A timeout gives 0 and a test failure.
    auto loadCount = [] {
        std::optional<size_t> count;
        TransparentProxyManager::loadAllFromPreferences([&](auto managers, std::optional<Error>) { count = managers.size(); });
        EXPECT_TRUE(waitUntil([&] { return count.has_value(); }, 10));
        return count.value_or(0);
    };
    // Saves a new record like saveManager, but hands the error back instead of treating it as a
    // failure. An empty result means that the record was stored, or that the wait timed out, which
    // is reported separately.
    auto trySave = [] {
        auto manager = TransparentProxyManager::make();
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = kExtension;
        manager->setProtocolConfiguration(protocol);
        manager->setEnabled(true);
        std::optional<std::optional<Error>> saved;
        manager->saveToPreferences([&](std::optional<Error> e) { saved = e; });
        EXPECT_TRUE(waitUntil([&] { return saved.has_value(); }, 10));
        return saved.value_or(std::nullopt);
    };
    ASSERT_EQ(loadCount(), 1u);

    // Every name the damaged file could be kept under is taken: the save must not replace it.
    for (int n = 0; n < 1000; ++n) std::ofstream(path + ".corrupt" + (n == 0 ? std::string() : "-" + std::to_string(n)));
    // The loop made ".corrupt" for n = 0 and ".corrupt-1" to ".corrupt-999" for the rest, a
    // thousand names in all. With none left for the copy, the save has to be refused before
    // managers.plist is touched.
    auto refused = trySave();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->domain, kVPNErrorDomain);
    EXPECT_EQ(refused->code, kVPNErrorConfigurationReadWriteFailed);
    EXPECT_EQ(readFile(path), withJunk);
    EXPECT_EQ(loadCount(), 1u) << "the refused record is not kept in memory either";
    // Frees just the last name, so the save goes through only if the search for a free name
    // reaches 999.
    std::filesystem::remove(path + ".corrupt-999");
    EXPECT_FALSE(trySave().has_value());
    EXPECT_EQ(readFile(path + ".corrupt-999"), withJunk);
    // The record from the file and the one just saved. The refused one would have made it three.
    EXPECT_EQ(loadCount(), 2u);

    // The write itself fails (a folder stands where the file goes).
    std::filesystem::remove(path);
    // The folder inside keeps the obstacle from being empty, so a plain remove of the path would
    // fail as well.
    std::filesystem::create_directories(path + "/occupied");
    auto failed = trySave();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->code, kVPNErrorConfigurationReadWriteFailed);
    // The file no longer exists at this point, so the two records can only come from the broker's
    // memory, and the one whose write failed must not be among them.
    EXPECT_EQ(loadCount(), 2u);

    // Removing fails the same way and the record stays.
    std::optional<std::shared_ptr<TransparentProxyManager>> kept;
    // The optional stays empty when the list is empty, so the wait below fails instead of the test
    // using a record that is not there.
    TransparentProxyManager::loadAllFromPreferences([&](auto managers, std::optional<Error>) {
        if (!managers.empty()) kept = managers.front();
    });
    ASSERT_TRUE(waitUntil([&] { return kept.has_value(); }, 10));
    std::optional<std::optional<Error>> removed;
    (*kept)->removeFromPreferences([&](std::optional<Error> e) { removed = e; });
    ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }, 10));
    ASSERT_TRUE(removed->has_value());
    EXPECT_EQ((*removed)->code, kVPNErrorConfigurationReadWriteFailed);
    // The record must still be counted: taking it out of memory while the removal could not be
    // stored would let it come back with the next broker.
    EXPECT_EQ(loadCount(), 2u);

    // Takes the folder away together with its child, after which the same broker must be able to
    // save again. The two records it kept and the new one make three.
    std::filesystem::remove_all(path);
    EXPECT_FALSE(trySave().has_value());
    EXPECT_EQ(loadCount(), 3u);
}

// An extension activation that cannot be stored fails and leaves nothing installed.
TEST_F(BrokerPeerTest, ActivationThatCannotBeStoredFails) {
    auto main = foundation::DispatchQueue::main();
    // This request makes sure that the broker is already running when the folder appears, so the
    // failure comes from writing the registry and not from reading it at the start.
    submit(SystemExtensionRequest::propertiesRequest(kExtension, main), "found 0");
    // A folder stands where the running broker writes its registry.
    std::filesystem::create_directories(tempHome().dataHome() + "/tallowgate/netext/extensions.plist/occupied");
    auto failed = submit(SystemExtensionRequest::activationRequest(kExtension, main), "failed OSSystemExtensionErrorDomain 1");
    EXPECT_FALSE(failed->has("finished 0"));
    // Asks the same broker again, to show that the extension it could not store is not kept in
    // memory either.
    auto none = submit(SystemExtensionRequest::propertiesRequest(kExtension, main), "found 0");
    EXPECT_TRUE(none->found.empty());
}

TEST_F(BrokerPeerTest, StatusSequenceOnStartAndStopAndOptionsNeverWritten) {
    activate();
    auto manager = saveManager(Dictionary{{"marker", "M"}});
    auto session = manager->connection();
    std::vector<VPNStatus> seen;
    // The callback ignores the notification's contents and reads the session's status at delivery.
    // The recorded sequence is therefore right only if a notification arrives before the status
    // changes again.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kVPNStatusDidChangeNotification, session.get(), [&](const foundation::Notification &) {
            EXPECT_TRUE(foundation::isMainThread());
            seen.push_back(session->status());
        });
    const std::string password = "s3cret-Pa55word-9c1f";
    Dictionary options{{"preferProtocolConfiguration", true}, {"proxyPasswords", Dictionary{{"proxy-1", password}}}};
    ASSERT_TRUE(session->startVPNTunnelWithOptions(options).ok());
    ASSERT_TRUE(waitForStatus(session, VPNStatus::Connected));
    // The whole list is compared, so a repeated or additional notification fails the test just as
    // a missing one does.
    EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::Connecting, VPNStatus::Connected}));

    // The options reached the provider...
    auto echoed = roundTrip(session, "options");
    // On the message "options" the test provider returns its start options as a property list,
    // which lets the test look at what arrived in the other process.
    ASSERT_TRUE(echoed.has_value());
    auto decoded = foundation::readPropertyList(*echoed);
    ASSERT_TRUE(decoded.ok() && decoded->asDictionary());
    EXPECT_EQ(decoded->asDictionary()->dictionary("proxyPasswords")->string("proxy-1"), password);
    // ...and no file anywhere under the temp home holds the password.
    for (auto &entry : std::filesystem::recursive_directory_iterator(tempHome().root())) {
        // Only regular files have contents to search. The session is still connected here, so a
        // file written for the start and removed at the stop would be found too.
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(readFile(entry.path()).find(password), std::string::npos) << entry.path();
    }

    // Cleared so that the steps of the stop are compared on their own.
    seen.clear();
    session->stopVPNTunnel();
    ASSERT_TRUE(waitForStatus(session, VPNStatus::Disconnected));
    // The status can already read Disconnected before the observer has been called for it, so the
    // test also waits for both entries before it compares.
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }, 5));
    EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::Disconnecting, VPNStatus::Disconnected}));
}

// A start right after a stop (as the restart after reinstalling the extension while it ran)
// waits for the extension's previous process to end, then starts in a new one: it neither fails
// nor ends unexpectedly.
TEST_F(BrokerPeerTest, AStartWhileTheExtensionIsStillEndingWaitsForItsEnd) {
    auto manager = startedManager({});
    auto session = manager->connection();
    // Whether the old process is still ending when the new start arrives depends on timing, so the
    // stop and start are repeated to meet that moment more often.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        session->stopVPNTunnel();
        ASSERT_TRUE(waitForStatus(session, VPNStatus::Disconnected));
        // Disconnected describes the session, not the process behind it, so this start may arrive
        // while the old process still exists.
        ASSERT_TRUE(session->startVPNTunnelWithOptions({}).ok());
        ASSERT_TRUE(waitForStatus(session, VPNStatus::Connected))
            << (session->lastDisconnectError() ? session->lastDisconnectError()->localizedDescription() : std::string());
        // A reply shows that the provider in the new process works, which the status alone does
        // not prove.
        EXPECT_TRUE(roundTrip(session, "ping").has_value());
    }
}

// The broker stands in for the system's network-extension daemon, which the application does not
// stop when it quits: it stays while an extension runs a session (the cleanup guardian reaches it
// after the application is gone), and ends by itself once its last client has left and no
// extension runs.
TEST_F(BrokerPeerTest, TheBrokerEndsByItselfOnceItsLastClientLeftAndNoExtensionRuns) {
    auto manager = startedManager({});
    // Read while the client is connected: after the disconnect, with launching forbidden, the test
    // needs the id to follow the process through /proc.
    const pid_t broker = BrokerClient::shared().brokerProcessID();
    ASSERT_GT(broker, 0);
    const std::string socket = wire::brokerSocketPath();
    manager->connection()->stopVPNTunnel();
    ASSERT_TRUE(waitForStatus(manager->connection(), VPNStatus::Disconnected));
    // From here on nothing in this process may start a broker, or a new one could take the place
    // of the one whose end is awaited.
    BrokerClient::setLaunchAllowed(false);
    BrokerClient::shared().disconnect();  // as the application's quit does
    // Idle time counts at the idle pace: after at most one busy tick (5 s), 10 s more.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(socket); }, 25)) << "the broker is still there";
    // The third field of the stat file is the process state: "1234 (name) S ..." is read as pid,
    // name and S. This relies on a program name without spaces. An empty state means that the file
    // is gone, and Z that the process has exited but is not yet reaped; both count as ended.
    std::string state;
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream stat("/proc/" + std::to_string(broker) + "/stat");
        std::string pid, name;
        // When the file cannot be opened the extractions leave the strings as they were, so
        // without this the state of the previous pass would stay and the end would go unnoticed.
        state.clear();
        stat >> pid >> name >> state;
        return state.empty() || state == "Z";
    }, 5)) << "state " << state;
}

TEST_F(BrokerPeerTest, StartErrorsAndFailedStarts) {
    // A record that was not saved is refused by the start call itself, with an error as its result
    // and without waiting for a status change.
    auto unsaved = TransparentProxyManager::make();
    auto e1 = unsaved->connection()->startVPNTunnelWithOptions({});
    ASSERT_FALSE(e1.ok());
    EXPECT_EQ(e1.error().code, kVPNErrorConfigurationInvalid);

    activate();
    auto manager = saveManager({});
    manager->setEnabled(false);
    std::optional<std::optional<Error>> saved;
    manager->saveToPreferences([&](std::optional<Error> e) { saved = e; });
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10));
    // The record exists and the extension is installed, so the disabled flag is the only thing
    // left to refuse the start.
    auto e2 = manager->connection()->startVPNTunnelWithOptions({});
    ASSERT_FALSE(e2.ok());
    EXPECT_EQ(e2.error().code, kVPNErrorConfigurationDisabled);

    manager->setEnabled(true);
    // Still filled from the previous save. Without the reset the next wait would end at once,
    // before the new save has completed.
    saved.reset();
    manager->saveToPreferences([&](std::optional<Error> e) { saved = e; });
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10));
    auto session = manager->connection();
    std::vector<VPNStatus> seen;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kVPNStatusDidChangeNotification, session.get(), [&](const foundation::Notification &) { seen.push_back(session->status()); });
    // The call succeeds although the provider will refuse: it only reports that the start was
    // accepted. The refusal shows later, through the status and the last disconnect error.
    ASSERT_TRUE(session->startVPNTunnelWithOptions(Dictionary{{"failWith", "refused"}}).ok());
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }, 10));
    // Connected must not appear in between, since the provider did not accept the start.
    EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::Connecting, VPNStatus::Disconnected}));
    // The provider's refusal is the session's last disconnect error, not a silent stop.
    ASSERT_TRUE(session->lastDisconnectError().has_value());
    EXPECT_NE(session->lastDisconnectError()->localizedDescription(), "");
    auto e3 = session->sendProviderMessage(bytes("ping"), [](std::optional<Data>) {});
    ASSERT_FALSE(e3.ok());
    EXPECT_EQ(e3.error().code, kVPNErrorConnectionFailed);
}

TEST_F(BrokerPeerTest, ProviderMessagesWithAndWithoutReply) {
    auto manager = startedManager(Dictionary{{"marker", "from-config"}});
    auto session = manager->connection();
    EXPECT_EQ(roundTrip(session, "ping"), bytes("ping"));
    EXPECT_EQ(roundTrip(session, "config"), bytes("from-config"));
    // The provider answers this text without data, which must reach the handler as nullopt. A lost
    // answer would be reported by roundTrip as a timeout.
    EXPECT_EQ(roundTrip(session, "noreply"), std::nullopt);
    // A message sent without a reply handler still reaches the provider.
    EXPECT_TRUE(session->sendProviderMessage(bytes("fire and forget"), {}).ok());
    // Asked again to show that the message without a handler has not shifted the replies: this one
    // still belongs to its own question.
    EXPECT_EQ(roundTrip(session, "ping2"), bytes("ping2"));
}

TEST_F(BrokerPeerTest, ProviderCancellationEndsTheSession) {
    auto manager = startedManager({});
    auto session = manager->connection();
    // The reply has to arrive even though the provider ends its session in response to this
    // message.
    EXPECT_EQ(roundTrip(session, "cancel"), bytes("cancelling"));
    EXPECT_TRUE(waitForStatus(session, VPNStatus::Disconnected));
}

TEST_F(BrokerPeerTest, EchoProviderThroughTheInjector) {
    auto manager = startedManager(Dictionary{{"mode", "echo"}});
    std::uint16_t port = testsupport::freeTCPPort();
    // The echo provider sends the bytes back itself, so the destination is only what the flow
    // claims to be for and no server is needed there.
    startInjector({"tcp", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "example.com:80", "--app",
                   "com.example.app", "--pid", std::to_string(::getpid())});
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "through the broker", 18), 18);
    EXPECT_EQ(readAll(fd, 18), "through the broker");
    ::close(fd);
    // The provider's count of the flows it took. One means that the bytes came back through it.
    EXPECT_EQ(roundTrip(manager->connection(), "stats"), bytes("1"));
}

TEST_F(BrokerPeerTest, UDPDatagramsThroughTheInjector) {
    auto manager = startedManager(Dictionary{{"mode", "echo"}});
    std::uint16_t port = testsupport::freeUDPPort();
    startInjector({"udp", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "198.51.100.3:9999", "--app", "com.example.app"});
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a datagram socket connect sends nothing. It only fixes the peer, so that send and recv
    // need no address and datagrams from elsewhere are not received.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, "datagram", 8, 0), 8);
    pollfd p{fd, POLLIN, 0};
    // Waiting here first makes a lost datagram fail the test after 5 s, where recv alone would
    // block without limit.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A failed recv returns -1, which as size_t would be a huge length, so it is raised to 0 and
    // the comparison fails in the normal way.
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "datagram");
    ::close(fd);
}

// Serves a folder over HTTP on the loopback address for as long as the object lives. The
// constructor returns once the port accepts connections or the attempt has failed. It cannot
// return a result, so the user has to check ok() before relying on the server.
class HTTPServer {
public:
    HTTPServer(const std::string &root, std::uint16_t port) {
        REQUIRE_PROGRAM_VOID();
        process_ = std::make_unique<foundation::Process>(python_, std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1",
                                                                                            "--directory", root, std::to_string(port)});
        process_->setStandardOutput(foundation::ProcessStream::nullDevice());
        process_->setStandardError(foundation::ProcessStream::nullDevice());
        // python3 can take seconds to start on a busy machine; a server that ended (its port
        // taken meanwhile) ends the wait at once.
        ok_ = process_->launch().ok() && waitUntil([&] {
            // A connection that succeeds is the sign that the server accepts requests. It is
            // closed at once, as nothing is sent over it.
            int fd = connectLoopback(port);
            if (fd >= 0) ::close(fd);
            // The wait ends both when the server answers and when its process has ended. The
            // isRunning() after the wait tells the two apart, so a port answered by some other
            // program does not count once the server itself has exited.
            return fd >= 0 || !process_->isRunning();
        }, 60) && process_->isRunning();
    }
    ~HTTPServer() {
        if (process_) process_->terminate();
    }
    bool ok() const { return ok_; }

private:
    // Written like a macro but an ordinary member function. It fills python_, so it must run
    // before the process object is made from that path.
    void REQUIRE_PROGRAM_VOID() { python_ = testsupport::requireProgram("python3", "python3"); }
    std::string python_;
    std::unique_ptr<foundation::Process> process_;
    bool ok_ = false;
};

TEST_F(BrokerPeerTest, CurlThroughTheInjectorReachesTheServerViaTheProvider) {
    REQUIRE_PROGRAM(curl, "curl", "curl");
    std::string body = "served through the transparent proxy\n";
    tempHome().writeFile("www/page.txt", body);
    std::uint16_t httpPort = testsupport::freeTCPPort();
    HTTPServer server(tempHome().root() + "/www", httpPort);
    ASSERT_TRUE(server.ok());
    auto manager = startedManager(Dictionary{{"mode", "relay"}});
    std::uint16_t port = testsupport::freeTCPPort();
    // The request goes from curl to the injector's port, on to the provider in relay mode, and
    // from there to the HTTP server named by --to.
    startInjector({"tcp", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.1:" + std::to_string(httpPort), "--app",
                   "com.example.curl"});
    // The 10 s limit of curl is shorter than the 20 s limit for the whole process, so a stalled
    // transfer ends with curl's own error text in the result.
    auto result = foundation::runProcess(curl, {"-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/page.txt"},
                                         std::nullopt, 20);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->exitStatus, 0) << result->standardError;
    EXPECT_EQ(result->standardOutput, body);
    // The page alone would look the same had the flow been carried directly. The count of one
    // shows that the provider took it.
    EXPECT_EQ(roundTrip(manager->connection(), "stats"), bytes("1"));
}

TEST_F(BrokerPeerTest, DeclinedFlowIsCarriedDirectly) {
    REQUIRE_PROGRAM(curl, "curl", "curl");
    std::string body = "carried directly\n";
    tempHome().writeFile("www/page.txt", body);
    std::uint16_t httpPort = testsupport::freeTCPPort();
    HTTPServer server(tempHome().root() + "/www", httpPort);
    ASSERT_TRUE(server.ok());
    // The provider is in echo mode but declines flows to the server's port. Had it taken the flow,
    // curl would have received its own request back, so the page arriving intact already points to
    // the direct path.
    auto manager = startedManager(Dictionary{{"mode", "echo"}, {"declinePorts", foundation::Array{int(httpPort)}}});
    std::uint16_t port = testsupport::freeTCPPort();
    startInjector({"tcp", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.1:" + std::to_string(httpPort), "--app",
                   "com.example.curl"});
    auto result = foundation::runProcess(curl, {"-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + "/page.txt"},
                                         std::nullopt, 20);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->standardOutput, body);
    // No flow was taken by the provider, which confirms that the declined one went around it.
    EXPECT_EQ(roundTrip(manager->connection(), "stats"), bytes("0"));
}

// Builds a DNS query for the address of example.com. The 12-byte header has the id with its high
// byte first (0x1234 becomes 0x12, 0x34), the flag that asks for recursion, and a count of one
// question. The name follows as length and text, 7 "example" and 3 "com", closed by a zero byte,
// then type 1 and class 1. That makes 12 + 8 + 4 + 5 = 29 bytes.
Data dnsQuery(std::uint16_t id) {
    Data q{std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (std::string label : {"example", "com"}) {
        q.push_back(std::uint8_t(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    Data tail{0, 0, 1, 0, 1};
    q.insert(q.end(), tail.begin(), tail.end());
    return q;
}

TEST_F(BrokerPeerTest, DNSProxyAnswersUDPAndTCPQueriesThroughTheInjector) {
    activate();
    auto dns = DNSProxyManager::shared();
    std::optional<std::optional<Error>> done;
    dns->loadFromPreferences([&](std::optional<Error> e) { done = e; });
    ASSERT_TRUE(waitUntil([&] { return done.has_value(); }, 10));
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = kExtension;
    dns->setProviderProtocol(protocol);
    dns->setLocalizedDescription("Tallowgate DNS Proxy");
    dns->setEnabled(true);
    // Still filled from the load. Without the reset the wait for the save would end at once.
    done.reset();
    dns->saveToPreferences([&](std::optional<Error> e) { done = e; });
    ASSERT_TRUE(waitUntil([&] { return done.has_value(); }, 10));
    ASSERT_FALSE(*done);

    std::uint16_t port = testsupport::freeUDPPort();
    startInjector({"dns", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "192.0.2.1:53"});
    // The broker starts the DNS provider after the save; until it runs, flows are carried
    // directly (to an address that does not answer). Each try is a new flow.
    Data query = dnsQuery(0x1234);
    Data answer;
    ASSERT_TRUE(waitUntil([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::send(fd, query.data(), query.size(), 0);
        pollfd p{fd, POLLIN, 0};
        std::uint8_t buf[512];
        // A try without an answer costs only 300 ms, so about thirty fit into the 10 s of the
        // wait. recv is called only when poll reports something to read, so it does not block;
        // otherwise -1 leads to the next try.
        ssize_t n = ::poll(&p, 1, 300) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
        ::close(fd);
        if (n > 0) answer.assign(buf, buf + n);
        return n > 0;
    }, 10));
    // The expected bytes come from the provider class's own function, so this checks that query
    // and answer passed through unchanged, not that the answer is good DNS.
    EXPECT_EQ(answer, netexttest::EchoDNSProvider::answer(query));

    int tcp = connectLoopback(port);
    ASSERT_GE(tcp, 0);
    // Over TCP a DNS message is preceded by its length in two bytes, high byte first. The query
    // has 29 bytes, so the prefix is 0, 29; the fixed zero is right only for messages below 256
    // bytes.
    Data framed{0, std::uint8_t(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    ASSERT_EQ(::write(tcp, framed.data(), framed.size()), ssize_t(framed.size()));
    std::string reply = readAll(tcp, 2 + answer.size());
    ASSERT_EQ(reply.size(), 2 + answer.size());
    // The two length bytes are skipped, and the rest must equal the answer received over UDP.
    EXPECT_EQ(Data(reply.begin() + 2, reply.end()), answer);
    ::close(tcp);
}

TEST_F(BrokerPeerTest, PeerThatIsNotTheExpectedBinaryGetsNothing) {
    REQUIRE_PROGRAM(socat, "socat", "socat");
    ASSERT_GT(BrokerClient::shared().brokerProcessID(), 0);  // starts the broker
    std::string path = wire::brokerSocketPath();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may open the socket. The rest of the test shows that running as this owner is
    // not enough by itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A request from socat (a hello frame as the application would send it): the broker closes
    // without answering.
    Data frame;
    {
        auto body = foundation::writePropertyList(Dictionary{{"op", "hello"}, {"rid", 1}}, foundation::PropertyListFormat::Binary);
        ASSERT_TRUE(body.ok());
        // A frame starts with the length of its body in four bytes, high byte first. The upper two
        // are fixed at zero, which fits a body below 65536 bytes: 300 bytes would give 0, 0, 1,
        // 44.
        frame = {0, 0, std::uint8_t(body->size() >> 8), std::uint8_t(body->size())};
        frame.insert(frame.end(), body->begin(), body->end());
    }
    std::string input = tempHome().writeFile("hello.bin", std::string(frame.begin(), frame.end()), 0600);
    // After the end of the input file, socat keeps the connection open for up to 2 s more, so an
    // answer that came a little late would still land in the output and fail the check.
    auto result = foundation::runProcess(socat, {"-t", "2", "FILE:" + input, "UNIX-CONNECT:" + path}, std::nullopt, 20);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->standardOutput.empty());
    // The application itself is still served.
    auto manager = saveManager({});
    EXPECT_FALSE(manager->identifier().empty());
}

TEST_F(BrokerPeerTest, SystemExtensionActivationPropertiesApprovalAndDeactivation) {
    auto main = foundation::DispatchQueue::main();
    auto none = submit(SystemExtensionRequest::propertiesRequest(kExtension, main), "found 0");
    EXPECT_TRUE(none->found.empty());

    // No extension with this identifier exists, which is reported as code 4. Deactivating an
    // extension that is no longer installed gives the same code at the end of this test.
    auto missing = submit(SystemExtensionRequest::activationRequest("net.quillmoor.tallowgate.no-such-extension", main),
                          "failed OSSystemExtensionErrorDomain 4");
    EXPECT_TRUE(missing->has("failed OSSystemExtensionErrorDomain 4"));

    writeBrokerSettings(Dictionary{{"RequiresUserApproval", true}});
    // Returns as soon as approval is asked for, while the request itself stays open. The same
    // delegate later receives its end.
    auto pending = submit(SystemExtensionRequest::activationRequest(kExtension, main), "needsApproval");
    EXPECT_FALSE(pending->has("finished 0"));
    // The approval completes the waiting request; it does not have to be submitted again.
    ASSERT_TRUE(SystemExtensionManager::approvePendingRequests(kExtension).ok());
    ASSERT_TRUE(waitUntil([&] { return pending->has("finished 0"); }, 10));

    auto props = submit(SystemExtensionRequest::propertiesRequest(kExtension, main), "found 1");
    ASSERT_EQ(props->found.size(), 1u);
    EXPECT_EQ(props->found[0].bundleIdentifier, kExtension);
    // These are the versions of the staged test extension, so they have to be changed here
    // together with its bundle.
    EXPECT_EQ(props->found[0].bundleShortVersion, "1.4");
    EXPECT_EQ(props->found[0].bundleVersion, "27");
    EXPECT_TRUE(props->found[0].isEnabled);
    EXPECT_FALSE(props->found[0].isUninstalling);

    // Takes the approval setting back, so that the deactivation is tested without it.
    writeBrokerSettings(Dictionary{});
    auto gone = submit(SystemExtensionRequest::deactivationRequest(kExtension, main), "finished 0");
    EXPECT_TRUE(gone->has("finished 0"));
    auto after = submit(SystemExtensionRequest::propertiesRequest(kExtension, main), "found 0");
    auto again = submit(SystemExtensionRequest::deactivationRequest(kExtension, main), "failed OSSystemExtensionErrorDomain 4");
    EXPECT_TRUE(again->has("failed OSSystemExtensionErrorDomain 4"));
}

TEST_F(BrokerPeerTest, ActivationOverAnOlderVersionAsksToReplace) {
    // An older version is installed (as a previous application left it).
    std::string dir = tempHome().dataHome() + "/tallowgate/netext";
    std::filesystem::create_directories(dir);
    foundation::Bundle staged = foundation::Bundle::extension(kExtension);
    // Written before the first request, so the broker reads it as what is installed. The versions
    // are lower than the staged 1.4 and 27, which makes the activation a replacement, while the
    // executable is the staged one.
    foundation::Array registry{Dictionary{{"identifier", kExtension}, {"shortVersion", "1.3"}, {"version", "20"}, {"enabled", true},
                                          {"uninstalling", false}, {"executable", staged.executablePath()}}};
    ASSERT_TRUE(foundation::writePropertyListFile(dir + "/extensions.plist", registry).ok());
    auto main = foundation::DispatchQueue::main();
    // Set up by hand because submit() makes its own delegate, whose answer would be Replace.
    auto cancelled = std::make_shared<RecordingDelegate>();
    cancelled->answer = SystemExtensionReplacementAction::Cancel;
    auto request = SystemExtensionRequest::activationRequest(kExtension, main);
    request->setDelegate(cancelled);
    SystemExtensionManager::shared().submitRequest(request);
    ASSERT_TRUE(waitUntil([&] { return cancelled->has("failed OSSystemExtensionErrorDomain 11"); }, 10));
    EXPECT_TRUE(cancelled->has("replace 1.3/20 -> 1.4/27"));

    // The question again names 1.3/20 as the installed version, which shows that the cancelled
    // request changed nothing.
    auto replaced = submit(SystemExtensionRequest::activationRequest(kExtension, main), "finished 0");
    EXPECT_TRUE(replaced->has("replace 1.3/20 -> 1.4/27"));
    auto props = submit(SystemExtensionRequest::propertiesRequest(kExtension, main), "found 1");
    ASSERT_EQ(props->found.size(), 1u);
    EXPECT_EQ(props->found[0].bundleVersion, "27");
}

}  // namespace

namespace {

// Whether the transparent proxy's extension would intercept, and why not, as the broker tells
// the application: the build tree's helper beside the staged broker is not the installed one
// (no installed polkit action names it), for root as for anyone.
TEST_F(BrokerPeerTest, TheBrokerSaysWhyInterceptionIsOff) {
    auto off = SystemExtensionManager::interceptionUnavailable();
    // A value means that interception is off and carries the reason; an empty result would mean
    // that it is available.
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->userInfo.string(kInterceptionReasonKey), interception_reason::kHelperMissing);
    // (Granted, a broker's start clears leftovers through the helper: only in the private
    // network namespace of tests/extension/InterceptionPeerTest.cpp, never in the machine's.)
}

// A broker that gives no answer in time (here: stopped) leaves the state unknown, said as such,
// never taken for "interception available".
TEST_F(BrokerPeerTest, ABrokerWithoutAnAnswerLeavesInterceptionUnknown) {
    // Makes sure that the broker runs and answers before it is stopped, so that the missing answer
    // below can only come from the stop.
    ASSERT_TRUE(SystemExtensionManager::interceptionUnavailable().has_value());
    const pid_t broker = BrokerClient::shared().brokerProcessID();
    ASSERT_GT(broker, 0);
    // A stopped process keeps its connections open but does nothing, so the client sees silence
    // and not a closed connection.
    ASSERT_EQ(::kill(broker, SIGSTOP), 0);
    // The broker is continued right after this call and before the result is checked, so a failed
    // check cannot leave a stopped process behind for TearDown.
    auto unknown = SystemExtensionManager::interceptionUnavailable();
    ::kill(broker, SIGCONT);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->userInfo.string(kInterceptionReasonKey), interception_reason::kUnknown);
    EXPECT_NE(unknown->localizedDescription().find("is not known"), std::string::npos) << unknown->localizedDescription();
    // Once the broker runs again the real reason must come back: the unknown state is not
    // remembered.
    auto again = SystemExtensionManager::interceptionUnavailable();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->userInfo.string(kInterceptionReasonKey), interception_reason::kHelperMissing);
}

}  // namespace

namespace {

// Present in the environment only for the run inside the namespace. SetUp of the suite below looks
// for it to tell that run from an ordinary one.
constexpr const char *kRuleFileInsideVariable = "TALLOWGATE_PRIVATE_NS_BROKER_RULE_TEST";

// The suite below runs in a mount namespace of its own, where polkit's rules folder is the test's.
TEST(BrokerNamespacePeerTest, RuleFilesInAPrivateNamespace) {
    testsupport::runTestsInPrivateNetworkNamespace("BrokerRuleFileTest.*", kRuleFileInsideVariable, 120);
}

class BrokerRuleFileTest : public BrokerPeerTest {
protected:
    void SetUp() override {
        // In an ordinary run the machine's own polkit folder would be in view, so the suite is
        // skipped. The skip returns from here before the base SetUp and keeps the test body from
        // running, but gtest still calls TearDown.
        if (!std::getenv(kRuleFileInsideVariable)) GTEST_SKIP() << "runs only in the private namespace of its wrapper test";
        BrokerPeerTest::SetUp();
    }
};

// Deactivating the intercepting extension takes the grant back; with no installed helper to do
// it, a rule file of this user that stays fails the deactivation, naming the file and why, and
// the grant is kept; without the file it goes.
TEST_F(BrokerRuleFileTest, ARuleFileNobodyCanRemoveFailsTheRevokeNamingIt) {
    const std::string folder = "/etc/polkit-1/rules.d";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << "polkit's rules folder is missing (Debian package polkitd)";
    // An empty in-memory folder is laid over the real one. It hides the machine's rules within
    // this mount namespace only, so the test can write and delete files there without touching
    // them.
    auto mounted = foundation::runProcess(testsupport::systemProgram("mount"), {"-t", "tmpfs", "-o", "mode=0700", "tallowgate-test", folder},
                                          std::nullopt, 20);
    ASSERT_TRUE(mounted.ok() && mounted->exitStatus == 0);
    const std::string rule = netAdminGrantRuleFile(::getpwuid(::geteuid())->pw_name);
    // The contents are a mere comment and grant nothing; the test needs only that a file with this
    // name exists.
    std::ofstream(rule) << "// granted\n";

    const std::string intercepting = "net.quillmoor.tallowgate.transparent-proxy";
    auto main = foundation::DispatchQueue::main();
    submit(SystemExtensionRequest::activationRequest(intercepting, main), "finished 0");
    // Written after the activation, so the extension is installed with the setting off. From here
    // on the deactivation has a grant to take back.
    writeBrokerSettings(Dictionary{{"Interception", true}});
    auto kept = submit(SystemExtensionRequest::deactivationRequest(intercepting, main), "failed OSSystemExtensionErrorDomain 13");
    ASSERT_TRUE(kept->failure.has_value());
    EXPECT_EQ(kept->failure->userInfo.string(kInterceptionReasonKey), interception_reason::kRevokeFailed);
    EXPECT_EQ(kept->failure->userInfo.string(kInterceptionDetailKey), rule + ": the interception helper is not installed");
    EXPECT_NE(kept->failure->localizedDescription().find("it stays in place"), std::string::npos) << kept->failure->localizedDescription();
    auto settings = foundation::readPropertyListFile(tempHome().dataHome() + "/tallowgate/netext/settings.plist");
    ASSERT_TRUE(settings && settings->asDictionary());
    // The setting must survive the failed deactivation, and so must the installed extension, which
    // the next request counts. Dropping either would hide that the rule file is still in place.
    EXPECT_TRUE(settings->asDictionary()->boolean("Interception"));
    submit(SystemExtensionRequest::propertiesRequest(intercepting, main), "found 1");

    // Stands for somebody removing the file by hand. With it gone, the same request must succeed.
    ASSERT_EQ(::unlink(rule.c_str()), 0);
    auto gone = submit(SystemExtensionRequest::deactivationRequest(intercepting, main), "finished 0");
    EXPECT_TRUE(gone->has("finished 0"));
    // Read afresh from disk, since the value from before still shows the old state.
    settings = foundation::readPropertyListFile(tempHome().dataHome() + "/tallowgate/netext/settings.plist");
    ASSERT_TRUE(settings && settings->asDictionary());
    EXPECT_FALSE(settings->asDictionary()->boolean("Interception"));
}

}  // namespace
