#include "model/QMSLog.h"
#include "model/QMSSystemLog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "model/QMSLogAt.h"
#include "model/QMSLogInternal.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/ThreadName.h"
#include "platform/security/Keychain.h"

using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using foundation::Value;

namespace {

constexpr size_t kRingCapacity = 2000;
constexpr size_t kMaxMessageUnits = 4096;
constexpr size_t kFlushThreshold = 65536;
constexpr size_t kPendingCap = 1048576;
constexpr std::uint64_t kRotationSize = 5242880;
constexpr double kFlushDelay = 2.0;
constexpr size_t kPatternCacheLimit = 16;
// Entries reach the log-file queue and the main queue in batches at most this late, so that a
// busy caller does not wake another thread per entry. "ERROR" entries and clears go at once.
constexpr double kHandOffDelay = 0.01;

constexpr const char *kLogFileName = "tallowgate.jsonl";
constexpr const char *kTimestampPattern = "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ";

// Cheap exact pre-check for ASCII text (passed in lower case): false means the pattern cannot
// match, so the regular expression need not run.
using MayMatch = bool (*)(std::string_view lowerASCII);

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}
// Whether text holds any of chars; one fast scan per character, where find_first_of compares
// every position with every character.
bool containsAnyChar(std::string_view text, std::string_view chars) {
    for (char c : chars)
        if (text.find(c) != std::string_view::npos) return true;
    return false;
}
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

// An IPv4 address needs a digit, a dot and a digit in a row.
bool hasDigitDotDigit(std::string_view t) {
    for (size_t dot = t.find('.', 1); dot != std::string_view::npos && dot + 1 < t.size(); dot = t.find('.', dot + 1)) {
        if (std::isdigit((unsigned char)t[dot - 1]) && std::isdigit((unsigned char)t[dot + 1])) return true;
    }
    return false;
}

// For ASCII text (passed in lower case) that passed the pre-check: the offset from which the
// pattern must run to find every match it finds in the whole text. The matcher tries each
// position in turn, so starting at the first place a match can start saves most of its work. The
// offset leaves one character before that place for the pattern's look-behind and word boundary.
using FirstStart = size_t (*)(std::string_view lowerASCII);

// The first occurrence of any of needles, or npos.
size_t findFirstOf(std::string_view text, std::initializer_list<std::string_view> needles) {
    size_t first = std::string_view::npos;
    for (auto n : needles) first = std::min(first, text.find(n));
    return first;
}
size_t oneBefore(size_t at) { return at == std::string_view::npos ? 0 : at > 0 ? at - 1 : 0; }

struct Redaction {
    const char *pattern;
    const char *templ;
    MayMatch mayMatch;
    FirstStart firstStart = nullptr;  // null: the pattern runs over the whole text
};

