// One run of the connection-proxy synchronization over a tree of 300 connections that did not
// change since the last run: the cost the one-second tick pays on the main thread.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "model/QMSConnections.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"
#include "support/TempHome.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// Stands in for the application's connection controller: it hands out a fixed tree and refuses
// every start without filling in the error string, so the benchmark never opens a connection.
class TreeController : public QMSProxyConnectionController {
public:
    QMSConnection::Pointer root;
    QMSConnection::Pointer connections() const override { return root; }
    bool startConnectionForScripting(const QMSConnection::Pointer &, std::string *) override { return false; }
    void stopConnectionForScripting(const QMSConnection::Pointer &) override {}
};

// Google Benchmark calls this function anew for each argument, and again while it settles the
// iteration count, so the tree and service are rebuilt each time; only the loop over state is
// timed.
void BM_SynchronizeUnchangedTree(benchmark::State &state) {
    testsupport::TempHome home;
    std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
    (void)QMSProxyConfiguration::save(QMSProxyConfiguration::emptyConfiguration());
    // A fixed answer keeps real name lookups, and their varying delays, out of the figures.
    QMSSetProxyEndpointResolver([](const std::string &) { return std::vector<std::string>{"192.0.2.10"}; });

    auto root = QMSConnections::init();
    std::vector<QMSConnection::Pointer> containers;
    for (int g = 0; g < 10; ++g) {
        auto container = QMSConnection::initWithName("Group " + std::to_string(g), ConnectionTypeContainer);
        std::vector<QMSConnection::Pointer> children;
        for (int i = 0; i < 30; ++i) {
            // n numbers the connections 0 to 299 across the groups: group 2, child 5 gives 65,
            // hence a local forward on port 20065 through host25. UUIDs and ports are distinct,
            // while the 300 connections share 40 server names.
            int n = g * 30 + i;
            ConnectionType type = n % 3 == 0 ? ConnectionTypeSOCKSProxy : ConnectionTypeLocalForward;
            Dictionary config{{"UUID", Value("UUID-" + std::to_string(n))},
                              {"localBindPort", Value(std::to_string(20000 + n))},
                              {"sshServer", Value("host" + std::to_string(n % 40) + ".example.test")},
                              {"remoteHost", Value("inner" + std::to_string(n) + ".example.test")}};
            children.push_back(QMSConnection::initWithName("Connection " + std::to_string(n), type, config));
        }
        container->setChildren(children);
        containers.push_back(container);
    }
    root->setChildren(containers);
    auto controller = std::make_shared<TreeController>();
    controller->root = root;
    // The service below is constructed without a tree, so the controller is installed before the
    // first synchronization.
    QMSProxyConnectionController::install(controller);

    auto service = std::make_shared<QMSProxyService>();
    service->synchronizeConnectionProxies();
    // Let the first resolution finish and land.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.5);
    // Run once more untimed, so that whatever the resolution changed is taken in here and not in
    // the first timed iteration.
    service->synchronizeConnectionProxies();

    const int part = int(state.range(0));
    foundation::Array names;
    // Duplicates are intended: 300 entries hold only 40 different names, one entry per connection
    // as in the tree.
    for (int n = 0; n < 300; ++n) names.push_back(Value("host" + std::to_string(n % 40) + ".example.test"));
    for (auto _ : state) {
        if (part == 0) service->synchronizeConnectionProxies();
        else if (part == 1) benchmark::DoNotOptimize(QMSProxyConfiguration::load());
        else QMSProxyConfiguration::setLocalDNSBootstrapNames(names);
    }

    // Both hooks outlive this call, so they are cleared before the next one installs its own.
    QMSProxyConnectionController::install(nullptr);
    QMSSetProxyEndpointResolver(nullptr);
}
// 0: the whole run; 1: only loading the document; 2: only publishing the bootstrap names.
BENCHMARK(BM_SynchronizeUnchangedTree)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
