// Fuzzes the ssh configuration scan with whatever ~/.ssh/config might hold: every line of the
// input through the tokenizer, and the input as the main file of a scan in a private temp home
// under $TMPDIR, removed at exit (Include lines then name files of that home, or other paths the
// scan may only read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "editing/QMSSystemSSHScan.h"

namespace {

// The run's temp home, removed when the run ends.
std::string &tempHome() {
    static std::string home;
    return home;
}

void removeTempHome() {
    std::error_code ignored;
    if (!tempHome().empty()) std::filesystem::remove_all(tempHome(), ignored);
}

const std::string &sshFolder() {
    static const std::string folder = [] {
        // One temp home for the whole run, in the run's own temp folder, and gone when it ends.
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tallowgate-scan-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) __builtin_trap();
        std::string home = pattern;
        tempHome() = home;
        std::atexit(removeTempHome);
        ::setenv("HOME", home.c_str(), 1);
        std::string ssh = home + "/.ssh";
        std::filesystem::create_directories(ssh + "/conf.d");
        std::ofstream(ssh + "/conf.d/a.conf") << "Host included\n  HostName i.example.org\n";
        return ssh;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (std::string_view rest = text; !rest.empty();) {
        const size_t end = rest.find('\n');
        for (const auto &token : QMSSSHConfigLineTokens(rest.substr(0, end)))
            if (token.size() > rest.size()) __builtin_trap();
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const std::string &ssh = sshFolder();
    std::ofstream(ssh + "/config", std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
    SystemSSHScanResult scan = QMSRunSystemSSHScan(ssh, {});
    if (scan.includeFiles.size() >= SystemSSHScanState::kMaxFiles) __builtin_trap();
    for (const auto &host : scan.hosts)
        if (host.alias.empty() || host.line < 1 || host.alias.find_first_of("*?") != std::string::npos) __builtin_trap();
    if (!scan.sanitizedText.starts_with("Host *\nInclude /dev/null\n")) __builtin_trap();
    return 0;
}
