/*
 * Turns a script setting into a program and arguments, runs it once on a background queue and
 * delivers its output, stripped of white space, to a completion on the main queue. The constructor
 * does the splitting; runWithCompletionHandler claims the single run, and State::run checks the
 * file, launches it with two pipes and loops until both reach end of file and the child has
 * exited. The queued blocks share ownership of State, so a run can outlive the object that began
 * it. Cancellation and the time limit are atomics, since other threads may set them meanwhile.
 */
#include "tunnel/QMSGetScriptOutput.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"

using foundation::Error;

namespace {

constexpr double kDefaultTimeout = 15.0;
constexpr size_t kMaxOutput = 65536;
constexpr size_t kReadChunk = 4096;
// Caps a turn at 16 × 4096 = 65536 bytes, so a script that writes without pause cannot keep the
// loop in run from checking cancellation and the deadline.
constexpr int kReadsPerTurn = 16;
constexpr int kPollMilliseconds = 25;

// Cocoa error codes used here.
constexpr long kFileNoSuchFileError = 4;
constexpr long kFileReadInapplicableStringEncodingError = 261;

// The next code point of a UTF-8 text at i (advancing i); an invalid byte reads as U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t &i) {
    // Needs i < s.size(). The lead byte gives the length and the first bits: for E2 80 9C, 0xE2 >>
    // 4 is 0xE, so 3 bytes; 0xE2 & 0x0F is 2, and adding six bits per following byte gives 0x80,
    // then 0x201C.
    unsigned char c = (unsigned char)s[i];
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < length; ++k) {
        unsigned char cc = (unsigned char)s[i + k];
        // Steps over the lead byte alone, so the byte that broke the sequence is decoded afresh:
        // E2 41 reads as U+FFFD, then "A".
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += length;
    return cp;
}

// Gives 0 for anything that opens no quotation, which searchTerms takes as "unquoted word". Curly
// marks close only with their own counterpart, so a straight mark inside them is ordinary text.
char32_t closingQuote(char32_t open) {
    switch (open) {
    case U'"': return U'"';
    case U'\'': return U'\'';
    case U'\u2018': return U'\u2019';
    case U'\u201C': return U'\u201D';
    default: return 0;
    }
}

// In "~user/bin/x" the slash is at 5, so the name is the 4 characters after "~" and "/bin/x" is
// appended to that account's home directory. An empty name means the current home; an unknown
// account leaves the path unchanged.
std::string expandTilde(const std::string &path) {
    if (path.empty() || path[0] != '~') return path;
    size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) return foundation::paths::home() + rest;
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd *found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return path;
    return std::string(found->pw_dir) + rest;
}

// True for directories as well, and false for a dangling link because stat follows links. Callers
// that need a runnable program must test further.
bool scriptFileExists(const std::string &path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Drops inner white space too, so "a\nb" becomes "ab". Decoding only classifies each character;
// the original bytes are copied.
std::string removingWhitespaceAndNewlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        char32_t c = nextCodePoint(text, i);
        if (!foundation::text::isWhitespaceOrNewline(c)) out.append(text.substr(start, i - start));
    }
    return out;
}

// Owns both descriptors, with -1 for a closed one, so every early return in run releases them.
// Copying it would close the same descriptors twice.
struct PipeEnds {
    int read = -1;
    int write = -1;
    ~PipeEnds() { closeBoth(); }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    void closeBoth() {
        closeWrite();
        if (read >= 0) ::close(read);
        read = -1;
    }
};

}  // namespace

std::vector<std::string> searchTerms(std::string_view input) {
    const std::string text = foundation::text::trim(input, true);
    const std::string_view s(text);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        size_t next = i;
        char32_t c = nextCodePoint(s, next);
        std::string word;
        if (char32_t close = closingQuote(c)) {
            // Both ends start at the end of the text, so a word without its closing mark takes all
            // that remains.
            size_t start = next, j = next, end = s.size(), after = s.size();
            while (j < s.size()) {
                size_t at = j;
                if (nextCodePoint(s, j) == close) {
                    end = at;
                    after = j;
                    break;
                }
            }
            word = std::string(s.substr(start, end - start));
            i = after;
        } else {
            size_t start = i, j = i;
            while (j < s.size()) {
                size_t at = j;
                if (foundation::text::isWhitespaceOrNewline(nextCodePoint(s, j))) {
                    j = at;
                    break;
                }
            }
            word = std::string(s.substr(start, j - start));
            i = j;
        }
        // Applies to quoted words too, so an empty pair of marks adds nothing: run "" x gives run
        // and x.
        word = foundation::text::trim(word, true);
        if (!word.empty()) words.push_back(std::move(word));
        // Skip the run of white space and line ends before the next word.
        while (i < s.size()) {
            size_t j = i;
            if (!foundation::text::isWhitespaceOrNewline(nextCodePoint(s, j))) break;
            i = j;
        }
    }
    return words;
}

