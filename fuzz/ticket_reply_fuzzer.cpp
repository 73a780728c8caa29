// Fuzzes what a ticket server's reply goes through: parsing, the version check, stripping the
// keys a server may not set and the merge a sync saves. Whatever the reply, the merged
// configuration keeps the record's identity and its own command keys, and holds no key a server
// may not set that the record did not have.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "managed/QMSTicketServerReply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    auto reply = QMSParseTicketServerReply(input);
    if (!reply) return 0;
    (void)QMSClientVersionSatisfies("2.0.0", (*reply)["minClientVersion"]);
    (void)QMSTicketRevision((*reply)["revision"]);
    if (const auto *uuid = (*reply)["UUID"].asString()) (void)QMSIsWellFormedUUID(*uuid);

    const foundation::Dictionary record{{"UUID", foundation::Value("0A1B2C3D-0000-4000-8000-00000000CAFE")},
                                        {"ticketNumber", foundation::Value("1234-5678-9012-3456")},
                                        {"localCommandScript", foundation::Value("mine")}};
    const auto merged = QMSMergeSyncedConfiguration(record, *reply, false);
    if (merged["UUID"] != record["UUID"] || merged["ticketNumber"] != record["ticketNumber"] ||
        merged.contains("managedConnectionServer") || merged["localCommandScript"] != record["localCommandScript"] ||
        merged["autoConfigProxy"] != foundation::Value(false))
        __builtin_trap();
    for (const auto &key : merged.keys()) {
        if (QMSIsServerForbiddenKey(key) && !record.contains(key)) __builtin_trap();
    }
    auto stripped = *reply;
    QMSStripServerForbiddenKeys(stripped);
    for (const auto &key : stripped.keys()) {
        if (QMSIsServerForbiddenKey(key)) __builtin_trap();
    }
    return 0;
}
