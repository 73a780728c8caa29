#include "sharing/QMSShareHooks.h"

#include "sharing/QMSProxyShare.h"
#include "sharing/QMSSharePayload.h"

using foundation::Value;

QMSSharePayloadHooks QMSShareStandardPayloadHooks(QMSShareRandomSource source) {
    QMSSharePayloadHooks hooks;
    hooks.validPayload = [](const foundation::Dictionary &payload) { return QMSShareValidPayload(Value(payload)); };
    hooks.keysForType = [](std::int64_t type) -> std::optional<std::vector<std::string>> {
        const std::vector<std::string> *keys = QMSShareKeysForType(type);
        if (!keys) return std::nullopt;
        return *keys;
    };
    hooks.settingKeysForType = [](std::int64_t type) -> std::vector<std::string> {
        const std::vector<std::string> *keys = QMSShareSettingKeysForType(type);
        return keys ? *keys : std::vector<std::string>{};
    };
    hooks.proxySharePack = [](const Value &bundle) -> std::optional<Value> {
        auto packed = QMSProxySharePack(bundle);
        if (!packed) return std::nullopt;
        return Value(std::move(*packed));
    };
    hooks.nontrivialCode = [](std::string_view code) { return QMSShareNontrivialCode(code); };
    hooks.randomCode = [source = std::move(source)] { return QMSShareRandomCode(std::nullopt, source); };
    return hooks;
}
