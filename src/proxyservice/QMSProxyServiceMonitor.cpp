// The connection monitor: one row per proxied flow the extension reported recently, aged,
// ordered, bounded and published as monitoredFlows, with DNS names for bare-address targets.

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/foundation/Clock.h"
#include "proxyservice/QMSProxyFlowImport.h"
#include "proxyservice/QMSProxyFlowLog.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

bool QMSMonitorIsIPAddress(const std::string &text) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

namespace {

constexpr double kAnswerLifetimeMs = 120000;
constexpr size_t kMaxAnswers = 2000;
constexpr double kEndedRowLifetimeMs = 15000;
constexpr double kSilentRowLifetimeMs = 120000;
constexpr double kRecentTrafficMs = 10000;
constexpr size_t kMaxStoredRows = 1000;
constexpr size_t kMaxPublishedRows = 500;

std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

double num(const Dictionary &d, std::string_view key) { return d[key].doubleValue(0); }

// Copies key from event into row when the event has it.
void takeIfPresent(Dictionary &row, const Dictionary &event, std::string_view from, std::string_view to) {
    if (const Value *v = event.find(from); v && !v->isNull()) row.set(to, *v);
}

bool isEnded(const Dictionary &row) { return num(row, "endedAtMs") > 0; }

}  // namespace

