#pragma once
// Byte totals of a connection's external ssh process tree, from the traffic-sampler helper
// (libexec/tallowgate/tallowgate-traffic-sampler), which prints one block a second: a header line
// starting with ",", then one "name.PID,bytes_in,bytes_out" line per live listed process. The
// sampler runs one helper per start, sums each block's lines and hands the sums to its owner on
// the main thread; a block is complete when the next header arrives.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"

namespace foundation {
class Process;
}

// Appends pid and its descendants (depth first, root first) to pids, which acts as an ordered
// set; stops at 32 entries. Children come from /proc/PID/task/*/children, else from the parents
// in /proc/*/stat. Identifiers below 1 add nothing.
void QMSAppendProcessTree(int pid, std::vector<int> &pids);

class QMSTrafficSampler : public std::enable_shared_from_this<QMSTrafficSampler> {
public:
    using SampleHandler = std::function<void(std::uint64_t bytesIn, std::uint64_t bytesOut)>;
    using FailureHandler = std::function<void()>;

    static std::shared_ptr<QMSTrafficSampler> make();
    QMSTrafficSampler();
    ~QMSTrafficSampler();

    // Set once by the owner before the first start; both run on the main thread.
    void setSampleHandler(SampleHandler handler);
    void setFailureHandler(FailureHandler handler);

    // Stops any run, then (for a non-empty list) starts the helper for pids. Main thread.
    void startForProcessIdentifiers(const std::vector<int> &pids);
    // Ends the run; nothing of it reaches the handlers after this returns. Main thread.
    void stop();

    // The helper to run (tests put a script in its place) and the arguments of the last start.
    void setExecutablePath(std::string path);
    std::vector<std::string> lastArguments() const;
    bool isRunning() const;

private:
    void launch(std::uint64_t generation, std::string executable, std::vector<std::string> arguments);
    void consumeOutput(std::string_view text, std::uint64_t generation);
    void consumeLine(std::string_view line, std::uint64_t generation);
    void publishPendingSampleForGeneration(std::uint64_t generation);
    // Runs deliver on the main thread unless the run of generation has been stopped by then.
    void onMainForRun(std::uint64_t generation, std::function<void(QMSTrafficSampler &)> deliver);
    void scheduleFailure(std::uint64_t generation);

    foundation::DispatchQueue queue_;
    mutable std::mutex mutex_;  // guards the fields below that both threads touch
    std::uint64_t generation_ = 0;
    std::shared_ptr<foundation::Process> task_;
    SampleHandler sampleHandler_;
    FailureHandler failureHandler_;
    std::string executablePath_;
    std::vector<std::string> lastArguments_;
    // The parser's state, on queue_ only.
    std::string lineBuffer_;
    bool receivedSample_ = false, hasPendingSample_ = false;
    std::uint64_t pendingBytesIn_ = 0, pendingBytesOut_ = 0;
};
