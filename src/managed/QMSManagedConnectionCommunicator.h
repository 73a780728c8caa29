#pragma once
// The HTTP client of a ticket server: registers a ticket, fetches a managed connection's current
// configuration and posts the local one. Requests are started on the main thread and every
// completion runs on the main queue. A JSON body of a reply counts whatever its HTTP status; a
// reply without one that comes with an error status is reported as the server's error.
//
// Request URLs are "<ticketServer>/ticket/<number>/<UUID>/<register|status|update>"; each path
// segment is escaped, so a ticket number or UUID can never add segments of its own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

class QMSConnection;

// Texts handed to callers (shown in the ticket window or queued as status messages).
inline constexpr const char *QMSTicketErrorCommunication =
    "There was an error communicating with the ticket server. Please check your network connection/settings and "
    "retry your request.";
inline constexpr const char *QMSTicketErrorMalformed =
    "The ticket server returned a malformed response. Please retry your request or contact the ticket vendor for "
    "support.";
// A reply that is no JSON object, sent with an HTTP error status (filled with the status; localised).
inline constexpr const char *QMSTicketErrorServerStatus =
    "The ticket server answered with an error (HTTP %ld). Please retry your request or contact the ticket vendor for "
    "support.";
inline constexpr const char *QMSTicketErrorRegisterInUse =
    "This ticket number supplied is already in use or expired. Please contact the ticket vendor for a new ticket.";
inline constexpr const char *QMSTicketErrorRegisterSSHServer =
    "There was a problem configuring the SSH server for this ticket. Please contact the ticket vendor or try again "
    "later.";
inline constexpr const char *QMSTicketErrorRegisterNotFound =
    "This ticket number supplied cannot be found. Please check the number or contact the ticket vendor for a new "
    "ticket.";
inline constexpr const char *QMSTicketErrorUpgrade =
    "This version of Tallowgate does not support the requested ticket. Please upgrade to a newer version.";
inline constexpr const char *QMSTicketErrorStatusProblem = "There is a problem with this ticket.";
inline constexpr const char *QMSTicketErrorStatusNotFound = "This ticket number supplied cannot be found.";

class QMSManagedConnectionCommunicator : public std::enable_shared_from_this<QMSManagedConnectionCommunicator> {
public:
    // An error text, or nothing on success.
    using ErrorCompletion = std::function<void(std::optional<std::string> error)>;
    // A reply or nothing, and an error text (empty on success).
    using ReplyCompletion = std::function<void(std::optional<foundation::Dictionary> reply, std::string error)>;

    // A communicator without configuration data or server.
    static std::shared_ptr<QMSManagedConnectionCommunicator> init();

    // The ticket server's base URL.
    std::string ticketServer() const;
    void setTicketServer(std::string server);

    // POSTs dictionary as indented JSON; the completion gets the full description of a transport
    // or reading error, or nothing. The reply is kept as the post response.
    void postToURLString(const std::string &url, const foundation::Dictionary &dictionary, ErrorCompletion completion);
    // GETs a reply into the configuration data (cleared on failure); the completion gets the
    // error text, empty on success.
    void getDictionaryFromURLString(const std::string &url, std::function<void(std::string error)> completion);
    // A register reply made safe to use: nothing (and error set) for a client that is too old;
    // otherwise without the keys a server may not set, and with "autoConfigProxy" NO for a user
    // who is not an administrator.
    std::optional<foundation::Dictionary> mungeManagedProxyConfigFromServer(foundation::Dictionary reply,
                                                                            std::string &error) const;
    // The server's current configuration for the record.
    void getConnectionStatusForConnection(const QMSConnection &record, ReplyCompletion completion);
    // Posts the record's configuration (without its secrets).
    void postConnectionStatusForConnection(const QMSConnection &record, ErrorCompletion completion);
    // Registers a ticket under a new UUID; the completion gets the configuration to use. A reply
    // whose "UUID" is not a UUID, or one another connection uses, is malformed.
    void getConnectionConfigForTicket(const std::string &ticket, ReplyCompletion completion);

    // The parsed reply of the last GET, or nothing.
    std::optional<foundation::Dictionary> configurationData() const;

    // The application version compared with "minClientVersion" (default: the bundle's short version).
    void setApplicationVersion(std::string version);
    // Whether the user is an administrator (default: the current user's admin group membership).
    void setAdministratorCheck(std::function<bool()> check);
    bool userIsAdministrator() const;
    // Whether some connection already uses a UUID (default: none does).
    void setUUIDInUseCheck(std::function<bool(const std::string &uuid)> check);

    // The request URL for action with escaped segments.
    static std::string requestURL(const std::string &server, const std::string &number, const std::string &uuid,
                                  const std::string &action);
    // "Error Domain=... Code=... \"...\" UserInfo={...}": the text a failed POST reports.
    static std::string fullDescription(const foundation::Error &error);

private:
    QMSManagedConnectionCommunicator() = default;

    mutable std::mutex mutex_;
    std::string ticketServer_;
    std::optional<foundation::Dictionary> configurationData_;
    std::optional<foundation::Dictionary> postResponse_;
    std::string applicationVersion_;
    std::function<bool()> administratorCheck_;
    std::function<bool(const std::string &)> uuidInUse_;
};