// Applied in this order, each to the result of the previous one. The first four are anchored to
// the whole message and blank everything after their label; the secret patterns run before the
// host, user, path and address ones, which could otherwise cut a secret in two.
const Redaction kRedactions[] = {
    {R"RX((?is)^(PATH|ARGS|TXT|Config from JSON|Socket (?:ReceiveMessage|Event|JSON)):\s*.*$)RX", "$1: <redacted>",
     [](std::string_view t) {
         return startsWithAny(t, {"path:", "args:", "txt:", "config from json:", "socket receivemessage:",
                                  "socket event:", "socket json:"});
     }},
    {R"RX((?is)^(Flow|EXIT Message Received):?.*$)RX", "$1: <redacted>",
     [](std::string_view t) { return startsWithAny(t, {"flow", "exit message received"}); }},
    {R"RX((?is)^(INFO Message Received):.*?( with code: [0-9]+)$)RX", "$1: <redacted>$2",
     [](std::string_view t) { return t.starts_with("info message received:"); }},
    {R"RX((?is)^(Need restart for key difference of [^(]+)\s*\(.*$)RX", "$1 (<redacted>)",
     [](std::string_view t) { return t.starts_with("need restart for key difference of "); }},
    // Secrets: private-key blocks (to their end line, or to the end of a shortened message), ...
    {R"RX((?s)(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----).*?(?:(-----END [A-Z0-9 ]*PRIVATE KEY-----)|\z))RX", "$1<redacted>$2",
     [](std::string_view t) { return t.find("private key-----") != std::string_view::npos; }},
    // ... property-list members whose key names a secret ...
    {R"RX((?i)(<key>[^<]*?(?:password|passwd|passphrase|secret|token|api[ _-]?key|(?<![a-z])(?:pass|pwd))</key>\s*<(?:string|data)>)[^<]*)RX",
     "$1<redacted>",
     [](std::string_view t) {
         return t.find("<key>") != std::string_view::npos &&
                containsAny(t, {"pass", "pwd", "secret", "token", "api"});
     }},
    // ... Authorization and Proxy-Authorization credentials, the scheme kept: a quoted value to its
    // closing quote, otherwise to the end of the line (Digest credentials hold blanks and commas) ...
    {R"RX((?i)((?:proxy-)?authorization["']\s*[:=]\s*["'])((?:[a-z0-9!#$%&*+.^_`|~-]+[ \t]+(?=[^\s"']))?)[^"'\r\n]*)RX",
     "$1$2<redacted>", [](std::string_view t) { return t.find("authorization") != std::string_view::npos; }},
    {R"RX((?i)((?:proxy-)?authorization[ \t]*[:=][ \t]*)((?:[a-z0-9!#$%&*+.^_`|~-]+[ \t]+(?=\S))?)[^\r\n]+)RX",
     "$1$2<redacted>", [](std::string_view t) { return t.find("authorization") != std::string_view::npos; }},
    // ... the password of user:password@ in a URL ...
    {R"RX((?i)\b([a-z][a-z0-9+.-]*://[^\s/?#@:]*:)[^\s/?#@]*@)RX", "$1<redacted>@",
     [](std::string_view t) { return t.find("://") != std::string_view::npos && t.find('@') != std::string_view::npos; }},
    // ... and key=value, key: value, key<TAB>value and JSON members whose key names a secret; a
    // quoted value is hidden whole (blanks included) and keeps its quotes.
    // (The look-behind follows "pass" and "pwd" so that the pattern's possible first letters stay
    // known to the matcher, which then skips the other positions quickly.)
    {R"RX((?i)((?:password|passwd|passphrase|secret|token|api[ _-]?key|proxy_up|pass(?<![a-z]pass)|pwd(?<![a-z]pwd))["']?)(\s*[:=]\s*|\t+)(?:(")(?:[^"\\]|\\.)*("?)|(')[^']*('?)|[^,;\s}"'][^,;\s}]*))RX",
     "$1$2$3$5<redacted>$4$6",
     [](std::string_view t) {
         return containsAnyChar(t, ":=\t") &&
                containsAny(t, {"pass", "pwd", "secret", "token", "api", "proxy_up"});
     },
     // A match starts with one of the key names.
     [](std::string_view t) { return oneBefore(findFirstOf(t, {"pass", "pwd", "secret", "token", "api", "proxy_up"})); }},
    {R"RX((?i)(hostname|remotehost|sshhost|host|server|username|sshuser|address)(\s*[:=]\s*)([^,;\s}]+))RX",
     "$1$2<redacted>",
     [](std::string_view t) { return containsAny(t, {"host", "server", "username", "sshuser", "address"}); },
     [](std::string_view t) {
         return oneBefore(findFirstOf(t, {"remotehost", "sshhost", "host", "server", "username", "sshuser", "address"}));
     }},
    {R"RX((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)RX", "<redacted-user-host>",
     [](std::string_view t) {
         size_t at = t.find('@');
         return at != std::string_view::npos && t.find('.', at) != std::string_view::npos;
     },
     // A match runs from its start up to an "@" through the characters of its first part only.
     [](std::string_view t) {
         size_t at = t.find('@');
         if (at == std::string_view::npos) return size_t(0);
         while (at > 0 && (std::isalnum((unsigned char)t[at - 1]) || std::string_view("._%+-").find(t[at - 1]) != std::string_view::npos))
             --at;
         return oneBefore(at);
     }},
    // A path ends at white space, punctuation that closes it, and straight or typographic quotes.
    // The executable path that names a flow's program ("app=/usr/bin/curl", "app_id=/usr/bin/curl",
    // quoted when it holds blanks: app="/opt/My App/run") is its identity, not a secret: the Logs
    // pane and rules made from a log line need it. (A quoted path's parts after a blank follow a
    // letter or digit and are not taken for paths either.)
    {R"RX((?<![A-Za-z0-9])(?<!\bapp=)(?<!\bapp=")(?<!\bapp_id=)(?<!\bapp_id=")(?:~|/)(?:[^\s,;\]\[\)\(<>"'\x{201C}\x{201D}\x{2018}\x{2019}]+))RX",
     "<redacted-path>",
     [](std::string_view t) { return containsAnyChar(t, "~/"); },
     [](std::string_view t) {
         // Far enough back for the look-behinds to see an "app_id=\"" key.
         const size_t at = std::min(t.find('~'), t.find('/'));
         return at == std::string_view::npos ? 0 : at > 8 ? at - 8 : 0;
     }},
    {R"RX((?<!ssh_endpoint=)(?<!bind_endpoint=)(?<!target_endpoint=)(?<![0-9])(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?![0-9]))RX",
     "<redacted-address>", [](std::string_view t) { return hasDigitDotDigit(t); }},
    {R"RX((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b)RX", "<redacted-id>",
     [](std::string_view t) { return std::count(t.begin(), t.end(), '-') >= 4; }},
};

// ---- compiled pattern cache ---------------------------------------------------------------

class PatternCache {
public:
    // The compiled pattern, compiling and caching it on a miss; nullptr when it does not compile.
    std::shared_ptr<const foundation::Regex> lookup(std::string_view pattern) {
        {
            std::lock_guard lock(mutex_);
            auto it = cache_.find(std::string(pattern));
            if (it != cache_.end()) return it->second;
        }
        auto compiled = foundation::Regex::compile(pattern);
        compilations_.fetch_add(1, std::memory_order_relaxed);
        if (!compiled) return nullptr;
        auto regex = std::make_shared<const foundation::Regex>(std::move(compiled.value()));
        std::lock_guard lock(mutex_);
        auto [it, inserted] = cache_.try_emplace(std::string(pattern), regex);
        if (!inserted) return it->second;  // another thread compiled it meanwhile
        if (cache_.size() > kPatternCacheLimit) {
            // Evict some other entry; which one does not matter for correctness.
            for (auto victim = cache_.begin(); victim != cache_.end(); ++victim) {
                if (victim != it) {
                    cache_.erase(victim);
                    break;
                }
            }
        }
        return regex;
    }
    size_t compilations() const { return compilations_.load(); }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const foundation::Regex>> cache_;
    std::atomic<size_t> compilations_{0};
};

PatternCache &patternCache() {
    static auto *cache = new PatternCache;
    return *cache;
}

// The redaction patterns, compiled once (through the cache, so compilations are counted) and
// kept for the process's life in kRedactions' order; null where one does not compile.
const std::vector<std::shared_ptr<const foundation::Regex>> &compiledRedactions() {
    static const auto *compiled = [] {
        auto *all = new std::vector<std::shared_ptr<const foundation::Regex>>;
        for (const Redaction &r : kRedactions) all->push_back(patternCache().lookup(r.pattern));
        return all;
    }();
    return *compiled;
}

// ---- process-wide state -------------------------------------------------------------------

