// The connection monitor: one row per proxied flow the extension reported recently, aged,
// ordered, bounded and published as monitoredFlows, with DNS names for bare-address targets.

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyconfig/QMSProxyValidation.h"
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

// Serves twice: as the age at which an answer is dropped, and as how far before a flow's start an
// answer may lie and still name it.
constexpr double kAnswerLifetimeMs = 120000;
constexpr size_t kMaxAnswers = 2000;
// Ended rows stay a while, so a short flow does not vanish from the monitor the moment it closes.
constexpr double kEndedRowLifetimeMs = 15000;
constexpr double kSilentRowLifetimeMs = 120000;
constexpr double kRecentTrafficMs = 10000;
// More rows are stored than published, so a row beyond the first 500 keeps its data and can move
// up again when it has traffic.
constexpr size_t kMaxStoredRows = 1000;
constexpr size_t kMaxPublishedRows = 500;

// A missing key reads as 0, which the steps below take as "not set", for instance for endedAtMs.
double num(const Dictionary &d, std::string_view key) { return d[key].doubleValue(0); }

// Copies key from event into row when the event has it.
void takeIfPresent(Dictionary &row, const Dictionary &event, std::string_view from, std::string_view to) {
    // A missing or null value leaves the row as it is, so a "connected" event without a proxy
    // keeps the one from the decision.
    if (const Value *v = event.find(from); v && !v->isNull()) row.set(to, *v);
}

// What the monitor order compares, read once per row and update.
struct OrderedRow {
    // Both pointers lead into monitorRowsByID_, so an entry must not be used once its row is
    // erased.
    const std::string *flowID;
    Dictionary *row;
    double endedAtMs, lastTrafficAtMs, startedAtMs;
};

}  // namespace

