#pragma once
// Reading and vetting what a ticket server sends. A reply is outside input: it is parsed with a
// size limit, must be a JSON object, and never carries keys that would make the application run
// commands or add ssh options the user did not set up; a connection's identity is never taken
// over from a server during a sync.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

// The largest reply body read; anything longer is malformed.
inline constexpr std::size_t QMSTicketServerReplyMaximumBytes = 1024 * 1024;

// The reply as a dictionary; nothing when it is over the size limit, not JSON, or not an object.
std::optional<foundation::Dictionary> QMSParseTicketServerReply(std::string_view body);

// True for the keys a ticket server may never set: extra or custom ssh options, hostname scripts,
// and the local command, remote script and post-connect action keys.
bool QMSIsServerForbiddenKey(std::string_view key);
// Removes the forbidden keys from reply and answers their names (sorted).
std::vector<std::string> QMSStripServerForbiddenKeys(foundation::Dictionary &reply);

// A reply's "revision" as an integer: a number or a text with a leading integer; 0 otherwise.
std::int64_t QMSTicketRevision(const foundation::Value &revision);

// Whether applicationVersion may use a ticket that asks for minClientVersion (a number or a
// version text), compared component by component. A missing minimum, or a version on either
// side that does not start with a number, passes.
bool QMSClientVersionSatisfies(const std::string &applicationVersion, const foundation::Value &minClientVersion);

// True for a UUID text: 8-4-4-4-12 hexadecimal digits.
bool QMSIsWellFormedUUID(std::string_view text);

// The configuration a sync saves for a record: the server's reply without forbidden keys, with
// the record's own values for those keys and for "UUID", "ticketNumber" and
// "managedConnectionServer", and "autoConfigProxy" NO unless the user is an administrator.
foundation::Dictionary QMSMergeSyncedConfiguration(const foundation::Dictionary &record, foundation::Dictionary reply,
                                                   bool userIsAdministrator);

// The configuration as posted to the server: the record's settings without its secrets
// ("sshPassword", "httpProxyPassword", "vncPassword", "administratorPassword").
foundation::Dictionary QMSTicketUpdateBody(foundation::Dictionary configuration);