void appendJSONString(std::string &out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = (unsigned char)ch;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// One entry as this process records it. The ring keeps these compact records and turns them into
// LogEntry dictionaries only for readers, so a logging call allocates little. Every text is valid
// UTF-8.
struct Record {
    std::string timestamp;
    std::int64_t timeMillis = 0;
    std::string thread;
    std::string level;
    std::string logger;  // also the source's "function"
    std::string message;
    std::string file;
    std::int32_t line = 0;

    // The dictionary form readers share, made on first request. Caller holds the ring's lock.
    LogEntryRef sharedLocked() const {
        if (!sharedEntry) sharedEntry = std::make_shared<const LogEntry>(toDictionary());
        return sharedEntry;
    }
    // The same, made without holding the lock, which is taken only to look and to install:
    // loggers wait on that lock, so a reader must not build dictionaries while it holds it.
    LogEntryRef shared(std::mutex &ringMutex) const {
        {
            std::lock_guard lock(ringMutex);
            if (sharedEntry) return sharedEntry;
        }
        auto made = std::make_shared<const LogEntry>(toDictionary());
        std::lock_guard lock(ringMutex);
        if (!sharedEntry) sharedEntry = std::move(made);
        return sharedEntry;
    }
    // Whether entry is this record's dictionary form. Caller holds the ring's lock.
    bool isSharedLocked(const LogEntry *entry) const { return sharedEntry.get() == entry; }

    LogEntry toDictionary() const {
        return LogEntry{{"timestamp", Value(timestamp)},
                        {"timeMillis", Value(timeMillis)},
                        {"thread", Value(thread)},
                        {"level", Value(level)},
                        {"logger", Value(logger)},
                        {"message", Value(message)},
                        {"source", Value(Dictionary{{"file", Value(file)},
                                                    {"line", Value(std::int64_t(line))},
                                                    {"function", Value(logger)}})}};
    }

    // Compact JSON on one line.
    std::string toJSON() const {
        std::string out;
        out.reserve(message.size() + timestamp.size() + logger.size() * 2 + file.size() + 160);
        out += "{\"timestamp\":";
        appendJSONString(out, timestamp);
        out += ",\"timeMillis\":";
        out += std::to_string(timeMillis);
        out += ",\"thread\":";
        appendJSONString(out, thread);
        out += ",\"level\":";
        appendJSONString(out, level);
        out += ",\"logger\":";
        appendJSONString(out, logger);
        out += ",\"message\":";
        appendJSONString(out, message);
        out += ",\"source\":{\"file\":";
        appendJSONString(out, file);
        out += ",\"line\":";
        out += std::to_string(line);
        out += ",\"function\":";
        appendJSONString(out, logger);
        out += "}}";
        return out;
    }

private:
    mutable LogEntryRef sharedEntry;  // guarded by the ring's lock
};

using RecordPtr = std::shared_ptr<const Record>;

// A ring slot: an entry of this process, or one read back from the log file at start-up (which
// may carry any keys).
struct RingItem {
    RecordPtr record;
    std::shared_ptr<const LogEntry> loaded;
    LogEntry entry() const { return record ? record->toDictionary() : *loaded; }
    // Caller holds the ring's lock.
    LogEntryRef refLocked() const { return record ? record->sharedLocked() : loaded; }
    bool holdsLocked(const LogEntry *entry) const { return record ? record->isSharedLocked(entry) : loaded.get() == entry; }
};

struct LogState {
    // The ring, oldest first; also guards handing entries to the file queue so that the file
    // keeps the ring's order.
    std::mutex ringMutex;
    std::deque<RingItem> ring;
    // Entries handed to the log-file queue, in ring order; a null entry stands for the clear step.
    // Guarded by ringMutex. Handing over in batches keeps callers from waking the queue per entry.
    std::vector<RecordPtr> fileInbox;
    // Entries the ring dropped, freed on the log-file queue rather than by the logging caller
    // (a dropped entry may carry its readers' dictionary). Guarded by ringMutex.
    std::vector<RingItem> dropped;
    bool fileDrainNow = false;       // an immediate drain is queued (guarded by ringMutex)
    bool fileDrainDeferred = false;  // a deferred drain is scheduled (guarded by ringMutex)

    // Entries waiting to be announced on the main queue, in order; a null entry is the reload
    // notification of a clear.
    std::mutex noteMutex;
    std::vector<RecordPtr> noteInbox;
    bool noteDrainScheduled = false;

    // Initialisation: done once, redone only by the test reset.
    std::mutex initMutex;
    std::atomic<bool> initialized{false};
    std::string logPath;  // written under initMutex before initialized becomes true

    DispatchQueue fileQueue = DispatchQueue::serial("app.tallowgate.log-file", foundation::QoS::Utility);
    // Touched only on fileQueue.
    std::string pending;
    bool flushScheduled = false;
    std::uint64_t generation = 0;  // bumped by the test reset so stale delayed flushes do nothing

    std::mutex timestampMutex;
    foundation::DateFormatter timestamp{kTimestampPattern, "en_US_POSIX", ""};
    std::string cachedStamp;  // the timestamp of cachedStampSecond
    size_t cachedStampDot = 0;
    std::int64_t cachedStampSecond = 0;
    bool cachedStampValid = false;

    std::atomic<bool> toStandardError{false};
    std::string processName;  // what Linux names threads that were never named
};

LogState &logState() {
    static auto *s = new LogState;
    return *s;
}

std::string readProcessName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

void writeStandardError(const std::string &line) {
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

void loadExistingEntries(LogState &s, std::deque<RingItem> &ring) {
    auto read = foundation::readFile(s.logPath);
    if (!read) return;
    const std::string text = std::move(*read);

    // Only line feeds separate entries (a U+2028 inside a message is not a line end). The empty
    // piece after the final line feed counts as one of the last 2000 pieces.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    std::string_view all(text);
    while (true) {
        size_t nl = all.find('\n', start);
        if (nl == std::string_view::npos) {
            pieces.push_back(all.substr(start));
            break;
        }
        pieces.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    size_t first = pieces.size() > kRingCapacity ? pieces.size() - kRingCapacity : 0;
    for (size_t i = first; i < pieces.size(); ++i) {
        if (pieces[i].empty()) continue;
        auto parsed = foundation::parseJSON(pieces[i]);
        if (!parsed || !parsed->isDictionary()) continue;
        ring.push_back(RingItem{nullptr, std::make_shared<const LogEntry>(*parsed->asDictionary())});
    }
}

// Caller holds initMutex.
void initializeLocked(LogState &s) {
    std::deque<RingItem> ring;
    std::string folder = foundation::paths::join(foundation::paths::applicationSupport(), "Logs");
    if (auto made = foundation::paths::createDirectories(folder, 0700); !made) {
        writeStandardError("Tallowgate: cannot create log directory: " + made.error().localizedDescription() + "\n");
    }
    s.logPath = foundation::paths::join(folder, kLogFileName);
    if (s.processName.empty()) s.processName = readProcessName();
    loadExistingEntries(s, ring);
    std::lock_guard lock(s.ringMutex);
    s.ring = std::move(ring);
}

LogState &initializedState() {
    LogState &s = logState();
    if (!s.initialized.load(std::memory_order_acquire)) {
        std::lock_guard lock(s.initMutex);
        if (!s.initialized.load(std::memory_order_relaxed)) {
            initializeLocked(s);
            s.initialized.store(true, std::memory_order_release);
        }
    }
    return s;
}

// ---- the log-file queue -------------------------------------------------------------------

// Log-file queue only. Writes the pending bytes, rotating first when the file would pass 5 MiB.
std::optional<Error> flushPending(LogState &s) {
    if (s.pending.empty()) return std::nullopt;

    struct stat st {};
    std::uint64_t fileSize = ::stat(s.logPath.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
    if (QMSLogNeedsRotation(fileSize, s.pending.size())) {
        std::string previous = QMSPreviousLogPath(s.logPath);
        ::unlink(previous.c_str());
        ::rename(s.logPath.c_str(), previous.c_str());
    }

    int fd = ::open(s.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::posix(errno);

    std::optional<Error> result;
    size_t written = 0;
    while (written < s.pending.size()) {
        ssize_t n = ::write(fd, s.pending.data() + written, s.pending.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = Error::posix(errno);
            break;
        }
        if (n == 0) {
            result = Error::posix(EIO);
            break;
        }
        written += size_t(n);
    }
    if (::close(fd) != 0 && !result) result = Error::posix(errno);
    s.pending.erase(0, written);
    return result;
}

void scheduleFlush(LogState &s) {
    if (s.flushScheduled) return;
    s.flushScheduled = true;
    std::uint64_t generation = s.generation;
    s.fileQueue.asyncAfter(kFlushDelay, [&s, generation] {
        if (generation != s.generation) return;
        s.flushScheduled = false;
        (void)flushPending(s);
        if (!s.pending.empty()) scheduleFlush(s);
    });
}

// Log-file queue only: the append step after serialisation.
void appendLine(LogState &s, std::string_view line, bool isError) {
    s.pending.append(line);
    s.pending.push_back('\n');
    if (s.pending.size() >= kFlushThreshold || isError) (void)flushPending(s);
    if (s.pending.size() > kPendingCap) {
        writeStandardError("Tallowgate: log buffer full; dropping oldest pending entries\n");
        QMSTrimPendingLogData(s.pending);
    }
    if (!s.pending.empty()) scheduleFlush(s);
}

void appendEntry(LogState &s, const Record &entry);

enum class Drain { Any, Now, Deferred };

// Log-file queue only: runs the steps handed over so far, in order.
void drainFileInbox(LogState &s, Drain which = Drain::Any) {
    std::vector<RecordPtr> batch;
    std::vector<RingItem> dropped;  // freed when this step ends
    {
        std::lock_guard lock(s.ringMutex);
        batch.swap(s.fileInbox);
        dropped.swap(s.dropped);
        if (which == Drain::Now) s.fileDrainNow = false;
        if (which == Drain::Deferred) s.fileDrainDeferred = false;
    }
    for (const auto &entry : batch) {
        if (entry) {
            appendEntry(s, *entry);
        } else {
            s.pending.clear();
            ::unlink(s.logPath.c_str());
        }
    }
}

// Caller holds ringMutex.
// With a manual clock (tests) nothing is deferred: a deferred step would wait for the test to
// advance the clock.
bool handOffAtOnce() { return foundation::Clock::current().isManual(); }

// Caller holds ringMutex. urgent: "ERROR" entries and the clear step are handed over at once.
void handToFileQueueLocked(LogState &s, RecordPtr entry, bool urgent) {
    s.fileInbox.push_back(std::move(entry));
    if (urgent || handOffAtOnce()) {
        if (!s.fileDrainNow) {
            s.fileDrainNow = true;
            s.fileQueue.async([&s] { drainFileInbox(s, Drain::Now); });
        }
    } else if (!s.fileDrainNow && !s.fileDrainDeferred) {
        s.fileDrainDeferred = true;
        s.fileQueue.asyncAfter(kHandOffDelay, [&s] { drainFileInbox(s, Drain::Deferred); });
    }
}

// Posts QMSLogDidAppendNotification on the main queue for entry (null: without user info).
void announce(LogState &s, RecordPtr entry) {
    {
        std::lock_guard lock(s.noteMutex);
        s.noteInbox.push_back(std::move(entry));
        if (s.noteDrainScheduled) return;
        s.noteDrainScheduled = true;
    }
    auto post = [&s] {
        std::vector<RecordPtr> batch;
        {
            std::lock_guard lock(s.noteMutex);
            batch.swap(s.noteInbox);
            s.noteDrainScheduled = false;
        }
        auto &center = foundation::NotificationCenter::defaultCenter();
        for (const auto &e : batch) {
            if (e) {
                LogEntryRef shared = e->shared(s.ringMutex);
                center.post(foundation::Notification{QMSLogDidAppendNotification, nullptr,
                                                     Dictionary{{QMSLogEntryUserInfoKey, Value(*shared)}}, shared});
            } else center.post(QMSLogDidAppendNotification, nullptr, {});
        }
    };
    if (handOffAtOnce()) DispatchQueue::main().async(post);
    else DispatchQueue::main().asyncAfter(kHandOffDelay, post);
}

// Serialisation cannot fail: every text of a record is valid UTF-8 and escaped here.
void appendEntry(LogState &s, const Record &entry) { appendLine(s, entry.toJSON(), entry.level == "ERROR"); }

// ---- building an entry --------------------------------------------------------------------

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char &c : out)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        return out;
    }
    return foundation::text::uppercase(text);
}

bool onMainThread() {
    // A thread never changes between main and not main; asking costs two system calls.
    thread_local const bool isMain = foundation::isMainThread();
    return isMain;
}

std::string threadName(const LogState &s) {
    if (onMainThread()) return "main";
    // Kept per thread: asking the system costs a system call per entry.
    const std::string &name = foundation::currentThreadName();
    // Linux gives a thread that was never named the name of the process; that is no name.
    if (name.empty() || s.processName == name) return "background";
    return name;
}

std::string lastPathComponent(const char *path) {
    if (!path) return {};
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
    return std::string(p);
}

// Formatting is the costly part, so the text of the current second is kept and only its
// milliseconds are rewritten (offsets change only at whole seconds).
std::string formatTimestamp(LogState &s, std::int64_t millis) {
    const std::int64_t second = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    const int fraction = int(millis - second * 1000);
    std::lock_guard lock(s.timestampMutex);
    if (!s.cachedStampValid || s.cachedStampSecond != second) {
        std::string text = s.timestamp.format(foundation::Date{double(second)});
        size_t t = text.find('T');
        size_t dot = t == std::string::npos ? std::string::npos : text.find('.', t);
        if (dot == std::string::npos || dot + 4 > text.size())
            return s.timestamp.format(foundation::Date{double(millis) / 1000.0});
        s.cachedStamp = std::move(text);
        s.cachedStampDot = dot;
        s.cachedStampSecond = second;
        s.cachedStampValid = true;
    }
    std::string out = s.cachedStamp;
    out[s.cachedStampDot + 1] = char('0' + fraction / 100);
    out[s.cachedStampDot + 2] = char('0' + fraction / 10 % 10);
    out[s.cachedStampDot + 3] = char('0' + fraction % 10);
    return out;
}

// One line: line ends inside the message are written as \n and \r.
// "LEVEL [thread] file:line logger: message" on one line (line breaks written as \n).
std::string standAloneLine(const Record &entry) {
    std::string line = entry.level + " [" + entry.thread + "] ";
    if (!entry.file.empty()) line += entry.file + ":" + std::to_string(entry.line) + " ";
    if (!entry.logger.empty()) line += entry.logger + ": ";
    for (char c : entry.message) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line.push_back(c);
    }
    return line;
}

std::string standardErrorLine(const Record &entry) { return entry.timestamp + " " + standAloneLine(entry) + "\n"; }

std::string validUTF8(std::string text) {
    return foundation::text::isValidUTF8(text) ? text : foundation::text::repairUTF8(text);
}

// The keychain's own notices (the store in use, a damaged file kept aside) go into this log.
[[maybe_unused]] const bool kKeychainNoticesLogged = [] {
    security::setKeychainLogHandler([](security::KeychainLogLevel level, const std::string &message) {
        const char *name = level == security::KeychainLogLevel::Error  ? "ERROR"
                           : level == security::KeychainLogLevel::Warn ? "WARN"
                                                                       : "INFO";
        QMSLogMessage(name, __FILE__, __LINE__, "keychain", message);
    });
    return true;
}();

// ---- structured fields kept readable --------------------------------------------------------
//
// Two fields that the log views read back stay as written: a connection's context
// (connection="<name>" type="<type>", which the related-logs lists match) and a rule decision's
// target_host, but only where the same line's target_endpoint shows that host anyway. They are
// swapped for placeholders while the patterns run and put back afterwards.

constexpr char kSpareMark = '\x01';

bool startsField(std::string_view text, size_t at) {
    return at == 0 || std::isspace((unsigned char)text[at - 1]);
}

// The end of the quoted value that starts at open (a double quote), or npos when the quote is
// not closed on the same line.
size_t closingQuote(std::string_view text, size_t open) {
    size_t close = text.find_first_of("\"\n", open + 1);
    return close != std::string_view::npos && text[close] == '"' ? close : std::string_view::npos;
}

// The line of text around position at.
std::string_view lineAround(std::string_view text, size_t at) {
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// The value of key= in line (the key at the start of a field), up to white space.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view key) {
    for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
        if (!startsField(line, at)) continue;
        size_t begin = at + key.size();
        size_t end = begin;
        while (end < line.size() && !std::isspace((unsigned char)line[end])) ++end;
        return line.substr(begin, end - begin);
    }
    return std::nullopt;
}

