/*
 * Sends one backup file by PUT or fetches the latest one by GET, and turns whatever the session
 * reports into a single optional error. A request carries the credentials from the start, and
 * didReceiveChallenge decides whether they may be sent again. Cancelled challenges are noted in a
 * map that translated reads when the task ends, so the session must deliver challenges and
 * completions on its one serial queue. Errors are settled on that queue, and only the finished
 * result hops to the main queue. A session has to be set before either transfer starts.
 */
#include "preferences/QMSWebDAVTransport.h"


#include "model/QMSLocalization.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
#include "preferences/QMSBackupService.h"

using foundation::Error;

namespace {


bool equalsIgnoringCase(const std::string &a, const std::string &b) { return foundation::text::caseInsensitiveCompare(a, b) == 0; }

bool isBasicOrDigest(const std::string &method) {
    return equalsIgnoringCase(method, "Basic") || equalsIgnoringCase(method, "Digest");
}

}  // namespace

// Codes 1 to 3 can share one number space with HTTP statuses because statuses start at 100.
// Anything without its own case is worded as a status: 503 gives the text for HTTP 503 and keeps
// 503 as the error's code.
Error QMSWebDAVError(long code) {
    switch (code) {
    case QMSWebDAVErrorTooLarge:
        return Error::make(QMSWebDAVErrorDomain, code, QMSLocalizedString("The selected backup file is invalid or too large."));
    case QMSWebDAVErrorConfiguration:
        return Error::make(QMSWebDAVErrorDomain, code,
                           QMSLocalizedString("Enter an HTTP or HTTPS folder URL, username, and password. Do not include "
                                              "credentials or a query in the URL."));
    case QMSWebDAVErrorKeychain:
        return Error::make(QMSWebDAVErrorDomain, code, QMSLocalizedString("The WebDAV password could not be saved to Keychain."));
    case 401:
        return Error::make(QMSWebDAVErrorDomain, code,
                           QMSLocalizedString("The WebDAV server refused the user name or password (HTTP 401)."));
    default:
        return Error::make(QMSWebDAVErrorDomain, code, foundation::QMSFormat(QMSLocalizedString("WebDAV server returned HTTP %ld."), code));
    }
}

sys::URLSessionConfiguration QMSWebDAVTransport::defaultConfiguration() {
    auto configuration = sys::URLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = 30;
    configuration.timeoutIntervalForResource = 120;
    return configuration;
}

// The authorization text is built from the parameters before they are moved into the members.
// Members initialize in declaration order, so authorization_ must stay declared ahead of username_
// and password_, or it would encode moved-from strings. For "user" and "pass" it becomes "Basic
// dXNlcjpwYXNz".
QMSWebDAVTransport::QMSWebDAVTransport(foundation::URL directoryURL, std::string username, std::string password)
    : directoryURL_(std::move(directoryURL)),
      authorization_("Basic " + foundation::base64Encode(username + ":" + password)),
      username_(std::move(username)),
      password_(std::move(password)) {}

std::shared_ptr<QMSWebDAVTransport> QMSWebDAVTransport::make(foundation::URL directoryURL, std::string username,
                                                             std::string password,
                                                             sys::URLSessionConfiguration configuration) {
    // The session needs its delegate when it is created, so the transport comes first and receives
    // the session afterwards. Shared ownership is also what lets the transfers obtain a weak
    // pointer to it.
    auto transport = std::make_shared<QMSWebDAVTransport>(std::move(directoryURL), std::move(username), std::move(password));
    transport->setSession(sys::URLSession::make(configuration, transport));
    return transport;
}

sys::AuthChallengeDisposition QMSWebDAVTransport::dispositionForChallenge(const sys::URLAuthenticationChallenge &challenge,
                                                                          const std::string &directoryHost) {
    // Methods other than Basic and Digest, such as a server trust check, are left to the session's
    // default handling; cancelling them here would end the connection.
    if (!isBasicOrDigest(challenge.authenticationMethod)) return sys::AuthChallengeDisposition::PerformDefaultHandling;
    // The password goes only to the folder's own host, and only while no attempt has failed. With
    // a previousFailureCount of 1 the same credentials would just be refused again.
    if (challenge.isProxy || !equalsIgnoringCase(challenge.host, directoryHost) || challenge.previousFailureCount != 0)
        return sys::AuthChallengeDisposition::CancelAuthenticationChallenge;
    return sys::AuthChallengeDisposition::UseCredential;
}

std::pair<sys::AuthChallengeDisposition, sys::URLCredential> QMSWebDAVTransport::didReceiveChallenge(
    const sys::URLAuthenticationChallenge &challenge) {
    const auto disposition = dispositionForChallenge(challenge, directoryURL_.host());
    if (disposition == sys::AuthChallengeDisposition::UseCredential) return {disposition, {username_, password_}};
    if (disposition == sys::AuthChallengeDisposition::CancelAuthenticationChallenge) {
        // A second challenge of the folder's own server means it refused the credentials.
        const bool refused = !challenge.isProxy && challenge.previousFailureCount != 0 &&
                             equalsIgnoringCase(challenge.host, directoryURL_.host());
        // The key is the failing URL, the same text translated later looks up in the error. True
        // means refused credentials; false means a proxy or another host asked.
        cancelledChallenges_[challenge.failureResponse.url] = refused;
    }
    return {disposition, {}};
}

