/*
 * Copies each output chunk into up to three buffers: recent_ for later error text, tail_ for
 * spotting a password prompt, and pending_ for rewriting what is shown. Prompts are looked for in
 * the raw output, so a rewrite does not affect which password is sent. A chunk may end anywhere,
 * so tail_ and pending_ carry bytes over to the next receive call. lastConsoleMessage is separate
 * from this flow and changes no filter state.
 */
#include "console/QMSConsoleOutputFilter.h"

#include <algorithm>

#include "platform/foundation/Text.h"

namespace {

// Keeps the last limit bytes of buffer.
void keepLast(std::string &buffer, size_t limit) {
    if (buffer.size() > limit) buffer.erase(0, buffer.size() - limit);
}

// Spaces and tabs removed at both ends (line ends stay).
std::string_view trimSpacesAndTabs(std::string_view s) {
    size_t start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    size_t end = s.find_last_not_of(" \t");
    return s.substr(start, end - start + 1);
}

const foundation::Regex &pattern(int which) {
    static const foundation::Regex controlSequence =
        foundation::Regex::compile("\\u001B\\[[0-?]*[ -/]*[@-~]").value();
    static const foundation::Regex operatingSystemCommand =
        foundation::Regex::compile("\\u001B\\][^\\u0007]*\\u0007").value();
    return which == 0 ? controlSequence : operatingSystemCommand;
}

}  // namespace

QMSConsoleOutputFilter::QMSConsoleOutputFilter(QMSConsoleSavedPasswords savedPasswords,
                                               std::vector<QMSConsolePromptReplacement> replacements)
    : savedPasswords_(std::move(savedPasswords)), replacements_(std::move(replacements)) {
    // An empty match would be found at every position and the rewrite loop in receive would never
    // advance. Without empty ones, longestMatch_ is at least 1 whenever replacements_ has entries,
    // so receive can subtract 1 from it.
    std::erase_if(replacements_, [](const auto &r) { return r.match.empty(); });
    for (const auto &r : replacements_) longestMatch_ = std::max(longestMatch_, r.match.size());
}

QMSConsoleOutputFilter QMSConsoleOutputFilter::forConsole(const QMSConsoleConfiguration &configuration) {
    QMSConsolePrompts prompts = QMSConsolePromptTexts(configuration);
    return QMSConsoleOutputFilter(std::move(prompts.savedPasswords), std::move(prompts.replacements));
}

QMSConsoleOutputFilter::Result QMSConsoleOutputFilter::receive(std::string_view chunk) {
    Result result;
    recent_.append(chunk);
    keepLast(recent_, kRecentOutputLimit);

    if (!savedPasswords_.empty()) {
        tail_.append(chunk);
        keepLast(tail_, kPromptTailLimit);
        // Cutting the tail by bytes can split a UTF-8 character, so it is repaired before
        // comparing. Output ending in "Password: " matches the prompt "Password:", but a line feed
        // after the colon prevents the match.
        const std::string decoded = foundation::text::repairUTF8(tail_);
        const std::string_view trimmed = trimSpacesAndTabs(decoded);
        for (const auto &[prompt, password] : savedPasswords_)
            if (trimmed.ends_with(prompt)) {
                // This is a new string, so it outlives the clearing of savedPasswords_ below,
                // which has to wait until the loop over that vector has ended.
                result.answer = password + "\n";
                break;
            }
        // One answer per sign-in: a password typed again later would be echoed into the session.
        if (result.answer) stopAnswering();
    }

    if (replacements_.empty()) {
        result.view.assign(chunk);
        return result;
    }
    pending_.append(chunk);
    size_t from = 0;
    for (;;) {
        size_t best = std::string::npos;
        const QMSConsolePromptReplacement *bestPair = nullptr;
        for (const auto &r : replacements_) {
            size_t at = pending_.find(r.match, from);
            // npos is the largest size_t, so an absent match never wins. When two matches start at
            // the same position, the strict comparison keeps the earlier replacement.
            if (at < best) {
                best = at;
                bestPair = &r;
            }
        }
        if (!bestPair) break;
        result.view.append(pending_, from, best - from);
        result.view.append(bestPair->display);
        from = best + bestPair->match.size();
    }
    pending_.erase(0, from);

    // Hold back the longest end of the pending bytes that may begin a match.
    size_t hold = 0;
    // With the match "abc" and pending bytes "xxab", n = 2 finds "ab": "xx" is shown and "ab"
    // waits for the next chunk. Complete matches were consumed above, so at most longestMatch_ - 1
    // bytes are held.
    for (size_t n = std::min(pending_.size(), longestMatch_ - 1); n >= 1 && hold == 0; --n) {
        std::string_view end = std::string_view(pending_).substr(pending_.size() - n);
        for (const auto &r : replacements_)
            if (r.match.size() >= n && std::string_view(r.match).substr(0, n) == end) {
                hold = n;
                break;
            }
    }
    result.view.append(pending_, 0, pending_.size() - hold);
    pending_.erase(0, pending_.size() - hold);
    return result;
}

std::string QMSConsoleOutputFilter::takePending() { return std::exchange(pending_, std::string()); }

void QMSConsoleOutputFilter::stopAnswering() {
    savedPasswords_.clear();
    tail_.clear();
}

std::optional<std::string> QMSConsoleOutputFilter::lastConsoleMessage(std::string_view output) {
    std::string text = foundation::text::repairUTF8(output);
    text = pattern(0).replaceAll(text, "");
    text = pattern(1).replaceAll(text, "");
    // Text that a program overwrites in place after a carriage return is thereby split into
    // separate lines.
    std::replace(text.begin(), text.end(), '\r', '\n');
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos <= text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) lines.emplace_back(text.data() + pos, end - pos);
        pos = end + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string line = foundation::text::trim(foundation::text::removingControlCharacters(*it), true);
        if (!line.empty()) return foundation::text::suffixUTF16(line, kMessageLimit);
    }
    return std::nullopt;
}