// Whether the target_endpoint of line ("host:port", "[v6]:port", "v6:port" or a bare host) names
// host.
bool endpointCarries(std::string_view line, std::string_view host) {
    auto endpoint = fieldValue(line, "target_endpoint=");
    if (!endpoint || endpoint->empty() || host.empty()) return false;
    std::string_view name = *endpoint;
    // An IPv6 address written without brackets before its port ("2001:db8::7:443").
    if (name.size() > host.size() + 1 && name.starts_with(host) && name[host.size()] == ':' &&
        name.find_first_not_of("0123456789", host.size() + 1) == std::string_view::npos)
        return true;
    if (size_t colon = name.rfind(':'); colon != std::string_view::npos && name.front() != '[' &&
                                        name.find(':') == colon)
        name = name.substr(0, colon);
    else if (name.front() == '[' && name.find("]:") != std::string_view::npos)
        name = name.substr(1, name.find("]:") - 1);
    return name == host;
}

struct SparedField {
    std::string placeholder;
    std::string text;
    std::string targetHost;  // set for a target_host field: kept only while the endpoint shows it
};

constexpr const char *kAddressTemplate = "<redacted-address>";

// The IPv4 address at the start of text (digits and dots only, not followed by a digit), or "".
std::string_view leadingIPv4(std::string_view text) {
    size_t end = 0, dots = 0;
    while (end < text.size() && (std::isdigit((unsigned char)text[end]) || text[end] == '.')) dots += text[end++] == '.';
    if (dots != 3 || end == 0 || text[end - 1] == '.') return {};
    return text.substr(0, end);
}

