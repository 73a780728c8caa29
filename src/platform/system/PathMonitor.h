#pragma once
// A network path monitor: reports the current path (status, interfaces, default gateways) once
// started and again whenever it changes, on the queue given at creation. The path comes from a
// source: rtnetlink by default (links and routes of the kernel), or one a test installs.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/system/NetlinkPath.h"

namespace sys {

// Where paths come from. start() delivers paths, from any thread, until cancel().
class PathSource {
public:
    virtual ~PathSource() = default;
    virtual void start(std::function<void(const NetworkPath &)> update) = 0;
    virtual void cancel() = 0;
};

// Paths from the kernel's routing tables: a dump at start and after every link or route event.
std::shared_ptr<PathSource> makeNetlinkPathSource();

// A source a test drives: post() delivers a path to the started monitor.
class ManualPathSource : public PathSource {
public:
    void start(std::function<void(const NetworkPath &)> update) override;
    void cancel() override;
    void post(const NetworkPath &path);
    bool isStarted() const;

private:
    mutable std::mutex mutex_;
    std::function<void(const NetworkPath &)> update_;
};

class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath &)>;
    // A monitor whose handler runs on queue; without a source it uses the default source.
    explicit PathMonitor(foundation::DispatchQueue queue, std::shared_ptr<PathSource> source = nullptr);
    ~PathMonitor();
    PathMonitor(const PathMonitor &) = delete;
    PathMonitor &operator=(const PathMonitor &) = delete;

    void setUpdateHandler(UpdateHandler handler);
    // Starts delivering; the first path follows at once (from the source).
    void start();
    // No handler runs after cancel returns, except one already running.
    void cancel();

    // The source of monitors created without one; nullptr restores rtnetlink (tests).
    static void setDefaultSourceFactory(std::function<std::shared_ptr<PathSource>()> factory);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<PathSource> source_;
};

}  // namespace sys
