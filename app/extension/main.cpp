// tallowgate-proxy-extension: the network extension process. It registers the transparent proxy
// and DNS proxy providers with the system (the broker that started it) and serves the main queue
// until the system lets it go. Its log lines go to the system log and to standard error.

#include <csignal>

#include "extension/QMSDNSProxyProvider.h"
#include "extension/QMSTransparentProxyProvider.h"
#include "model/QMSLog.h"
#include "model/QMSSystemLog.h"
#include "platform/netext/ExtensionMain.h"

int main() {
    // A relay writing to a socket whose peer went away gets EPIPE, never a signal.
    ::signal(SIGPIPE, SIG_IGN);
    QMSSetLogToSystemLog(QMSExtensionSystemLogTag);
    netext::ProviderClasses classes;
    classes.transparentProxy = [] { return QMSTransparentProxyProvider::make(); };
    classes.dnsProxy = [] { return QMSDNSProxyProvider::make(); };
    return netext::startSystemExtensionMode(classes);
}
