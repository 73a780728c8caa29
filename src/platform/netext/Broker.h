#pragma once
// The broker: the stand-in for the operating system's network-extension daemon. It listens on
// <runtime>/netext-broker.sock (0600) and accepts only peers that run as our user from an
// installed executable: the application (and the flow injector), and the extension processes
// it started itself. It persists manager records in <data>/netext/managers.plist, keeps each
// session's status, starts and stops extension processes, relays start options (in memory
// only), provider messages, replies and flows, broadcasts status changes, and answers
// system-extension requests from its registry <data>/netext/extensions.plist.
//
// <data>/netext/settings.plist may hold "RequiresUserApproval" (activations and deactivations
// then wait for approvePendingRequests), "SystemDNSServers" (the DNS servers providers see) and
// "Interception" (granted: the transparent proxy's extension runs through the root helper,
// tallowgate-netadmin, which the broker trusts to name the extension's process; root's
// activation sets it unless it is there, so false keeps a root's interception off).
//
// Its own lines go to standard error and to the system log (tag tallowgate-netext-broker).
// The broker ends when it has had no clients and no extensions for a while, or when its
// socket file is removed or replaced.

#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace netext {

// Runs the broker in this process (the main thread's run loop) until it ends; returns the
// exit status. Arguments: "--trust IDENTIFIER=PATH" (repeatable) names the executable of the
// application or flow-injector identifier when it is not the installed default (tests).
int runBroker(const std::vector<std::string> &arguments);

inline constexpr const char *kBrokerSystemLogTag = "tallowgate-netext-broker";

// What a failed pkexec of the helper means for the user (an interception error, NetworkTypes.h):
// status is pkexec's exit status (126 cancelled, 127 refused or polkit not reachable),
// errorOutput what pkexec printed.
foundation::Error pkexecFailureError(int status, const std::string &errorOutput);

}  // namespace netext
