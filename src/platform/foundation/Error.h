#pragma once
// Failures as values: an error domain, an integer code and a user-info dictionary;
// fallible operations return Expected<T>.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include "platform/foundation/Lifetime.h"
#include "platform/foundation/Value.h"

namespace foundation {

// Well-known domains and user-info keys.
inline constexpr const char *kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char *kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char *kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char *kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char *kUnderlyingErrorKey = "NSUnderlyingError";
// Cancelled or superseded, in kCocoaErrorDomain.
inline constexpr long kUserCancelledError = 3072;

struct Error {
    std::string domain;
    long code = 0;
    Dictionary userInfo;

    Error() = default;
    Error(std::string domain, long code, Dictionary userInfo = {})
        : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}
    // An error whose localizedDescription() is description.
    static Error make(std::string domain, long code, const std::string &description);
    // A POSIX error with the text of strerror(errnum) unless description is given.
    static Error posix(int errnum, const std::string &description = {});

    // The user-info description, else a generic text naming domain and code.
    std::string localizedDescription() const;
    bool is(std::string_view d, long c) const { return domain == d && code == c; }
    bool operator==(const Error &) const = default;
};

// Holds either a T or an Error.
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() FOUNDATION_LIFETIMEBOUND { assert(ok()); return std::get<0>(v_); }
    const T &value() const FOUNDATION_LIFETIMEBOUND { assert(ok()); return std::get<0>(v_); }
    T &operator*() FOUNDATION_LIFETIMEBOUND { return value(); }
    const T &operator*() const FOUNDATION_LIFETIMEBOUND { return value(); }
    T *operator->() FOUNDATION_LIFETIMEBOUND { return &value(); }
    const T *operator->() const FOUNDATION_LIFETIMEBOUND { return &value(); }
    const Error &error() const FOUNDATION_LIFETIMEBOUND { assert(!ok()); return std::get<1>(v_); }
    T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

// Success or an Error, for operations with no result value.
template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error &error() const FOUNDATION_LIFETIMEBOUND { assert(failed_); return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace foundation
