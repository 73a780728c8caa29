#pragma once
// The text form of a Bonjour TXT record that the external runner reports for a shared library:
// key=value pairs, each followed by one blank, with "[space]" standing for a blank inside a key
// or a value. Input comes from a server's output, so the parser takes any text and never
// recurses.

#include <map>
#include <string>
#include <string_view>

// The pairs of text, from the front; a key keeps the value of its first pair. Text without "="
// gives no pairs; a head with several "=" keeps only what lies between the first and the second.
std::map<std::string, std::string> QMSDictionaryFromTXTRecordText(std::string_view text);

// The runner's argument text made ready for the parser: every backslash followed by a blank
// becomes "[space]" and one blank is appended.
std::string QMSTXTRecordTextFromArguments(std::string_view arguments);