// The address rule, line by line: an address an endpoint label keeps readable stays readable
// wherever it recurs on that line, so one value is never shown both ways.
std::string redactAddressesKeepingEndpoints(const std::string &message, const foundation::Regex &pattern) {
    std::string out;
    size_t start = 0;
    while (start <= message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        std::string line = message.substr(start, end - start);
        std::vector<std::string> kept;
        for (std::string_view label : {"ssh_endpoint=", "bind_endpoint=", "target_endpoint="})
            for (size_t at = line.find(label); at != std::string::npos; at = line.find(label, at + 1))
                if (auto address = leadingIPv4(std::string_view(line).substr(at + label.size()));
                    !address.empty() && std::find(kept.begin(), kept.end(), address) == kept.end() && kept.size() < 26)
                    kept.emplace_back(address);
        auto placeholderFor = [](size_t index) { return std::string{kSpareMark, char('a' + index), kSpareMark}; };
        for (size_t i = 0; i < kept.size(); ++i) {
            for (size_t at = line.find(kept[i]); at != std::string::npos; at = line.find(kept[i], at + 1)) {
                const size_t after = at + kept[i].size();
                if ((at > 0 && (std::isdigit((unsigned char)line[at - 1]) || line[at - 1] == '.')) ||
                    (after < line.size() && std::isdigit((unsigned char)line[after])))
                    continue;
                line.replace(at, kept[i].size(), placeholderFor(i));
            }
        }
        pattern.replaceAllInPlace(line, kAddressTemplate);
        for (size_t i = 0; i < kept.size(); ++i)
            for (size_t at = line.find(placeholderFor(i)); at != std::string::npos; at = line.find(placeholderFor(i), at))
                line.replace(at, 3, kept[i]);
        out += line;
        if (end == message.size()) break;
        out.push_back('\n');
        start = end + 1;
    }
    return out;
}

