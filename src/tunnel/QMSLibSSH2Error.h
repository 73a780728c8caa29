#pragma once
// The in-process SSH transport's error domain and codes, and the one way its errors are made:
// every error carries the application's own (localised) text, never libssh2's.

#include <string>

#include "platform/foundation/Error.h"

// Error domain of every failure of the in-process SSH transport.
inline constexpr const char *QMSLibSSH2ErrorDomain = "app.tallowgate.libssh2";

// Codes in QMSLibSSH2ErrorDomain.
enum LibSSH2ErrorCode : long {
    LibSSH2ErrorConnection = 1,            // library, connection, proxy, handshake or host-key reading
    LibSSH2ErrorAuthentication = 2,        // authentication failed
    LibSSH2ErrorListener = 3,              // forwarding endpoint could not be opened
    QMSSSHUnknownHostKeyErrorCode = 4,     // host key unknown; the text is its fingerprint
    QMSSSHChangedHostKeyErrorCode = 5,     // host key changed; the text is the new fingerprint
    LibSSH2ErrorPrivateKey = 6,            // private-key file could not be loaded or unlocked
    LibSSH2ErrorSecurityKey = 7,           // security-key identity failed
    LibSSH2ErrorAuthenticationTimeout = 8, // authentication timed out
    LibSSH2ErrorNoAuthenticationMethod = 9,
    LibSSH2ErrorInteractiveRejected = 10,  // interactive authentication response rejected
};

// User-info key naming the UUID text of the host (jump host or host preset) an error is about.
inline constexpr const char *QMSLibSSH2JumpHostUUIDKey = "jumpHostUUID";
// User-info key of that host's connection (added by the transport, which holds the object).
inline constexpr const char *QMSLibSSH2JumpHostConnectionKey = "jumpHostConnection";

// An error in QMSLibSSH2ErrorDomain whose description is message exactly as given.
foundation::Error QMSLibSSH2ErrorWithCode(long code, const std::string &message);
// The same with the English text looked up in the localisation tables (QMSLocalizedString).
foundation::Error QMSLibSSH2LocalizedError(long code, const std::string &english);
