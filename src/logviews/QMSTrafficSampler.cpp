/*
 * Finds the processes below a given process and runs a helper that reports byte counts for them. A
 * start lists one argument pair per process and queues the launch on a serial queue, where the
 * helper's output is cut into lines and summed per block. Finished sums and failures then hop to
 * the main thread, where the owner's handlers run. Each start and stop raises a generation number,
 * and work queued for an older run compares its own number and drops out. The mutex covers what
 * both threads touch, while the parser state needs no lock because only the serial queue uses it.
 */
#include "logviews/QMSTrafficSampler.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/ProcessParent.h"
#include "platform/foundation/Text.h"

namespace {

constexpr size_t kMaxProcesses = 32;
constexpr const char *kHelperName = "tallowgate-traffic-sampler";

std::vector<std::string> listFolder(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// Succeeds only if the whole text is an unsigned decimal that fits 64 bits: "120" passes, while
// "", "-1", "12x" and an overflowing number fail. The value may already be written on failure, as
// 12 is for "12x", so callers must test the result first.
bool parseNumber(std::string_view text, std::uint64_t &value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The children of pid in the order the system lists them, at most kMaxProcesses.
std::vector<int> childrenOf(int pid) {
    std::vector<int> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // Set as soon as one children file opens, even an empty one, so a process without children
    // returns an empty list here instead of triggering the slower scan of /proc.
    bool readable = false;
    for (const auto &task : listFolder(tasks)) {
        std::ifstream file(tasks + "/" + task + "/children");
        if (!file) continue;
        readable = true;
        int child = 0;
        while (children.size() < kMaxProcesses && file >> child) children.push_back(child);
    }
    if (readable) return children;
    // Kernels without the children files: every process whose parent is pid.
    for (const auto &name : listFolder("/proc")) {
        if (children.size() >= kMaxProcesses) break;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (foundation::parentProcessID(pid_t(std::stoi(name))) == pid) children.push_back(std::stoi(name));
    }
    return children;
}

}  // namespace

void QMSAppendProcessTree(int pid, std::vector<int> &pids) {
    if (pid < 1 || pids.size() >= kMaxProcesses) return;
    // Skipping listed identifiers ends the recursion if the process table changes into a loop
    // during the walk, and lets several roots share one list. With 10 the parent of 11 and 12, and
    // 11 the parent of 13, the list becomes 10, 11, 13, 12.
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return;
    pids.push_back(pid);
    for (int child : childrenOf(pid)) QMSAppendProcessTree(child, pids);
}

// ---- the sampler ---------------------------------------------------------------------------------

std::shared_ptr<QMSTrafficSampler> QMSTrafficSampler::make() { return std::make_shared<QMSTrafficSampler>(); }

QMSTrafficSampler::QMSTrafficSampler()
    : queue_(foundation::DispatchQueue::serial("app.tallowgate.traffic")),
      executablePath_(foundation::Bundle::main().helperPath(kHelperName)) {}

QMSTrafficSampler::~QMSTrafficSampler() { stop(); }

void QMSTrafficSampler::setSampleHandler(SampleHandler handler) {
    std::lock_guard lock(mutex_);
    sampleHandler_ = std::move(handler);
}

void QMSTrafficSampler::setFailureHandler(FailureHandler handler) {
    std::lock_guard lock(mutex_);
    failureHandler_ = std::move(handler);
}

void QMSTrafficSampler::setExecutablePath(std::string path) {
    std::lock_guard lock(mutex_);
    executablePath_ = std::move(path);
}

std::vector<std::string> QMSTrafficSampler::lastArguments() const {
    std::lock_guard lock(mutex_);
    return lastArguments_;
}

// Stays false after a start until the queue has run launch, and turns false again once the helper
// has ended or stop was called.
bool QMSTrafficSampler::isRunning() const {
    std::lock_guard lock(mutex_);
    return task_ != nullptr;
}

void QMSTrafficSampler::startForProcessIdentifiers(const std::vector<int> &pids) {
    stop();
    if (pids.empty()) return;
    // The column order requested here must match consumeLine, which reads the incoming bytes from
    // the second field and the outgoing bytes from the third.
    std::vector<std::string> arguments{"-n", "-P", "-L", "0", "-s", "1", "-x", "-J", "bytes_in,bytes_out"};
    for (int pid : pids) {
        arguments.push_back("-p");
        arguments.push_back(std::to_string(pid));
    }
    std::uint64_t generation;
    std::string executable;
    {
        std::lock_guard lock(mutex_);
        generation = ++generation_;
        lastArguments_ = arguments;
        executable = executablePath_;
    }
    std::weak_ptr<QMSTrafficSampler> weak = weak_from_this();
    // The weak pointer keeps a queued launch from prolonging the sampler's life.
    queue_.async([weak, generation, executable, arguments] {
        if (auto self = weak.lock()) self->launch(generation, executable, arguments);
    });
}

void QMSTrafficSampler::launch(std::uint64_t generation, std::string executable, std::vector<std::string> arguments) {
    auto task = std::make_shared<foundation::Process>(std::move(executable), std::move(arguments));
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        // Published before the process starts, so a stop arriving meanwhile finds it. That stop
        // queues its terminate behind this function on the serial queue, so it runs once the
        // launch attempt is over.
        task_ = task;
    }
    receivedSample_ = hasPendingSample_ = false;
    pendingBytesIn_ = pendingBytesOut_ = 0;
    lineBuffer_.clear();
    std::weak_ptr<QMSTrafficSampler> weak = weak_from_this();
    task->setStandardOutput(foundation::ProcessStream::pipe());
    task->setStandardError(foundation::ProcessStream::nullDevice());
    task->setStandardInput(foundation::ProcessStream::nullDevice());
    task->setStandardOutputHandler([weak, generation, queue = queue_](std::string_view chunk) {
        if (chunk.empty() || !foundation::text::isValidUTF8(chunk)) return;
        queue.async([weak, generation, text = std::string(chunk)] {
            if (auto self = weak.lock()) self->consumeOutput(text, generation);
        });
    });
    task->setTerminationHandler([weak, generation, queue = queue_](const foundation::ProcessExit &) {
        // Moves to the queue because receivedSample_ belongs to the parser there. An exit counts
        // as a failure only if no block was completed; after a first sample, the run ends
        // silently.
        queue.async([weak, generation] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                if (generation != self->generation_) return;
                self->task_.reset();
            }
            if (!self->receivedSample_) self->scheduleFailure(generation);
        });
    });
    if (!task->launch()) {
        {
            std::lock_guard lock(mutex_);
            // A stop or newer start may have changed task_ since it was set, so only this run's
            // own process is cleared.
            if (task_ == task) task_.reset();
        }
        scheduleFailure(generation);
    }
}

