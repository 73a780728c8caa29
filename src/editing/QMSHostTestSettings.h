#pragma once
// Values of a host preset as the host editor and the host test handle them.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// Whether a host test made with the values a still holds for the values b: the same server,
// port, user, password and identity file (compared as text), the same identity, compression,
// strict-key and trust-reset switches, and the same jump-host chain, enabled alike.
bool QMSHostTestSettingsMatch(const foundation::Dictionary &a, const foundation::Dictionary &b);

// The value under key as text: a string as it is, another value as its description, "" when missing.
std::string QMSHostValueText(const foundation::Dictionary &values, std::string_view key);

// Replaces each key's value by its text trimmed of white space and newlines.
void QMSTrimHostValues(foundation::Dictionary &values, std::initializer_list<std::string_view> keys);

// The value a sign-in check found wrong.
enum class QMSHostValueField { Address, Port, User, Identity };
struct QMSHostValueProblem {
    const char *message;  // the English text, a key of the language tables
    QMSHostValueField field;
};
// Trims "sshServer", "sshPort" and "sshUsername" in values, then the first problem with them that
// a host test, a save and a console launch all refuse: an address that is neither a host name
// nor an IP address, a port outside 1-65535, no user, or a custom identity without a file.
std::optional<QMSHostValueProblem> QMSHostSignInProblem(foundation::Dictionary &values);
