// Identification of a flow's source application from its metadata, with real processes for
// the process token.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSFlowIdentification.h"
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
