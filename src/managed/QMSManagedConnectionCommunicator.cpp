/*
 * Sends requests to a ticket server and turns the answers into a configuration or an error text.
 * The public requests build a URL and pass it to one shared loader; a GET parks its parsed reply
 * in the configuration data, a POST in the post response, and the wrapping completion fetches it
 * from there and judges the "statusCode" inside the JSON. Storing and fetching happen in the same
 * main-queue block, so another reply cannot slip in between. One mutex guards the fields and is
 * released before callbacks or checks run, and a pending request holds a strong reference to the
 * communicator.
 */
#include "managed/QMSManagedConnectionCommunicator.h"

#include "managed/QMSTicketServerReply.h"
#include "model/QMSConnection.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSUser.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "platform/system/URLSession.h"

namespace ConfigKey = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kTicketSegment = "ticket";


// One request on a new ephemeral session; the completion runs on the main queue with the body,
// the HTTP status (0 without a response) and the transport error.
using LoadCompletion = std::function<void(std::optional<std::string> body, long status, std::optional<foundation::Error> error)>;
// Callers must look at the error before they touch the body, which is empty for a URL that does
// not parse.
void load(const std::string &url, std::optional<std::string> postBody, LoadCompletion completion) {
    auto parsed = foundation::URL::parse(url);
    if (!parsed) {
        // Even this early failure is queued, not called directly, so the completion does not run
        // before load has returned, just as with a real request.
        foundation::DispatchQueue::main().async(
            [completion, url] { completion(std::nullopt, 0, sys::makeURLError(sys::kURLErrorBadURL, url)); });
        return;
    }
    sys::URLRequest request(*parsed);
    request.maximumResponseBytes = QMSTicketServerReplyMaximumBytes;
    auto session = sys::URLSession::make();
    // The closure holds the session, which is otherwise only a local of this function, so that it
    // lasts until the reply arrives; it is then invalidated, as it serves one request.
    auto done = [completion, session](std::optional<std::string> data, std::optional<sys::HTTPURLResponse> response,
                                      std::optional<foundation::Error> error) {
        session->finishTasksAndInvalidate();
        const long status = response ? response->statusCode : 0;
        foundation::DispatchQueue::main().async([completion, data = std::move(data), status, error = std::move(error)] {
            completion(data, status, error);
        });
    };
    // The presence of a body picks the method, not its content: an empty string would still be
    // posted.
    if (postBody) {
        request.method = "POST";
        request.setValue("application/json", "Accept");
        request.setValue("application/json", "Content-Type");
        session->uploadTask(std::move(request), std::move(*postBody), done)->resume();
    } else {
        session->dataTask(std::move(request), done)->resume();
    }
}

// A reply that is no usable JSON object: when the server answered with an error status, that is
// what it said (a server error page is no malformed reply); otherwise it is malformed.
bool isErrorStatus(long status) { return status != 0 && (status < 200 || status > 299); }

// The text is localised before the status is filled in, so the lookup sees the constant with its
// placeholder. Status 503 then reads "(HTTP 503)".
std::string serverErrorText(long status) {
    return foundation::QMSFormat(QMSLocalizedString(QMSTicketErrorServerStatus), status);
}

}  // namespace

// The constructor is private, so std::make_shared cannot be used; shared ownership is required
// because the requests call shared_from_this.
std::shared_ptr<QMSManagedConnectionCommunicator> QMSManagedConnectionCommunicator::init() {
    return std::shared_ptr<QMSManagedConnectionCommunicator>(new QMSManagedConnectionCommunicator());
}

std::string QMSManagedConnectionCommunicator::ticketServer() const {
    std::lock_guard lock(mutex_);
    return ticketServer_;
}

void QMSManagedConnectionCommunicator::setTicketServer(std::string server) {
    std::lock_guard lock(mutex_);
    ticketServer_ = std::move(server);
}

std::optional<Dictionary> QMSManagedConnectionCommunicator::configurationData() const {
    std::lock_guard lock(mutex_);
    return configurationData_;
}

void QMSManagedConnectionCommunicator::setApplicationVersion(std::string version) {
    std::lock_guard lock(mutex_);
    applicationVersion_ = std::move(version);
}

void QMSManagedConnectionCommunicator::setAdministratorCheck(std::function<bool()> check) {
    std::lock_guard lock(mutex_);
    administratorCheck_ = std::move(check);
}

// The check is copied out and called without the lock: one that called back into this object would
// otherwise deadlock, as std::mutex is not recursive.
bool QMSManagedConnectionCommunicator::userIsAdministrator() const {
    std::function<bool()> check;
    {
        std::lock_guard lock(mutex_);
        check = administratorCheck_;
    }
    return check ? check() : QMSUser::currentUser()->isMemberOfAdminGroup();
}

void QMSManagedConnectionCommunicator::setUUIDInUseCheck(std::function<bool(const std::string &)> check) {
    std::lock_guard lock(mutex_);
    uuidInUse_ = std::move(check);
}

