/*
 * Turns one flow event, a dictionary of loosely typed fields, into a single log line with a level,
 * and failure codes into localized messages. Event text is first cleaned of line breaks and then
 * quoted where needed, so that it can neither split the line nor end its own field early. The
 * formatter chooses a layout by the event's type, and the logging function at the end writes the
 * result under the time of the event when that is known. A missing or mistyped field becomes an
 * empty text or a fallback word and does not stop the line. Apart from two constant tables, no
 * state is kept between events.
 */
#include "proxyservice/QMSProxyFlowLog.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSLogAt.h"
#include "platform/foundation/Format.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Dictionary;
using foundation::QMSFormat;
using foundation::Value;

// Works on a copy, so the event keeps its text. Each character is replaced on its own, so a CR LF
// pair becomes two blanks. Because a number also gives "" here, numeric fields go through number()
// instead.
std::string QMSProxyLogField(const Value &value) {
    const std::string *text = value.asString();
    if (!text) return {};
    std::string out = *text;
    for (char &c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// Adds the quotes only where a reader could misjudge the end of the value: Safari stays as it is,
// while say "hi" becomes "say 'hi'". The swap of inner quotes cannot be undone from the line.
std::string QMSProxyLogQuoted(std::string value) {
    // An empty value counts as plain, because all_of is true for an empty range. The bytes of a
    // non-ASCII UTF-8 character are 0x80 or more and fail the upper bound, so such a text is
    // quoted.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > ' ' && byte < 0x7F && c != '"';
    });
    if (plain) return value;
    // Must come before the outer quotes are added, or they would be replaced as well. An inner
    // double quote left in place would look like the end of the value.
    std::replace(value.begin(), value.end(), '"', '\'');
    return "\"" + value + "\"";
}

// Emptiness is tested after cleaning, so a name of the wrong type falls through to the next choice
// just as a missing one does. The result is not quoted yet; callers do that.
std::string QMSProxyLogApplication(const Dictionary &event) {
    std::string name = QMSProxyLogField(event["applicationDisplay"]);
    if (name.empty()) name = QMSProxyLogField(event["application"]);
    if (name.empty()) name = QMSLocalizedString("Unknown application");
    return name;
}

