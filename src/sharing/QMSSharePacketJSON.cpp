/*
 * Flattens a payload dictionary into the positional ShareJSON array and its text. The hooks give
 * the key order of the type and pack the proxy bundles. Five entries are fixed; a sixth, the tail,
 * is added only when there is a category, settings or proxy rules, and starts with 1, 2 or 3 to
 * tell its form.
 */
#include "sharing/QMSSharePacketJSON.h"

#include "platform/foundation/JSON.h"
#include "sharing/QMSSharePacket.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Only nulls at the end may go, since a position stands for a key: [22, null, 5, null] becomes
// [22, null, 5].
void removeTrailingNulls(Array &values) {
    while (!values.empty() && values.back().isNull()) values.pop_back();
}

// A value of another type counts as absent, so a malformed config, category or settings entry is
// left out and does not fail the share.
const Dictionary *dictionaryAt(const Dictionary &d, std::string_view key) {
    const Value *v = d.find(key);
    return v ? v->asDictionary() : nullptr;
}

}  // namespace

std::optional<Array> QMSShareJSONArray(const Dictionary &payload, std::int64_t createdMs, std::int64_t hours,
                                       const QMSSharePayloadHooks &hooks) {
    const Value *typeValue = payload.find("type");
    const Value *nameValue = payload.find("name");
    if (!typeValue || !typeValue->asInteger() || !nameValue || !nameValue->asString()) return std::nullopt;
    std::int64_t type = *typeValue->asInteger();
    if (!hooks.keysForType) return std::nullopt;
    std::optional<std::vector<std::string>> keys = hooks.keysForType(type);
    if (!keys) return std::nullopt;

    const Dictionary *config = dictionaryAt(payload, "config");
    Array configValues;
    for (const std::string &key : *keys) {
        const Value *value = config ? config->find(key) : nullptr;
        // A missing config, a missing key and a stored null all leave a null placeholder, which
        // keeps the later values at their positions.
        if (!value || value->isNull()) {
            configValues.emplace_back(nullptr);
        } else if (key == "bundle") {
            if (!hooks.proxySharePack) return std::nullopt;
            std::optional<Value> packed = hooks.proxySharePack(*value);
            if (!packed) return std::nullopt;
            configValues.push_back(std::move(*packed));
        } else {
            configValues.push_back(*value);
        }
    }
    removeTrailingNulls(configValues);

    Dictionary hoursObject;
    hoursObject.set(kQMSShareHoursFieldCode, Value(hours));
    Array json{Value(type), *nameValue, Value(createdMs), Value(std::move(hoursObject)), Value(std::move(configValues))};

    const Dictionary *settings = dictionaryAt(payload, "settings");
    bool hasSettings = settings && !settings->empty();
    const Value *proxyRules = payload.find("proxyRules");
    // A stored null means no rules; otherwise it would select tail form 3 and be handed to the
    // packing hook.
    if (proxyRules && proxyRules->isNull()) proxyRules = nullptr;

    Value category(nullptr);
    if (const Dictionary *c = dictionaryAt(payload, "category")) {
        const Value *name = c->find("name");
        if (name && name->asString()) {
            // The entry is [name] or [name, color]. Without a string name the category stays null,
            // even if a color is set.
            Array entry{*name};
            const Value *color = c->find("color");
            if (color && color->asString()) entry.push_back(*color);
            category = Value(std::move(entry));
        }
    }

    // Form 1 puts the category straight into the tail, as in [1, "Work", "#ff0000"]. With no
    // category either, the array ends after its five fixed entries.
    if (!hasSettings && !proxyRules) {
        if (const Array *entry = category.asArray()) {
            Array tail{Value(1)};
            tail.insert(tail.end(), entry->begin(), entry->end());
            json.emplace_back(std::move(tail));
        }
        return json;
    }
    // Stays empty when there are rules but no settings, so that the packed rules keep index 3 of
    // the tail.
    Array settingsValues;
    if (hasSettings && hooks.settingKeysForType) {
        for (const std::string &key : hooks.settingKeysForType(type)) {
            const Value *value = settings->find(key);
            settingsValues.push_back(value ? *value : Value(nullptr));
        }
    }
    removeTrailingNulls(settingsValues);
    if (!proxyRules) {
        // Form 2 nests the category at index 1, or null there: settings 1, null, 1, null without a
        // category give [2, null, [1, null, 1]].
        json.emplace_back(Array{Value(2), std::move(category), Value(std::move(settingsValues))});
        return json;
    }
    if (!hooks.proxySharePack) return std::nullopt;
    std::optional<Value> packedRules = hooks.proxySharePack(*proxyRules);
    if (!packedRules) return std::nullopt;
    json.emplace_back(
        Array{Value(3), std::move(category), Value(std::move(settingsValues)), std::move(*packedRules)});
    return json;
}

std::optional<std::string> QMSShareJSONText(const Dictionary &payload, std::int64_t createdMs, std::int64_t hours,
                                            const QMSSharePayloadHooks &hooks) {
    std::optional<Array> array = QMSShareJSONArray(payload, createdMs, hours, hooks);
    if (!array) return std::nullopt;
    std::string text = foundation::toJSON(Value(std::move(*array)));
    if (text.empty() || text.size() > kQMSShareJSONMaxLength) return std::nullopt;
    return text;
}
