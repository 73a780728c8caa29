#pragma once
// tallowgate-netadmin: the small root helper of the interception, started through pkexec
// (policy action net.quillmoor.tallowgate.netadmin) or, by root, directly.
//
//   tallowgate-netadmin run-extension [--env NAME=VALUE]...
//       Removes what an earlier run left of the interception, then runs the proxy extension that
//       is installed beside the helper as the user who asked (pkexec's PKEXEC_UID), keeping only
//       CAP_NET_ADMIN and CAP_NET_RAW, with interception on and only the named variables of the
//       user's environment (HOME, USER, LOGNAME, XDG_* and TALLOWGATE_PREFIX). Signals that end it
//       are passed on; once the extension has ended, whatever the way, the table and the routing
//       rules are removed. Exits with the extension's status.
//   tallowgate-netadmin remove
//       Removes the table "inet tallowgate" and the routing rules.
//   tallowgate-netadmin grant | revoke
//       Lets the user who asked start run-extension without asking again (a polkit rule for
//       that user and this action only), or takes that away.
//
// It runs no other program than the extension, nft and ip, takes no path from its caller, and
// refuses an extension executable that someone other than root could change.

#include <string>
#include <vector>

namespace netext {

inline constexpr const char *kNetAdminExecutableName = "tallowgate-netadmin";
inline constexpr const char *kNetAdminPolkitAction = "net.quillmoor.tallowgate.netadmin";

// Runs the helper with the arguments after the program name; returns the exit status (64 bad
// arguments, 77 not root or refused, 1 failure).
int runNetAdmin(const std::vector<std::string> &arguments);

// The arguments that start the extension through the helper for this process's user: pkexec
// and the helper when this process is not root, the helper alone when it is.
std::vector<std::string> netAdminExtensionCommand(const std::string &helperPath);

}  // namespace netext
