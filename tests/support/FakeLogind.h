#pragma once
// A logind of the test's own on a private (system) bus: org.freedesktop.login1 with the Manager
// object's Inhibit, which hands out the write end of a pipe and keeps the read end, so a test
// sees when the client lets the inhibitor go; PrepareForSleep is sent on demand.

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/RunLoop.h"
#include "platform/system/LogindSleepMonitor.h"
#include "support/FakeBusService.h"

namespace testsupport {

class FakeLogind {
public:
    static constexpr const char *kPath = "/org/freedesktop/login1";
    static constexpr const char *kInterface = "org.freedesktop.login1.Manager";

    // Serves the Manager on the bus at address and owns org.freedesktop.login1 there.
    explicit FakeLogind(const std::string &address);
    ~FakeLogind();
    FakeLogind(const FakeLogind &) = delete;
    FakeLogind &operator=(const FakeLogind &) = delete;

    // Sends PrepareForSleep with parameters (consumed when floating; normally "(b)").
    void prepareForSleep(GVariant *parameters);
    // The Inhibit calls so far, each as "what who mode".
    std::vector<std::string> inhibitCalls();
    // Whether the newest inhibitor is still open on the client's side.
    bool newestHeld();

private:
    void inhibit(GVariant *parameters, GDBusMethodInvocation *invocation);

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<int> readEnds_;
    FakeBusService service_;
};

// Starts the sleep monitor on the bus at address (the system bus when empty) and runs the main
// run loop until it told how the start ended (5 s at most): whether it watches, with the reason
// in *reason when it does not.
inline bool startLogindSleepMonitor(const std::string &address = {}, std::string *reason = nullptr) {
    auto told = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    sys::LogindSleepMonitor::start(address, [told](bool watching, const std::string &why) { *told = {watching, why}; });
    if (!foundation::RunLoop::main().runUntil([told] { return told->has_value(); }, 5)) {
        if (reason) *reason = "the start told nothing";
        return false;
    }
    if (reason) *reason = (*told)->second;
    return (*told)->first;
}

}  // namespace testsupport
