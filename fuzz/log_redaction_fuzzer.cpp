// Log redaction: any message, valid UTF-8 or not, comes out without a crash and as valid UTF-8,
// and a password given as "password=" after any other text never comes out readable.

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/QMSLogInternal.h"
#include "platform/foundation/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string message(reinterpret_cast<const char *>(data), size);
    const std::string redacted = QMSRedactLogMessage(message);
    if (!foundation::text::isValidUTF8(redacted)) __builtin_trap();

    // (Only when the message does not hold the marker itself.)
    if (message.find("zq9X") != std::string::npos) return 0;
    const std::string withSecret = QMSRedactLogMessage(message + " password=zq9Xsecret");
    if (!foundation::text::isValidUTF8(withSecret)) __builtin_trap();
    if (withSecret.find("zq9Xsecret") != std::string::npos) __builtin_trap();
    return 0;
}