// The redaction patterns in order, each applied to the result of the previous one.
std::string applyRedactions(std::string message) {
    // For ASCII text the pre-checks are exact (case-insensitive matching of ASCII needs no Unicode
    // folding), so only patterns that can match run. Other text runs every pattern.
    const bool ascii = isASCII(message);
    std::string lower;
    bool lowerIsCurrent = false;
    const auto &compiled = compiledRedactions();
    for (size_t i = 0; i < std::size(kRedactions); ++i) {
        const Redaction &r = kRedactions[i];
        if (!compiled[i]) continue;
        if (ascii) {
            if (!lowerIsCurrent) {
                lower = lowerASCII(message);
                lowerIsCurrent = true;
            }
            if (!r.mayMatch(lower)) continue;
        }
        if (std::string_view(r.templ) == kAddressTemplate) {
            std::string replaced = redactAddressesKeepingEndpoints(message, *compiled[i]);
            if (replaced != message) {
                message = std::move(replaced);
                lowerIsCurrent = false;
            }
        } else if (size_t from = ascii && r.firstStart ? r.firstStart(lower) : 0; from > 0) {
            // Run over the rest only; the character before it stays for look-behinds and "\b".
            std::string rest = message.substr(from);
            if (compiled[i]->replaceAllInPlace(rest, r.templ) > 0) {
                message.replace(from, std::string::npos, rest);
                lowerIsCurrent = false;
            }
        } else if (compiled[i]->replaceAllInPlace(message, r.templ) > 0) {
            lowerIsCurrent = false;
        }
    }
    return message;
}

// Swaps the fields to keep in message for placeholders and returns them.
std::vector<SparedField> spareFields(std::string &message) {
    std::vector<SparedField> spared;
    if (message.find(kSpareMark) != std::string::npos) return spared;
    if (message.find("connection=\"") == std::string::npos && message.find("target_host=") == std::string::npos &&
        message.find(" rule=") == std::string::npos)
        return spared;
    auto placeholderFor = [&](size_t index) { return std::string{kSpareMark, char('A' + index), kSpareMark}; };
    std::string out;
    size_t copied = 0;
    const std::string_view text = message;
    for (size_t at = 0; at < text.size() && spared.size() < 26;) {
        // Only these keys can start a field to keep: go from one to the next.
        at = std::min({text.find("connection=\"", at), text.find("target_host=", at), text.find("rule=", at)});
        if (at == std::string_view::npos) break;
        size_t end = std::string_view::npos;
        std::string host;
        if (text.compare(at, 12, "connection=\"") == 0 && startsField(text, at)) {
            size_t nameEnd = closingQuote(text, at + 11);
            if (nameEnd != std::string_view::npos && text.compare(nameEnd + 1, 7, " type=\"") == 0) {
                size_t typeEnd = closingQuote(text, nameEnd + 7);
                if (typeEnd != std::string_view::npos) end = typeEnd + 1;
            }
        } else if (text.compare(at, 5, "rule=") == 0 && startsField(text, at)) {
            // The name of the rule that decided a flow or a lookup (the user's own words, which a
            // rule made from a log line takes from a program's path and a host), followed by the
            // decision's action or route.
            size_t valueEnd = text.find_first_of(" \t\n", at + 5);
            if (at + 5 < text.size() && text[at + 5] == '"') {
                valueEnd = closingQuote(text, at + 5);
                if (valueEnd != std::string_view::npos) ++valueEnd;
            }
            if (valueEnd != std::string_view::npos &&
                (text.compare(valueEnd, 8, " action=") == 0 || text.compare(valueEnd, 7, " route=") == 0))
                end = valueEnd;
        } else if (text.compare(at, 12, "target_host=") == 0 && startsField(text, at)) {
            size_t valueEnd = text.find_first_of(",; \t\n\r\f\v}", at + 12);
            if (valueEnd == std::string_view::npos) valueEnd = text.size();
            host = std::string(text.substr(at + 12, valueEnd - at - 12));
            if (endpointCarries(lineAround(text, at), host)) end = valueEnd;
        }
        if (end == std::string_view::npos) {
            ++at;
            continue;
        }
        out.append(text.substr(copied, at - copied));
        SparedField field{placeholderFor(spared.size()), std::string(text.substr(at, end - at)), std::move(host)};
        out += field.placeholder;
        spared.push_back(std::move(field));
        copied = at = end;
    }
    if (spared.empty()) return spared;
    out.append(text.substr(copied));
    message = std::move(out);
    return spared;
}

}  // namespace

