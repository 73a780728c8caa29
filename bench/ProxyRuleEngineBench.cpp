// Rule-engine decisions per second: a prepared document with 100 or 1000 rules, evaluated in
// order for every flow. The flows are chosen so that most decisions walk the whole rule list
// (the default rule decides), which is the engine's worst case.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyRuleEngine.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The list is taken by value so each string can be moved into its array element; a braced list at
// the call site costs one copy per string and no more.
Array strings(std::vector<std::string> items) {
    Array a;
    for (auto &s : items) a.emplace_back(std::move(s));
    return a;
}

// A document with the Local Direct rule followed by ruleCount - 1 rules of mixed kinds.
Dictionary makeDocument(int ruleCount) {
    // Starting from the empty configuration gives the document its other keys; the keys set below
    // replace what it holds under the same names.
    Dictionary d = QMSProxyConfiguration::emptyConfiguration();
    Array proxies;
    // Gives ids p0 to p3 on ports 1080 to 1083. The rules below and the default action name
    // proxies by these ids, so the count must stay in step with the i % 4 further down.
    for (int i = 0; i < 4; ++i)
        proxies.emplace_back(Dictionary{{"id", Value("p" + std::to_string(i))}, {"host", Value("proxy.example")},
                                        {"port", Value(1080 + i)}, {"type", Value("SOCKS5")}});
    d.set("proxies", Value(std::move(proxies)));
    // A copy is extended and put back at the end. The dereference relies on the empty
    // configuration having a rules array, and the loop starts at 1 because that array's own rule
    // counts towards ruleCount: 100 means 99 generated rules.
    Array rules = *d.array("rules");
    for (int i = 1; i < ruleCount; ++i) {
        std::string n = std::to_string(i);
        Dictionary r{{"id", Value("r" + n)}, {"name", Value("rule " + n)}, {"enabled", Value(true)},
                     {"applications", Value(Array{})}, {"targetPorts", Value(Array{})}};
        // For ruleCount 100, i runs from 1 to 99, which gives 19 rules of case 0 and 20 of each
        // other case.
        switch (i % 5) {
        case 0:
            r.set("targetHosts", Value(strings({"*.corp" + n + ".example", "git" + n + ".example"})));
            r.set("action", Value("PROXY"));
            r.set("proxyID", Value("p" + std::to_string(i % 4)));
            break;
        case 1:
            r.set("targetHosts", Value(strings({"10." + std::to_string(i % 250) + ".0.0/16"})));
            r.set("action", Value("DIRECT"));
            break;
        case 2:
            // The host pattern is open, so the application pattern has to rule the flow out; no
            // flow's application starts with com.vendor.
            r.set("targetHosts", Value(strings({"*"})));
            r.set("applications", Value(strings({"com.vendor" + n + ".*"})));
            r.set("action", Value("DENY"));
            break;
        case 3:
            r.set("targetHosts", Value(strings({"db?" + n + ".lan", "172.16." + std::to_string(i % 250) + ".*"})));
            r.set("targetPorts", Value(strings({"5432", "8000-8100"})));
            r.set("action", Value("DIRECT"));
            break;
        case 4:
            r.set("targetHosts", Value(strings({"api" + n + ".example"})));
            r.set("transportProtocol", Value("UDP"));
            r.set("action", Value("PROXY"));
            r.set("proxyID", Value("p1"));
            break;
        }
        rules.emplace_back(std::move(r));
    }
    d.set("rules", Value(std::move(rules)));
    d.set("defaultAction", Value("PROXY"));
    d.set("defaultProxyID", Value("p0"));
    return d;
}

struct Flow {
    std::string host;
    unsigned port;
    std::string application;
};

// Built once on first use, so the returned reference stays valid in the timed loop. The entries
// vary the input: a plain name, an IPv4 address, a mixed-case name with a trailing dot, and an
// IPv6 address with no application.
const std::vector<Flow> &flows() {
    static const std::vector<Flow> list = {
        {"www.unmatched.example", 443, "org.mozilla.firefox"},
        {"203.0.113.50", 80, "com.apple.Safari"},
        {"Mail.Unmatched.Example.", 993, "com.apple.mail"},
        {"2001:db8::1234", 443, ""},
    };
    return list;
}

void BM_RuleSetDecision(benchmark::State &state) {
    const int ruleCount = static_cast<int>(state.range(0));
    // Fixed names keep the run independent of the machine's own host name.
    QMSSetComputerNamesForTesting(std::vector<std::string>{"bench-host"});
    QMSProxyRuleSet set(makeDocument(ruleCount));
    // A result that tests true means the document was rejected. The run is then marked as failed
    // and left before the loop, so no figure is reported for a broken document.
    if (QMSProxyConfiguration::validate(Value(set.document()))) {
        state.SkipWithError("benchmark document is not valid");
        return;
    }
    const auto &list = flows();
    size_t i = 0;
    for (auto _ : state) {
        // The mask picks entries 0, 1, 2, 3, 0 and so on, which works because flows() holds
        // exactly four. A change in that number needs a change here.
        const Flow &f = list[i++ & 3];
        RuleDecision d = set.decisionForHost(f.host, f.port, f.application);
        benchmark::DoNotOptimize(d.action.data());
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the count by the measured time, so 1,000,000 iterations in 2 seconds are
    // shown as 500,000.
    state.counters["decisions_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RuleSetDecision)->Arg(100)->Arg(1000);

// The class-level entry point that prepares the document on every call (rule tester path);
// reported for comparison, not bound by the requirement.
void BM_ClassLevelDecision(benchmark::State &state) {
    const int ruleCount = static_cast<int>(state.range(0));
    // Built outside the loop, so the time covers the engine's work on the document and not its
    // assembly.
    Dictionary document = makeDocument(ruleCount);
    for (auto _ : state) {
        Dictionary d = QMSProxyRuleEngine::decisionForHost("www.unmatched.example", 443, "org.mozilla.firefox", document);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassLevelDecision)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
