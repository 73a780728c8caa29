// Fuzzes the request line decoder of the scripting command endpoint, which any process of the
// user can write to: every input decodes or fails with the request error, never throws, and a
// decoded request re-encodes to a line that decodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/JSON.h"
#include "platform/system/ScriptCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    auto request = sys::decodeScriptRequest(input);
    if (!request) {
        if (request.error().code != sys::kScriptRequestErrorNumber) __builtin_trap();
        return 0;
    }
    foundation::Dictionary object;
    object.set("command", foundation::Value(request->command));
    object.set("parameter", request->parameter);
    auto again = sys::decodeScriptRequest(foundation::toJSON(foundation::Value(std::move(object))));
    if (!again) __builtin_trap();
    (void)sys::encodeScriptResult(std::string(request->command));
    return 0;
}
