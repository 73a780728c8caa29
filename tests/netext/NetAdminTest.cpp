// The root helper refuses what it is not for, before it touches anything. (What it does as root
// runs in a private network namespace: tests/extension/InterceptionPeerTest.cpp.)

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/netext/NetAdmin.h"

namespace {

struct Case {
    bool asNobody;  // run as the unprivileged user "nobody" (only possible for root)
    std::vector<std::string> arguments;
    int status;
};

TEST(NetAdminTest, RefusesOtherUsersUnknownCommandsAndVariablesItDoesNotPassOn) {
    const std::string helper = foundation::Bundle::main().helperPath(netext::kNetAdminExecutableName);
    ASSERT_EQ(::access(helper.c_str(), X_OK), 0) << helper;
    const Case cases[] = {
        {false, {}, 64},
        {false, {"install"}, 64},
        {false, {"remove", "extra"}, 64},
        // Only the variables the extension needs: PATH or LD_PRELOAD would choose its programs.
        {false, {"run-extension", "--env", "LD_PRELOAD=/tmp/x.so"}, 64},
        {false, {"run-extension", "--env", "PATH=/tmp"}, 64},
        {false, {"run-extension", "--env"}, 64},
        {false, {"run-extension", "/bin/sh"}, 64},
        {true, {"run-extension"}, 77},
        {true, {"remove"}, 77},
        {true, {"grant"}, 77},
        {true, {"revoke"}, 77},
    };
    for (const auto &c : cases) {
        if (c.asNobody && ::geteuid() != 0) continue;
        std::vector<std::string> args = c.arguments;
        std::string program = helper;
        if (c.asNobody) {
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", helper});
            program = "/usr/bin/setpriv";
        }
        auto r = foundation::runProcess(program, args, std::nullopt, 20);
        ASSERT_TRUE(r.ok());
        std::string shown;
        for (auto &a : c.arguments) shown += a + " ";
        EXPECT_EQ(r->exitStatus, c.status) << shown << (c.asNobody ? "(as nobody) " : "") << r->standardError;
    }
}

}  // namespace
