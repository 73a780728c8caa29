#pragma once
// HTTP and HTTPS loading over libcurl: data, upload and download-to-file tasks on an ephemeral
// session (no cookies, caches or stored credentials), with an idle and a total time-out, a
// delegate that decides redirects and authentication challenges, and completions delivered on
// one serial queue. TLS peers are always verified against the system's CA store (SSL_CERT_FILE
// names another bundle, as tests do); there is no way to switch that off.
//
// Failures are errors of kURLErrorDomain with the URL-loading system's codes (kURLErrorTimedOut,
// ...); an HTTP status is never an error: the response carries it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

namespace sys {

inline constexpr const char *kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char *kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
inline constexpr long kURLErrorUnknown = -1;
inline constexpr long kURLErrorCancelled = -999;
inline constexpr long kURLErrorBadURL = -1000;
inline constexpr long kURLErrorTimedOut = -1001;
inline constexpr long kURLErrorUnsupportedURL = -1002;
inline constexpr long kURLErrorCannotFindHost = -1003;
inline constexpr long kURLErrorCannotConnectToHost = -1004;
inline constexpr long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr long kURLErrorNotConnectedToInternet = -1009;
inline constexpr long kURLErrorBadServerResponse = -1011;
inline constexpr long kURLErrorUserCancelledAuthentication = -1012;
inline constexpr long kURLErrorUserAuthenticationRequired = -1013;
inline constexpr long kURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr long kURLErrorSecureConnectionFailed = -1200;
inline constexpr long kURLErrorServerCertificateUntrusted = -1202;
inline constexpr long kURLErrorCannotCreateFile = -3000;

// The error of a URL-loading code, with the system's description of it and the failing URL.
foundation::Error makeURLError(long code, const std::string &failingURL = {});

struct URLRequest {
    explicit URLRequest(foundation::URL url) : url(std::move(url)) {}
    foundation::URL url;
    std::string method = "GET";
    // Header fields in the order given; names as written.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as the body when not empty (an upload task's body replaces it).
    std::string body;
    // A response body longer than this fails the task with kURLErrorDataLengthExceedsMaximum
    // (0: no limit).
    size_t maximumResponseBytes = 0;

    void setValue(const std::string &value, const std::string &field);
};

struct HTTPURLResponse {
    // The URL that answered (after redirects that were followed).
    std::string url;
    long statusCode = 0;
    // Header fields of the final response, names lower-cased; a repeated field keeps its last value.
    std::map<std::string, std::string> headers;

    // The value of a header field, by name in any letter case.
    std::optional<std::string> valueForHeaderField(const std::string &name) const;
    // The system's short text for a status ("not found", "internal server error", ...).
    static std::string localizedStringForStatusCode(long statusCode);
};

struct URLCredential {
    std::string user;
    std::string password;
};

struct URLAuthenticationChallenge {
    // "Basic", "Digest", "Bearer", ... as the server named it in its challenge.
    std::string authenticationMethod;
    std::string host;
    int port = 0;
    // True for a 407 of a proxy, false for a 401 of the server.
    bool isProxy = false;
    // How many answers to challenges of this request were already refused.
    int previousFailureCount = 0;
    // The challenge response itself.
    HTTPURLResponse failureResponse;
};

enum class AuthChallengeDisposition {
    UseCredential,          // retry the request with the credential
    PerformDefaultHandling, // no credential: the challenge response becomes the result
    CancelAuthenticationChallenge,  // the task fails with kURLErrorCancelled
};

// Decides, on the session's delegate queue, what the session does with redirects and challenges.
class URLSessionDelegate {
public:
    virtual ~URLSessionDelegate() = default;
    // The request to follow a redirect with, or nothing to stop there: the 3xx response then
    // becomes the task's result. By default every redirect is followed.
    virtual std::optional<URLRequest> willPerformHTTPRedirection(const HTTPURLResponse &response, URLRequest newRequest) {
        return newRequest;
    }
    // The answer to an authentication challenge. By default: no credential.
    virtual std::pair<AuthChallengeDisposition, URLCredential> didReceiveChallenge(const URLAuthenticationChallenge &) {
        return {AuthChallengeDisposition::PerformDefaultHandling, {}};
    }
};

struct URLSessionConfiguration {
    // Seconds a task waits without receiving or sending any data (connecting included).
    double timeoutIntervalForRequest = 60;
    // Seconds a whole task may take.
    double timeoutIntervalForResource = 7 * 24 * 3600;
    // Redirects followed in one task before it fails with kURLErrorHTTPTooManyRedirects.
    int maximumRedirects = 16;

    // No cookies, caches or credentials kept beyond a task; the only kind this session offers.
    static URLSessionConfiguration ephemeral() { return {}; }
};

class URLSessionTask {
public:
    virtual ~URLSessionTask() = default;
    // Starts the task (once; later calls do nothing).
    virtual void resume() = 0;
    // Stops a running or not yet started task: it completes with kURLErrorCancelled.
    virtual void cancel() = 0;
};

class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    using DataCompletion = std::function<void(std::optional<std::string> data, std::optional<HTTPURLResponse> response,
                                              std::optional<foundation::Error> error)>;
    // The temporary file is removed once the completion returns: move or read it there.
    using DownloadCompletion = std::function<void(std::optional<std::string> location,
                                                  std::optional<HTTPURLResponse> response,
                                                  std::optional<foundation::Error> error)>;

    // A session. The delegate is held weakly; completions and delegate calls run on
    // delegateQueue, which must be serial (a new serial queue when not given).
    static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration = URLSessionConfiguration::ephemeral(),
                                            std::weak_ptr<URLSessionDelegate> delegate = {},
                                            foundation::DispatchQueue delegateQueue = {});
    virtual ~URLSession() = default;

    // A task that loads request and hands the body, the response or the error to completion.
    virtual std::shared_ptr<URLSessionTask> dataTask(URLRequest request, DataCompletion completion) = 0;
    // A task that sends body with request (its method as given, e.g. "PUT" or "POST").
    virtual std::shared_ptr<URLSessionTask> uploadTask(URLRequest request, std::string body, DataCompletion completion) = 0;
    // A task that writes the body to a temporary file.
    virtual std::shared_ptr<URLSessionTask> downloadTask(URLRequest request, DownloadCompletion completion) = 0;

    // Lets running tasks finish; new tasks fail at once with kURLErrorCancelled.
    virtual void finishTasksAndInvalidate() = 0;
    // Cancels every running task and refuses new ones.
    virtual void invalidateAndCancel() = 0;
    // The queue completions and delegate calls run on.
    virtual foundation::DispatchQueue delegateQueue() const = 0;
};

}  // namespace sys
