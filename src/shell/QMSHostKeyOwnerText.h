#pragma once
// How the host-key questions name the host whose key is asked about.

#include <string>

#include "model/QMSConnection.h"

// The host's name and "server:port" joined by " · " (the name alone when it is the endpoint, an
// IPv6 server in brackets, port 22 when none is set), after "Jump host: " for a hop of the route
// that is not the connection's own server. Line breaks in the settings become blanks.
std::string QMSHostKeyOwnerText(const QMSConnection &host, bool jumpHost);