// ---- public interface ---------------------------------------------------------------------

std::string QMSReplaceMatches(std::string_view text, std::string_view pattern, std::string_view templ) {
    auto regex = patternCache().lookup(pattern);
    if (!regex) return std::string(text);
    return regex->replaceAll(text, templ);
}

std::string QMSRedactLogMessage(std::string message) {
    if (!foundation::text::isValidUTF8(message)) message = foundation::text::repairUTF8(message);
    // CR LF pairs become LF; a lone CR stays.
    if (message.find("\r\n") != std::string::npos) {
        std::string normalized;
        normalized.reserve(message.size());
        for (size_t i = 0; i < message.size(); ++i) {
            if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
            normalized.push_back(message[i]);
        }
        message = std::move(normalized);
    }
    // UTF-16 length is at most the byte length, so short messages skip the count.
    if (message.size() > kMaxMessageUnits && foundation::text::utf16Length(message) > kMaxMessageUnits) {
        message = foundation::text::prefixUTF16(message, kMaxMessageUnits) + "...";
    }
    std::vector<SparedField> spared = spareFields(message);
    message = applyRedactions(std::move(message));
    for (const SparedField &field : spared) {
        size_t at = message.find(field.placeholder);
        if (at == std::string::npos) continue;  // inside a value a pattern hid
        // A target host stays only while the redacted endpoint still shows it.
        const bool keep = field.targetHost.empty() || endpointCarries(lineAround(message, at), field.targetHost);
        message.replace(at, field.placeholder.size(), keep ? field.text : applyRedactions(field.text));
    }
    return message;
}

std::string QMSInferLogLevel(std::string_view redactedMessage, const char *level) {
    // ASCII text is compared in place, case-insensitively; other text is upper-cased first, since
    // upper-casing may change its length.
    const bool ascii = isASCII(redactedMessage);
    const std::string u = ascii ? std::string() : upper(redactedMessage);
    const std::string_view text = ascii ? redactedMessage : std::string_view(u);
    auto matchesAt = [&](size_t at, std::string_view p) {  // p is upper case
        if (at + p.size() > text.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) {
            char c = text[at + i];
            if (ascii && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (c != p[i]) return false;
        }
        return true;
    };
    auto starts = [&](std::string_view p) { return matchesAt(0, p); };
    // Every text looked for ends in a colon, so only the places before a colon are compared.
    auto contains = [&](std::string_view p) {
        for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1))
            if (colon + 1 >= p.size() && matchesAt(colon + 1 - p.size(), p)) return true;
        return false;
    };
    if (starts("ERROR") || contains(" ERROR:") || starts("FAILED") || starts("UNABLE")) return "ERROR";
    if (starts("WARNING") || starts("WARN") || contains(" WARNING:")) return "WARN";
    if (starts("INFO") || contains(" INFO:")) return "INFO";
    if (!level || !*level) return "DEBUG";
    return upper(level);
}

size_t QMSTrimPendingLogData(std::string &pending) {
    if (pending.size() <= kPendingCap) return 0;
    // Cutting after a line feed at offset k leaves size - k - 1 bytes, so the first line feed at
    // or after size - cap - 1 keeps the most whole lines that fit.
    size_t nl = pending.find('\n', pending.size() - kPendingCap - 1);
    if (nl == std::string::npos) return 0;
    pending.erase(0, nl + 1);
    return nl + 1;
}

bool QMSLogNeedsRotation(std::uint64_t fileSize, std::uint64_t pendingLength) {
    return fileSize + pendingLength > kRotationSize;
}

