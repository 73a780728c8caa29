#pragma once
// Runs a connection's hostname script: a user-chosen program whose printed text is the SSH
// server's host name or address. One run per object, in the background, with a time limit
// (15 s by default), a 64 KiB output limit and cancellation. The program is started directly
// (no shell, no PATH search) with standard input from /dev/null and CONNECTION_NAME in its
// environment.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

// Error domain of a script that exited with a non-zero status (the code is the status).
inline constexpr const char *QMSHostnameScriptErrorDomain = "QMSHostnameScript";

// The words of a command line: split at white space and line ends; a word that starts with a
// quotation mark (" ' ‘ “) runs to the matching closing mark (or the end) and keeps its blanks.
std::vector<std::string> searchTerms(std::string_view text);

class QMSGetScriptOutput {
public:
    // Exactly one of output and error is set, except that a program printing only white space
    // yields an empty output and no error.
    using Completion =
        std::function<void(const std::optional<std::string> &output, const std::optional<foundation::Error> &error)>;

    // A runner for script: when the trimmed text (with "~" expanded) names an existing file it
    // is the program, without arguments; otherwise the text is split with searchTerms into the
    // program and its arguments.
    explicit QMSGetScriptOutput(std::optional<std::string_view> script);
    ~QMSGetScriptOutput();
    QMSGetScriptOutput(const QMSGetScriptOutput &) = delete;
    QMSGetScriptOutput &operator=(const QMSGetScriptOutput &) = delete;

    // The program to run, as given (may start with "~").
    const std::string &scriptName() const;
    // The program's arguments (never expanded), or nullopt when there are none.
    const std::optional<std::vector<std::string>> &arguments() const;
    // The program path with "~" expanded.
    std::string expandedScriptPath() const;
    // The program is named and exists.
    bool scriptExists() const;
    // The program is an executable file.
    bool scriptIsExecutable() const;

    // Supplies the connection's name for CONNECTION_NAME; read once when the run starts. Without
    // a provider, or when it returns nullopt, the environment is inherited unchanged.
    void setConnectionNameProvider(std::function<std::optional<std::string>()> provider);

    // Time limit of a run in seconds (15 by default), measured on the process clock.
    double timeoutInterval() const;
    void setTimeoutInterval(double seconds);

    // Runs the program once in the background; completion is called exactly once, on the main
    // thread. A second call does not start the program again: it completes with POSIX EBUSY.
    void runWithCompletionHandler(Completion completion);
    // Stops a run: the program is terminated and the completion reports NSCocoaErrorDomain 3072,
    // also when the program had already finished but the completion had not yet been called.
    void cancel();
    bool isCancelled() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};
