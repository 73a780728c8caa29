#pragma once
// The program behind an intercepted flow: the socket is found in the kernel's socket tables by
// its addresses (sock_diag), the process that holds it in /proc, and the program is named the
// way the rule editor's application chooser names it: the desktop-file identifier of the
// application it was started as (sys::Workspace::applicationAtPath of the desktop file that
// the systemd scope "app-[<launcher>-]<id>-<random>.scope" or GIO_LAUNCHED_DESKTOP_FILE
// names), else its executable path, which a rule can name too.
//
// What a process says about itself (its environment) is only believed for its own executable:
// a program started from a launched terminal inherits the terminal's GIO_LAUNCHED_DESKTOP_FILE
// but is not the terminal. Neither source is proof against a program that wants to pass for
// another one; there are no code signatures here.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/NetworkTypes.h"

namespace netext {

struct FlowOwner {
    pid_t pid = 0;
    uid_t uid = 0;                       // the user the socket belongs to
    std::string executablePath;          // /proc/<pid>/exe
    std::string applicationIdentifier;   // the program's desktop-file identifier, else executablePath
    std::uint64_t startTime = 0;         // of the process (/proc/<pid>/stat); 0 when unknown
    std::optional<ProcessToken> token;   // the process's token when it is already known
};

// The process that owns the socket with these addresses (local = the socket's own address,
// remote = its peer), found with sock_diag (NETLINK_INET_DIAG) and /proc. nullopt when no owner
// is found (it exited). An unconnected UDP socket is found by its local address and port (a
// socket bound to the wildcard address matches any local address). IPv4 and IPv4-mapped IPv6
// addresses are the same address.
std::optional<FlowOwner> findFlowOwner(int ipProtocol /* IPPROTO_TCP or IPPROTO_UDP */, const sockaddr_storage &local,
                                       const sockaddr_storage &remote);

// What a diverted flow's metadata says of the program that opened it (findFlowOwner): its
// identifier as the signing and unique identifier, and its process token. Empty when no owner
// is found.
FlowMetadata flowOwnerMetadata(int ipProtocol, const sockaddr_storage &client, const sockaddr_storage &destination);

// The executable path a look-up of a flow's owner found for the process that started at startTime
// as pid (a ProcessToken's pid and start time), without reading /proc again; nullopt when no
// recent look-up found that process.
std::optional<std::string> knownExecutablePath(pid_t pid, std::uint64_t startTime);

// Whether process pid holds the TCP socket that listens on address (one bound to the wildcard
// address on its port counts): pid is the server there, such as a proxy server on loopback.
bool processHoldsListener(pid_t pid, const sockaddr_storage &address, const std::string &procRoot = "/proc");

// ---- The steps, each usable alone (tests give a /proc of their own) ----------------------------

struct FlowSocket {
    std::uint64_t inode = 0;
    uid_t uid = 0;
};
// The socket with these addresses, as findFlowOwner looks for it; nullopt when there is none.
std::optional<FlowSocket> findFlowSocket(int ipProtocol, const sockaddr_storage &local, const sockaddr_storage &remote);
// flowOwnerMetadata for a socket already found, so that it is not looked up twice.
FlowMetadata flowOwnerMetadata(const FlowSocket &socket);

// The process holding socket inode, found in procRoot/<pid>/fd (the socket's user's processes
// first), and its program; nullopt when no process holds it. What is found of a process is
// remembered for the same instance (pid and start time) running the same executable, so that a
// program's next connections are named without reading its files again.
std::optional<FlowOwner> findSocketOwner(std::uint64_t inode, uid_t uid, const std::string &procRoot = "/proc");

// The identifier of process pid, which runs executablePath: see the top of this file.
std::string applicationIdentifierOfProcess(pid_t pid, const std::string &executablePath,
                                           const std::string &procRoot = "/proc");

// The desktop IDs (without ".desktop") a cgroup file (/proc/<pid>/cgroup) may name through an
// application unit, most likely first; empty when the process is in none.
std::vector<std::string> desktopIDCandidatesFromCgroup(const std::string &cgroup);

}  // namespace netext
