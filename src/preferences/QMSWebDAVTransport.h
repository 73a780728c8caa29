#pragma once
// Moves backup files between the application and one folder on a WebDAV server with plain PUT
// and GET on single files; it never lists, creates or deletes anything. One transport serves one
// operation: the owner keeps it while the operation runs, then finishes and invalidates its
// session and drops it.
//
// The Basic credentials go with the first request; a Basic or Digest challenge of the folder's
// own host (never a proxy) is answered once with the same credentials (libcurl computes Digest
// on the answering request). A further challenge of that host means the server refused them:
// the operation ends with the HTTP 401 error of QMSWebDAVErrorDomain. Every other challenge is
// cancelled (kURLErrorUserCancelledAuthentication).
// Redirects are never followed: the 3xx is the result. A download is stopped as soon as its
// body passes the backup size limit, so a hostile server cannot fill the disk.
//
// Completions run on the main queue, exactly once per operation, also when the transport was
// dropped meanwhile.

#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/system/URLSession.h"

inline constexpr const char *QMSWebDAVErrorDomain = "com.tallowgate.webdav";
// Codes of QMSWebDAVErrorDomain besides the HTTP statuses.
inline constexpr long QMSWebDAVErrorTooLarge = 1;
inline constexpr long QMSWebDAVErrorConfiguration = 2;
inline constexpr long QMSWebDAVErrorKeychain = 3;
inline constexpr const char *QMSWebDAVLatestBackupFilename = "Tallowgate-latest.tallowgatebackup";

// An error of QMSWebDAVErrorDomain with its localized text (code 1 to 3, or an HTTP status; 401
// says the user name or password was refused).
foundation::Error QMSWebDAVError(long code);

class QMSWebDAVTransport final : public sys::URLSessionDelegate,
                                 public std::enable_shared_from_this<QMSWebDAVTransport> {
public:
    using UploadCompletion = std::function<void(std::optional<foundation::Error>)>;
    using DownloadCompletion = std::function<void(std::optional<std::string>, std::optional<foundation::Error>)>;

    // 30 s without traffic, 120 s for a whole transfer.
    static sys::URLSessionConfiguration defaultConfiguration();
    // directoryURL: an HTTP or HTTPS folder URL the caller validated.
    static std::shared_ptr<QMSWebDAVTransport> make(foundation::URL directoryURL, std::string username,
                                                    std::string password,
                                                    sys::URLSessionConfiguration configuration = defaultConfiguration());

    const foundation::URL &directoryURL() const { return directoryURL_; }
    // "Basic " and the Base64 of "user:password".
    const std::string &authorization() const { return authorization_; }
    const std::shared_ptr<sys::URLSession> &session() const { return session_; }
    void setSession(std::shared_ptr<sys::URLSession> session) { session_ = std::move(session); }

    // Session delegate: redirects end the task with their 3xx; challenges as described above.
    std::optional<sys::URLRequest> willPerformHTTPRedirection(const sys::HTTPURLResponse &, sys::URLRequest) override {
        return std::nullopt;
    }
    std::pair<sys::AuthChallengeDisposition, sys::URLCredential> didReceiveChallenge(
        const sys::URLAuthenticationChallenge &challenge) override;
    // The rule alone: what a challenge gets for a folder on directoryHost.
    static sys::AuthChallengeDisposition dispositionForChallenge(const sys::URLAuthenticationChallenge &challenge,
                                                                 const std::string &directoryHost);

    // The request for a file of the folder (the name escaped as one path segment).
    sys::URLRequest requestForFilename(const std::string &filename, const std::string &method) const;
    // A status outside 2xx (not 0) as a QMSWebDAVErrorDomain error, before any network error;
    // else the network error; nothing on success.
    static std::optional<foundation::Error> errorForResponse(const std::optional<sys::HTTPURLResponse> &response,
                                                             const std::optional<foundation::Error> &networkError);

    void uploadData(std::string data, const std::string &filename, UploadCompletion completion);
    // Fetches QMSWebDAVLatestBackupFilename; the bytes or the error.
    void downloadLatest(DownloadCompletion completion);

    QMSWebDAVTransport(foundation::URL directoryURL, std::string username, std::string password);

private:
    // A cancelled task ends with kURLErrorCancelled; one whose challenge we cancelled reports the
    // refused credentials (HTTP 401), or kURLErrorUserCancelledAuthentication for any other
    // challenge, instead.
    std::optional<foundation::Error> translated(const std::optional<sys::HTTPURLResponse> &response,
                                                std::optional<foundation::Error> error);
    // An upload refused with 404 or 409 (the folder is not there) says so and names the folder;
    // the status stays the error's code.
    std::optional<foundation::Error> uploadError(std::optional<foundation::Error> error) const;

    foundation::URL directoryURL_;
    std::string authorization_;
    std::string username_, password_;
    std::shared_ptr<sys::URLSession> session_;
    // URLs whose challenge was cancelled, each with whether the folder's server had refused the
    // credentials; touched on the session's serial queue only.
    std::map<std::string, bool> cancelledChallenges_;
};
