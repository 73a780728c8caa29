#pragma once
// Writes the SOCKS server's and the UDP relay's log lines behind a transport's diagnostic
// context, and decides about the warning for a SOCKS listener that is reachable from other hosts.
// Kept apart from the protocol files so those stay free of the logging core.

#include <sys/socket.h>

#include <optional>
#include <string>

#include "tunnel/QMSSOCKS5Protocol.h"

// Logs line (when present) as "<context> <message>" at its level.
void QMSSOCKS5Log(const std::string &context, const QMSSOCKS5LogLine &line);

// The WARN line for a SOCKS listener bound to address (what getsockname returned), or nothing
// when the listener accepts only loopback clients. The server asks no authentication, so a
// listener on another address lets every host that reaches it use the SSH server as a proxy.
std::optional<QMSSOCKS5LogLine> QMSSOCKS5ListenerExposureWarning(const sockaddr *address, socklen_t length);
// Looks up the bound address of listenerSocket and logs the warning when it applies. Returns
// whether it warned.
bool QMSSOCKS5WarnIfListenerExposed(const std::string &context, int listenerSocket);
