/*
 * Runs HTTP requests with blocking libcurl calls on worker threads and reports on a delegate
 * queue. A session makes tasks; resume() sends run() to a global queue, where it repeats
 * performOnce() for each redirect followed and each credential tried, then hands a single result
 * to deliver(). Redirects and challenges are put to the delegate synchronously, so the worker
 * waits for the answer. A running transfer learns of cancel() through an atomic flag that
 * libcurl's progress callback reads. Tasks hold their session strongly and the session holds them
 * weakly, so neither keeps the other alive in a cycle.
 */
#include "platform/system/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unistd.h>


namespace sys {

namespace {

// Used to compare header names and authentication schemes without regard to case. The unsigned
// char parameter matters: std::tolower() is undefined for negative values, which a plain char
// above 127 may have.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string describeURLError(long code) {
    switch (code) {
    case kURLErrorCancelled: return "cancelled";
    case kURLErrorBadURL: return "bad URL";
    case kURLErrorTimedOut: return "The request timed out.";
    case kURLErrorUnsupportedURL: return "unsupported URL";
    case kURLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case kURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case kURLErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case kURLErrorBadServerResponse: return "bad server response";
    case kURLErrorUserCancelledAuthentication: return "cancelled";
    case kURLErrorUserAuthenticationRequired: return "The user name or password is required.";
    case kURLErrorDataLengthExceedsMaximum: return "resource exceeds maximum size";
    case kURLErrorSecureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case kURLErrorCannotCreateFile: return "cannot create file";
    default: return "An unknown error occurred.";
    }
}

// Folds libcurl's many codes into the few that callers handle. Whatever is not listed becomes
// kURLErrorUnknown, but performOnce() still stores the raw number under "curlCode".
long urlErrorCodeFor(CURLcode code) {
    switch (code) {
    // Raised when progress() returns 1, that is after cancel().
    case CURLE_ABORTED_BY_CALLBACK: return kURLErrorCancelled;
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorUnsupportedURL;
    // The connect, stall and total time limits set in performOnce() all end in this one code.
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return kURLErrorCannotConnectToHost;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return kURLErrorNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS: return kURLErrorHTTPTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING: return kURLErrorBadServerResponse;
    case CURLE_FILESIZE_EXCEEDED: return kURLErrorDataLengthExceedsMaximum;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return kURLErrorSecureConnectionFailed;
    default: return kURLErrorUnknown;
    }
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A function-local static is initialised once even when several workers arrive together, so
// curl_global_init() runs a single time. run() calls this before its first curl_easy_init().
void ensureCurl() {
    static CurlGlobal global;
    (void)global;
}

// Where one transfer writes its body: memory, or an open temporary file.
struct Sink {
    // run() sets exactly one of memory and file, by the task's kind; writeBody() looks at file
    // first.
    std::string *memory = nullptr;
    FILE *file = nullptr;
    // Bytes stored for the current exchange; run() sets it back to 0 before each one, so the limit
    // applies to each response and not to their sum.
    size_t written = 0;
    // Largest body accepted, in bytes; 0 means no limit.
    size_t limit = 0;
    // This flag and fileFailed record why writeBody() stopped, because libcurl reports both cases
    // as the same CURLE_WRITE_ERROR.
    bool overflowed = false;
    bool fileFailed = false;
};

// The context pointer given to all three libcurl callbacks. It lives on performOnce()'s stack and
// owns neither the sink nor the flag, so it is valid only while that call runs.
struct Exchange {
    Sink *sink = nullptr;
    HTTPURLResponse response;
    const std::atomic<bool> *cancelled = nullptr;
};

// libcurl calls this for each piece of the body. Returning a count other than the one offered
// makes it abort the transfer with CURLE_WRITE_ERROR.
size_t writeBody(char *data, size_t size, size_t count, void *context) {
    auto &sink = *static_cast<Exchange *>(context)->sink;
    const size_t n = size * count;
    // Checked before storing, so a piece that would pass the limit is dropped whole. With a limit
    // of 100 and 90 bytes written, a piece of 10 is accepted and one of 11 ends the transfer.
    if (sink.limit && sink.written + n > sink.limit) {
        sink.overflowed = true;
        return 0;
    }
    if (sink.file) {
        if (std::fwrite(data, 1, n, sink.file) != n) {
            sink.fileFailed = true;
            return 0;
        }
    } else if (sink.memory) {
        sink.memory->append(data, n);
    }
    sink.written += n;
    return n;
}

// libcurl passes one complete header line per call, without a terminating null, hence the explicit
// length. The full size is returned even for lines that are skipped, since a smaller number would
// abort the transfer.
size_t readHeader(char *data, size_t size, size_t count, void *context) {
    auto &response = static_cast<Exchange *>(context)->response;
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after 100 Continue or an authentication round): start afresh.
        response.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is ignored.
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // Spaces and tabs before the value are removed; a value made only of them becomes an empty
        // string, so the field still counts as present.
        const auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        // Keys are stored in lower case because valueForHeaderField() looks them up that way. When
        // a field is repeated, the last value replaces the earlier ones.
        response.headers[lower(line.substr(0, colon))] = value;
    }
    return size * count;
}

