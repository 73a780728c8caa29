#pragma once
// Identification of a flow's source application for the flow info and the logs, from the flow
// metadata: the signing identifier, else the executable behind the 32-byte process token, else
// the application's unique identifier.

#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/foundation/Value.h"
#include "platform/netext/NetworkTypes.h"
#include "proxyconfig/QMSProxyRuleEngine.h"

// The name for logs: the signing identifier when not empty; else, with a process token of a
// process id above 0, "<executable name> (pid=N)" or "pid=N" when the executable is unknown;
// else "binary-id=" and the hex of the first 12 bytes of the unique identifier; else "".
std::string QMSFlowApplicationForLog(const netext::FlowMetadata &metadata);
// The application bundle's name (the last path component ending in ".app", any case, without
// it), else the executable's name; "" without a token or executable path.
std::string QMSFlowApplicationName(const netext::FlowMetadata &metadata);
// The process id of the process token, 0 when there is none or it is not above 0.
pid_t QMSFlowProcessID(const netext::FlowMetadata &metadata);

// The executable path of the process the token names, or nothing when the process is gone, its
// id now belongs to a process with another start time, or the path is empty or 4096 bytes or more.
std::optional<std::string> QMSExecutablePathForProcessToken(const netext::ProcessToken &token);

// A new flow id: the first 12 characters of a new upper-case UUID ("8HEXDIGT-ABC").
std::string QMSNewFlowID();

// The flow info of a new flow: flowID (new), application, applicationDisplay, applicationName,
// pid, host "", port 0 and protocol ("TCP" or "UDP").
foundation::Dictionary QMSMakeFlowInfo(const netext::FlowMetadata &metadata, const std::string &protocol);

// Whether the flow's program is the proxy server a PROXY decision sends it to (a proxy on this
// machine, named by an address, "localhost" or a host name, whose listening socket the flow's
// process holds): that is the server's own connection for one of its clients, which goes directly.
// It never waits for a resolver: a host name is resolved on a worker, and until that answers only
// the addresses the proxy's connections reached count.
bool QMSFlowIsFromProxyServer(const netext::FlowMetadata &metadata, const RuleDecision &decision);
// decision, or {DIRECT, "SYSTEM_DIRECT"} when it is PROXY and the flow is the proxy server's own.
RuleDecision QMSDirectForProxyServer(RuleDecision decision, const netext::FlowMetadata &metadata);
