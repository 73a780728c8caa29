#pragma once
// Helpers of the sharing tests: fixture files, a scratch folder, and running the independent
// reference tools (python3, openssl, xz) on bytes.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Value.h"

#include "support/FileContents.h"

namespace sharingtest {

using foundation::Data;

inline Data readFile(const std::filesystem::path &path) {
    const std::string bytes = testsupport::readFile(path);
    return Data(bytes.begin(), bytes.end());
}

inline void writeFile(const std::filesystem::path &path, const Data &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Data fixture(const std::string &name) {
    return readFile(std::filesystem::path(SHARING_FIXTURES_DIR) / name);
}

// A temporary folder removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tg-sharing-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs a shell command and returns its standard output; exitCode receives its status.
inline Data runCommand(const std::string &command, int *exitCode = nullptr) {
    Data out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    int status = pclose(pipe);
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline std::string text(const Data &data) { return std::string(data.begin(), data.end()); }
inline Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// ShareJSON-like text of about the given size: a list of forwards with varied values.
inline std::string sampleShareJSON(std::size_t size) {
    std::string json = "[3,\"Office SOCKS\",1700000000000,{\"01T\":24},[\"bastion.example.net\",22,\"deploy\",true,"
                       "\"127.0.0.1\",1080],[3,[\"Work\",\"#3366FF\"],[true,false,true,30,60,3,[";
    for (unsigned i = 0; json.size() + 64 < size; ++i) {
        json += "\"tag-" + std::to_string(i * 7919 % 1000) + "-host" + std::to_string(i % 37) + ".internal\",";
    }
    json += "\"last\"]],{\"000\":1,\"001\":\"p1\"}]]";
    while (json.size() < size) json.insert(json.size() - 4, " ");
    return json;
}

}  // namespace sharingtest
