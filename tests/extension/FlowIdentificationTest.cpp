// Identification of a flow's source application from its metadata, with real processes for
// the process token.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSFlowIdentification.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"
#include "support/WaitFor.h"

namespace {

// Runs a copy of /bin/sleep at relativePath inside a temp folder (a tool inside a bundle).
class ToolProcess {
public:
    explicit ToolProcess(const std::string &relativePath) {
        path_ = folder_.path() + "/" + relativePath;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        process_ = std::make_unique<foundation::Process>(path_, std::vector<std::string>{"30"});
        process_->setCreatesProcessGroup(true);
        auto launched = process_->launch();
        EXPECT_TRUE(bool(launched));
    }
    ~ToolProcess() {
        if (process_ && process_->isRunning()) {
            process_->kill();
            process_->waitUntilExit(5);
        }
    }
    pid_t pid() const { return process_->pid(); }
    netext::FlowMetadata metadata(const std::string &signingID = {}) const {
        netext::FlowMetadata m;
        m.sourceAppSigningIdentifier = signingID;
        auto token = netext::ProcessToken::ofProcess(pid());
        EXPECT_TRUE(token);
        if (token) m.sourceAppAuditToken = token->data();
        return m;
    }

private:
    testsupport::TempFolder folder_{"tallowgate-tool"};
    std::string path_;
    std::unique_ptr<foundation::Process> process_;
};

}  // namespace

TEST(FlowIdentificationTest, ToolInsideAnApplicationBundle) {
    ToolProcess tool("Example Browser.APP/Contents/MacOS/helper-tool");
    auto m = tool.metadata();
    int pid = int(tool.pid());
    EXPECT_EQ(QMSFlowApplicationName(m), "Example Browser") << "the bundle, not the tool";
    EXPECT_EQ(QMSFlowApplicationForLog(m), "helper-tool (pid=" + std::to_string(pid) + ")");
    EXPECT_EQ(QMSFlowProcessID(m), pid);
    auto signed_ = tool.metadata("com.example.browser");
    EXPECT_EQ(QMSFlowApplicationForLog(signed_), "com.example.browser");
    EXPECT_EQ(QMSFlowApplicationName(signed_), "Example Browser");
}

TEST(FlowIdentificationTest, PlainExecutableGivesItsOwnName) {
    ToolProcess tool("bin/plain-tool");
    EXPECT_EQ(QMSFlowApplicationName(tool.metadata()), "plain-tool");
}

TEST(FlowIdentificationTest, FallbacksWithoutAUsableToken) {
    // A token whose process is gone (or whose pid now belongs to another start time).
    netext::ProcessToken stale(::getpid(), ::getuid(), ::getgid(), 1);
    netext::FlowMetadata m;
    m.sourceAppAuditToken = stale.data();
    EXPECT_EQ(QMSFlowApplicationForLog(m), "pid=" + std::to_string(::getpid()));
    EXPECT_EQ(QMSFlowApplicationName(m), "");
    EXPECT_EQ(QMSFlowProcessID(m), ::getpid());

    netext::FlowMetadata binary;
    binary.sourceAppUniqueIdentifier = std::string("\x01\x02\xab\xff" "ABCDEFGHIJKLMNOP", 20);
    EXPECT_EQ(QMSFlowApplicationForLog(binary), "binary-id=0102abff4142434445464748");
    binary.sourceAppUniqueIdentifier = "\x0f";
    EXPECT_EQ(QMSFlowApplicationForLog(binary), "binary-id=0f");

    netext::FlowMetadata shortToken;
    shortToken.sourceAppAuditToken = foundation::Data(31, 1);
    EXPECT_EQ(QMSFlowProcessID(shortToken), 0);
    EXPECT_EQ(QMSFlowApplicationForLog(shortToken), "");

    netext::FlowMetadata zeroPid;
    zeroPid.sourceAppAuditToken = netext::ProcessToken(0, 0, 0, 0).data();
    zeroPid.sourceAppUniqueIdentifier = "A";
    EXPECT_EQ(QMSFlowProcessID(zeroPid), 0);
    EXPECT_EQ(QMSFlowApplicationForLog(zeroPid), "binary-id=41");
}

TEST(FlowIdentificationTest, FlowInfo) {
    ToolProcess tool("T.app/tool");
    auto infoDict = QMSMakeFlowInfo(tool.metadata("com.example.t"), "UDP");
    EXPECT_TRUE(std::regex_match(infoDict.string(flowevent::kFlowID), std::regex("[0-9A-F]{8}-[0-9A-F]{3}")));
    EXPECT_NE(QMSNewFlowID(), QMSNewFlowID());
    EXPECT_EQ(infoDict.string(flowevent::kApplication), "com.example.t");
    EXPECT_EQ(infoDict.string(flowevent::kApplicationDisplay), "com.example.t");
    EXPECT_EQ(infoDict.string(flowevent::kApplicationName), "T");
    EXPECT_EQ(infoDict.integer(flowevent::kPID), tool.pid());
    EXPECT_EQ(infoDict.string(flowevent::kHost), "");
    EXPECT_EQ(infoDict.integer(flowevent::kPort), 0);
    EXPECT_EQ(infoDict.string(flowevent::kProtocol), "UDP");
}

