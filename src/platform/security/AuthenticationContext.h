#pragma once
// Identity checks of the device's owner: a context that evaluates a policy (biometrics, or the
// owner's credentials) asynchronously and remembers the outcome, so that a keychain item bound to
// the enrolled biometric set can be read with the context that just passed, without asking again.
//
// The backend decides what is available. On Linux there is no biometric policy: fprintd can check
// a finger but gives no key bound to the enrolled set, so an item could not be tied to it. The
// device-owner policy is not offered yet either. Tests install FakeAuthenticationBackend.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace security {

inline constexpr const char *kLAErrorDomain = "com.apple.LocalAuthentication";
inline constexpr long kLAErrorAuthenticationFailed = -1;
inline constexpr long kLAErrorUserCancel = -2;
inline constexpr long kLAErrorSystemCancel = -4;
inline constexpr long kLAErrorBiometryNotAvailable = -6;
inline constexpr long kLAErrorAppCancel = -9;

enum class AuthenticationPolicy {
    DeviceOwnerAuthenticationWithBiometrics = 1,
    DeviceOwnerAuthentication = 2,
};

// An error of kLAErrorDomain.
foundation::Error authenticationError(long code);

// What evaluates a policy. Implementations are safe to call from any thread.
class AuthenticationBackend {
public:
    using Reply = std::function<void(bool success, std::optional<foundation::Error> error)>;
    virtual ~AuthenticationBackend() = default;
    // Whether policy can be evaluated now; the reason in error when not.
    virtual bool canEvaluate(AuthenticationPolicy policy, foundation::Error *error) = 0;
    // Asks the user; reply is called once, on a worker thread.
    virtual void evaluate(AuthenticationPolicy policy, const std::string &reason, Reply reply) = 0;
    // Changes whenever the enrolled biometric set changes.
    virtual std::uint64_t enrolmentGeneration() = 0;
};

// Linux: neither policy can be evaluated (kLAErrorBiometryNotAvailable).
class LinuxAuthenticationBackend : public AuthenticationBackend {
public:
    bool canEvaluate(AuthenticationPolicy policy, foundation::Error *error) override;
    void evaluate(AuthenticationPolicy policy, const std::string &reason, Reply reply) override;
    std::uint64_t enrolmentGeneration() override { return 0; }
};

// Test backend: availability per policy, an enrolment generation, scripted outcomes (success when
// the script is empty) and a reply delay on the process clock.
class FakeAuthenticationBackend : public AuthenticationBackend {
public:
    void setAvailable(AuthenticationPolicy policy, bool available);
    void setEnrolmentGeneration(std::uint64_t generation);
    // The next evaluation ends with code (0: success).
    void scriptOutcome(long code);
    void setReplyDelay(double seconds);
    // How many evaluations were asked for (prompts shown).
    int evaluations() const;
    // How many answers without a delay are still on their way to the caller (a worker thread
    // delivers them; a busy machine may take a while).
    int repliesUnderway() const;
    std::optional<std::string> lastReason() const;

    bool canEvaluate(AuthenticationPolicy policy, foundation::Error *error) override;
    void evaluate(AuthenticationPolicy policy, const std::string &reason, Reply reply) override;
    std::uint64_t enrolmentGeneration() override;

private:
    mutable std::mutex mutex_;
    std::map<AuthenticationPolicy, bool> available_;
    std::uint64_t generation_ = 1;
    std::deque<long> outcomes_;
    double delay_ = 0;
    int evaluations_ = 0;
    std::shared_ptr<std::atomic<int>> underway_ = std::make_shared<std::atomic<int>>(0);
    std::optional<std::string> lastReason_;
};

class AuthenticationContext : public std::enable_shared_from_this<AuthenticationContext> {
public:
    using Reply = AuthenticationBackend::Reply;
    static std::shared_ptr<AuthenticationContext> make();

    // The process-wide backend; nullptr restores the Linux one.
    static void setBackend(std::shared_ptr<AuthenticationBackend> backend);
    static std::shared_ptr<AuthenticationBackend> backend();

    bool canEvaluatePolicy(AuthenticationPolicy policy, foundation::Error *error = nullptr);
    // Evaluates policy; reply comes once on a worker thread. An invalidated context, or one
    // invalidated while the evaluation is pending, replies kLAErrorAppCancel.
    void evaluatePolicy(AuthenticationPolicy policy, const std::string &reason, Reply reply);
    void setLocalizedFallbackTitle(std::optional<std::string> title);
    std::optional<std::string> localizedFallbackTitle() const;
    // A keychain lookup with this context answers errSecInteractionNotAllowed where it would ask.
    void setInteractionNotAllowed(bool notAllowed);
    bool interactionNotAllowed() const;
    void invalidate();
    bool invalidated() const;
    // Whether the last evaluation passed biometrics while generation was enrolled and the
    // context is still valid: what a read of an item bound to that enrolled set needs.
    bool passedBiometricsAt(std::uint64_t generation) const;

private:
    AuthenticationContext() = default;
    struct Pending;
    mutable std::mutex mutex_;
    std::optional<std::string> fallbackTitle_;
    bool interactionNotAllowed_ = false;
    bool invalidated_ = false;
    std::optional<std::uint64_t> biometricGeneration_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace security
