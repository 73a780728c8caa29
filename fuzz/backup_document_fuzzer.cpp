// Fuzzes the settings backup document validator (a backup file is outside input): any bytes go
// to the validator; an accepted document must hold a sanitised tree, which the local-command
// switch-off must keep acceptable and leave with nothing switched on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/Value.h"
#include "preferences/QMSBackupService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    auto document = QMSBackupService::validatedBackupDocumentFromData(bytes);
    if (!document) return 0;
    const foundation::Dictionary *tree = document->dictionary("connections");
    if (!tree || !document->dictionary("appConfig") || !document->dictionary("userDefaults")) __builtin_trap();
    if (!QMSBackupService::sanitizedConnections(foundation::Value(*tree))) __builtin_trap();
    foundation::Dictionary disabled = QMSBackupService::connectionsByDisablingLocalCommands(*tree);
    if (!QMSBackupService::sanitizedConnections(foundation::Value(disabled))) __builtin_trap();
    // A second pass finds nothing left switched on.
    std::size_t switchedOn = 1;
    QMSBackupService::connectionsByDisablingLocalCommands(disabled, &switchedOn);
    if (switchedOn != 0) __builtin_trap();
    (void)QMSBackupService::backupDataRequiresPassword(bytes);
    return 0;
}