// action becomes part of the format string itself, so it has to be a plain word without percent
// signs, like the three used below. The server is inserted as it stands; only the number and the
// UUID are escaped.
std::string QMSManagedConnectionCommunicator::requestURL(const std::string &server, const std::string &number,
                                                         const std::string &uuid, const std::string &action) {
    return foundation::QMSFormat("%@/%@/%@/%@/" + action, server, kTicketSegment, foundation::escapedPathSegment(number),
                                 foundation::escapedPathSegment(uuid));
}

// Entries are joined with a comma and a blank: a=1 and b=2 give UserInfo={a=1, b=2}, and an error
// without any gives UserInfo={}.
std::string QMSManagedConnectionCommunicator::fullDescription(const foundation::Error &error) {
    std::string info;
    for (const auto &key : error.userInfo.keys()) {
        info += (info.empty() ? "" : ", ") + key + "=" + error.userInfo[key].description();
    }
    return foundation::QMSFormat("Error Domain=%@ Code=%ld \"%@\" UserInfo={%@}", error.domain, error.code,
                                 error.localizedDescription(), info);
}

// Success here only means that a usable JSON object came back. Whether the server accepted the
// update is decided in postConnectionStatusForConnection from the stored reply.
void QMSManagedConnectionCommunicator::postToURLString(const std::string &url, const Dictionary &dictionary,
                                                       ErrorCompletion completion) {
    foundation::JSONWriteOptions options;
    options.pretty = true;
    auto self = shared_from_this();
    load(url, foundation::toJSON(Value(dictionary), options),
         [self, completion](std::optional<std::string> body, long status, std::optional<foundation::Error> error) {
             if (error) {
                 QMS_LOG_DEBUG("Protocol error saving config to server.");
                 completion(fullDescription(*error));
                 return;
             }
             auto reply = QMSParseTicketServerReply(*body);
             if (!reply && isErrorStatus(status)) {
                 QMS_LOG_DEBUG("Error was: the ticket server answered HTTP %ld without a JSON reply", status);
                 completion(serverErrorText(status));
                 return;
             }
             if (!reply) {
                 // Parsed a second time only to find the reason: broken text yields the parser's
                 // own error, while JSON that parses but was still refused gets a general format
                 // error.
                 auto parsed = foundation::parseJSON(*body);
                 auto readError = parsed ? foundation::Error::make(foundation::kCocoaErrorDomain, 3840,
                                                                  "The data couldn't be read because it isn't in the correct format.")
                                         : parsed.error();
                 QMS_LOG_DEBUG("Error was: %@", fullDescription(readError));
                 completion(fullDescription(readError));
                 return;
             }
             {
                 // Scoped so that the mutex is free before the completion runs, since the one from
                 // postConnectionStatusForConnection locks it again to take the reply.
                 std::lock_guard lock(self->mutex_);
                 self->postResponse_ = std::move(reply);
             }
             completion(std::nullopt);
         });
}

void QMSManagedConnectionCommunicator::getDictionaryFromURLString(const std::string &url,
                                                                  std::function<void(std::string error)> completion) {
    auto self = shared_from_this();
    load(url, std::nullopt, [self, completion](std::optional<std::string> body, long status, std::optional<foundation::Error> error) {
        // Stays empty exactly when a reply was parsed: the one branch below that sets no text is
        // the one whose condition fills the reply.
        std::string text;
        std::optional<Dictionary> reply;
        // An over-long body is the server's fault, not the network's.
        if (error && error->code != sys::kURLErrorDataLengthExceedsMaximum) {
            QMS_LOG_DEBUG("Error getting JSON config from server: %@", error->localizedDescription());
            text = QMSTicketErrorCommunication;
        } else if (!error && (reply = QMSParseTicketServerReply(*body))) {
            QMS_LOG_DEBUG("Config from JSON: %@", Value(*reply));
        } else if (isErrorStatus(status)) {
            // An over-long body gets here or to the last branch as well. If its response had
            // status 502 the text names HTTP 502; with status 200 it counts as malformed.
            QMS_LOG_DEBUG("Error converting JSON config from server: the server answered HTTP %ld", status);
            text = serverErrorText(status);
        } else {
            QMS_LOG_DEBUG("Error converting JSON config from server: %@", error ? error->localizedDescription() : "not a JSON object");
            text = QMSTicketErrorMalformed;
        }
        {
            // Stored on failure too, so that an earlier reply cannot be taken for the answer to
            // this request.
            std::lock_guard lock(self->mutex_);
            self->configurationData_ = std::move(reply);
        }
        completion(text);
    });
}

// Works on its own copy, so the configuration data keeps the reply as it was received.
std::optional<Dictionary> QMSManagedConnectionCommunicator::mungeManagedProxyConfigFromServer(Dictionary reply,
                                                                                             std::string &error) const {
    std::string version;
    {
        std::lock_guard lock(mutex_);
        version = applicationVersion_;
    }
    if (version.empty()) version = foundation::Bundle::main().shortVersion();
    if (!QMSClientVersionSatisfies(version, reply["minClientVersion"])) {
        QMS_LOG_DEBUG("ERROR: Client too old!");
        error = QMSTicketErrorUpgrade;
        return std::nullopt;
    }
    QMSStripServerForbiddenKeys(reply);
    // Set even when the reply lacks the key, so the result holds an explicit false for such a
    // user.
    if (!userIsAdministrator()) reply.set(ConfigKey::autoConfigProxy, Value(false));
    return reply;
}

