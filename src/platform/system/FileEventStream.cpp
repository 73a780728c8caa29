/*
 * Turns inotify records into batches of per-path events. start() adds the watches and a read
 * source; readEvents() drains the descriptor into the pending batch, scheduleFlush() sets one
 * delayed flush, and flush() hands the batch to the handler. All of this shares one State without
 * a lock, so it has to stay on the delivery queue. The queued callbacks hold State weakly, and
 * therefore do nothing once the stream is gone.
 */
#include "platform/system/FileEventStream.h"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <map>
#include <optional>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/foundation/Clock.h"

namespace sys {

namespace {

// IN_ONLYDIR makes adding a watch fail for a path that is not a folder.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::uint32_t flagsOf(std::uint32_t mask) {
    std::uint32_t flags = 0;
    if (mask & IN_CREATE) flags |= FileEventFlag::ItemCreated;
    if (mask & IN_DELETE) flags |= FileEventFlag::ItemRemoved;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) flags |= FileEventFlag::ItemModified;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) flags |= FileEventFlag::ItemRenamed;
    if (mask & IN_ATTRIB) flags |= FileEventFlag::ItemAttributes;
    // IN_IGNORED and IN_UNMOUNT are not in the watch mask: the kernel sends them unasked.
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) flags |= FileEventFlag::RootChanged;
    return flags;
}

}  // namespace

struct FileEventStream::State : std::enable_shared_from_this<State> {
    std::vector<std::string> folders;
    Options options;
    Handler handler;
    foundation::DispatchQueue queue;

    int fd = -1;
    std::optional<foundation::ReadSource> source;
    bool running = false;
    std::map<int, std::string> folderByWatch;

    // Pending batch: order of first appearance, flags merged per path.
    std::vector<FileEvent> pending;
    // Maps a path to its position in pending, so the two are always cleared together.
    std::map<std::string, size_t> pendingIndex;
    bool flushScheduled = false;
    // So far in the past that, with noDefer, the first wait works out as 0.
    double lastDelivery = -1e300;
    unsigned long long generation = 0;  // raised by stop: a scheduled flush of an old run does nothing

    void add(const std::string &path, std::uint32_t flags) {
        if (flags == 0) return;
        // The size before the push is the index the new event gets. A path created and then
        // modified stays one event with flags 1 | 4 = 5.
        auto [it, inserted] = pendingIndex.emplace(path, pending.size());
        if (inserted) pending.push_back({path, flags});
        else pending[it->second].flags |= flags;
    }

    void readEvents() {
        // Room for 64 records with the longest names. The alignment lets the records be read in
        // place.
        alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            // The descriptor is non-blocking, so an empty queue ends the loop with an error
            // instead of hanging the delivery queue.
            if (n <= 0) break;
            for (char *p = buffer; p < buffer + n;) {
                auto *event = reinterpret_cast<inotify_event *>(p);
                p += sizeof(inotify_event) + event->len;
                // An overflow record carries watch number -1, so it must be handled before the
                // lookup below, which would skip it. Which events were lost is unknown, hence
                // every folder is marked.
                if (event->mask & IN_Q_OVERFLOW) {
                    for (const auto &folder : folders) add(folder, FileEventFlag::MustRescan);
                    continue;
                }
                auto folder = folderByWatch.find(event->wd);
                if (folder == folderByWatch.end()) continue;
                std::string path = folder->second;
                // The name is padded with zero bytes, and building the string from a C pointer
                // stops at the first. An event on the folder itself has no name and keeps the
                // folder's path.
                if (event->len > 0 && event->name[0] != '\0') path += (path.ends_with('/') ? "" : "/") + std::string(event->name);
                add(path, flagsOf(event->mask));
                // The kernel has removed this watch; later events of the number belong to no folder.
                if (event->mask & IN_IGNORED) folderByWatch.erase(folder);
            }
        }
        if (!pending.empty()) scheduleFlush();
    }

    void scheduleFlush() {
        if (flushScheduled) return;
        double now = foundation::uptime();
        double wait = options.latency;
        // With latency 2 and the last delivery at 10, an event at 11.5 waits 0.5 and one at 15
        // goes out without delay.
        if (options.noDefer) wait = std::max(0.0, lastDelivery + options.latency - now);
        flushScheduled = true;
        std::weak_ptr<State> weak = shared_from_this();
        auto run = generation;
        queue.asyncAfter(wait, [weak, run] {
            auto self = weak.lock();
            if (!self || self->generation != run || !self->running) return;
            self->flush();
        });
    }

    void flush() {
        flushScheduled = false;
        if (pending.empty()) return;
        std::vector<FileEvent> batch;
        // The batch is moved out before the handler runs, so a handler that calls stop() does not
        // clear the vector it is reading.
        batch.swap(pending);
        pendingIndex.clear();
        lastDelivery = foundation::uptime();
        if (handler) handler(batch);
    }

    void stop() {
        ++generation;
        running = false;
        flushScheduled = false;
        pending.clear();
        pendingIndex.clear();
        folderByWatch.clear();
        // Once a source exists, its cancel handler owns the descriptor, and closing it here too
        // would be a double close. The other branch serves a start() that failed before making the
        // source.
        if (source) {
            source->cancel();  // its cancel handler closes the descriptor
            source.reset();
        } else if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

FileEventStream::FileEventStream(std::vector<std::string> folders, Options options, Handler handler,
                                 foundation::DispatchQueue queue)
    : state_(std::make_shared<State>()) {
    state_->folders = std::move(folders);
    state_->options = options;
    state_->handler = std::move(handler);
    state_->queue = std::move(queue);
}

FileEventStream::~FileEventStream() { state_->stop(); }

bool FileEventStream::start() {
    State &s = *state_;
    if (s.running) return true;
    s.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.fd < 0) return false;
    int lastError = 0;
    for (const auto &folder : s.folders) {
        int wd = ::inotify_add_watch(s.fd, folder.c_str(), kWatchMask);
        if (wd < 0) lastError = errno;
        else s.folderByWatch[wd] = folder;
    }
    if (s.folderByWatch.empty()) {
        s.stop();
        // Set after stop(), whose close() could change errno. ENOENT covers an empty folder list,
        // where no call failed.
        errno = lastError ? lastError : ENOENT;
        return false;
    }
    s.source.emplace(s.fd, s.queue);
    std::weak_ptr<State> weak = state_;
    // State owns the source and the source owns this handler, so a strong pointer would keep State
    // alive in a cycle.
    s.source->setEventHandler([weak] {
        if (auto self = weak.lock(); self && self->running) self->readEvents();
    });
    int fd = s.fd;
    s.source->setCancelHandler([fd] { ::close(fd); });
    s.running = true;
    s.source->resume();
    // Can be asked only after resume(); on an error, stop() undoes the whole start.
    if (int error = s.source->watchError()) {
        s.stop();
        errno = error;
        return false;
    }
    return true;
}

void FileEventStream::stop() { state_->stop(); }

bool FileEventStream::isRunning() const { return state_->running; }

const std::vector<std::string> &FileEventStream::folders() const { return state_->folders; }

std::vector<std::string> FileEventStream::watchedFolders() const {
    std::vector<std::string> out;
    // Ordered by watch number, without folders whose watch the kernel has since dropped.
    for (const auto &[wd, folder] : state_->folderByWatch) out.push_back(folder);
    return out;
}

const std::vector<FileEvent> &FileEventStream::pendingEvents() const { return state_->pending; }

}  // namespace sys
