// The scan of the user's ssh configuration: 1,000 hosts in 50 included files (20 each, with a
// host name, user, port, identity file and a forward) must be scanned, parsed and resolved in at
// most 100 ms. The files live in a private temp folder; the scan runs as the pane runs it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "editing/QMSSystemSSHScan.h"

namespace {

// The temp folder, removed when the program ends.
struct TempFolder {
    std::string path;
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

std::string makeConfiguration() {
    static TempFolder folder;
    char pattern[] = "/tmp/tallowgate-scan-bench-XXXXXX";
    folder.path = ::mkdtemp(pattern);
    const std::string ssh = folder.path + "/.ssh";
    std::filesystem::create_directories(ssh + "/conf.d");
    std::ofstream(ssh + "/config") << "Host *\n  ServerAliveInterval 30\nInclude conf.d/*.conf\n";
    for (int file = 0; file < 50; ++file) {
        char name[64];
        std::snprintf(name, sizeof name, "/conf.d/team-%02d.conf", file);
        std::ofstream out(ssh + name);
        for (int host = 0; host < 20; ++host) {
            const std::string alias = "h" + std::to_string(file) + "-" + std::to_string(host);
            out << "Host " << alias << "\n  HostName " << alias << ".example.org\n  User deploy\n  Port "
                << 2200 + host << "\n  IdentityFile ~/.ssh/id_" << file << "\n  LocalForward " << 10000 + host
                << " localhost:5432\n\n";
        }
    }
    return ssh;
}

void BM_ScanThousandHostsInFiftyFiles(benchmark::State &state) {
    static const std::string ssh = makeConfiguration();
    size_t hosts = 0;
    for (auto _ : state) {
        SystemSSHScanResult scan = QMSRunSystemSSHScan(ssh, {});
        hosts = scan.hosts.size();
        benchmark::DoNotOptimize(scan.resolved);
    }
    if (hosts != 1000) state.SkipWithError("the scan did not find the 1,000 hosts");
    state.counters["hosts"] = double(hosts);
}
BENCHMARK(BM_ScanThousandHostsInFiftyFiles)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
