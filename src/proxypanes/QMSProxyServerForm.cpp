/*
 * Holds the proxy editor's logic that works on plain text and stored values, with no state of its
 * own. Form text goes through the integer parser, and the port parser adds a range check on top.
 * Stored values are compared by meaning and turned back into text for the fields, and the record
 * builder combines the form's values with what must survive from the old record.
 */
#include "proxypanes/QMSProxyServerForm.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::int64_t> QMSParseFormInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t digitsStart = i;
    std::uint64_t magnitude = 0;
    // The cast matters because isdigit is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = magnitude * 10 + std::uint64_t(text[i] - '0');
        if (magnitude > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    }
    // Rejects text without digits, such as "", "+" or blanks alone.
    if (i == digitsStart) return std::nullopt;
    while (i < text.size() && isSpace(text[i])) ++i;
    // Anything left after the trailing blanks rejects the whole text: " 80 " gives 80, "80 a"
    // gives nothing.
    if (i != text.size()) return std::nullopt;
    return negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
}

std::optional<long> QMSParseProxyPort(std::string_view text) {
    std::optional<std::int64_t> port = QMSParseFormInteger(text);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    return long(*port);
}

bool QMSProxyCredentialsAreValid(const std::string &username, const std::string &password) {
    constexpr size_t maxBytes = 255;
    // size() counts bytes, so 200 letters of two bytes each make 400 and are refused.
    return !username.empty() && username.size() <= maxBytes && password.size() <= maxBytes && !password.empty();
}

bool QMSProxyValuesEquivalent(const Value &a, const Value &b) {
    if (a.isNumber() && b.isNumber()) return a.doubleValue() == b.doubleValue();
    if (a.isArray() && b.isArray()) {
        const Array &x = *a.asArray(), &y = *b.asArray();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!QMSProxyValuesEquivalent(x[i], y[i])) return false;
        return true;
    }
    if (a.isDictionary() && b.isDictionary()) {
        const Dictionary &x = *a.asDictionary(), &y = *b.asDictionary();
        if (x.size() != y.size()) return false;
        // The sizes are equal and keys are unique, so finding each key of x in y also proves that
        // y has no extra key.
        for (const auto &[key, value] : x) {
            const Value *other = y.find(key);
            if (!other || !QMSProxyValuesEquivalent(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::string QMSProxyNumberText(const Value *value, const std::string &fallback) {
    if (!value) return fallback;
    if (value->isString()) return value->stringValue();
    if (value->isInteger()) return std::to_string(value->integerValue());
    // The fraction is cut off, so 1080.7 gives "1080". The bound keeps the conversion well inside
    // 64 bits; larger values and NaN give the fallback.
    if (value->isReal() && std::isfinite(value->doubleValue()) && std::fabs(value->doubleValue()) < 1e15)
        return std::to_string(std::int64_t(value->doubleValue()));
    return fallback;
}

Dictionary QMSProxyServerRecord(const QMSProxyServerFormValues &values, const Dictionary *old) {
    // The form values carry no paused flag, so it is taken from the old record; otherwise saving
    // an edit would clear it. A new server has no old record and starts unpaused. Other keys of
    // the old record are not carried over.
    const bool paused = old && old->contains(proxykeys::kTrafficPaused) && QMSBool(*old, proxykeys::kTrafficPaused);
    return Dictionary{
        {proxykeys::kID, values.id},
        {proxykeys::kName, values.name},
        {proxykeys::kType, values.type},
        {proxykeys::kHost, values.host},
        {proxykeys::kPort, std::int64_t(values.port)},
        {proxykeys::kAuthEnabled, values.authEnabled},
        {proxykeys::kTrafficPaused, paused},
        {proxykeys::kUsername, values.authEnabled ? values.username : std::string()},
        {proxykeys::kNotes, values.notes},
    };
}

std::string QMSDuplicateProxyName(const std::string &base, const Array &proxies) {
    std::unordered_set<std::string> taken;
    for (const Value &value : proxies)
        if (const Dictionary *proxy = value.asDictionary())
            if (const std::string &name = QMSString(*proxy, proxykeys::kName); !name.empty())
                taken.insert(foundation::text::lowercase(name));
    std::string candidate = foundation::QMSFormat("%@ Copy", base);
    // With "Work Copy" and "work copy 2" taken, base "Work" gives "Work Copy 3". The loop ends
    // because the set of taken names is finite.
    for (int n = 2; taken.count(foundation::text::lowercase(candidate)); ++n)
        candidate = foundation::QMSFormat("%@ Copy %d", base, n);
    return candidate;
}
