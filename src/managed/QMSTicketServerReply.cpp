/*
 * Vets what a ticket server sends before it becomes a connection's settings, and prepares settings
 * for posting back. A reply body is first parsed into a dictionary; the merge then strips the
 * forbidden keys from it and lays the record's own values over the result, so the local record
 * wins for those keys and for its identity. The functions keep no state, and saving the result is
 * left to the caller.
 */
#include "managed/QMSTicketServerReply.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "model/QMSConnection.h"
#include "model/QMSLog.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Text.h"

namespace ConfigKey = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::Value;

std::optional<Dictionary> QMSParseTicketServerReply(std::string_view body) {
    // Checked before parsing, so an oversized body costs no parsing work. A body of exactly
    // 1,048,576 bytes still passes.
    if (body.size() > QMSTicketServerReplyMaximumBytes) return std::nullopt;
    auto parsed = foundation::parseJSON(body);
    if (!parsed || !parsed->isDictionary()) return std::nullopt;
    return *parsed->asDictionary();
}

bool QMSIsServerForbiddenKey(std::string_view key) {
    static constexpr std::array<std::string_view, 4> exact = {ConfigKey::addSSHOptions, ConfigKey::customSSHOptions,
                                                              "useScriptForHostname", ConfigKey::hostnameScriptFile};
    // A prefix covers a whole family of keys, so a new key that begins with "postConnect" is
    // refused without a change here. The comparison is case-sensitive.
    static constexpr std::array<std::string_view, 3> prefixes = {"localCommand", "remoteScript", "postConnect"};
    if (std::find(exact.begin(), exact.end(), key) != exact.end()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return key.starts_with(p); });
}

std::vector<std::string> QMSStripServerForbiddenKeys(Dictionary &reply) {
    std::vector<std::string> dropped;
    for (const auto &key : reply.keys()) {
        if (QMSIsServerForbiddenKey(key)) {
            reply.erase(key);
            dropped.push_back(key);
        }
    }
    std::sort(dropped.begin(), dropped.end());
    if (!dropped.empty()) {
        std::string names;
        for (const auto &key : dropped) names += (names.empty() ? "" : ", ") + key;
        QMS_LOG_DEBUG("Ignored settings from the ticket server: %@", names);
    }
    return dropped;
}

std::int64_t QMSTicketRevision(const Value &revision) {
    if (revision.isString()) return revision.integerValue(0);
    return revision.isNumber() ? revision.integerValue(0) : 0;
}

bool QMSClientVersionSatisfies(const std::string &applicationVersion, const Value &minClientVersion) {
    std::string minimum;
    if (minClientVersion.isInteger()) minimum = std::to_string(*minClientVersion.asInteger());
    else if (minClientVersion.isReal()) minimum = foundation::QMSFormat("%@", minClientVersion);
    else if (minClientVersion.isString()) minimum = *minClientVersion.asString();
    else return true;
    // No order means the two texts could not be compared, which passes. An equal version passes
    // too: application "4.2" satisfies a minimum of "4.2".
    const auto order = foundation::text::compareVersions(applicationVersion, minimum);
    return !order || *order >= 0;
}

bool QMSIsWellFormedUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because std::isxdigit is undefined for negative values, which a plain
        // char can hold for bytes above 0x7F.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

Dictionary QMSMergeSyncedConfiguration(const Dictionary &record, Dictionary reply, bool userIsAdministrator) {
    QMSStripServerForbiddenKeys(reply);
    // Runs after the strip, so a forbidden key in the result can come from the record alone; one
    // the record lacks stays absent.
    for (const auto &key : record.keys()) {
        if (QMSIsServerForbiddenKey(key)) reply.set(key, record[key]);
    }
    // A key the record does not have is erased from the reply, so a server cannot give a record an
    // identity it lacked.
    for (const char *key : {ConfigKey::UUID, ConfigKey::ticketNumber, ConfigKey::managedConnectionServer}) {
        if (record.contains(key)) reply.set(key, record[key]);
        else reply.erase(key);
    }
    if (!userIsAdministrator) reply.set(ConfigKey::autoConfigProxy, Value(false));
    return reply;
}

Dictionary QMSTicketUpdateBody(Dictionary configuration) {
    // The parameter is a copy, so the caller's dictionary keeps its passwords.
    for (const char *key : {"sshPassword", "httpProxyPassword", "vncPassword", "administratorPassword"}) configuration.erase(key);
    return configuration;
}
