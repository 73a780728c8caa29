// Fuzzes the validators of decoded shares: any text parsed as JSON goes to the payload
// validator and to the proxy bundle unpacker. A bundle that unpacks must validate, pack again,
// and pack to the same form once its ids are positional codes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/JSON.h"
#include "sharing/QMSProxyShare.h"
#include "sharing/QMSSharePayload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    auto parsed = foundation::parseJSON(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!parsed.ok()) return 0;
    const foundation::Value &value = *parsed;
    (void)QMSShareValidPayload(value);
    (void)QMSShareValidSettings(value, 1);
    (void)QMSShareValidCategory(value);
    (void)QMSProxyShareValidSSHConfig(value);
    auto bundle = QMSProxyShareUnpack(value);
    if (!bundle) return 0;
    if (!QMSProxyShareValid(foundation::Value(*bundle))) __builtin_trap();
    auto packed = QMSProxySharePack(foundation::Value(*bundle));
    if (!packed) __builtin_trap();
    auto again = QMSProxyShareUnpack(foundation::Value(*packed));
    if (!again || QMSProxySharePack(foundation::Value(*again)) != packed) __builtin_trap();
    return 0;
}
