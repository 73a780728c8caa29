#pragma once
// Splitting the rule editor's list fields (user text). Pure: foundation's text helpers only.

#include <optional>
#include <string>
#include <vector>

// The items of a list field: lines, each cut at "," and ";", items trimmed of spaces and tabs,
// blank lines skipped; order, duplicates and case kept. Empty for blank text; nullopt when an
// item is empty (two separators in a row, a separator at a line's start or end).
std::optional<std::vector<std::string>> QMSRuleValues(const std::string &text);

// The pieces of an applications text, split at ",", ";" and line breaks, trimmed, with empty
// pieces and "*" dropped.
std::vector<std::string> QMSApplicationListItems(const std::string &text);
