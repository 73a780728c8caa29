// Provider messages of a tunnel session: a send that reports an error never reaches its reply
// handler, even when the provider's reply was delivered before the error came back.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/foundation/RunLoop.h"
#include "platform/netext/ApplicationBackend.h"
#include "platform/netext/Managers.h"

namespace {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;

// Answers every "message": the provider's reply for its token first, then the given outcome.
class ReplyingBackend : public netext::ApplicationBackend {
public:
    std::optional<Error> failure;
    void requestAsync(Dictionary, std::function<void(Reply)> completion) override { completion(Dictionary{}); }
    Reply request(Dictionary body) override {
        if (body.boolean("wantsReply")) netext::deliverProviderReply(long(body.integer("token")), Data{'o', 'k'});
        if (failure) return *failure;
        return Dictionary{};
    }
    void submit(std::shared_ptr<netext::SystemExtensionRequest>) override {}
    foundation::Expected<void> approvePendingRequests(const std::string &) override { return {}; }
};

class ProviderMessageTest : public ::testing::Test {
protected:
    void SetUp() override { netext::setApplicationBackend(backend); }
    void TearDown() override { netext::setApplicationBackend(nullptr); }
    std::shared_ptr<ReplyingBackend> backend = std::make_shared<ReplyingBackend>();
};

TEST_F(ProviderMessageTest, AReplyReachesTheHandlerOnlyWhenTheSendSucceeded) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "send fails" : "send succeeds");
        backend->failure = fails ? std::optional<Error>(Error::posix(ETIMEDOUT)) : std::nullopt;
        auto session = netext::TunnelProviderSession::make("manager-1", netext::VPNStatus::Connected);
        int replies = 0;
        auto sent = session->sendProviderMessage(Data{'h', 'i'}, [&](std::optional<Data>) { ++replies; });
        EXPECT_EQ(sent.ok(), !fails);
        foundation::RunLoop::main().runUntil([&] { return replies > 0; }, fails ? 0.3 : 5);
        EXPECT_EQ(replies, fails ? 0 : 1);
    }
}

}  // namespace
