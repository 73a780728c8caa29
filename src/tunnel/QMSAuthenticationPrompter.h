#pragma once
// The worker side of authentication prompts for one transport: asks the user through a
// QMSSSHAuthenticationRequest and waits at most 120 s, logs keyboard-interactive challenges,
// and lets a stop from another thread cancel the open prompt. Also the libssh2
// keyboard-interactive callback, which turns server challenges into such requests.
//
// The transport owns one prompter and sets the libssh2 session's abstract pointer to it
// (*libssh2_session_abstract(session) = &prompter) before keyboard-interactive authentication.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libssh2.h>

#include "tunnel/QMSSSHAuthenticationRequest.h"

class QMSAuthenticationPrompter {
public:
    // How long the worker waits for an answer.
    static constexpr double kPromptTimeoutSeconds = 120;
    // Challenges with more prompts than this get no answers.
    static constexpr unsigned kMaximumKeyboardInteractivePrompts = 32;

    // stopRequested is the transport's stop flag: read while waiting, and set when the user
    // dismisses a prompt (a dismissed prompt ends the whole connect). secondaryWorker marks a
    // pooled SOCKS worker, which never asks the user.
    explicit QMSAuthenticationPrompter(std::atomic<bool> &stopRequested, bool secondaryWorker = false);

    // What the prompt shows as its context (which connection, and which jump host, asks).
    void setDisplayContext(std::string context);
    // Prefix of log lines about authentication; empty: the connection's log prefix.
    void setLogContext(std::string context);
    // The connection's log prefix, used while no authentication log context is set.
    void setConnectionLogPrefix(std::string prefix);

    // Asks the user and waits; the answer (one text per prompt), or nullopt when there was none
    // (stopped, cancelled, timed out, or a secondary worker).
    std::optional<std::vector<std::string>> requestAuthenticationInput(const std::string &serverName,
                                                                       const std::string &instruction,
                                                                       const foundation::Array &prompts);
    // The next prompt says first that the server refused the answer given before (a password asked
    // again); the mark is used up by that prompt.
    void setLastAnswerRefused(bool refused) { lastAnswerRefused_ = refused; }
    // Counts a keyboard-interactive round and logs it.
    void logKeyboardInteractiveChallenge(int promptCount);
    // Cancels the request being waited for (the transport's stop does this from any thread).
    void cancelCurrentRequest();

    // The request being waited for, if any.
    std::shared_ptr<QMSSSHAuthenticationRequest> currentAuthenticationRequest() const;
    // Whether the last prompt ended by its time-out.
    bool authenticationTimedOut() const { return authenticationTimedOut_.load(); }
    void setAuthenticationTimedOut(bool timedOut) { authenticationTimedOut_ = timedOut; }
    // Keyboard-interactive rounds logged so far.
    unsigned long keyboardInteractiveRound() const { return keyboardInteractiveRound_.load(); }
    void setKeyboardInteractiveRound(unsigned long round) { keyboardInteractiveRound_ = round; }

private:
    std::string logPrefix() const;

    std::atomic<bool> &stopRequested_;
    const bool secondaryWorker_;
    mutable std::mutex mutex_;
    std::string displayContext_;
    std::string logContext_;
    std::string connectionLogPrefix_;
    std::shared_ptr<QMSSSHAuthenticationRequest> currentRequest_;
    std::atomic<bool> authenticationTimedOut_{false};
    std::atomic<bool> lastAnswerRefused_{false};
    std::atomic<unsigned long> keyboardInteractiveRound_{0};
};

// The line a prompt begins with after the server refused the answer before.
inline constexpr const char *QMSLastSignInRefusedText = "The SSH server refused the last sign-in attempt. Try again.";

// libssh2's keyboard-interactive response function. *abstract must point to the transport's
// QMSAuthenticationPrompter. Answers are allocated with malloc, as the session's default
// allocator frees them.
void QMSLibSSH2KeyboardInteractiveCallback(const char *name, int nameLength, const char *instruction,
                                           int instructionLength, int promptCount,
                                           const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                           LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract);