void QMSProxyService::updateFlowMonitorWithEvents(const Array &events, const Array &activeFlows,
                                                  const Dictionary &dnsNames) {
    const double now = foundation::wallTime() * 1000.0;

    // 1. DNS answers.
    for (const Value &v : events) {
        const Dictionary *event = v.asDictionary();
        if (!event || event->string("type") != "dns" || event->string("result") != "NOERROR") continue;
        const std::string application = event->string("application");
        const std::string domain = event->string("domain");
        const std::vector<std::string> addresses = QMSResolvedAddresses(event->string("resolved"));
        const double time = num(*event, "timeMillis");
        if (application.empty() || domain.empty() || addresses.empty() || now - time > kAnswerLifetimeMs) continue;
        Array list;
        for (const auto &a : addresses) list.push_back(Value(a));
        recentMonitorDNSAnswers_.push_back(Value(Dictionary{{"applicationID", application},
                                                            {"domain", domain},
                                                            {"addresses", std::move(list)},
                                                            {"proxyID", event->string("proxyID")},
                                                            {"timeMillis", time}}));
    }
    // 2. Answer ageing.
    std::erase_if(recentMonitorDNSAnswers_, [&](const Value &a) {
        const Dictionary *answer = a.asDictionary();
        return !answer || now - num(*answer, "timeMillis") > kAnswerLifetimeMs;
    });
    if (recentMonitorDNSAnswers_.size() > kMaxAnswers)
        recentMonitorDNSAnswers_.erase(recentMonitorDNSAnswers_.begin(),
                                       recentMonitorDNSAnswers_.end() - std::ptrdiff_t(kMaxAnswers));
    // 3. Answer index.
    std::map<std::string, std::vector<const Dictionary *>> answersByKey;
    for (const Value &a : recentMonitorDNSAnswers_) {
        const Dictionary &answer = *a.asDictionary();
        if (const Array *addresses = answer.array("addresses"))
            for (const Value &address : *addresses)
                answersByKey[answer.string("applicationID") + "|" + address.stringValue()].push_back(&answer);
    }

    // 4. Events into rows.
    for (const Value &v : events) {
        const Dictionary *event = v.asDictionary();
        if (!event) continue;
        const std::string flowID = event->string("flowID");
        if (flowID.empty() || (*event)["port"].integerValue(0) == 53) continue;
        const std::string type = event->string("type");
        if (type == "decision") {
            if (event->string("action") != "PROXY") continue;
            std::string application = event->string("applicationDisplay");
            if (!event->find("applicationDisplay") || !(*event)["applicationDisplay"].isString())
                application = event->string("application");
            std::string protocol = event->string("protocol");
            if (protocol.empty()) protocol = "TCP";
            const Value *started = event->find("timeMillis");
            Dictionary row{{"flowID", flowID},
                           {"application", application},
                           {"applicationID", event->string("application")},
                           {"applicationName", event->string("applicationName")},
                           {"pid", (*event)["pid"].integerValue(0)},
                           {"host", event->string("host")},
                           {"port", (*event)["port"].integerValue(0)},
                           {"protocol", protocol},
                           {"rule", event->string("rule")},
                           {"proxy", event->string("proxy")},
                           {"proxyID", event->string("proxyID")},
                           {"status", "connecting"},
                           {"startedAtMs", started && started->isNumber() ? started->doubleValue() : now},
                           {"bytesUp", 0},
                           {"bytesDown", 0}};
            monitorRowsByID_.set(flowID, Value(std::move(row)));
            continue;
        }
        Value *stored = monitorRowsByID_.find(flowID);
        Dictionary *row = stored ? stored->asDictionary() : nullptr;
        if (!row) continue;
        if (type == "connected") {
            row->set("status", Value("connected"));
            takeIfPresent(*row, *event, "proxy", "proxy");
            takeIfPresent(*row, *event, "proxyID", "proxyID");
        } else if (type == "hostname") {
            row->set("tlsName", Value(event->string("domain")));
        } else if (type == "failover") {
            row->set("status", Value("connecting"));
            takeIfPresent(*row, *event, "nextProxy", "proxy");
            takeIfPresent(*row, *event, "nextProxyID", "proxyID");
        } else if (type == "closed" || type == "failed") {
            row->set("status", Value(type));
            row->set("endedAtMs", Value(now));
            takeIfPresent(*row, *event, "bytesUp", "bytesUp");
            takeIfPresent(*row, *event, "bytesDown", "bytesDown");
            takeIfPresent(*row, *event, "durationMs", "durationMs");
            if (type == "failed")
                row->set("failureReason", Value(QMSProxyFailureReason(QMSProxyLogField((*event)["reason"]),
                                                                      QMSProxyLogField((*event)["protocol"]))));
        }
    }

    // 5. Active flows.
    std::map<std::string, bool> active;
    for (const Value &v : activeFlows) {
        const Dictionary *flow = v.asDictionary();
        if (!flow) continue;
        const std::string flowID = flow->string("flowID");
        if (flowID.empty()) continue;
        active[flowID] = true;
        Dictionary row = monitorRowsByID_.dictionary(flowID) ? *monitorRowsByID_.dictionary(flowID) : Dictionary{};
        for (const auto &[key, value] : *flow) row.set(key, value);
        row.erase("endedAtMs");
        row.set("seenAtMs", Value(now));
        monitorRowsByID_.set(flowID, Value(std::move(row)));
    }

    // 6. Row ageing.
    std::vector<std::string> removed;
    for (const auto &[flowID, value] : monitorRowsByID_) {
        const Dictionary *row = value.asDictionary();
        if (!row) {
            removed.push_back(flowID);
            continue;
        }
        const double ended = num(*row, "endedAtMs");
        if (ended > 0 && now - ended > kEndedRowLifetimeMs) removed.push_back(flowID);
        else if (ended != 0) continue;
        else if (active.count(flowID)) continue;
        else if ((row->string("status") == "connected" && now - num(*row, "seenAtMs") > kSilentRowLifetimeMs) ||
                 now - num(*row, "startedAtMs") > kSilentRowLifetimeMs)
            removed.push_back(flowID);
    }
    for (const auto &flowID : removed) {
        monitorRowsByID_.erase(flowID);
        lastTrafficByFlowID_.erase(flowID);
    }

    // 7. Traffic totals.
    Array rows;
    rows.reserve(monitorRowsByID_.size());
    for (const auto &[flowID, value] : monitorRowsByID_) rows.push_back(value);
    accumulateProxyTrafficTotals(rows);

    // 8. Order and bounds.
    std::vector<std::pair<std::string, const Dictionary *>> ordered;
    for (const auto &[flowID, value] : monitorRowsByID_) ordered.emplace_back(flowID, value.asDictionary());
    std::stable_sort(ordered.begin(), ordered.end(), [now](const auto &x, const auto &y) {
        const Dictionary &a = *x.second, &b = *y.second;
        const bool endedA = isEnded(a), endedB = isEnded(b);
        if (endedA != endedB) return !endedA;
        if (!endedA) {
            const bool recentA = now - num(a, "lastTrafficAtMs") <= kRecentTrafficMs;
            const bool recentB = now - num(b, "lastTrafficAtMs") <= kRecentTrafficMs;
            if (recentA != recentB) return recentA;
            if (recentA && num(a, "lastTrafficAtMs") != num(b, "lastTrafficAtMs"))
                return num(a, "lastTrafficAtMs") > num(b, "lastTrafficAtMs");
        }
        return num(a, "startedAtMs") > num(b, "startedAtMs");
    });
    std::vector<std::string> order;
    for (const auto &entry : ordered) order.push_back(entry.first);
    if (order.size() > kMaxStoredRows) {
        for (size_t i = kMaxStoredRows; i < order.size(); ++i) {
            monitorRowsByID_.erase(order[i]);
            lastTrafficByFlowID_.erase(order[i]);
        }
        order.resize(kMaxStoredRows);
    }
    if (order.size() > kMaxPublishedRows) order.resize(kMaxPublishedRows);

    // 9. DNS names on copies of the rows to publish.
    Array published;
    published.reserve(order.size());
    for (const std::string &flowID : order) {
        Dictionary &row = *monitorRowsByID_.find(flowID)->asDictionary();
        Dictionary copy = row;
        const std::string host = row.string("host");
        const std::string proxyID = row.string("proxyID");
        const std::string tlsName = row.string("tlsName");
        const bool hostIsAddress = QMSMonitorIsIPAddress(host);
        if (!tlsName.empty() && hostIsAddress) {
            copy.set("dnsName", Value(tlsName));
        } else if (!host.empty() && !hostIsAddress) {
            copy.set("dnsName", Value(host));
        } else if (!host.empty()) {
            const std::string applicationID = row.string("applicationID");
            const double start = num(row, "startedAtMs");
            bool ambiguous = row.boolean("dnsNameAmbiguous");
            std::string candidate;
            if (!applicationID.empty()) {
                auto it = answersByKey.find(applicationID + "|" + lower(host));
                if (it != answersByKey.end()) {
                    for (const Dictionary *answer : it->second) {
                        const std::string answerProxy = answer->string("proxyID");
                        if (!answerProxy.empty() && answerProxy != proxyID) continue;
                        const double time = num(*answer, "timeMillis");
                        if (time < start - kAnswerLifetimeMs || time > start + 5000) continue;
                        const std::string domain = answer->string("domain");
                        if (!candidate.empty() && lower(candidate) != lower(domain)) {
                            ambiguous = true;
                            break;
                        }
                        candidate = domain;
                    }
                }
            }
            const std::string stored = row.string("dnsName");
            if (ambiguous || (!candidate.empty() && !stored.empty() && lower(candidate) != lower(stored))) {
                row.set("dnsNameAmbiguous", Value(true));
                row.erase("dnsName");
                copy.erase("dnsName");
            } else if (!candidate.empty()) {
                row.set("dnsName", Value(candidate));
                copy.set("dnsName", Value(candidate));
            } else if (!stored.empty()) {
                copy.set("dnsName", Value(stored));
            } else if (!proxyID.empty()) {
                if (const Value *name = dnsNames.find(proxyID + "|" + lower(host)))
                    copy.set("dnsName", *name);
            }
        }
        published.push_back(Value(std::move(copy)));
    }

    // 10. Publish.
    monitoredFlows_ = std::move(published);
    foundation::NotificationCenter::defaultCenter().post(QMSProxyFlowMonitorDidChangeNotification, this);
}
