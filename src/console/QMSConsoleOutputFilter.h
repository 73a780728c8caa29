#pragma once
// The path every chunk of a console's process output takes before it reaches the view: the last
// raw output is kept (to explain a connection that fails at once), a saved password is typed when
// the output ends in its prompt, and prompts that name an internal alias are rewritten to show the
// name the user knows. All of it is outside input (remote and jump hosts write it). Pure: the
// console supplies the clock-driven parts (flushing held-back bytes, ending the sign-in).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/QMSConsoleConfiguration.h"

class QMSConsoleOutputFilter {
public:
    static constexpr size_t kRecentOutputLimit = 4096;
    static constexpr size_t kPromptTailLimit = 512;
    static constexpr size_t kMessageLimit = 280;

    QMSConsoleOutputFilter() = default;
    QMSConsoleOutputFilter(QMSConsoleSavedPasswords savedPasswords, std::vector<QMSConsolePromptReplacement> replacements);
    // The filter of a console built from configuration: its QMSConsolePromptTexts (none for a
    // local console, which then only keeps its recent output).
    static QMSConsoleOutputFilter forConsole(const QMSConsoleConfiguration &configuration);

    struct Result {
        // What the view shows now (may be empty while a possible prompt start is held back).
        std::string view;
        // Bytes to send to the process: a saved password and a line feed.
        std::optional<std::string> answer;
    };
    // Takes one chunk of output.
    Result receive(std::string_view chunk);
    // The held-back bytes, unchanged; afterwards nothing is held back.
    std::string takePending();
    bool hasPending() const { return !pending_.empty(); }
    // Ends password answering for good: the saved passwords and the prompt tail are dropped.
    void stopAnswering();
    bool isAnswering() const { return !savedPasswords_.empty(); }
    // The last raw output (at most kRecentOutputLimit bytes).
    const std::string &recentOutput() const { return recent_; }
    // The last meaningful line of the recent output (see lastConsoleMessage).
    std::optional<std::string> lastMessage() const { return lastConsoleMessage(recent_); }

    // The last line of output that holds text once control sequences, operating-system commands
    // ended by BEL and control characters are removed, trimmed and cut to its last
    // kMessageLimit characters; nullopt when there is none.
    static std::optional<std::string> lastConsoleMessage(std::string_view output);

private:
    QMSConsoleSavedPasswords savedPasswords_;
    std::vector<QMSConsolePromptReplacement> replacements_;
    size_t longestMatch_ = 0;
    std::string recent_, tail_, pending_;
};
