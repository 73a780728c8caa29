#pragma once
// Evaluating a context and waiting for its reply, for the identity-check suites.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/security/AuthenticationContext.h"
#include "support/WaitFor.h"

namespace security {

// The replies one evaluation delivered (normally exactly one).
struct EvaluationReplies {
    std::mutex mutex;
    int count = 0;
    bool success = false;
    long code = 0;

    AuthenticationContext::Reply reply() {
        return [this](bool ok, std::optional<foundation::Error> error) {
            std::lock_guard lock(mutex);
            ++count;
            success = ok;
            code = error ? error->code : 0;
        };
    }
    int replies() {
        std::lock_guard lock(mutex);
        return count;
    }
    bool waitForReply() {
        return testsupport::waitFor([this] { return replies() > 0; });
    }
};

// Evaluates the biometric policy on context and waits for the outcome; true when it passed.
inline bool passBiometrics(const std::shared_ptr<AuthenticationContext> &context) {
    EvaluationReplies replies;
    context->evaluatePolicy(AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, "Unlock", replies.reply());
    return replies.waitForReply() && replies.success;
}

}  // namespace security