// The constructor alone writes scriptName and arguments, so run reads them without the mutex. The
// provider is not guarded either and has to be set before the run is started.
struct QMSGetScriptOutput::State {
    std::string scriptName;
    std::optional<std::vector<std::string>> arguments;
    std::function<std::optional<std::string>()> connectionNameProvider;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards started
    bool started = false;
    std::atomic<double> timeoutInterval{kDefaultTimeout};

    std::string expandedPath() const { return expandTilde(scriptName); }

    struct Result {
        std::optional<std::string> output;
        std::optional<Error> error;
    };
    Result run(const std::optional<std::string> &connectionName);
};

namespace {

// Stops a script that is still running, with what it started (its process group): SIGTERM, up
// to 0.25 s of 10 ms polls for the script, then SIGKILL for whatever of the group is left.
void stopProcess(foundation::Process &process) {
    process.terminate();
    for (int i = 0; i < 25 && process.isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    process.kill();
}

// Continue means only that the turn is over, perhaps with no bytes read. Failed and TooMuch both
// come with error filled in.
enum class ReadOutcome { Continue, EndOfFile, Failed, TooMuch };

// Up to 16 non-blocking reads of at most 4096 bytes; keep receives the bytes unless null.
ReadOutcome readTurn(int fd, std::string *keep, Error &error) {
    char buffer[kReadChunk];
    for (int n = 0; n < kReadsPerTurn; ++n) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return ReadOutcome::EndOfFile;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadOutcome::Continue;
            error = Error(foundation::kPOSIXErrorDomain, errno);
            return ReadOutcome::Failed;
        }
        if (keep) {
            // Tested before appending, so keep never grows past the limit: exactly 65536 bytes
            // pass, one more fails.
            if (keep->size() + size_t(got) > kMaxOutput) {
                error = Error::make(foundation::kPOSIXErrorDomain, EFBIG,
                                    "The hostname script produced too much output.");
                return ReadOutcome::TooMuch;
            }
            keep->append(buffer, size_t(got));
        }
    }
    return ReadOutcome::Continue;
}

Error bareError(const char *domain, long code) { return Error(domain, code); }

}  // namespace

QMSGetScriptOutput::State::Result QMSGetScriptOutput::State::run(const std::optional<std::string> &connectionName) {
    if (cancelled) return {std::nullopt, bareError(foundation::kCocoaErrorDomain, foundation::kUserCancelledError)};
    std::string path = expandedPath();
    if (!scriptFileExists(path))
        return {std::nullopt, Error::make(foundation::kCocoaErrorDomain, kFileNoSuchFileError,
                                          "The specified script file no longer exists. Please select a new file.")};
    // The regular-file test is needed because access with X_OK also succeeds for a directory that
    // may be searched.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return {std::nullopt,
                Error::make(foundation::kPOSIXErrorDomain, EACCES,
                            "The specified script is not executable. Please change the permissions of the file or "
                            "select a new one.")};

    PipeEnds out, err;
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a program launched by another thread at that
    // moment cannot inherit a writing end and hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, bareError(foundation::kPOSIXErrorDomain, errno)};
    out.read = fds[0];
    out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, bareError(foundation::kPOSIXErrorDomain, errno)};
    err.read = fds[0];
    err.write = fds[1];

    foundation::Process process(path, arguments.value_or(std::vector<std::string>{}));
    process.setStandardInput(foundation::ProcessStream::nullDevice());
    process.setStandardOutput(foundation::ProcessStream::fileDescriptor(out.write));
    process.setStandardError(foundation::ProcessStream::fileDescriptor(err.write));
    // A run that is stopped ends the programs the script started too (a shell's sleep ...).
    process.setCreatesProcessGroup(true);
    if (connectionName) process.setEnvironmentVariable("CONNECTION_NAME", *connectionName);
    if (auto launched = process.launch(); !launched) return {std::nullopt, launched.error()};
    // Only the child holds the writing ends now, so end of file comes when it (and anything it
    // passed them to) is done.
    out.closeWrite();
    err.closeWrite();

    Result result;
    std::string buffer;
    // Without this a read from a silent script would block, and neither the deadline nor a cancel
    // would be noticed. The script is already running here, so a failure has to stop it.
    for (int fd : {out.read, err.read}) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            result.error = bareError(foundation::kPOSIXErrorDomain, errno);
            stopProcess(process);
            return result;
        }
    }

    // The limit is read once, after the launch; changing it later does not affect this run. Zero
    // or less times out on the first turn.
    const double deadline = foundation::uptime() + timeoutInterval.load();
    bool outEOF = false, errEOF = false;
    std::optional<Error> failure;
    // All three conditions matter: output may remain in a pipe after the exit, and a script may
    // close its streams and keep working. A background program that inherited a stream keeps the
    // run waiting until the deadline.
    while (!(process.hasExited() && outEOF && errEOF)) {
        if (cancelled) {
            failure = bareError(foundation::kCocoaErrorDomain, foundation::kUserCancelledError);
            break;
        }
        if (foundation::uptime() >= deadline) {
            failure = Error::make(foundation::kPOSIXErrorDomain, ETIMEDOUT, "The hostname script timed out.");
            break;
        }
        Error readError;
        if (!outEOF) {
            ReadOutcome outcome = readTurn(out.read, &buffer, readError);
            if (outcome == ReadOutcome::EndOfFile) outEOF = true;
            else if (outcome != ReadOutcome::Continue) {
                failure = readError;
                break;
            }
        }
        if (!errEOF) {
            // Error output is discarded but must still be drained, or a script that writes much of
            // it would block on a full pipe.
            ReadOutcome outcome = readTurn(err.read, nullptr, readError);
            if (outcome == ReadOutcome::EndOfFile) errEOF = true;
            else if (outcome != ReadOutcome::Continue) {
                failure = readError;
                break;
            }
        }
        pollfd polls[2];
        nfds_t count = 0;
        if (!outEOF) polls[count++] = {out.read, POLLIN, 0};
        if (!errEOF) polls[count++] = {err.read, POLLIN, 0};
        // Just a wait, so its result is not needed: the next turn's reads find out what happened.
        // Finished pipes are left out because they would report a hang-up at once and make the
        // loop spin.
        if (count > 0) ::poll(polls, count, kPollMilliseconds);
        else if (!process.hasExited()) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }

    if (failure) {
        stopProcess(process);
        result.error = failure;
        return result;
    }
    // Both pipes are at end of file and the child has been reaped.
    process.waitUntilExit();
    int status = process.terminationStatus();
    if (status != 0) {
        result.error = Error::make(QMSHostnameScriptErrorDomain, status,
                                   foundation::QMSFormat("The hostname script failed (exit code %d).", status));
        return result;
    }
    // Checked on the whole text, since a single read can end in the middle of a character.
    if (!foundation::text::isValidUTF8(buffer)) {
        result.error = bareError(foundation::kCocoaErrorDomain, kFileReadInapplicableStringEncodingError);
        return result;
    }
    result.output = removingWhitespaceAndNewlines(buffer);
    return result;
}

