/*
 * Turns a question from the SSH worker into a request object that the main queue announces while
 * the worker blocks on it. During keyboard-interactive sign-in libssh2 calls the callback, which
 * copies the server's prompts into a list, calls requestAuthenticationInput and writes the answers
 * into libssh2's response array. The mutex guards the three context strings and the current
 * request; it is not held during the wait, so another thread can fetch the request and cancel it.
 * The changing flags and the round counter are atomics, used without the mutex.
 */
#include "tunnel/QMSAuthenticationPrompter.h"

#include <cstdlib>
#include <cstring>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Text.h"

QMSAuthenticationPrompter::QMSAuthenticationPrompter(std::atomic<bool> &stopRequested, bool secondaryWorker)
    : stopRequested_(stopRequested), secondaryWorker_(secondaryWorker) {}

void QMSAuthenticationPrompter::setDisplayContext(std::string context) {
    std::lock_guard g(mutex_);
    displayContext_ = std::move(context);
}

void QMSAuthenticationPrompter::setLogContext(std::string context) {
    std::lock_guard g(mutex_);
    logContext_ = std::move(context);
}

void QMSAuthenticationPrompter::setConnectionLogPrefix(std::string prefix) {
    std::lock_guard g(mutex_);
    connectionLogPrefix_ = std::move(prefix);
}

std::string QMSAuthenticationPrompter::logPrefix() const {
    std::lock_guard g(mutex_);
    return logContext_.empty() ? connectionLogPrefix_ : logContext_;
}

std::shared_ptr<QMSSSHAuthenticationRequest> QMSAuthenticationPrompter::currentAuthenticationRequest() const {
    std::lock_guard g(mutex_);
    return currentRequest_;
}

void QMSAuthenticationPrompter::cancelCurrentRequest() {
    // Works on its own reference, taken under the lock, so the request survives the worker's reset
    // of currentRequest_, and cancel runs with the mutex free.
    if (auto request = currentAuthenticationRequest()) request->cancel();
}

std::optional<std::vector<std::string>> QMSAuthenticationPrompter::requestAuthenticationInput(
    const std::string &serverName, const std::string &instruction, const foundation::Array &prompts) {
    if (stopRequested_ || secondaryWorker_) return std::nullopt;
    std::string shown = instruction;
    // exchange reads and clears the mark in one step, so two prompts cannot both show the refusal.
    // With an empty instruction the refusal stands alone, without a trailing line break.
    if (lastAnswerRefused_.exchange(false)) {
        const std::string refused = QMSLocalizedString(QMSLastSignInRefusedText);
        shown = instruction.empty() ? refused : refused + "\n" + instruction;
    }
    std::shared_ptr<QMSSSHAuthenticationRequest> request;
    {
        std::lock_guard g(mutex_);
        request = QMSSSHAuthenticationRequest::create(displayContext_, serverName, shown, prompts);
        currentRequest_ = request;
    }
    // A stop that came while the request was being made has no request to cancel: check again.
    if (stopRequested_) request->cancel();
    const std::string prefix = logPrefix();
    QMS_LOG_INFO("%@ event=authentication_prompt count=%lu", prefix, static_cast<unsigned long>(prompts.size()));

    // The deadline is fixed before the prompt can be seen, so an answer side (or a test driving
    // the clock) never meets a deadline that moves.
    const double deadline = foundation::uptime() + kPromptTimeoutSeconds;
    // The block holds its own reference and checks for a cancel again, since the wait may be over
    // by the time the main queue runs it.
    foundation::DispatchQueue::main().async([request] {
        if (!request->isCancelled())
            foundation::NotificationCenter::defaultCenter().post(QMSSSHAuthenticationPromptNotification, request.get());
    });
    auto answer = request->waitForResponseUntil(deadline, [this] { return stopRequested_.load(); });
    // The time-out is tested before the cancel, so a request that counts as both is logged as a
    // timeout.
    const char *outcome = request->isTimedOut() ? "timeout" : request->isCancelled() ? "cancelled" : "submitted";
    QMS_LOG_INFO("%@ event=authentication_prompt_result count=%lu outcome=%@", prefix,
                 static_cast<unsigned long>(prompts.size()), outcome);
    authenticationTimedOut_ = request->isTimedOut();
    // A time-out leaves the stop flag alone; it is told apart from a dismissal through
    // authenticationTimedOut_.
    if (request->isCancelled() && !request->isTimedOut()) stopRequested_ = true;
    {
        std::lock_guard g(mutex_);
        currentRequest_.reset();
    }
    return answer;
}

void QMSAuthenticationPrompter::logKeyboardInteractiveChallenge(int promptCount) {
    unsigned long round = ++keyboardInteractiveRound_;
    QMS_LOG_INFO("%@ event=authentication_challenge method=keyboard_interactive round=%lu prompts=%d action=%@",
                 logPrefix(), round, promptCount, promptCount != 0 ? "prompt" : "auto_continue");
}

namespace {

// Bytes as UTF-8 text; empty when missing, empty or not valid UTF-8.
std::string utf8Text(const char *bytes, long length) {
    if (!bytes || length <= 0) return {};
    std::string text(bytes, size_t(length));
    return foundation::text::isValidUTF8(text) ? text : std::string();
}

}  // namespace

void QMSLibSSH2KeyboardInteractiveCallback(const char *name, int nameLength, const char *instruction,
                                           int instructionLength, int promptCount,
                                           const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                           LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract) {
    // The cast turns a negative count into a huge one, so a single comparison refuses both: -1
    // becomes 4294967295, far above 32.
    if (!abstract || static_cast<unsigned>(promptCount) > QMSAuthenticationPrompter::kMaximumKeyboardInteractivePrompts)
        return;
    auto *prompter = static_cast<QMSAuthenticationPrompter *>(*abstract);
    if (!prompter) return;
    prompter->logKeyboardInteractiveChallenge(promptCount);
    if (promptCount == 0) return;
    if (!prompts || !responses) return;

    foundation::Array list;
    for (int i = 0; i < promptCount; ++i) {
        foundation::Dictionary prompt;
        prompt.set(QMSSSHAuthenticationPromptTextKey, utf8Text(prompts[i].text, long(prompts[i].length)));
        prompt.set(QMSSSHAuthenticationPromptEchoKey, prompts[i].echo != 0);
        list.push_back(std::move(prompt));
    }
    auto answer = prompter->requestAuthenticationInput(utf8Text(name, nameLength), utf8Text(instruction, instructionLength),
                                                       list);
    // Without an answer the response entries stay as libssh2 handed them over.
    if (!answer) return;
    // Bounded by both counts: with 3 prompts and 2 answers the third response is left untouched.
    for (int i = 0; i < promptCount && size_t(i) < answer->size(); ++i) {
        const std::string &value = (*answer)[size_t(i)];
        std::string text = foundation::text::isValidUTF8(value) ? value : std::string();
        // The extra byte holds the terminator, which length leaves out: a three-letter answer
        // takes 4 bytes and reports 3. An empty answer still gets a block of 1 byte.
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        if (!copy) continue;
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        responses[i].text = copy;
        responses[i].length = static_cast<unsigned int>(text.size());
    }
}