// The reply is passed on as the server sent it, without the munging a register reply gets; vetting
// it is up to the caller.
void QMSManagedConnectionCommunicator::getConnectionStatusForConnection(const QMSConnection &record,
                                                                        ReplyCompletion completion) {
    const auto url = requestURL(ticketServer(), record.storedConfigForKey(ConfigKey::ticketNumber).stringValue(),
                                record.storedConfigForKey(ConfigKey::UUID).stringValue(), "status");
    auto self = shared_from_this();
    getDictionaryFromURLString(url, [self, completion](std::string error) {
        auto reply = self->configurationData();
        if (!reply) {
            completion(std::nullopt, error);
            return;
        }
        // This is the code inside the JSON, not the HTTP status. Values other than 500 and 404 let
        // the reply through.
        const auto status = reply->integer("statusCode");
        if (status == 500 || status == 404) {
            if (status == 500) QMS_LOG_DEBUG("This ticket has a problem: %@", (*reply)["errorMessage"]);
            completion(std::nullopt, status == 500 ? QMSTicketErrorStatusProblem : QMSTicketErrorStatusNotFound);
            return;
        }
        completion(std::move(reply), error);
    });
}

void QMSManagedConnectionCommunicator::postConnectionStatusForConnection(const QMSConnection &record,
                                                                         ErrorCompletion completion) {
    // One snapshot supplies the number, the UUID and the body, so the URL and the posted settings
    // belong together.
    const auto configuration = record.connectionConfig();
    const auto url = requestURL(ticketServer(), configuration.string(ConfigKey::ticketNumber),
                                configuration.string(ConfigKey::UUID), "update");
    auto self = shared_from_this();
    postToURLString(url, QMSTicketUpdateBody(configuration), [self, completion](std::optional<std::string> error) {
        std::optional<Dictionary> response;
        {
            std::lock_guard lock(self->mutex_);
            // Moving out of a std::optional leaves it engaged, hence the reset that follows to
            // make it really empty.
            response = std::move(self->postResponse_);
            self->postResponse_.reset();
        }
        // A transport or reading error keeps its own text; only a post that went through is turned
        // into a failure here, quoting the server's message.
        if (!error && response && response->integer("statusCode") == 500) {
            error = foundation::QMSFormat(QMSLocalizedString("There was an error updating the configuration on the server: %@"),
                                          (*response)["errorMessage"]);
        }
        completion(error);
    });
}

void QMSManagedConnectionCommunicator::getConnectionConfigForTicket(const std::string &ticket, ReplyCompletion completion) {
    // A new UUID is sent with each call, but the one tested below and handed on is the UUID in the
    // reply.
    const auto url = requestURL(ticketServer(), ticket, QMSConnection::generateConnectionUUID(), "register");
    auto self = shared_from_this();
    getDictionaryFromURLString(url, [self, completion](std::string error) {
        auto reply = self->configurationData();
        if (!reply) {
            completion(std::nullopt, error);
            return;
        }
        // The listed codes end the registration with a fixed text, and a server's message for 500
        // goes only to the log. Any other code goes on to the UUID test.
        switch (reply->integer("statusCode")) {
        case 500:
            QMS_LOG_DEBUG("This ticket has a problem: %@", (*reply)["errorMessage"]);
            completion(std::nullopt, QMSTicketErrorRegisterInUse);
            return;
        case 501: completion(std::nullopt, QMSTicketErrorRegisterSSHServer); return;
        case 404: completion(std::nullopt, QMSTicketErrorRegisterNotFound); return;
        case 502: completion(std::nullopt, QMSTicketErrorUpgrade); return;
        default: break;
        }
        // The UUID names the connection's keychain secrets: it must be its own.
        const auto *uuid = (*reply)[ConfigKey::UUID].asString();
        std::function<bool(const std::string &)> inUse;
        {
            std::lock_guard lock(self->mutex_);
            inUse = self->uuidInUse_;
        }
        // The null test must stay first, as the others dereference the pointer. Without an
        // installed check only the form of the UUID counts.
        if (!uuid || !QMSIsWellFormedUUID(*uuid) || (inUse && inUse(*uuid))) {
            QMS_LOG_DEBUG("Error converting JSON config from server: %@", "the reply's UUID is missing, malformed or in use");
            completion(std::nullopt, QMSTicketErrorMalformed);
            return;
        }
        // uuid points into the reply and must not be used after this move. The call needs its own
        // statement because it may set error: inside the completion's argument list the order of
        // evaluation would be unspecified. On success error is still the empty text from the GET.
        auto munged = self->mungeManagedProxyConfigFromServer(std::move(*reply), error);
        completion(std::move(munged), error);
    });
}
