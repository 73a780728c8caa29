/*
 * Builds the extension's error values: one carries a message, the other only domain and code.
 */
#include "extension/QMSProxyError.h"

foundation::Error QMSProxyError(const std::string &message) {
    return foundation::Error::make(kQMSTransparentProxyErrorDomain, 1, message);
}

foundation::Error QMSProxyTrafficPausedError() { return foundation::Error(kQMSProxyTrafficPausedErrorDomain, 1); }
