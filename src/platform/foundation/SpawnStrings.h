#pragma once
// The argument and environment vectors posix_spawn takes: owned strings and the null-terminated
// array of pointers to them. Used by Process and PseudoTerminalProcess only.

#include <string>
#include <vector>

#include "platform/foundation/Process.h"

namespace foundation {

class SpawnStrings {
public:
    explicit SpawnStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (auto &s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    // "NAME=value" for each variable, in name order.
    static SpawnStrings environment(const Environment &environment) {
        std::vector<std::string> strings;
        strings.reserve(environment.size());
        for (const auto &[name, value] : environment) strings.push_back(name + "=" + value);
        return SpawnStrings(std::move(strings));
    }
    SpawnStrings(const SpawnStrings &) = delete;
    SpawnStrings &operator=(const SpawnStrings &) = delete;

    char *const *data() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

}  // namespace foundation
