// The Info page's acknowledgements name every library the programs of this build link: the
// libraries come from the staged programs themselves (their NEEDED entries, resolved by the
// dynamic loader and traced to the Debian packages that ship them), so linking one more library
// fails here until a notice names its package.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/Process.h"
#include "preferences/QMSInfoViewController.h"
#include "support/TempHome.h"

namespace {

// The C and C++ runtime every program links; the notices credit libraries, not the toolchain.
const std::set<std::string> kRuntimePackages = {"libc6", "libstdc++6", "libgcc-s1"};

// The executables among the staged programs (their own, helpers and extensions).
std::vector<std::string> stagedPrograms() {
    std::vector<std::string> programs;
    for (const char *folder : {"bin", "libexec/tallowgate", "lib/tallowgate"}) {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(std::string(STAGE_DIR) + "/" + folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            std::ifstream file(it->path(), std::ios::binary);
            char magic[4] = {};
            if (file.read(magic, 4) && std::string(magic, 4) == "\x7f" "ELF") programs.push_back(it->path().string());
        }
    }
    std::sort(programs.begin(), programs.end());
    return programs;
}

std::string output(const std::string &program, const std::vector<std::string> &arguments) {
    auto result = foundation::runProcess(program, arguments, std::nullopt, 120);
    EXPECT_TRUE(result && result->exitStatus == 0) << program << " " << (result ? result->standardError : "did not start");
    return result ? result->standardOutput : std::string();
}

// Each library a program names (NEEDED), with the file the dynamic loader picks for it.
std::map<std::string, std::string> linkedLibraries(const std::string &program) {
    std::map<std::string, std::string> paths;
    // "libx.so.1 => /lib/.../libx.so.1 (0x...)", and the loader itself as "/lib64/ld-linux-x86-64.so.2 (0x...)".
    const std::regex resolved(R"(^\s*(\S+) => (/\S+) \()"), loader(R"(^\s*(/\S+) \()");
    std::istringstream ldd(output("/usr/bin/ldd", {program}));
    for (std::string line; std::getline(ldd, line);) {
        if (std::smatch m; std::regex_search(line, m, resolved)) paths[m[1]] = m[2];
        else if (std::regex_search(line, m, loader)) paths[std::filesystem::path(m[1].str()).filename().string()] = m[1];
    }
    std::map<std::string, std::string> needed;
    const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[(.+)\])");
    std::istringstream dynamic(output("/usr/bin/readelf", {"--dynamic", "--wide", program}));
    for (std::string line; std::getline(dynamic, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, entry)) continue;
        EXPECT_TRUE(paths.count(m[1])) << program << " needs " << m[1] << ", which the loader does not find";
        needed[m[1]] = paths.count(m[1]) ? paths[m[1]] : std::string();
    }
    return needed;
}

// The packages that ship the libraries (by the library's name in its own folder: /lib and /usr/lib
// are one folder on a merged /usr), each with the libraries it was found for.
std::map<std::string, std::set<std::string>> packagesOf(const std::set<std::string> &libraries) {
    std::vector<std::string> patterns = {"--search"};
    for (const auto &path : libraries) {
        const std::filesystem::path p(path);
        patterns.push_back("*/" + p.parent_path().filename().string() + "/" + p.filename().string());
    }
    std::map<std::string, std::set<std::string>> packages;
    std::set<std::string> found;
    std::istringstream lines(output("/usr/bin/dpkg-query", patterns));
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": /");
        if (colon == std::string::npos) continue;
        const std::string file = std::filesystem::path(line.substr(colon + 2)).filename().string();
        std::istringstream names(line.substr(0, colon));
        for (std::string name; std::getline(names, name, ',');) {
            name.erase(0, name.find_first_not_of(' '));
            name = name.substr(0, name.find(':'));  // the architecture
            packages[name].insert(file);
        }
        found.insert(file);
    }
    for (const auto &path : libraries)
        EXPECT_TRUE(found.count(std::filesystem::path(path).filename().string())) << path << " comes from no installed package";
    return packages;
}

TEST(InfoPageNoticesTest, NameEveryPackageWhoseLibrariesTheProgramsLink) {
    const auto programs = stagedPrograms();
    ASSERT_FALSE(programs.empty()) << "no programs staged in " << STAGE_DIR;
    for (const char *own : {"/bin/tallowgate", "/bin/tgcli", "/libexec/tallowgate/tallowgate-webview"})
        EXPECT_TRUE(std::any_of(programs.begin(), programs.end(), [&](const std::string &p) { return p.ends_with(own); })) << own;

    std::set<std::string> libraries;
    std::map<std::string, std::set<std::string>> users;  // library path -> programs
    for (const auto &program : programs)
        for (const auto &[name, path] : linkedLibraries(program))
            if (!path.empty()) {
                libraries.insert(path);
                users[std::filesystem::path(path).filename().string()].insert(std::filesystem::path(program).filename().string());
            }
    ASSERT_GT(libraries.size(), 10u);

    std::string names;
    for (const auto &notice : QMSOpenSourceNotices()) names += " " + notice.name + " ";
    const auto packages = packagesOf(libraries);
    ASSERT_TRUE(packages.count("libc6")) << "the C library is traced to its package";
    ASSERT_GT(packages.size(), 10u);
    for (const auto &[package, files] : packages) {
        if (kRuntimePackages.count(package)) continue;
        // The package's name as a word of a notice's name ("libxcb1" is not "libxcb1-dev").
        const std::regex word("(^|[^A-Za-z0-9.+-])" + std::regex_replace(package, std::regex(R"([.+])"), R"(\$&)") + "($|[^A-Za-z0-9.+-])");
        std::string by;
        for (const auto &file : files)
            for (const auto &program : users[file]) by += " " + file + " (" + program + ")";
        EXPECT_TRUE(std::regex_search(names, word)) << "no acknowledgement names " << package << ", linked as" << by;
    }
}

}  // namespace