std::string QMSPreviousLogPath(const std::string &logPath) {
    size_t slash = logPath.rfind('/');
    size_t dot = logPath.rfind('.');
    std::string base = (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
                           ? logPath.substr(0, dot)
                           : logPath;
    return base + ".previous.jsonl";
}

void QMSLogMessage(const char *level, const char *file, int line, const char *function, std::string message) {
    QMSLogMessageAt(std::int64_t(std::trunc(foundation::wallTime() * 1000.0)), level, file, line, function, std::move(message));
}

void QMSLogMessageAt(std::int64_t millis, const char *level, const char *file, int line, const char *function, std::string message) {
    LogState &s = logState();
    const bool toStandardError = s.toStandardError.load(std::memory_order_relaxed);
    if (!toStandardError) initializedState();
    else if (s.processName.empty()) {
        std::lock_guard lock(s.initMutex);
        if (s.processName.empty()) s.processName = readProcessName();
    }

    auto record = std::make_shared<Record>();
    record->timestamp = formatTimestamp(s, millis);
    record->timeMillis = millis;
    record->thread = validUTF8(threadName(s));
    record->message = QMSRedactLogMessage(std::move(message));
    record->level = validUTF8(QMSInferLogLevel(record->message, level));
    if (function) record->logger = validUTF8(function);
    record->file = validUTF8(lastPathComponent(file));
    record->line = std::int32_t(line);
    const bool isError = record->level == "ERROR";

    if (toStandardError) {
        writeStandardError(standardErrorLine(*record));
        QMSWriteSystemLog(record->level, standAloneLine(*record));
        return;
    }

    RecordPtr shared = std::move(record);
    {
        std::lock_guard lock(s.ringMutex);
        s.ring.push_back(RingItem{shared, nullptr});
        if (s.ring.size() > kRingCapacity) {
            s.dropped.push_back(std::move(s.ring.front()));
            s.ring.pop_front();
        }
        handToFileQueueLocked(s, shared, isError);
    }
    announce(s, std::move(shared));
}

void QMSSetLogToStandardError(bool enabled) { logState().toStandardError.store(enabled); }

bool QMSIsLoggingToStandardError() { return logState().toStandardError.load(); }

void QMSSetLogToSystemLog(const std::string &tag) {
    QMSOpenSystemLog(tag);
    QMSSetLogToStandardError(true);
}

void QMSPrepareLogging() { initializedState(); }

std::vector<LogEntry> QMSRecentLogEntries() {
    LogState &s = initializedState();
    std::lock_guard lock(s.ringMutex);
    std::vector<LogEntry> copy;
    copy.reserve(s.ring.size());
    for (const auto &item : s.ring) copy.push_back(item.entry());
    return copy;
}

std::vector<LogEntryRef> QMSRecentLogEntryRefs() {
    LogState &s = initializedState();
    std::lock_guard lock(s.ringMutex);
    std::vector<LogEntryRef> refs;
    refs.reserve(s.ring.size());
    for (const auto &item : s.ring) refs.push_back(item.refLocked());
    return refs;
}

QMSLogEntryRefsTail QMSRecentLogEntryRefsAfter(const LogEntryRef &known) {
    LogState &s = initializedState();
    QMSLogEntryRefsTail tail;
    std::lock_guard lock(s.ringMutex);
    tail.ringCount = s.ring.size();
    if (!known) return tail;
    // From the newest back: a reader asks again soon, so known is near the end.
    auto it = std::find_if(s.ring.rbegin(), s.ring.rend(), [&](const RingItem &item) { return item.holdsLocked(known.get()); });
    if (it == s.ring.rend()) return tail;
    tail.found = true;
    tail.entries.reserve(size_t(it - s.ring.rbegin()));
    for (auto next = it.base(); next != s.ring.end(); ++next) tail.entries.push_back(next->refLocked());
    return tail;
}

LogEntryRef QMSLogEntryFromNotification(const foundation::Notification &notification) {
    if (notification.name != QMSLogDidAppendNotification) return nullptr;
    return std::static_pointer_cast<const LogEntry>(notification.attachment);
}

void QMSFlushLogsWithCompletion(
    std::function<void(const std::string &logPath, const std::optional<foundation::Error> &error)> completion) {
    LogState &s = initializedState();
    s.fileQueue.async([&s, completion = std::move(completion)] {
        drainFileInbox(s);
        std::optional<Error> error = flushPending(s);
        std::string path = s.logPath;
        DispatchQueue::main().async([completion, path, error] {
            if (completion) completion(path, error);
        });
    });
}

void QMSFlushLogsNow() {
    LogState &s = logState();
    if (!s.initialized.load(std::memory_order_acquire)) return;
    // The caller is an exit handler: the exiting thread's own thread-local objects are destroyed
    // by then, among them the list of queues it runs blocks of, which a sync on it would write
    // to (freed memory). A thread of its own, with thread-local objects of its own, takes the
    // turn on the log-file queue, after every step handed over before.
    auto flush = [&s] {
        s.fileQueue.sync([&s] {
            drainFileInbox(s);
            (void)flushPending(s);
        });
    };
    try {
        std::thread(flush).join();
    } catch (const std::system_error &) {
        // No thread to be had (the process is out of them): the last lines stay unwritten.
    }
}

std::optional<foundation::Data> QMSReadLogData(foundation::Error *error) {
    LogState &s = initializedState();
    std::optional<foundation::Data> result;
    std::optional<Error> failure;
    auto work = [&] {
        drainFileInbox(s);
        failure = flushPending(s);
        if (failure) return;
        int fd = ::open(s.logPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failure = Error::posix(errno);
            return;
        }
        foundation::Data data;
        std::uint8_t chunk[65536];
        while (true) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = Error::posix(errno);
                break;
            }
            if (n == 0) break;
            data.insert(data.end(), chunk, chunk + n);
        }
        ::close(fd);
        if (!failure) result = std::move(data);
    };
    if (s.fileQueue.isCurrent()) work();
    else s.fileQueue.sync(work);
    if (failure && error) *error = *failure;
    return result;
}

void QMSClearLogs() {
    LogState &s = initializedState();
    {
        std::lock_guard lock(s.ringMutex);
        s.ring.clear();
        handToFileQueueLocked(s, nullptr, true);
    }
    announce(s, nullptr);
}

std::string QMSLogFilePath() { return initializedState().logPath; }

// ---- test support -------------------------------------------------------------------------

void QMSResetLoggingForTesting() {
    LogState &s = logState();
    s.toStandardError.store(false);
    s.fileQueue.sync([&s] {
        drainFileInbox(s);
        s.pending.clear();
        s.flushScheduled = false;
        ++s.generation;
    });
    std::lock_guard lock(s.initMutex);
    s.initialized.store(false);
    std::lock_guard ringLock(s.ringMutex);
    s.ring.clear();
}

void QMSAppendLogLineForTesting(std::string line, bool isError) {
    LogState &s = initializedState();
    s.fileQueue.sync([&] { appendLine(s, line, isError); });
}

size_t QMSPendingLogLengthForTesting() {
    LogState &s = initializedState();
    size_t length = 0;
    s.fileQueue.sync([&] {
        drainFileInbox(s);
        length = s.pending.size();
    });
    return length;
}

void QMSWaitForLogFileQueueForTesting() {
    LogState &s = logState();
    s.fileQueue.sync([&s] { drainFileInbox(s); });
}

size_t QMSLogPatternCompilationsForTesting() { return patternCache().compilations(); }

std::vector<std::pair<std::string, std::string>> QMSLogRedactionPatternsForTesting() {
    std::vector<std::pair<std::string, std::string>> patterns;
    for (const Redaction &r : kRedactions) patterns.emplace_back(r.pattern, r.templ);
    return patterns;
}
