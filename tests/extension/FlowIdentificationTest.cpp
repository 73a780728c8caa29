// Identification of a flow's source application from its metadata, with real processes for
// the process token.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSFlowIdentification.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"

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

// A proxy on this machine named by a host name (the machine's own name, which many systems map
// to 127.0.1.1): its own connections are known by the address the proxy clients connect to, as
// the resolver they use gives it. This process is the proxy server here.
TEST(FlowIdentificationTest, AProxyNamedByAHostNameIsKnownByTheAddressItIsReachedAt) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.1.1", &address.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);
    QMSSetHostResolver([](const std::string &host, const std::string &port) {
        std::vector<QMSResolvedAddress> list;
        QMSResolvedAddress entry;
        auto &a = reinterpret_cast<sockaddr_in &>(entry.address);
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(std::stoi(port)));
        if (host == "this-machine.test") ::inet_pton(AF_INET, "127.0.1.1", &a.sin_addr);
        else if (host == "elsewhere.test") ::inet_pton(AF_INET, "127.0.1.2", &a.sin_addr);
        else return list;
        entry.family = AF_INET;
        entry.length = sizeof(sockaddr_in);
        list.push_back(entry);
        return list;
    });
    netext::FlowMetadata self;
    auto token = netext::ProcessToken::ofProcess(::getpid());
    ASSERT_TRUE(token);
    self.sourceAppAuditToken = token->data();
    struct Case {
        std::string host;
        bool fromServer;
    } cases[] = {{"this-machine.test", true}, {"elsewhere.test", false}, {"unknown.test", false}, {"127.0.1.1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        foundation::Dictionary proxy{{"id", "p"}, {"name", "p"}, {"host", c.host}, {"port", port}, {"type", "SOCKS5"}};
        RuleDecision decision;
        decision.action = kRuleActionProxy;
        decision.proxies.push_back(&proxy);
        EXPECT_EQ(QMSFlowIsFromProxyServer(self, decision), c.fromServer);
        EXPECT_EQ(QMSDirectForProxyServer(decision, self).is(kRuleActionDirect), c.fromServer);
    }
    QMSSetHostResolver(nullptr);
    ::close(listener);
}
