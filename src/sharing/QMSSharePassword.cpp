/*
 * Checks share passwords and draws new ones by trial: a random number is written as six digits,
 * tested with QMSShareNontrivialCode, and drawn again if refused or equal to the previous
 * password.
 */
#include "sharing/QMSSharePassword.h"

#include <algorithm>
#include <cstdio>

#include "platform/crypto/Crypto.h"

namespace {

constexpr int kRandomCodeAttempts = 128;
constexpr std::uint32_t kCodeBound = 1000000;

}  // namespace

bool QMSShareASCIIDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool QMSShareValidNewCode(std::string_view text) { return text.size() == 6 && QMSShareASCIIDigits(text); }

bool QMSShareValidCode(std::string_view text) {
    return (text.size() == 4 || text.size() == 6) && QMSShareASCIIDigits(text);
}

bool QMSShareNontrivialCode(std::string_view text) {
    if (!QMSShareValidNewCode(text)) return false;
    int counts[10] = {};
    int distinct = 0;
    int climbing = 1, falling = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int digit = text[i] - '0';
        if (counts[digit]++ == 0) ++distinct;
        if (counts[digit] > 2) return false;
        if (i > 0) {
            int previous = text[i - 1] - '0';
            // Both runs wrap around, and adding 9 modulo 10 steps down by one without going
            // negative. In "789012" the climb reaches 4 at the 0, so it is refused; "112233"
            // passes the loop but has only three different digits.
            climbing = digit == (previous + 1) % 10 ? climbing + 1 : 1;
            falling = digit == (previous + 9) % 10 ? falling + 1 : 1;
            if (climbing >= 4 || falling >= 4) return false;
        }
    }
    return distinct >= 4;
}

std::optional<std::string> QMSShareRandomCode(const std::optional<std::string> &previous,
                                              const QMSShareRandomSource &source) {
    for (int attempt = 0; attempt < kRandomCodeAttempts; ++attempt) {
        std::uint32_t value = source ? source(kCodeBound) : crypto::randomUniform(kCodeBound);
        char candidate[16];
        // Padding keeps leading zeros: 40718 becomes "040718". The modulo holds an injected source
        // to six digits.
        std::snprintf(candidate, sizeof candidate, "%06u", value % kCodeBound);
        if (QMSShareNontrivialCode(candidate) && (!previous || *previous != candidate)) return std::string(candidate);
    }
    return std::nullopt;
}