// Called by libcurl during the transfer, also while no data arrives; a result other than 0 aborts
// it with CURLE_ABORTED_BY_CALLBACK.
int progress(void *context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange *>(context)->cancelled->load() ? 1 : 0;
}

// What the delegate gave for the last challenge, applied to the next exchange. proxy selects
// between the proxy's and the server's login options, and method is the scheme named in the
// challenge.
struct Answer {
    std::optional<URLCredential> credential;
    bool proxy = false;
    std::string method;
};

// One HTTP exchange without following redirects. The body goes to sink.
std::optional<foundation::Error> performOnce(const URLRequest &request, const URLSessionConfiguration &configuration,
                                             double remainingSeconds, const Answer &answer, Sink &sink,
                                             const std::atomic<bool> &cancelled, HTTPURLResponse &response) {
    CURL *curl = curl_easy_init();
    if (!curl) return makeURLError(kURLErrorUnknown, request.url.string());
    Exchange exchange{&sink, {}, &cancelled};
    curl_slist *headers = nullptr;
    // curl_slist_append() copies each string, so the temporaries may go; the list itself is not
    // copied by CURLOPT_HTTPHEADER and must last until the transfer is over.
    for (const auto &[name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // The body is sent at once; no "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.string().c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would not work with transfers on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to run(), which has to ask the delegate, count them and change the
    // method.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Loopback is never reached through a proxy from the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate matches the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char *bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);

    // Time-outs are kept at 1 or more because libcurl reads 0 as "use the default" or "no limit".
    // A configured 0.0002 seconds rounds to 0 ms and is raised to 1 ms.
    const long idleMs = std::max(1L, long(std::lround(configuration.timeoutIntervalForRequest * 1000)));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    // Together with the next option this is the idle time-out: the transfer ends when it stays
    // below 1 byte per second for that long. The option takes whole seconds, so 2.5 is rounded up
    // to 3.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(std::ceil(configuration.timeoutIntervalForRequest))));
    // The time left for the whole task, not for this exchange alone; run() computes it anew each
    // time.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(1L, long(std::lround(remainingSeconds * 1000))));

    // A HEAD response has no body although its headers may announce one; without this option
    // libcurl would wait for it.
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        // The explicit size lets the body contain null bytes and makes an empty POST or PUT send a
        // length of 0.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        // libcurl keeps this pointer without copying, so request must stay unchanged until
        // curl_easy_perform() returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        // CURLOPT_POSTFIELDS turns the request into a POST; this puts the real verb back while the
        // body is still sent. A GET with a body comes this way too.
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (answer.credential) {
        const std::string method = lower(answer.method);
        // A scheme other than basic or digest lets libcurl choose among those the server offers.
        const long scheme = method == "basic" ? CURLAUTH_BASIC : method == "digest" ? CURLAUTH_DIGEST : CURLAUTH_ANY;
        curl_easy_setopt(curl, answer.proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, scheme);
        curl_easy_setopt(curl, answer.proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, answer.credential->user.c_str());
        curl_easy_setopt(curl, answer.proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, answer.credential->password.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    // Progress calls are off by default; without this line progress() would not run and cancel()
    // could not interrupt a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    // Blocks the worker until the exchange ends, with the three callbacks running on this same
    // thread. An HTTP status such as 404 or 500 is not an error here: it gives CURLE_OK and a
    // filled response.
    const CURLcode result = curl_easy_perform(curl);
    std::optional<foundation::Error> error;
    if (result == CURLE_WRITE_ERROR && sink.overflowed) {
        error = makeURLError(kURLErrorDataLengthExceedsMaximum, request.url.string());
    } else if (result == CURLE_WRITE_ERROR && sink.fileFailed) {
        error = makeURLError(kURLErrorCannotCreateFile, request.url.string());
    } else if (result != CURLE_OK) {
        error = makeURLError(urlErrorCodeFor(result), request.url.string());
        error->userInfo.set("curlCode", long(result));
    } else {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char *effective = nullptr;
        // The strings returned by curl_easy_getinfo() belong to the handle, so they are copied
        // before curl_easy_cleanup().
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        exchange.response.statusCode = status;
        exchange.response.url = effective ? effective : request.url.string();
        if (status >= 300 && status < 400) {
            char *location = nullptr;
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
            // The absolute target, resolved against the request's URL.
            if (location) exchange.response.headers["location"] = location;
        }
        // The caller's response is written on success only; after an error it stays as it was.
        response = std::move(exchange.response);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return error;
}

// Other 3xx codes, such as 300 and 304, are no redirects for run() and reach the caller as
// ordinary responses.
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Takes the scheme from an authentication header: Basic realm="x" gives "Basic". When a header
// lists several challenges, only the first scheme is seen; blank text gives an empty string.
std::string firstToken(const std::string &text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    const auto end = text.find_first_of(" \t,", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Session;

// One request from resume() to its completion handler. started_ lets either resume() or an early
// cancel() claim the task, so the handler is queued once. The blocks it posts hold a shared
// pointer to it, so the caller may drop its own while the task runs.
class Task final : public URLSessionTask, public std::enable_shared_from_this<Task> {
public:
    enum class Kind { Data, Download };
    Task(std::shared_ptr<Session> session, URLRequest request, Kind kind, URLSession::DataCompletion data,
         URLSession::DownloadCompletion download)
        : session_(std::move(session)), request_(std::move(request)), kind_(kind), dataCompletion_(std::move(data)),
          downloadCompletion_(std::move(download)) {}

    void resume() override;
    // The flag is set before started_ is claimed. If the task has not started, this call claims it
    // and delivers the cancellation itself, and a later resume() does nothing; otherwise run() or
    // progress() sees the flag.
    void cancel() override { cancelled_ = true; if (!started_.exchange(true)) finishCancelledBeforeStart(); }

private:
    void run();
    void finishCancelledBeforeStart();
    void deliver(std::optional<std::string> data, std::optional<std::string> file, std::optional<HTTPURLResponse> response,
                 std::optional<foundation::Error> error);

    std::shared_ptr<Session> session_;
    URLRequest request_;
    Kind kind_;
    URLSession::DataCompletion dataCompletion_;
    URLSession::DownloadCompletion downloadCompletion_;
    std::atomic<bool> started_{false};
    // Set on any thread and read by the worker, hence atomic.
    std::atomic<bool> cancelled_{false};
};

// Holds what its tasks share: configuration, delegate and queue, none of which change after
// construction. Only tasks_ and invalidated_ do, and both are accessed under mutex_.
class Session final : public URLSession {
public:
    Session(URLSessionConfiguration configuration, std::weak_ptr<URLSessionDelegate> delegate,
            foundation::DispatchQueue queue)
        : configuration_(configuration), delegate_(std::move(delegate)), queue_(std::move(queue)) {}

    std::shared_ptr<URLSessionTask> dataTask(URLRequest request, DataCompletion completion) override {
        return track(std::make_shared<Task>(self(), std::move(request), Task::Kind::Data, std::move(completion), nullptr));
    }
    std::shared_ptr<URLSessionTask> uploadTask(URLRequest request, std::string body, DataCompletion completion) override {
        request.body = std::move(body);
        return dataTask(std::move(request), std::move(completion));
    }
    std::shared_ptr<URLSessionTask> downloadTask(URLRequest request, DownloadCompletion completion) override {
        return track(std::make_shared<Task>(self(), std::move(request), Task::Kind::Download, nullptr, std::move(completion)));
    }
    void finishTasksAndInvalidate() override {
        std::lock_guard lock(mutex_);
        // Tasks already resumed run to their end; one resumed later is delivered as cancelled,
        // because resume() checks this flag.
        invalidated_ = true;
    }
    void invalidateAndCancel() override {
        // Strong references are collected under the lock and cancelled after it is released, so no
        // task code runs while mutex_ is held.
        std::vector<std::shared_ptr<Task>> running;
        {
            std::lock_guard lock(mutex_);
            invalidated_ = true;
            for (const auto &weak : tasks_)
                if (auto task = weak.lock()) running.push_back(task);
            tasks_.clear();
        }
        for (const auto &task : running) task->cancel();
    }
    foundation::DispatchQueue delegateQueue() const override { return queue_; }

    bool isInvalidated() {
        std::lock_guard lock(mutex_);
        return invalidated_;
    }
    const URLSessionConfiguration &configuration() const { return configuration_; }
    // Null once the delegate is gone; run() then follows redirects unasked and delivers a 401 or
    // 407 as the result.
    std::shared_ptr<URLSessionDelegate> delegate() const { return delegate_.lock(); }

private:
    // Works only for a session owned by a shared_ptr, as URLSession::make() creates it.
    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
    std::shared_ptr<URLSessionTask> track(std::shared_ptr<Task> task) {
        std::lock_guard lock(mutex_);
        // Removes entries of finished tasks whenever a new one is added, so the list does not grow
        // for the life of the session.
        std::erase_if(tasks_, [](const std::weak_ptr<Task> &t) { return t.expired(); });
        tasks_.push_back(task);
        return task;
    }

    URLSessionConfiguration configuration_;
    std::weak_ptr<URLSessionDelegate> delegate_;
    foundation::DispatchQueue queue_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Task>> tasks_;
    bool invalidated_ = false;
};

void Task::resume() {
    // A second resume(), or one after cancel(), ends here.
    if (started_.exchange(true)) return;
    // The task is still queued: run() sees the flag first thing and reports the cancellation in
    // the usual way.
    if (session_->isInvalidated()) cancelled_ = true;
    auto self = shared_from_this();
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([self] { self->run(); });
}

void Task::finishCancelledBeforeStart() {
    deliver(std::nullopt, std::nullopt, std::nullopt, makeURLError(kURLErrorCancelled, request_.url.string()));
}

// Every outcome passes through here and reaches the handler on the delegate queue. A success
// carries data or a file with the response; a failure carries only the error.
void Task::deliver(std::optional<std::string> data, std::optional<std::string> file,
                   std::optional<HTTPURLResponse> response, std::optional<foundation::Error> error) {
    auto self = shared_from_this();
    session_->delegateQueue().async([self, data = std::move(data), file = std::move(file), response = std::move(response),
                                     error = std::move(error)]() mutable {
        if (self->kind_ == Kind::Data) {
            if (self->dataCompletion_) self->dataCompletion_(std::move(data), std::move(response), std::move(error));
        } else {
            if (self->downloadCompletion_) self->downloadCompletion_(file, std::move(response), std::move(error));
            // The temporary file lives only as long as the handler runs: a handler that wants to
            // keep it must move or copy it before returning.
            if (file) ::unlink(file->c_str());
        }
        // Releases what the handlers captured, which breaks the cycle when a handler holds its own
        // task.
        self->dataCompletion_ = nullptr;
        self->downloadCompletion_ = nullptr;
    });
}

// The worker's side of a task. Each pass of the loop is one HTTP exchange that ends in a failure,
// another pass with a changed request or credential, or delivery of the response.
void Task::run() {
    ensureCurl();
    const auto &configuration = session_->configuration();
    // libcurl measures its time-outs in real time, so the whole task does too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(configuration.timeoutIntervalForResource);
    std::string memory;
    Sink sink;
    sink.limit = request_.maximumResponseBytes;
    std::optional<std::string> path;
    if (kind_ == Kind::Data) {
        sink.memory = &memory;
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallowgate-download-XXXXXX";
        // mkstemp() creates the file and replaces the X characters in templ itself, so path is
        // taken from it afterwards.
        const int fd = ::mkstemp(templ.data());
        if (fd < 0 || !(sink.file = ::fdopen(fd, "w+b"))) {
            if (fd >= 0) ::close(fd);
            deliver(std::nullopt, std::nullopt, std::nullopt, makeURLError(kURLErrorCannotCreateFile, request_.url.string()));
            return;
        }
        path = templ;
    }
    // Closes and removes the temporary file here, since deliver() gets no path for a failed task
    // and so would not remove it.
    auto fail = [&](foundation::Error error) {
        if (sink.file) std::fclose(sink.file);
        if (path) ::unlink(path->c_str());
        deliver(std::nullopt, std::nullopt, std::nullopt, std::move(error));
    };

    URLRequest request = request_;
    Answer answer;
    int redirects = 0;
    int failures = 0;
    for (;;) {
        // Catches a cancellation made before the first exchange or between two of them, when no
        // progress call is running.
        if (cancelled_) return fail(makeURLError(kURLErrorCancelled, request.url.string()));
        // The deadline is fixed once, so redirects, login rounds and the delegate's thinking time
        // all use up the same allowance. With 60 seconds allowed and 45 gone, the next exchange
        // gets 15.
        const double remaining = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (remaining <= 0) return fail(makeURLError(kURLErrorTimedOut, request.url.string()));
        memory.clear();
        sink.written = 0;
        // Empties the file so that the body of a redirect or a 401 does not stay in front of the
        // final one. The flush comes first, or buffered bytes could be written after the
        // truncation.
        if (sink.file) {
            std::fflush(sink.file);
            std::rewind(sink.file);
            if (::ftruncate(::fileno(sink.file), 0) != 0) return fail(makeURLError(kURLErrorCannotCreateFile, request.url.string()));
        }
        HTTPURLResponse response;
        if (auto error = performOnce(request, configuration, remaining, answer, sink, cancelled_, response)) {
            // After cancel() the caller is told "cancelled", even if the transfer happened to fail
            // for another reason at the same moment.
            if (cancelled_) error = makeURLError(kURLErrorCancelled, request.url.string());
            return fail(std::move(*error));
        }
        const auto delegate = session_->delegate();

        // A redirect status without a location is delivered like any other response.
        if (isRedirect(response.statusCode) && response.valueForHeaderField("location")) {
            auto target = foundation::URL::parse(*response.valueForHeaderField("location"));
            if (!target) return fail(makeURLError(kURLErrorBadURL, request.url.string()));
            if (target->scheme() != "http" && target->scheme() != "https")
                return fail(makeURLError(kURLErrorUnsupportedURL, target->string()));
            // With a maximum of 3, the third redirect is followed and the fourth fails.
            if (++redirects > configuration.maximumRedirects)
                return fail(makeURLError(kURLErrorHTTPTooManyRedirects, request.url.string()));
            URLRequest next = request;
            next.url = *target;
            // A 303 turns into a GET whatever the method was; 301 and 302 do so for POST only. A
            // POST answered by 302 is repeated as GET without body or content type, while 307 and
            // 308 repeat it unchanged.
            const bool becomesGet = response.statusCode == 303 ||
                                    ((response.statusCode == 301 || response.statusCode == 302) && request.method == "POST");
            if (becomesGet) {
                next.method = "GET";
                next.body.clear();
                std::erase_if(next.headers, [](const auto &h) { return lower(h.first) == "content-type"; });
            }
            std::optional<URLRequest> decided = next;
            // The delegate may accept next, change it or return nothing. The worker waits for it,
            // so code on a serial delegate queue must not block until this task ends.
            if (delegate)
                session_->delegateQueue().sync([&] { decided = delegate->willPerformHTTPRedirection(response, next); });
            if (decided) {
                request = std::move(*decided);
                // The credential was given for the previous URL's challenge, so the new target
                // starts without one and with a failure count of 0.
                answer = {};
                failures = 0;
                continue;
            }
        } else if (response.statusCode == 401 || response.statusCode == 407) {
            const bool proxy = response.statusCode == 407;
            const auto header = response.valueForHeaderField(proxy ? "proxy-authenticate" : "www-authenticate");
            // A challenge that follows our own answer means the answer was refused.
            if (answer.credential) ++failures;
            // Without a challenge header or a delegate there is nobody to ask, and the 401 or 407
            // response itself becomes the result.
            if (header && delegate) {
                URLAuthenticationChallenge challenge;
                challenge.authenticationMethod = firstToken(*header);
                challenge.host = request.url.host();
                challenge.port = request.url.port().value_or(request.url.scheme() == "https" ? 443 : 80);
                challenge.isProxy = proxy;
                // 0 for the first challenge, 1 when the first credential was refused, and so on; a
                // delegate can use it to stop offering the same one.
                challenge.previousFailureCount = failures;
                challenge.failureResponse = response;
                std::pair<AuthChallengeDisposition, URLCredential> decision;
                session_->delegateQueue().sync([&] { decision = delegate->didReceiveChallenge(challenge); });
                if (decision.first == AuthChallengeDisposition::CancelAuthenticationChallenge)
                    return fail(makeURLError(kURLErrorCancelled, request.url.string()));
                // Any other decision falls through and delivers the 401 or 407 response with its
                // body.
                if (decision.first == AuthChallengeDisposition::UseCredential) {
                    answer = {decision.second, proxy, challenge.authenticationMethod};
                    continue;
                }
            }
        }

        if (sink.file) {
            // Buffered bytes may meet a full disk only now, so the flush decides whether the
            // download succeeded.
            const bool ok = std::fflush(sink.file) == 0;
            std::fclose(sink.file);
            // Cleared so that fail() does not close the file a second time.
            sink.file = nullptr;
            if (!ok) return fail(makeURLError(kURLErrorCannotCreateFile, request.url.string()));
            deliver(std::nullopt, path, std::move(response), std::nullopt);
        } else {
            deliver(std::move(memory), std::nullopt, std::move(response), std::nullopt);
        }
        return;
    }
}

}  // namespace

// The text comes from describeURLError(); the failing URL is added to userInfo only when it is not
// empty.
foundation::Error makeURLError(long code, const std::string &failingURL) {
    auto error = foundation::Error::make(kURLErrorDomain, code, describeURLError(code));
    if (!failingURL.empty()) error.userInfo.set(kURLErrorFailingURLStringKey, failingURL);
    return error;
}

void URLRequest::setValue(const std::string &value, const std::string &field) {
    const std::string key = lower(field);
    // Removes every spelling of the name, so setting "content-type" replaces an earlier
    // "Content-Type" instead of sending both.
    std::erase_if(headers, [&](const auto &h) { return lower(h.first) == key; });
    headers.emplace_back(field, value);
}

// Finds names in any case, provided the map's keys are lower case, as readHeader() stores them.
std::optional<std::string> HTTPURLResponse::valueForHeaderField(const std::string &name) const {
    const auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::string HTTPURLResponse::localizedStringForStatusCode(long statusCode) {
    static const std::map<long, const char *> texts = {
        {100, "continue"}, {101, "switching protocols"}, {200, "no error"}, {201, "created"}, {202, "accepted"},
        {203, "non-authoritative information"}, {204, "no content"}, {205, "reset content"}, {206, "partial content"},
        {207, "multi-status"}, {300, "multiple choices"}, {301, "moved permanently"}, {302, "found"},
        {303, "see other"}, {304, "not modified"}, {305, "use proxy"}, {307, "temporarily redirected"},
        {308, "permanent redirect"}, {400, "bad request"}, {401, "unauthorized"}, {402, "payment required"},
        {403, "forbidden"}, {404, "not found"}, {405, "method not allowed"}, {406, "unacceptable"},
        {407, "proxy authentication required"}, {408, "request timed out"}, {409, "conflict"}, {410, "no longer exists"},
        {411, "length required"}, {412, "precondition failed"}, {413, "request too large"},
        {414, "requested URL too long"}, {415, "unsupported media type"}, {416, "requested range not satisfiable"},
        {417, "expectation failed"}, {422, "unprocessable entity"}, {423, "locked"}, {424, "failed dependency"},
        {429, "too many requests"}, {500, "internal server error"}, {501, "unimplemented"}, {502, "bad gateway"},
        {503, "service unavailable"}, {504, "gateway timed out"}, {505, "unsupported version"},
        {507, "insufficient storage"},
    };
    // Exact texts come first, then one for the class: 404 gives "not found", 499 "client error".
    // Numbers outside 100 to 599 end in the last line.
    if (const auto it = texts.find(statusCode); it != texts.end()) return it->second;
    if (statusCode >= 100 && statusCode < 200) return "informational";
    if (statusCode >= 200 && statusCode < 300) return "success";
    if (statusCode >= 300 && statusCode < 400) return "redirected";
    if (statusCode >= 400 && statusCode < 500) return "client error";
    if (statusCode >= 500 && statusCode < 600) return "server error";
    return "server error";
}

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration, std::weak_ptr<URLSessionDelegate> delegate,
                                             foundation::DispatchQueue delegateQueue) {
    // Without a queue from the caller the session gets a serial one of its own, so its callbacks
    // do not overlap.
    if (!delegateQueue.valid()) delegateQueue = foundation::DispatchQueue::serial("app.tallowgate.urlsession");
    return std::make_shared<Session>(configuration, std::move(delegate), std::move(delegateQueue));
}

}  // namespace sys
