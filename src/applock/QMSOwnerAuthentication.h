#pragma once
// The device owner's identity check before a forced removal of the master password. Linux has no
// owner policy of its own, so the owner is whoever knows the account password of the user running
// the application: a sheet asks for it and PAM checks it. Without root, pam_unix can check only
// the invoking user's own password, which is exactly the owner.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/appkit/Window.h"

enum class QMSOwnerCheckResult { Success, Failed, Unavailable };

struct QMSOwnerPAMSettings {
    // The account checked; empty: the account of the process's real user.
    std::string user;
    // The PAM service; empty: "tallowgate" when its file exists, else "login".
    std::string service;
    // Where the service files are; empty: the system's (/etc/pam.d).
    std::string configDirectory;
};

// Passwords longer than this are refused before PAM sees them.
inline constexpr size_t kQMSOwnerPasswordMaxBytes = 4096;

// Whether settings name a PAM stack that exists (the service file is there).
bool QMSOwnerPAMAvailable(const QMSOwnerPAMSettings &settings);

// Checks password for the account through PAM. Blocks (PAM may delay a failure): call it off the
// main thread. A password holding a NUL or longer than kQMSOwnerPasswordMaxBytes fails without
// asking PAM; Unavailable when no stack exists or PAM cannot start or find the account's checks.
// Only hidden-input prompts get the password (the first one); other messages are answered empty.
QMSOwnerCheckResult QMSCheckOwnerPassword(std::string_view password, const QMSOwnerPAMSettings &settings);

// Asks for the account password over window and calls done once on the main thread with it, or
// with nothing when the user cancelled. The caller wipes the password after use.
using QMSOwnerPasswordPrompt = std::function<void(const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                                                  std::function<void(std::optional<std::string> password)> done)>;

// The toolkit's prompt: a sheet on window with the reason, the account name, a secure field,
// "Cancel" (Escape) and "OK" (Return).
void QMSShowOwnerPasswordSheet(const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                               std::function<void(std::optional<std::string> password)> done);
