#pragma once
// The errors the extension gives the system for a refused or failed flow, and the error with
// which a traffic pause ends a relay.

#include <string>

#include "platform/foundation/Error.h"

// Domain of QMSProxyError (its only code is 1).
inline constexpr const char *kQMSTransparentProxyErrorDomain = "QMSTransparentProxy";
// Domain of the error that ends a relay whose proxy's traffic was paused (code 1, no user info).
inline constexpr const char *kQMSProxyTrafficPausedErrorDomain = "QMSProxyTrafficPaused";

// The text of the error that ends a relay whose proxy socket cannot be watched for reading.
inline constexpr const char *kQMSOutboundSocketReadFailedMessage = "Outbound socket read failed.";

// An error of domain "QMSTransparentProxy", code 1, whose localized description is message.
foundation::Error QMSProxyError(const std::string &message);
// The error of a traffic pause: domain "QMSProxyTrafficPaused", code 1, no user info.
foundation::Error QMSProxyTrafficPausedError();
// NSUserCancelledError: the error of a provider start that a newer start or a stop superseded.
inline foundation::Error QMSSupersededStartError() { return foundation::Error(foundation::kCocoaErrorDomain, 3072); }
