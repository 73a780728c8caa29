#pragma once
// A file-system event stream over a set of folders (inotify, one watch per folder, not
// recursive). Events of a folder and of its direct entries are gathered for the latency and
// handed over as one batch on the delivery queue (the main queue unless told otherwise), one
// event per path with the flags of everything that happened to it since the last batch.
//
// A watched folder that is deleted or moved away, or whose watch the kernel drops (its file
// system unmounted), gives an event with RootChanged for that folder; the stream keeps running
// over the folders that remain. A full kernel queue gives one event with MustRescan.
//
// Create, start and stop on the delivery queue; the handler runs there too and never after stop
// returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"

namespace sys {

namespace FileEventFlag {
inline constexpr std::uint32_t ItemCreated = 1u << 0;
inline constexpr std::uint32_t ItemRemoved = 1u << 1;
inline constexpr std::uint32_t ItemModified = 1u << 2;
inline constexpr std::uint32_t ItemRenamed = 1u << 3;
inline constexpr std::uint32_t ItemAttributes = 1u << 4;
inline constexpr std::uint32_t RootChanged = 1u << 5;
inline constexpr std::uint32_t MustRescan = 1u << 6;
}  // namespace FileEventFlag

struct FileEvent {
    std::string path;  // the watched folder itself, or one of its entries
    std::uint32_t flags = 0;
    bool operator==(const FileEvent &) const = default;
};

class FileEventStream {
public:
    using Handler = std::function<void(const std::vector<FileEvent> &)>;

    struct Options {
        double latency = 0;
        // The first event after a quiet time of at least the latency is delivered at once; the
        // events after it wait for the latency. Without it every batch waits for the latency.
        bool noDefer = false;
    };

    FileEventStream(std::vector<std::string> folders, Options options, Handler handler,
                    foundation::DispatchQueue queue = foundation::DispatchQueue::main());
    ~FileEventStream();
    FileEventStream(const FileEventStream &) = delete;
    FileEventStream &operator=(const FileEventStream &) = delete;

    // Begins watching. False (with errno set) when inotify is unavailable or none of the folders
    // can be watched; folders that cannot be watched are left out.
    bool start();
    // Ends watching and drops events not yet delivered. Idempotent.
    void stop();

    bool isRunning() const;
    const std::vector<std::string> &folders() const;
    // The folders that start() could watch.
    std::vector<std::string> watchedFolders() const;
    // Events read from the kernel and not yet handed over (they wait for the latency), one per
    // path as the next batch will hold them.
    const std::vector<FileEvent> &pendingEvents() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sys
