#pragma once
// The share password (SharePassword): six ASCII digits from which a share's keys are derived;
// shares of older versions were protected by four. A new share only takes a nontrivial password:
// no digit more than twice, at least four different digits, and no four digits in a row that
// climb or fall by one (0 after 9 climbs, 9 after 0 falls).
//
// Pure functions; QMSShareRandomCode draws from the secure random source and may run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// YES when every character is "0" to "9" (YES for the empty string).
bool QMSShareASCIIDigits(std::string_view text);
// YES for exactly six ASCII digits: the password of a new share.
bool QMSShareValidNewCode(std::string_view text);
// YES for exactly four or six ASCII digits: a password a share can be restored with.
bool QMSShareValidCode(std::string_view text);
// YES for a six-digit password that is hard enough to guess for a new share.
bool QMSShareNontrivialCode(std::string_view text);

// A uniform draw below a bound, as the secure random source gives it.
using QMSShareRandomSource = std::function<std::uint32_t(std::uint32_t bound)>;
// A new nontrivial six-digit password that differs from previous; nothing after 128 refused
// candidates. Draws from the secure random source, or from source when one is given.
std::optional<std::string> QMSShareRandomCode(const std::optional<std::string> &previous,
                                              const QMSShareRandomSource &source = nullptr);