// The protocol is compared exactly, so anything other than "UDP", the empty text included, uses
// the general table alone. For example, "udp_rule_changed" with "TCP" is found in no table and
// comes back unchanged.
std::string QMSProxyFailureReason(const std::string &code, const std::string &protocol) {
    // Built once, on the first call. The keys are views of string literals, which live as long as
    // the program, and the values are untranslated texts that are localized at each lookup. A key
    // taken from a temporary string would dangle.
    static const std::unordered_map<std::string_view, const char *> udp = {
        {"unsupported_destination", QMS_LOCALIZABLE("Unsupported UDP destination.")},
        {"invalid_destination", QMS_LOCALIZABLE("Invalid UDP destination.")},
        {"udp_rule_changed", QMS_LOCALIZABLE("UDP destination no longer matches the proxy rule.")},
        {"udp_relay_unavailable", QMS_LOCALIZABLE("SOCKS5 UDP relay is unavailable.")},
    };
    // Shares "unsupported_destination" and "invalid_destination" with the UDP table but words them
    // for TCP, which is why the UDP table has to be asked first.
    static const std::unordered_map<std::string_view, const char *> general = {
        {"unsupported_destination", QMS_LOCALIZABLE("Unsupported TCP destination.")},
        {"invalid_destination", QMS_LOCALIZABLE("Invalid TCP destination.")},
        {"invalid_configuration", QMS_LOCALIZABLE("Proxy configuration is unavailable.")},
        {"missing_proxy", QMS_LOCALIZABLE("Proxy rule has no server.")},
        {"proxy_connect_failed", QMS_LOCALIZABLE("Could not connect to SOCKS5 server.")},
        {"proxy_recent_failure", QMS_LOCALIZABLE("Proxy is temporarily skipped after a recent connection failure.")},
        {"proxy_traffic_paused", QMS_LOCALIZABLE("Traffic through this proxy is temporarily paused.")},
        {"proxy_bootstrap_missing", QMS_LOCALIZABLE("Proxy bootstrap address is unavailable.")},
        {"https_tls_failed", QMS_LOCALIZABLE("Could not establish a secure connection to the HTTPS proxy.")},
        {"https_connect_failed", QMS_LOCALIZABLE("HTTPS proxy did not complete CONNECT.")},
        {"https_credentials_missing", QMS_LOCALIZABLE("HTTPS proxy credentials are unavailable.")},
        {"https_auth_failed", QMS_LOCALIZABLE("HTTPS proxy authentication failed.")},
        {"https_target_rejected", QMS_LOCALIZABLE("HTTPS proxy rejected the target connection.")},
        {"https_udp_unsupported", QMS_LOCALIZABLE("HTTPS proxy does not support UDP relay.")},
        {"linked_proxy_unavailable", QMS_LOCALIZABLE("Linked SOCKS connection is unavailable.")},
        {"socks_connect_failed", QMS_LOCALIZABLE("SOCKS5 handshake or authentication failed.")},
        {"socks_credentials_missing", QMS_LOCALIZABLE("SOCKS5 credentials are unavailable in the extension.")},
        {"socks_greeting_failed", QMS_LOCALIZABLE("SOCKS5 server did not complete the greeting.")},
        {"socks_method_rejected", QMS_LOCALIZABLE("SOCKS5 server did not accept the configured authentication method.")},
        {"socks_auth_failed", QMS_LOCALIZABLE("SOCKS5 username/password authentication failed.")},
        {"socks_connect_request_failed", QMS_LOCALIZABLE("Could not send the SOCKS5 CONNECT request.")},
        {"socks_connect_reply_failed", QMS_LOCALIZABLE("SOCKS5 server sent an invalid or incomplete CONNECT reply.")},
        {"socks_target_rejected", QMS_LOCALIZABLE("SOCKS5 server rejected the target connection.")},
        {"flow_error", QMS_LOCALIZABLE("TCP flow failed.")},
        {"proxy_stopped", QMS_LOCALIZABLE("Transparent Proxy stopped.")},
    };
    // A UDP flow can also fail with a code of the general table: "https_udp_unsupported" is not in
    // the UDP table and lacks the udp_ prefix, so it goes on to the general lookup.
    if (protocol == "UDP") {
        if (auto it = udp.find(code); it != udp.end()) return QMSLocalizedString(it->second);
        // Catches UDP codes without an entry of their own. It has to follow the table lookup, or
        // "udp_relay_unavailable" would lose its specific message.
        if (code.rfind("udp_", 0) == 0) return QMSLocalizedString("UDP proxy failed.");
    }
    if (auto it = general.find(code); it != general.end()) return QMSLocalizedString(it->second);
    return code;
}

namespace {

// A text as a field value.
Value quoted(std::string value) { return Value(QMSProxyLogQuoted(std::move(value))); }

// A numeric field: the number's text, a string's field text, and absentText otherwise.
Value number(const Dictionary &event, std::string_view key, const char *absentText = "0") {
    // A missing bytesUp is written as 0, while timeMillis is read with an empty absentText, so an
    // unknown time does not look like the time zero.
    const Value &v = event[key];
    if (v.isNumber()) return Value(v.description());
    // A numeric field that arrives as a string can hold any text, so it is cleaned and quoted like
    // the others.
    if (v.isString()) return quoted(QMSProxyLogField(v));
    return Value(absentText);
}

// Cleaning has to come before quoting: QMSProxyLogQuoted would wrap a line break in quotes but
// leave it in the value, and the entry would span two lines.
Value text(const Dictionary &event, std::string_view key) { return quoted(QMSProxyLogField(event[key])); }

// An ID that is not a string is passed on as an empty string, so the lookup gets a string in every
// case.
Value reference(const Dictionary &event, std::string_view key) {
    const Value &id = event[key];
    return Value(QMSProxyConfiguration::logReferenceForProxyID(id.isString() ? id : Value(std::string())));
}

}  // namespace

