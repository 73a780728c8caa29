#pragma once
// What the benchmarks that run a provider under the in-process host share.

#include <csignal>

#include "model/QMSLog.h"
#include "platform/security/PeerIdentity.h"
#include "support/HelperProcess.h"

namespace providerbench {

// Readies this program to stand for both the application and the provider: a closed peer is an
// error result rather than a signal, the log goes to standard error, and both identities are
// this executable.
inline void prepareProcess() {
    ::signal(SIGPIPE, SIG_IGN);
    QMSSetLogToStandardError(true);
    security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, testsupport::selfExecutable());
    security::CodeRequirement::registerExecutable(security::kTransparentProxyIdentifier, testsupport::selfExecutable());
}

}  // namespace providerbench