sys::URLRequest QMSWebDAVTransport::requestForFilename(const std::string &filename, const std::string &method) const {
    std::string text = directoryURL_.string();
    // Exactly one slash joins folder and name: both /dav and /dav/ lead to /dav/name.
    if (text.empty() || text.back() != '/') text += '/';
    text += foundation::escapedPathSegment(filename);
    sys::URLRequest request(foundation::URL::parse(text).value_or(directoryURL_));
    request.method = method;
    request.setValue(authorization_, "Authorization");
    request.setValue("application/octet-stream", "Content-Type");
    return request;
}

std::optional<Error> QMSWebDAVTransport::errorForResponse(const std::optional<sys::HTTPURLResponse> &response,
                                                          const std::optional<Error> &networkError) {
    // The status wins because it says more than the network error that may accompany it. A 301
    // counts as a failure, since redirects are not followed. Status 0 falls through, and a 200
    // whose transfer broke off still returns the network error.
    if (response && response->statusCode != 0 && (response->statusCode < 200 || response->statusCode > 299))
        return QMSWebDAVError(response->statusCode);
    return networkError;
}

std::optional<Error> QMSWebDAVTransport::translated(const std::optional<sys::HTTPURLResponse> &response,
                                                    std::optional<Error> error) {
    // A cancelled error whose URL is not in the map was not caused by a challenge, for instance
    // when the task itself was cancelled, and stays as it is.
    if (error && error->is(sys::kURLErrorDomain, sys::kURLErrorCancelled)) {
        const auto failing = error->userInfo.string(sys::kURLErrorFailingURLStringKey);
        if (auto cancelled = cancelledChallenges_.find(failing); cancelled != cancelledChallenges_.end()) {
            if (cancelled->second) return QMSWebDAVError(401);
            // This replaces only the network error; a response with a status outside 2xx still
            // takes precedence below.
            error = sys::makeURLError(sys::kURLErrorUserCancelledAuthentication, failing);
        }
    }
    // Stopped at the size limit: the backup is too large, whatever the server meant.
    if (error && error->is(sys::kURLErrorDomain, sys::kURLErrorDataLengthExceedsMaximum))
        return QMSWebDAVError(QMSWebDAVErrorTooLarge);
    return errorForResponse(response, error);
}

std::optional<Error> QMSWebDAVTransport::uploadError(std::optional<Error> error) const {
    // Only uploads pass through here. On a download, 404 may simply mean that no backup has been
    // stored yet, so blaming the folder would mislead.
    if (!error || error->domain != QMSWebDAVErrorDomain || (error->code != 404 && error->code != 409)) return error;
    const std::string folder = directoryURL_.path().empty() ? std::string("/") : directoryURL_.path();
    return Error::make(QMSWebDAVErrorDomain, error->code,
                       foundation::QMSFormat(QMSLocalizedString("The folder “%@” does not exist on the WebDAV server."), folder));
}

void QMSWebDAVTransport::uploadData(std::string data, const std::string &filename, UploadCompletion completion) {
    auto request = requestForFilename(filename, "PUT");
    // The completion holds the transport weakly, so a running task does not keep it alive through
    // this capture. If it is gone, the static errorForResponse still yields a result, but without
    // the challenge and folder wording.
    std::weak_ptr<QMSWebDAVTransport> weak = weak_from_this();
    auto task = session_->uploadTask(
        std::move(request), std::move(data),
        [weak, completion = std::move(completion)](std::optional<std::string>, std::optional<sys::HTTPURLResponse> response,
                                                   std::optional<Error> networkError) {
            auto self = weak.lock();
            // Translation happens before the hop to the main queue because cancelledChallenges_
            // has no lock.
            auto error = self ? self->uploadError(self->translated(response, std::move(networkError)))
                              : errorForResponse(response, networkError);
            foundation::DispatchQueue::main().async([completion, error] { completion(error); });
        });
    task->resume();
}

void QMSWebDAVTransport::downloadLatest(DownloadCompletion completion) {
    auto request = requestForFilename(QMSWebDAVLatestBackupFilename, "GET");
    // Lets the session stop an oversized body during the transfer; translated then reports it as
    // too large, even if the status was 500.
    request.maximumResponseBytes = QMSSettingsBackupMaximumSize;
    std::weak_ptr<QMSWebDAVTransport> weak = weak_from_this();
    auto task = session_->downloadTask(
        std::move(request),
        [weak, completion = std::move(completion)](std::optional<std::string> location,
                                                   std::optional<sys::HTTPURLResponse> response,
                                                   std::optional<Error> networkError) {
            auto self = weak.lock();
            auto error = self ? self->translated(response, std::move(networkError)) : errorForResponse(response, networkError);
            std::optional<std::string> data;
            // Success without a file would leave nothing to read, so it becomes an error; past
            // this line a missing error guarantees a location.
            if (!error && !location) error = sys::makeURLError(sys::kURLErrorCannotCreateFile);
            if (!error) {
                // The session removes its temporary file when this returns.
                auto bytes = foundation::readFile(*location);
                if (!bytes) {
                    // The size is checked again on the bytes actually read, and a file of exactly
                    // the maximum size is accepted. Each path sets either data or error, so the
                    // completion never receives both or neither.
                    error = Error::posix(EIO);
                } else if (bytes->size() > QMSSettingsBackupMaximumSize) {
                    error = QMSWebDAVError(QMSWebDAVErrorTooLarge);
                } else {
                    data = std::move(*bytes);
                }
            }
            foundation::DispatchQueue::main().async([completion, data = std::move(data), error] { completion(data, error); });
        });
    task->resume();
}