// The order of the steps matters. Events come before the active flows, which have the last word on
// whether a flow is open. The index of step 3 points into recentMonitorDNSAnswers_, so that list
// must stay unchanged until step 9 has used it. With empty input the rows still age and are
// published again.
void QMSProxyService::updateFlowMonitorWithEvents(const Array &events, const Array &activeFlows,
                                                  const Dictionary &dnsNames) {
    // wallTime() counts seconds, while events and rows count milliseconds.
    const double now = foundation::wallTime() * 1000.0;

    // 1. DNS answers.
    for (const Value &v : events) {
        const Dictionary *event = v.asDictionary();
        if (!event || QMSString(*event, "type") != "dns" || QMSString(*event, "result") != "NOERROR") continue;
        const std::string &application = QMSString(*event, "application");
        const std::string &domain = QMSString(*event, "domain");
        const std::vector<std::string> addresses = QMSResolvedAddresses(QMSString(*event, "resolved"));
        const double time = num(*event, "timeMillis");
        // An answer without a time reads as 0 and is dropped here as too old.
        if (application.empty() || domain.empty() || addresses.empty() || now - time > kAnswerLifetimeMs) continue;
        Array list;
        list.reserve(addresses.size());
        for (const auto &a : addresses) list.push_back(Value(a));
        recentMonitorDNSAnswers_.push_back(Value(Dictionary{{"applicationID", application},
                                                            {"domain", domain},
                                                            {"addresses", std::move(list)},
                                                            {"proxyID", QMSString(*event, "proxyID")},
                                                            {"timeMillis", time}}));
    }
    // 2. Answer ageing.
    std::erase_if(recentMonitorDNSAnswers_, [&](const Value &a) {
        // Also removes elements that are not dictionaries, which lets step 3 dereference
        // asDictionary() without a check.
        const Dictionary *answer = a.asDictionary();
        return !answer || now - num(*answer, "timeMillis") > kAnswerLifetimeMs;
    });
    // New answers are appended, so the cut takes those that arrived first: of 2300 answers the
    // first 300 go.
    if (recentMonitorDNSAnswers_.size() > kMaxAnswers)
        recentMonitorDNSAnswers_.erase(recentMonitorDNSAnswers_.begin(),
                                       recentMonitorDNSAnswers_.end() - std::ptrdiff_t(kMaxAnswers));
    // 3. Answer index: "applicationID|address" -> answers, oldest first.
    std::unordered_map<std::string, std::vector<const Dictionary *>> answersByKey;
    answersByKey.reserve(recentMonitorDNSAnswers_.size());
    std::string indexKey;
    for (const Value &a : recentMonitorDNSAnswers_) {
        const Dictionary &answer = *a.asDictionary();
        if (const Array *addresses = answer.array("addresses")) {
            const std::string &applicationID = QMSString(answer, "applicationID");
            for (const Value &address : *addresses) {
                indexKey.assign(applicationID).append("|");
                if (const std::string *s = address.asString()) indexKey.append(*s);
                answersByKey[indexKey].push_back(&answer);
            }
        }
    }

    // 4. Events into rows.
    for (const Value &v : events) {
        const Dictionary *event = v.asDictionary();
        if (!event) continue;
        const std::string &flowID = QMSString(*event, "flowID");
        // Traffic to port 53 gets no row from its events; the DNS answers were taken up in step 1.
        if (flowID.empty() || (*event)["port"].integerValue(0) == 53) continue;
        const std::string &type = QMSString(*event, "type");
        if (type == "decision") {
            // Other decisions create no row, and since the later event types need a stored one,
            // the rest of such a flow's events is passed over too.
            if (QMSString(*event, "action") != "PROXY") continue;
            std::string application = QMSString(*event, "applicationDisplay");
            // The identifier stands in when the display name is missing or not a string. A display
            // name that is an empty string is kept.
            if (!event->find("applicationDisplay") || !(*event)["applicationDisplay"].isString())
                application = QMSString(*event, "application");
            std::string protocol = QMSString(*event, "protocol");
            if (protocol.empty()) protocol = "TCP";
            // The decision's own time is preferred, so a reply that is fetched late does not shift
            // the start of the flow.
            const Value *started = event->find("timeMillis");
            Dictionary row{{"flowID", flowID},
                           {"application", application},
                           {"applicationID", QMSString(*event, "application")},
                           {"applicationName", QMSString(*event, "applicationName")},
                           {"pid", (*event)["pid"].integerValue(0)},
                           {"host", QMSString(*event, "host")},
                           {"port", (*event)["port"].integerValue(0)},
                           {"protocol", protocol},
                           {"rule", QMSString(*event, "rule")},
                           {"proxy", QMSString(*event, "proxy")},
                           {"proxyID", QMSString(*event, "proxyID")},
                           {"status", "connecting"},
                           {"startedAtMs", started && started->isNumber() ? started->doubleValue() : now},
                           {"bytesUp", 0},
                           {"bytesDown", 0}};
            // Replaces a row already stored under this flow ID, together with its byte counts and
            // the name found for it.
            monitorRowsByID_.set(flowID, Value(std::move(row)));
            continue;
        }
        // The remaining types change a stored row and do not create one. A flow whose decision was
        // not seen can still get its row from the active flows in step 5.
        Value *stored = monitorRowsByID_.find(flowID);
        Dictionary *row = stored ? stored->asDictionary() : nullptr;
        if (!row) continue;
        if (type == "connected") {
            (*row)["status"] = Value("connected");
            takeIfPresent(*row, *event, "proxy", "proxy");
            takeIfPresent(*row, *event, "proxyID", "proxyID");
        } else if (type == "hostname") {
            (*row)["tlsName"] = Value(QMSString(*event, "domain"));
        } else if (type == "failover") {
            (*row)["status"] = Value("connecting");
            // The proxy ID has to change along with the name, because step 9 compares it with the
            // proxy of the DNS answers.
            takeIfPresent(*row, *event, "nextProxy", "proxy");
            takeIfPresent(*row, *event, "nextProxyID", "proxyID");
        } else if (type == "closed" || type == "failed") {
            (*row)["status"] = Value(type);
            (*row)["endedAtMs"] = Value(now);
            takeIfPresent(*row, *event, "bytesUp", "bytesUp");
            takeIfPresent(*row, *event, "bytesDown", "bytesDown");
            takeIfPresent(*row, *event, "durationMs", "durationMs");
            if (type == "failed")
                (*row)["failureReason"] = Value(QMSProxyFailureReason(QMSProxyLogField((*event)["reason"]),
                                                                      QMSProxyLogField((*event)["protocol"])));
        }
    }

    // 5. Active flows, folded into the stored rows in place.
    std::unordered_set<std::string_view> active;
    active.reserve(activeFlows.size());
    for (const Value &v : activeFlows) {
        const Dictionary *flow = v.asDictionary();
        if (!flow) continue;
        const std::string &flowID = QMSString(*flow, "flowID");
        if (flowID.empty()) continue;
        // The set holds views, not copies, so the IDs in activeFlows must stay in place until step
        // 6 has used them.
        active.insert(flowID);
        Value &stored = monitorRowsByID_[flowID];
        // A flow without a stored row, for instance one whose decision came before the rows were
        // last cleared, starts here from the reported fields.
        if (!stored.asDictionary()) stored = Value(Dictionary{});
        Dictionary *row = stored.asDictionary();
        // Merges key by key, so fields the report lacks, such as tlsName or a settled dnsName,
        // survive.
        for (const auto &[key, value] : *flow) (*row)[key] = value;
        // A flow reported as active is open, so an end noted for it, even in step 4 of this
        // update, is taken back.
        row->erase("endedAtMs");
        (*row)["seenAtMs"] = Value(now);
    }

    // 6. Row ageing.
    std::vector<std::string> removed;
    for (const auto &[flowID, value] : monitorRowsByID_) {
        const Dictionary *row = value.asDictionary();
        // Values that are not dictionaries go here, so step 7 can use its row pointers without a
        // check.
        if (!row) {
            removed.push_back(flowID);
            continue;
        }
        const double ended = num(*row, "endedAtMs");
        // endedAtMs is the time of the update that noted the end, not of the event, so the 15
        // seconds run from there: ended at 1000000, a row is kept at 1015000 and removed at
        // 1015001.
        if (ended > 0 && now - ended > kEndedRowLifetimeMs) removed.push_back(flowID);
        else if (ended != 0) continue;
        else if (active.count(flowID)) continue;
        else if ((QMSString(*row, "status") == "connected" && now - num(*row, "seenAtMs") > kSilentRowLifetimeMs) ||
                 now - num(*row, "startedAtMs") > kSilentRowLifetimeMs)
            removed.push_back(flowID);
    }
    // Erased after the loop, since erasing inside it would disturb the iteration. The traffic
    // entry goes along, so none stays behind for a flow without a row.
    for (const auto &flowID : removed) {
        monitorRowsByID_.erase(flowID);
        lastTrafficByFlowID_.erase(flowID);
    }

    // 7. Traffic totals, and the rows with what the monitor order compares.
    std::vector<const Dictionary *> rows;
    std::vector<OrderedRow> ordered;
    rows.reserve(monitorRowsByID_.size());
    ordered.reserve(monitorRowsByID_.size());
    for (auto &[flowID, value] : monitorRowsByID_) {
        Dictionary *row = value.asDictionary();
        rows.push_back(row);
        ordered.push_back({&flowID, row, num(*row, "endedAtMs"), num(*row, "lastTrafficAtMs"), num(*row, "startedAtMs")});
    }
    // Comes before the bounds of step 8, so the totals also get the rows that are about to be cut.
    accumulateProxyTrafficTotals(rows);

    // 8. Order and bounds.
    std::stable_sort(ordered.begin(), ordered.end(), [now](const OrderedRow &a, const OrderedRow &b) {
        // Open rows come before ended ones, and open rows with traffic in the last 10 seconds
        // lead. At 100000, a row with traffic at 95000 goes before one with traffic at 80000, even
        // if the second started later. Ended rows skip the traffic test and go by start, newest
        // first.
        const bool endedA = a.endedAtMs > 0, endedB = b.endedAtMs > 0;
        if (endedA != endedB) return !endedA;
        if (!endedA) {
            const bool recentA = now - a.lastTrafficAtMs <= kRecentTrafficMs;
            const bool recentB = now - b.lastTrafficAtMs <= kRecentTrafficMs;
            if (recentA != recentB) return recentA;
            if (recentA && a.lastTrafficAtMs != b.lastTrafficAtMs) return a.lastTrafficAtMs > b.lastTrafficAtMs;
        }
        return a.startedAtMs > b.startedAtMs;
    });
    if (ordered.size() > kMaxStoredRows) {
        for (size_t i = kMaxStoredRows; i < ordered.size(); ++i) {
            // Copied because the pointer leads to the map's own key, which the first erase
            // destroys while the second still needs it.
            const std::string flowID = *ordered[i].flowID;
            monitorRowsByID_.erase(flowID);
            lastTrafficByFlowID_.erase(flowID);
        }
        ordered.resize(kMaxStoredRows);
    }
    // Shortens just the list to publish; the rows behind it stay stored.
    if (ordered.size() > kMaxPublishedRows) ordered.resize(kMaxPublishedRows);

    // 9. DNS names on copies of the rows to publish.
    Array published;
    published.reserve(ordered.size());
    std::string lowerHost;
    for (const OrderedRow &entry : ordered) {
        Dictionary &row = *entry.row;
        // The row is the stored state and the copy is what goes out. A name taken from TLS, the
        // host or dnsNames is set on the copy alone, while one settled from the answers is written
        // to both.
        Dictionary copy = row;
        const std::string &host = QMSString(row, "host");
        const std::string &proxyID = QMSString(row, "proxyID");
        const std::string &tlsName = QMSString(row, "tlsName");
        const bool hostIsAddress = QMSMonitorIsIPAddress(host);
        // The TLS name comes from the flow itself and so goes before a name inferred from DNS, but
        // just for a bare address: a host that is already a name is shown as it is.
        if (!tlsName.empty() && hostIsAddress) {
            copy.set("dnsName", Value(tlsName));
        } else if (!host.empty() && !hostIsAddress) {
            copy.set("dnsName", Value(host));
        } else if (!host.empty()) {
            lowerHost = QMSASCIILowercase(host);
            const std::string &applicationID = QMSString(row, "applicationID");
            const double start = num(row, "startedAtMs");
            // Ambiguity sticks to the row. The answers behind it age out, and without the mark a
            // later update could settle on whichever name is left.
            bool ambiguous = row.boolean("dnsNameAmbiguous");
            std::string candidate;
            if (!applicationID.empty()) {
                auto it = answersByKey.find(applicationID + "|" + lowerHost);
                if (it != answersByKey.end()) {
                    for (const Dictionary *answer : it->second) {
                        const std::string &answerProxy = QMSString(*answer, "proxyID");
                        // An answer from another proxy does not name this flow; one without a
                        // proxy ID is accepted whatever the flow's proxy is.
                        if (!answerProxy.empty() && answerProxy != proxyID) continue;
                        const double time = num(*answer, "timeMillis");
                        // For a flow started at 1000000, answers from 880000 to 1005000 count. The
                        // 5 seconds leave room for an answer stamped shortly after the start.
                        if (time < start - kAnswerLifetimeMs || time > start + 5000) continue;
                        const std::string &domain = QMSString(*answer, "domain");
                        // Two names for one address leave open which was meant, so none is taken
                        // from the answers. Case does not count: "Example.com" and "example.com"
                        // agree.
                        if (!candidate.empty() && QMSASCIILowercase(candidate) != QMSASCIILowercase(domain)) {
                            ambiguous = true;
                            break;
                        }
                        candidate = domain;
                    }
                }
            }
            const std::string stored = QMSString(row, "dnsName");
            // A new candidate that contradicts the stored name is ambiguous as well: with
            // "a.example" stored and "b.example" found now, both are given up.
            if (ambiguous || (!candidate.empty() && !stored.empty() && QMSASCIILowercase(candidate) != QMSASCIILowercase(stored))) {
                row.set("dnsNameAmbiguous", Value(true));
                row.erase("dnsName");
                copy.erase("dnsName");
            } else if (!candidate.empty()) {
                // Kept in the row so that the name outlives the answer it came from.
                row.set("dnsName", Value(candidate));
                copy.set("dnsName", Value(candidate));
            } else if (!stored.empty()) {
                copy.set("dnsName", Value(stored));
            } else if (!proxyID.empty()) {
                // The last resort. Its key has no application, so the match is looser; the name is
                // not stored and takes no part in later ambiguity tests.
                if (const Value *name = dnsNames.find(proxyID + "|" + lowerHost)) copy.set("dnsName", *name);
            }
        }
        published.push_back(Value(std::move(copy)));
    }

    // 10. Publish.
    monitoredFlows_ = std::move(published);
    foundation::NotificationCenter::defaultCenter().post(QMSProxyFlowMonitorDidChangeNotification, this);
}
