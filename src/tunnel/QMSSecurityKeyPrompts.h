#pragma once
// The questions OpenSSH's client asks while it signs with a security key, brought to the user the
// way the in-process signer brings its own: "Confirm user presence" becomes the touch alert,
// "Enter PIN" the PIN prompt. The runner script reads nothing from the application, so for a run
// whose identity is a security key the runner opens a channel: a socket in a private folder of the
// runtime folder that takes connections of this user only, each carrying the run's random token,
// one question at a time. Its path, token and the prompt helper's path go into the script's
// environment; the script runs the helper for each question it sees.
//
// Wire: the helper sends one line "<token> <command>\t<text>\n" with command "pin",
// "touch-begin" or "touch-end"; the channel answers "ok\t<PIN>\n" or "cancel\n" to "pin" and
// "ok\n" to the others. A cancelled touch alert or PIN prompt runs the channel's cancel handler
// (the runner stops the run).

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Process.h"

class QMSSecurityKeyPromptChannel {
public:
    static constexpr const char *kSocketVariable = "TALLOWGATE_PROMPT_SOCKET";
    static constexpr const char *kTokenVariable = "TALLOWGATE_PROMPT_TOKEN";
    static constexpr const char *kHelperVariable = "TALLOWGATE_PROMPT_HELPER";
    static constexpr const char *kHelperName = "tallowgate-ssh-prompt";

    // Opens a channel. logContext starts its log lines; displayContext names the connection in
    // the PIN prompt; onCancel runs (on the channel's thread) when the user cancels a question.
    // nullptr, with the reason in *error, when the socket cannot be made.
    static std::shared_ptr<QMSSecurityKeyPromptChannel> open(std::string logContext, std::string displayContext,
                                                             std::function<void()> onCancel, std::string *error = nullptr);
    // Closes: the socket goes, a touch alert closes, a PIN prompt is cancelled.
    ~QMSSecurityKeyPromptChannel();
    QMSSecurityKeyPromptChannel(const QMSSecurityKeyPromptChannel &) = delete;
    QMSSecurityKeyPromptChannel &operator=(const QMSSecurityKeyPromptChannel &) = delete;

    // The variables the script needs to reach the channel.
    foundation::Environment environment() const;
    const std::string &socketPath() const;

private:
    QMSSecurityKeyPromptChannel();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
