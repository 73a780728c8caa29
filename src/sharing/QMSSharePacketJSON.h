#pragma once
// ShareJSON, the plain content of a share packet: a compact JSON array
//   [type, name, createdMs, {"01T": hours}, config values, optional tail]
// with config (and settings) values stored by position in the type's key order, trailing nulls
// removed, and proxy bundles in their packed form.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

// Field code of the validity in hours inside ShareJSON (the share field code of "hours").
inline constexpr const char *kQMSShareHoursFieldCode = "01T";

// What the packet code needs of the payload validators, the key lists, the bundle packing and the
// share password. The payload and password code provides the real ones; tests pass doubles.
struct QMSSharePayloadHooks {
    // Whether a SharePayload may be shared at all.
    std::function<bool(const foundation::Dictionary &payload)> validPayload;
    // Config keys of a share type, in order; nothing for a type that cannot be shared.
    std::function<std::optional<std::vector<std::string>>(std::int64_t type)> keysForType;
    // Settings keys of a share type, in order (empty for types without settings).
    std::function<std::vector<std::string>(std::int64_t type)> settingKeysForType;
    // The packed form of a ShareProxyBundle; nothing when it cannot be packed.
    std::function<std::optional<foundation::Value>(const foundation::Value &bundle)> proxySharePack;
    // Whether a six-digit share password is nontrivial.
    std::function<bool(std::string_view code)> nontrivialCode;
    // A new random nontrivial share password, or nothing when none was found.
    std::function<std::optional<std::string>()> randomCode;
};

// The ShareJSON array of a payload, or nothing when the type has no key list or a bundle cannot be
// packed. The payload is not validated here.
std::optional<foundation::Array> QMSShareJSONArray(const foundation::Dictionary &payload, std::int64_t createdMs,
                                                   std::int64_t hours, const QMSSharePayloadHooks &hooks);

// The compact JSON text of QMSShareJSONArray, or nothing (also when over 65536 bytes).
std::optional<std::string> QMSShareJSONText(const foundation::Dictionary &payload, std::int64_t createdMs,
                                            std::int64_t hours, const QMSSharePayloadHooks &hooks);