QMSGetScriptOutput::QMSGetScriptOutput(std::optional<std::string_view> script) : s_(std::make_shared<State>()) {
    std::string trimmed = foundation::text::trim(script.value_or(std::string_view{}), true);
    // Tried before splitting, so an existing path with blanks needs no quotation marks. A null or
    // blank script leaves scriptName empty, and a run then reports a missing file.
    if (scriptFileExists(expandTilde(trimmed))) {
        s_->scriptName = trimmed;
        return;
    }
    std::vector<std::string> words = searchTerms(trimmed);
    if (words.empty()) return;
    s_->scriptName = words.front();
    if (words.size() > 1) s_->arguments = std::vector<std::string>(words.begin() + 1, words.end());
}

// Releases only this object's share of State; a run in progress goes on and still calls its
// completion.
QMSGetScriptOutput::~QMSGetScriptOutput() = default;

const std::string &QMSGetScriptOutput::scriptName() const { return s_->scriptName; }

const std::optional<std::vector<std::string>> &QMSGetScriptOutput::arguments() const { return s_->arguments; }

std::string QMSGetScriptOutput::expandedScriptPath() const { return s_->expandedPath(); }

bool QMSGetScriptOutput::scriptExists() const { return scriptFileExists(s_->expandedPath()); }

bool QMSGetScriptOutput::scriptIsExecutable() const {
    std::string path = s_->expandedPath();
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void QMSGetScriptOutput::setConnectionNameProvider(std::function<std::optional<std::string>()> provider) {
    s_->connectionNameProvider = std::move(provider);
}

double QMSGetScriptOutput::timeoutInterval() const { return s_->timeoutInterval.load(); }

void QMSGetScriptOutput::setTimeoutInterval(double seconds) { s_->timeoutInterval.store(seconds); }

// Sets a flag and returns at once. The background thread stops the program at its next turn, and a
// cancel before the launch keeps it from starting.
void QMSGetScriptOutput::cancel() { s_->cancelled = true; }

bool QMSGetScriptOutput::isCancelled() const { return s_->cancelled; }

void QMSGetScriptOutput::runWithCompletionHandler(Completion completion) {
    {
        // The lock lets just one of several simultaneous callers through. started is never reset,
        // so a failed run uses up the object as well.
        std::lock_guard lock(s_->mutex);
        if (s_->started) {
            foundation::DispatchQueue::main().async([completion = std::move(completion)] {
                if (completion) completion(std::nullopt, Error(foundation::kPOSIXErrorDomain, EBUSY));
            });
            return;
        }
        s_->started = true;
    }
    // Called on the caller's thread and after the mutex is released, so the provider may use this
    // object without deadlock.
    std::optional<std::string> connectionName;
    if (s_->connectionNameProvider) connectionName = s_->connectionNameProvider();
    foundation::DispatchQueue::global(foundation::QoS::Utility)
        .async([state = s_, connectionName = std::move(connectionName), completion = std::move(completion)] {
            State::Result result = state->run(connectionName);
            foundation::DispatchQueue::main().async([state, result = std::move(result), completion] {
                if (!completion) return;
                // Checked again because a cancel may arrive after run has returned but before this
                // block executes; it then replaces even a good result.
                if (state->cancelled)
                    completion(std::nullopt, Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
                else
                    completion(result.output, result.error);
            });
        });
}
