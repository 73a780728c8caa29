/*
 * Converts an argument text into the blank-separated pair form and parses that form into a map.
 * Escaped blanks travel as a token, so a plain blank after an "=" can end a pair, and the token
 * turns back into a blank only once a pair has been cut out.
 */
#include "shell/QMSTXTRecordText.h"

namespace {

std::string unescapeSpaces(std::string_view text) {
    static constexpr std::string_view token = "[space]";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    // Searching resumes behind each token, so replaced text is not scanned again.
    for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, pos)) {
        out.append(text.substr(pos, at - pos));
        out.push_back(' ');
        pos = at + token.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::map<std::string, std::string> QMSDictionaryFromTXTRecordText(std::string_view text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eq = text.find('=', pos);
        if (eq == std::string_view::npos) break;
        // The blank is sought after the "=", so one before it stays in the key: "a b=c " gives "a
        // b" and "c".
        size_t blank = text.find(' ', eq);
        std::string head = unescapeSpaces(text.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos));
        size_t split = head.find('=');
        std::string key = head.substr(0, split);
        std::string value;
        if (split != std::string::npos) {
            // A second "=" ends the value: "k=a=b" gives "a".
            size_t end = head.find('=', split + 1);
            value = head.substr(split + 1, end == std::string::npos ? std::string::npos : end - split - 1);
        }
        out.emplace(std::move(key), std::move(value));  // an earlier pair wins
        if (blank == std::string_view::npos) break;
        pos = blank + 1;
    }
    return out;
}

std::string QMSTXTRecordTextFromArguments(std::string_view arguments) {
    std::string text;
    // One escape grows the text by 5 and the final blank by 1, which fits in the spare 8.
    text.reserve(arguments.size() + 8);
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == '\\' && i + 1 < arguments.size() && arguments[i + 1] == ' ') {
            text += "[space]";
            ++i;
        } else {
            text += arguments[i];
        }
    }
    text += ' ';
    return text;
}