// Reads the fields shared by the layouts first, then tries the types in turn; each branch returns
// its own line. Arguments are matched to the %@ marks by position, so a new key needs its argument
// at the same place in the list.
std::optional<QMSProxyFlowLogLine> QMSProxyFlowLogLineForEvent(const Dictionary &event) {
    const std::string type = QMSProxyLogField(event["type"]);
    // A missing or mistyped type reads as "" and passes this test; it ends in the fallback line at
    // the bottom.
    if (type == "dnsCacheEntry" || type == "hostname") return std::nullopt;

    const Value title(QMSLocalizedString("Transparent Proxy flow"));
    const Value flow = text(event, "flowID");
    // Kept beside the display value, which turns an empty protocol into TCP. The failure lookup
    // and the fallback line need to know what the event really said.
    const std::string rawProtocol = QMSProxyLogField(event["protocol"]);
    const Value protocol = quoted(rawProtocol.empty() ? std::string("TCP") : rawProtocol);
    const Value occurred = number(event, "timeMillis", "");
    const std::string reasonCode = QMSProxyLogField(event["reason"]);
    // A lambda, so that the lookup and translation are done just for the failover and failed
    // lines, which print a reason.
    auto reasonMessage = [&] { return quoted(QMSProxyFailureReason(reasonCode, rawProtocol)); };

    // Host and port are written twice, joined and apart. For the host ::1 and port 443 the joined
    // form is ::1:443, and the separate fields show where the address ends.
    if (type == "decision") {
        std::string rule = QMSProxyLogField(event["rule"]);
        // Written untranslated, so the field has the same value in every language; the dns branch
        // uses the same word.
        if (rule.empty()) rule = "Default";
        const Value host = text(event, "host"), port = number(event, "port");
        return QMSProxyFlowLogLine{
            "INFO",
            QMSFormat("%@ flow=%@ protocol=%@ event=%@ app=%@ target_endpoint=%@:%@ rule=%@ action=%@ proxy=%@ "
                      "proxy_ref=%@ occurred_ms=%@ app_id=%@ target_host=%@ target_port=%@",
                      title, flow, protocol, quoted(QMSLocalizedString("rule decision")),
                      quoted(QMSProxyLogApplication(event)), host, port, quoted(rule), text(event, "action"),
                      text(event, "proxy"), reference(event, "proxyID"), occurred, text(event, "application"), host,
                      port)};
    }
    if (type == "connected") {
        return QMSProxyFlowLogLine{
            "INFO", QMSFormat("%@ flow=%@ protocol=%@ event=%@ proxy=%@ proxy_ref=%@ occurred_ms=%@", title, flow,
                              protocol, quoted(QMSLocalizedString("Proxy connected")), text(event, "proxy"),
                              reference(event, "proxyID"), occurred)};
    }
    // A warning, although the flow may go on through the next proxy. The reference belongs to that
    // next proxy; the one given up appears by name alone.
    if (type == "failover") {
        return QMSProxyFlowLogLine{
            "WARN", QMSFormat("%@ flow=%@ protocol=%@ event=%@ proxy=%@ next_proxy=%@ next_proxy_ref=%@ reason=%@ "
                              "socks_reply_code=%@ occurred_ms=%@",
                              title, flow, protocol, quoted(QMSLocalizedString("Automatic Failover")),
                              text(event, "proxy"), text(event, "nextProxy"), reference(event, "nextProxyID"),
                              reasonMessage(), number(event, "socksReplyCode"), occurred)};
    }
    // Carries the proxy's reference without its name. Counters missing from the event show as 0.
    if (type == "closed") {
        return QMSProxyFlowLogLine{
            "INFO", QMSFormat("%@ flow=%@ protocol=%@ event=%@ proxy_ref=%@ error_domain=%@ error_code=%@ "
                              "bytes_to_proxy=%@ bytes_from_proxy=%@ duration_ms=%@ occurred_ms=%@",
                              title, flow, protocol, quoted(QMSLocalizedString("closed")), reference(event, "proxyID"),
                              text(event, "errorDomain"), number(event, "errorCode"), number(event, "bytesUp"),
                              number(event, "bytesDown"), number(event, "durationMs"), occurred)};
    }
    // The failure code appears twice: reason has the translated message, and failure_stage the raw
    // code, which stays the same in every language.
    if (type == "failed") {
        return QMSProxyFlowLogLine{
            "WARN",
            QMSFormat("%@ flow=%@ protocol=%@ event=%@ proxy=%@ proxy_ref=%@ reason=%@ failure_stage=%@ error_domain=%@ "
                      "error_code=%@ socks_reply_code=%@ bytes_to_proxy=%@ bytes_from_proxy=%@ duration_ms=%@ "
                      "occurred_ms=%@",
                      title, flow, protocol, quoted(QMSLocalizedString("failed")), text(event, "proxy"),
                      reference(event, "proxyID"), reasonMessage(), quoted(reasonCode), text(event, "errorDomain"),
                      number(event, "errorCode"), number(event, "socksReplyCode"), number(event, "bytesUp"),
                      number(event, "bytesDown"), number(event, "durationMs"), occurred)};
    }
    if (type == "dns") {
        std::string rule = QMSProxyLogField(event["rule"]);
        // An event that has the rule key but no text in it matched no named rule and gets
        // "Default"; an event without the key says nothing about rules and gets "unknown".
        if (rule.empty()) rule = event.contains("rule") ? "Default" : "unknown";
        const std::string route = QMSProxyLogField(event["route"]);
        const std::string proxy = QMSProxyLogField(event["proxy"]);
        // The name is required too, so that a title cannot end in an empty proxy name.
        const bool viaProxy = route == "PROXY" && !proxy.empty();
        const std::string query = QMSLocalizedString("DNS query");
        std::string dnsTitle;
        // In English, with a proxy named Tokyo: the default rule gives "DNS query: Global Tokyo",
        // another rule "DNS query: Tokyo". Without a proxy they give "DNS query: Global" and "DNS
        // query". The rule "unknown" is treated like a named one.
        if (rule == "Default") {
            dnsTitle = QMSFormat("%@: %@", query, QMSLocalizedString("Global"));
            if (viaProxy) dnsTitle += QMSFormat(" %@", proxy);
        } else if (viaProxy) {
            dnsTitle = QMSFormat("%@: %@", query, proxy);
        } else {
            dnsTitle = query;
        }
        std::string alive = QMSProxyLogField(event["proxyAlive"]);
        if (alive.empty()) alive = "unknown";
        std::string cache = QMSProxyLogField(event["cache"]);
        if (cache.empty()) cache = "bypass";
        const std::string result = QMSProxyLogField(event["result"]);
        // The suffix brings in a blank, so a cached answer is written in quotes, as in
        // result="NOERROR (Cache hit)".
        const std::string resultText =
            cache == "hit" ? QMSFormat("%@ (%@)", result, QMSLocalizedString("Cache hit")) : result;
        std::string resolved = QMSProxyLogField(event["resolved"]);
        if (resolved.empty()) resolved = "-";
        const std::string line = QMSFormat(
            "%@ domain=%@ record=%@ app=%@ rule=%@ route=%@ proxy=%@ proxy_ref=%@ proxy_alive=%@ cache=%@ "
            "upstream=%@ tried=%@ attempts=%@ result=%@ resolved=%@ failure_stage=%@ answers=%@ duration_ms=%@ "
            "occurred_ms=%@",
            dnsTitle, text(event, "domain"), text(event, "recordType"), quoted(QMSProxyLogApplication(event)),
            quoted(rule), quoted(route), quoted(proxy), reference(event, "proxyID"), quoted(alive), quoted(cache),
            text(event, "upstream"), text(event, "triedUpstreams"), number(event, "attempts"), quoted(resultText),
            quoted(resolved), text(event, "failureStage"), number(event, "answerCount"), number(event, "durationMs"),
            occurred);
        // Tests the raw result and not the text with the cache suffix, so a SERVFAIL served from
        // the cache is a warning as well. Other results, NXDOMAIN among them, stay at INFO.
        const bool warn = result == "SERVFAIL" || result == "NO_RESPONSE";
        // The finished line is passed as an argument, so a percent sign inside it is not read as a
        // format mark.
        return QMSProxyFlowLogLine{warn ? "WARN" : "INFO", QMSFormat("%@", line)};
    }
    // An unknown type is still logged, as a warning, so that the event is not lost. The protocol
    // is the raw one here: when missing it stays empty and is not shown as TCP.
    return QMSProxyFlowLogLine{"WARN", QMSFormat("type=%@ flow=%@ protocol=%@ occurred_ms=%@", quoted(type), flow,
                                                 quoted(rawProtocol), occurred)};
}

void QMSLogProxyFlowEvent(const Dictionary &event) {
    auto line = QMSProxyFlowLogLineForEvent(event);
    if (!line) return;
    // The entry shows when the flow's event happened: the extension keeps events for a while
    // (a second, or longer behind a burst of lookups) before the application fetches them.
    const Value &occurred = event["timeMillis"];
    // Only a positive number sets the entry's time. A time sent as a string still shows in
    // occurred_ms, but the entry is then logged without it. Moving the message out leaves
    // line->level intact, so the level pointer stays valid during the call.
    if (occurred.isNumber() && occurred.integerValue() > 0)
        QMSLogMessageAt(occurred.integerValue(), line->level.c_str(), __FILE__, __LINE__, __func__, std::move(line->message));
    else
        QMSLogMessage(line->level.c_str(), __FILE__, __LINE__, __func__, std::move(line->message));
}