// A listening socket of this process on 127.0.1.1 (the address many systems give the machine's
// own name), and a PROXY decision for a proxy at a given host and its port.
struct ProxyOnThisMachine {
    ProxyOnThisMachine() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.1.1", &address.sin_addr);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        auto token = netext::ProcessToken::ofProcess(::getpid());
        EXPECT_TRUE(token);
        if (token) self.sourceAppAuditToken = token->data();
    }
    ~ProxyOnThisMachine() {
        QMSSetHostResolver(nullptr);
        ::close(listener);
    }
    bool fromServer(const std::string &host) const {
        foundation::Dictionary proxy{{"id", "p"}, {"name", "p"}, {"host", host}, {"port", port}, {"type", "SOCKS5"}};
        RuleDecision decision;
        decision.action = kRuleActionProxy;
        decision.proxies.push_back(&proxy);
        return QMSDirectForProxyServer(decision, self).is(kRuleActionDirect);
    }
    static QMSResolvedAddress at(const char *text, const std::string &port) {
        QMSResolvedAddress entry;
        auto &a = reinterpret_cast<sockaddr_in &>(entry.address);
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(std::stoi(port)));
        ::inet_pton(AF_INET, text, &a.sin_addr);
        entry.family = AF_INET;
        entry.length = sizeof(sockaddr_in);
        return entry;
    }
    int listener = -1;
    int port = 0;
    netext::FlowMetadata self;
};

// A proxy on this machine named by a host name: its own connections are known by the address the
// proxy clients connect to, as the resolver they use gives it. This process is the proxy server.
TEST(FlowIdentificationTest, AProxyNamedByAHostNameIsKnownByTheAddressItIsReachedAt) {
    ProxyOnThisMachine server;
    QMSSetHostResolver([](const std::string &host, const std::string &port) {
        std::vector<QMSResolvedAddress> list;
        if (host == "this-machine.test") list.push_back(ProxyOnThisMachine::at("127.0.1.1", port));
        else if (host == "elsewhere.test") list.push_back(ProxyOnThisMachine::at("127.0.1.2", port));
        return list;
    });
    struct Case {
        std::string host;
        bool fromServer;
    } cases[] = {{"this-machine.test", true}, {"elsewhere.test", false}, {"unknown.test", false}, {"127.0.1.1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        // A name is resolved on a worker: the answer comes with one of the next flows.
        bool answered = testsupport::waitFor([&] { return server.fromServer(c.host) == c.fromServer; }, 10);
        EXPECT_TRUE(answered);
        if (!c.fromServer) {
            EXPECT_FALSE(server.fromServer(c.host));
        }
    }
}

// The check runs on a provider's queue, where the resolver's own query would wait for that queue:
// it never waits for a resolver. While the name has no answer, the address a connection to the
// proxy reached tells the proxy's own connections.
TEST(FlowIdentificationTest, AProxyHostNameIsNeverResolvedWhileAFlowWaits) {
    ProxyOnThisMachine server;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int asked = 0;
    QMSSetHostResolver([&](const std::string &host, const std::string &port) {
        // (A lookup of an earlier test may still be under way.)
        if (host != "slow-name.test") return std::vector<QMSResolvedAddress>{};
        std::unique_lock lock(mutex);
        ++asked;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return std::vector<QMSResolvedAddress>{ProxyOnThisMachine::at("127.0.1.1", port)};
    });
    std::atomic<bool> done{false};
    bool first = true;
    std::thread flow([&] {
        first = server.fromServer("slow-name.test");
        done = true;
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return done.load(); }, 5)) << "the flow waited for the resolver";
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return asked > 0; }));
        released = true;
        changed.notify_all();
    }
    flow.join();
    EXPECT_FALSE(first);
    EXPECT_TRUE(testsupport::waitFor([&] { return server.fromServer("slow-name.test"); }, 10));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, 1);
    }

    // A name whose resolver never answers here: a connection to it made its address known.
    QMSSetHostResolver([](const std::string &host, const std::string &port) {
        if (host == "reached.test") return std::vector<QMSResolvedAddress>{ProxyOnThisMachine::at("127.0.1.1", port)};
        return std::vector<QMSResolvedAddress>{};
    });
    int fd = QMSConnectHostWithTimeout("reached.test", server.port, 5);
    ASSERT_GE(fd, 0);
    ::close(fd);
    QMSSetHostResolver([](const std::string &, const std::string &) { return std::vector<QMSResolvedAddress>{}; });
    EXPECT_TRUE(server.fromServer("reached.test"));
}
