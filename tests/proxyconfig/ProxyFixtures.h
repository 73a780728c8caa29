/*
 * Makes the dictionaries that proxy tests start from and change. Proxies and rules are built as
 * plain dictionaries, baseDocument puts three proxies into the empty configuration, and rulesOf
 * and proxiesOf then give access to its arrays so that a test can edit them in place.
 */
#pragma once
// Small builders of proxy settings documents for the tests.

#include <string>

#include "platform/foundation/Value.h"
#include "proxyconfig/QMSProxyConfiguration.h"

namespace proxytest {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

inline Dictionary proxy(const std::string &id, const std::string &host = "proxy.example", int port = 1080,
                        const std::string &type = "SOCKS5") {
    return Dictionary{{"id", Value(id)}, {"name", Value(id + " name")}, {"host", Value(host)},
                      {"port", Value(port)}, {"type", Value(type)}};
}

inline Array strings(std::initializer_list<const char *> items) {
    Array a;
    for (const char *s : items) a.emplace_back(s);
    return a;
}

// A current-form rule.
inline Dictionary rule(const std::string &id, const std::string &action, Array hosts, Array ports = {},
                       Array applications = {}) {
    return Dictionary{{"id", Value(id)},
                      {"name", Value(id)},
                      {"enabled", Value(true)},
                      {"action", Value(action)},
                      {"applications", Value(std::move(applications))},
                      {"targetHosts", Value(std::move(hosts))},
                      {"targetPorts", Value(std::move(ports))}};
}

inline Dictionary proxyRule(const std::string &id, const std::string &proxyID, Array hosts, Array ports = {},
                            Array applications = {}) {
    // The proxyID key is added here and is absent from what rule() returns, whatever action it is
    // given.
    Dictionary r = rule(id, "PROXY", std::move(hosts), std::move(ports), std::move(applications));
    r.set("proxyID", Value(proxyID));
    return r;
}

// A valid document with proxies "p1", "p2", "p3" and no rules, default DIRECT.
inline Dictionary baseDocument() {
    Dictionary d = QMSProxyConfiguration::emptyConfiguration();
    d.set("proxies", Value(Array{Value(proxy("p1")), Value(proxy("p2", "https.example", 443, "HTTPS")),
                                 Value(proxy("p3"))}));
    // Replaces the local direct rule that the empty configuration brings, so a test sees just the
    // rules it adds.
    d.set("rules", Value(Array{}));
    return d;
}

// The reference points into d, so it must not outlive it, and the key must already hold an array.
inline Array &rulesOf(Dictionary &d) { return *d["rules"].asArray(); }
inline Array &proxiesOf(Dictionary &d) { return *d["proxies"].asArray(); }

}  // namespace proxytest
