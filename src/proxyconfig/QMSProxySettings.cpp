/*
 * Reads fields of the settings document in place, turning missing or mistyped values into fixed
 * fallbacks instead of errors. The view classes hold only a reference to their dictionary and go
 * through the QMSString and QMSBool helpers, so each call looks the key up again. Port checking is
 * delegated to QMSValidPort, and the display name of a rule to QMSRuleDisplayName.
 */
#include "proxyconfig/QMSProxySettings.h"

#include <cmath>

#include "proxyconfig/QMSProxyRuleEngine.h"
#include "proxyconfig/QMSProxyValidation.h"

using foundation::Dictionary;
using foundation::Value;

const std::string &QMSString(const Value &value) {
    // Static because a reference is returned: a local empty string would be gone before the caller
    // read it.
    static const std::string empty;
    const std::string *s = value.asString();
    return s ? *s : empty;
}

const std::string &QMSString(const Dictionary &record, std::string_view key) {
    static const std::string empty;
    const Value *v = record.find(key);
    return v ? QMSString(*v) : empty;
}

bool QMSBool(const Dictionary &record, std::string_view key, bool fallback) {
    const Value *v = record.find(key);
    if (!v || !v->isNumber()) return fallback;
    return v->boolValue();
}

std::uint16_t ProxyServer::port() const {
    const Value *v = r_.find(proxykeys::kPort);
    // A null v fails this check too, so the dereferences below are reached only with a number
    // whose whole part is 1 to 65535. A real 1080.9 gives 1080.
    if (!QMSValidPort(v, false)) return 0;
    return v->isReal() ? static_cast<std::uint16_t>(std::trunc(*v->asReal()))
                       : static_cast<std::uint16_t>(v->integerValue());
}

std::int64_t ProxyServer::idleDisconnectSeconds() const {
    const Value *v = r_.find(proxykeys::kIdleDisconnectSeconds);
    if (!v || !v->isNumber()) return 0;
    if (v->isReal()) {
        double d = *v->asReal();
        // Converting a NaN, an infinity or an out-of-range double to an integer is undefined in
        // C++, so those become 0 before the cast.
        return (std::isfinite(d) && std::fabs(d) < 1e15) ? std::int64_t(d) : 0;
    }
    return v->integerValue();
}

std::string_view ProxyRule::transportProtocol() const {
    const std::string &t = QMSString(r_, proxykeys::kTransportProtocol);
    return t.empty() ? std::string_view("ANY") : std::string_view(t);
}

std::string_view ProxyRule::displayName() const { return QMSRuleDisplayName(r_); }

std::string_view ProxySettingsReader::dnsMode() const {
    const std::string &m = QMSString(d_, proxykeys::kDNSMode);
    return m.empty() ? std::string_view(kDNSModeAutomatic) : std::string_view(m);
}

const Dictionary *ProxySettingsReader::proxyWithID(std::string_view id) const {
    const foundation::Array *list = proxies();
    if (!list) return nullptr;
    for (const Value &v : *list) {
        const Dictionary *p = v.asDictionary();
        if (p && QMSString(*p, proxykeys::kID) == id) return p;
    }
    return nullptr;
}