void QMSTrafficSampler::onMainForRun(std::uint64_t generation, std::function<void(QMSTrafficSampler &)> deliver) {
    std::weak_ptr<QMSTrafficSampler> weak = weak_from_this();
    foundation::DispatchQueue::main().async([weak, generation, deliver = std::move(deliver)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (generation != self->generation_) return;
        }
        // Runs with the mutex released, since a handler may call stop or start, which lock it
        // again.
        deliver(*self);
    });
}

void QMSTrafficSampler::scheduleFailure(std::uint64_t generation) {
    onMainForRun(generation, [](QMSTrafficSampler &self) {
        FailureHandler handler;
        {
            std::lock_guard lock(self.mutex_);
            handler = self.failureHandler_;
        }
        if (handler) handler();
    });
}

void QMSTrafficSampler::stop() {
    std::shared_ptr<foundation::Process> task;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        task = std::move(task_);
        task_.reset();
    }
    if (!task) return;
    // The child is ended off the main thread; its handlers see the new generation and do nothing.
    queue_.async([task] {
        if (task->isRunning()) task->terminate();
    });
}

void QMSTrafficSampler::consumeOutput(std::string_view text, std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
    }
    lineBuffer_.append(text);
    size_t start = 0;
    for (size_t end; (end = lineBuffer_.find('\n', start)) != std::string::npos; start = end + 1)
        consumeLine(std::string_view(lineBuffer_).substr(start, end - start), generation);
    // Keeps the unfinished tail for the next chunk: "ssh.41,10" followed by "0,20" and a newline
    // is parsed as one line with 100 and 20.
    lineBuffer_.erase(0, start);
}

void QMSTrafficSampler::consumeLine(std::string_view line, std::uint64_t generation) {
    if (line.empty()) return;
    if (line.front() == ',') {
        publishPendingSampleForGeneration(generation);
        return;
    }
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Further fields, such as the empty one after a trailing comma, are ignored.
    if (fields.size() < 3) return;
    auto trimmed = [](std::string_view field) {
        size_t first = field.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::string_view();
        return field.substr(first, field.find_last_not_of(" \t") - first + 1);
    };
    std::uint64_t in = 0, out = 0;
    if (!parseNumber(trimmed(fields[1]), in) || !parseNumber(trimmed(fields[2]), out)) return;
    hasPendingSample_ = true;
    // Adds up the block's processes: lines with 100,20 and 5,7 give 105 in and 27 out, published
    // at the next header.
    pendingBytesIn_ += in;
    pendingBytesOut_ += out;
}

void QMSTrafficSampler::publishPendingSampleForGeneration(std::uint64_t generation) {
    // The first header of a run, or a block without valid lines, publishes nothing rather than a
    // total of zero.
    if (!hasPendingSample_) return;
    // Clearing the sums matters because the next block starts its own addition; leftovers would be
    // counted twice.
    const std::uint64_t in = std::exchange(pendingBytesIn_, 0), out = std::exchange(pendingBytesOut_, 0);
    hasPendingSample_ = false;
    receivedSample_ = true;
    onMainForRun(generation, [in, out](QMSTrafficSampler &self) {
        SampleHandler handler;
        {
            std::lock_guard lock(self.mutex_);
            handler = self.sampleHandler_;
        }
        if (handler) handler(in, out);
    });

}
