// Fuzzes the credential payload validator with decrypted JSON fed directly (past the MAC, which
// a fuzzer cannot forge): the first byte picks a version-2 or version-3 document with two
// proxies. A refusal is always 38 or 39; an accepted payload is JSON content with its array.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/Value.h"
#include "preferences/QMSBackupService.h"

namespace {

foundation::Dictionary documentOfVersion(long version) {
    foundation::Array proxies{foundation::Dictionary{{"id", "P1"}}, foundation::Dictionary{{"id", "P2"}}};
    return foundation::Dictionary{{"version", version},
                                  {"transparentProxy", foundation::Dictionary{{"proxies", proxies}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const foundation::Dictionary version2 = documentOfVersion(2), version3 = documentOfVersion(3);
    const foundation::Dictionary &document = (data[0] & 1) ? version3 : version2;
    std::string_view json(reinterpret_cast<const char *>(data + 1), size - 1);
    auto payload = QMSBackupService::validatedCredentialPayload(json, document);
    if (!payload) {
        if (payload.error().code != 38 && payload.error().code != 39) __builtin_trap();
        return 0;
    }
    if (!payload->array("connectionPasswords")) __builtin_trap();
    if (!QMSBackupService::isValidJSONContent(foundation::Value(*payload))) __builtin_trap();
    return 0;
}
