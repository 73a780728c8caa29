#pragma once
// Fake desktop applications for tests of the workspace and of what opens URLs and browsers:
// desktop entries in $XDG_DATA_HOME/applications with their mimeinfo.cache, a
// $XDG_CONFIG_HOME/mimeapps.list, and for
// each application an executable (a small sh script) that records the arguments of every start
// in a file of its own. Everything written is removed when the object goes away.
//
// GIO reads the XDG folders once per process and notices changed entries through file
// monitors, so a test waits (eventually()) until the workspace reports what it wrote.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/WaitFor.h"

namespace testsupport {

// Polls pred (every 10 ms of real time) until it holds or seconds passed.
inline bool eventually(const std::function<bool()> &pred, double seconds = 5) { return waitFor(pred, seconds, 0.01); }

class FakeDesktopApplications {
public:
    struct Options {
        // Extra lines for the [Desktop Entry] group ("TryExec=...").
        std::vector<std::string> extraLines;
        // Replaces the whole Exec value (default: "<recorder> %u").
        std::string exec;
    };

    // Uses the folders the environment names now.
    FakeDesktopApplications()
        : applications_(std::filesystem::path(env("XDG_DATA_HOME")) / "applications"),
          config_(env("XDG_CONFIG_HOME")),
          bin_(std::filesystem::path(env("XDG_DATA_HOME")) / "fake-bin") {
        std::filesystem::create_directories(applications_);
        std::filesystem::create_directories(config_);
        std::filesystem::create_directories(bin_);
    }
    ~FakeDesktopApplications() {
        std::error_code ec;
        for (const auto &path : written_) std::filesystem::remove(path, ec);
        std::filesystem::remove_all(bin_, ec);
    }
    FakeDesktopApplications(const FakeDesktopApplications &) = delete;
    FakeDesktopApplications &operator=(const FakeDesktopApplications &) = delete;

    // Writes desktopID ("chromium.desktop") handling schemes and its recording executable
    // (named after the ID without ".desktop"); returns the desktop file's path.
    std::string add(const std::string &desktopID, const std::vector<std::string> &schemes, Options options = {}) {
        const std::string program = executablePath(desktopID);
        writeFile(program,
                  "#!/bin/sh\n"
                  "out=\"$0.launch.$$\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
                  "mv \"$out.tmp\" \"$out\"\n",
                  0755);
        std::ostringstream entry;
        entry << "[Desktop Entry]\nType=Application\nName=" << desktopID << "\n";
        entry << "Exec=" << (options.exec.empty() ? program + " %u" : options.exec) << "\n";
        if (!schemes.empty()) {
            entry << "MimeType=";
            for (const auto &s : schemes) entry << "x-scheme-handler/" << s << ";";
            entry << "\n";
        }
        for (const auto &line : options.extraLines) entry << line << "\n";
        const std::string path = (applications_ / desktopID).string();
        writeFile(path, entry.str(), 0644);
        schemes_.erase(desktopID);
        order_.erase(std::remove(order_.begin(), order_.end(), desktopID), order_.end());
        schemes_[desktopID] = schemes;
        order_.push_back(desktopID);
        writeMimeInfoCache();
        return path;
    }
    // Removes the desktop entry (the application is uninstalled).
    void remove(const std::string &desktopID) {
        std::error_code ec;
        std::filesystem::remove(applications_ / desktopID, ec);
        schemes_.erase(desktopID);
        order_.erase(std::remove(order_.begin(), order_.end(), desktopID), order_.end());
        writeMimeInfoCache();
    }
    // Writes $XDG_CONFIG_HOME/mimeapps.list with the default handler of each scheme.
    void setDefaults(const std::map<std::string, std::string> &schemeToDesktopID) {
        std::ostringstream list;
        list << "[Default Applications]\n";
        for (const auto &[scheme, id] : schemeToDesktopID) list << "x-scheme-handler/" << scheme << "=" << id << ";\n";
        writeFile((std::filesystem::path(config_) / "mimeapps.list").string(), list.str(), 0644);
    }

    // The recording executable of desktopID.
    std::string executablePath(const std::string &desktopID) const {
        std::string stem = desktopID;
        if (auto dot = stem.rfind(".desktop"); dot != std::string::npos) stem.erase(dot);
        return (bin_ / stem).string();
    }
    // The argument lists of every start of desktopID's executable so far (order not kept).
    std::vector<std::vector<std::string>> launches(const std::string &desktopID) const {
        std::vector<std::vector<std::string>> out;
        const std::string prefix = std::filesystem::path(executablePath(desktopID)).filename().string() + ".launch.";
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(bin_, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0 || (name.size() > 4 && name.substr(name.size() - 4) == ".tmp")) continue;
            std::ifstream in(entry.path());
            std::vector<std::string> args;
            for (std::string line; std::getline(in, line);) args.push_back(line);
            out.push_back(std::move(args));
        }
        return out;
    }
    // Starts of any fake application so far.
    std::size_t totalLaunches() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(bin_, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".launch.") != std::string::npos && name.substr(name.size() - 4) != ".tmp") ++n;
        }
        return n;
    }
    // Forgets the starts recorded so far.
    void clearLaunches() {
        std::error_code ec;
        std::vector<std::filesystem::path> records;
        for (const auto &entry : std::filesystem::directory_iterator(bin_, ec))
            if (entry.path().filename().string().find(".launch.") != std::string::npos) records.push_back(entry.path());
        for (const auto &path : records) std::filesystem::remove(path, ec);
    }
    const std::filesystem::path &applicationsFolder() const { return applications_; }
    const std::filesystem::path &binFolder() const { return bin_; }

private:
    static std::string env(const char *name) {
        const char *value = std::getenv(name);
        return value ? value : "";
    }
    void writeFile(const std::string &path, const std::string &contents, int mode) {
        const std::string tmp = path + ".partial";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << contents;
        }
        ::chmod(tmp.c_str(), mode_t(mode));
        std::filesystem::rename(tmp, path);
        written_.push_back(path);
    }

    // The scheme index an installer writes (update-desktop-database): GIO takes the handlers of
    // a type from it, in the order listed here (entries in the order they were added).
    void writeMimeInfoCache() {
        std::map<std::string, std::vector<std::string>> handlers;
        std::vector<std::string> schemeOrder;
        for (const auto &id : order_)
            for (const auto &scheme : schemes_[id]) {
                if (!handlers.count(scheme)) schemeOrder.push_back(scheme);
                handlers[scheme].push_back(id);
            }
        std::ostringstream cache;
        cache << "[MIME Cache]\n";
        for (const auto &scheme : schemeOrder) {
            cache << "x-scheme-handler/" << scheme << "=";
            for (const auto &id : handlers[scheme]) cache << id << ";";
            cache << "\n";
        }
        writeFile((applications_ / "mimeinfo.cache").string(), cache.str(), 0644);
    }

    std::map<std::string, std::vector<std::string>> schemes_;
    std::vector<std::string> order_;
    std::filesystem::path applications_;
    std::filesystem::path config_;
    std::filesystem::path bin_;
    std::vector<std::string> written_;
};

}  // namespace testsupport
