#pragma once
// tallowgate-netadmin: the small root helper of the interception, started through pkexec
// (policy action net.quillmoor.tallowgate.netadmin) or, by root, directly.
//
//   tallowgate-netadmin run-extension [--env NAME=VALUE]...
//       Takes the network namespace's interception lock (while another account's extension runs:
//       "busy <account>" on standard output, exit 75, nothing changed), removes what an earlier
//       run left of the interception, then runs the proxy extension that
//       is installed beside the helper as the user who asked (pkexec's PKEXEC_UID), keeping only
//       CAP_NET_ADMIN and CAP_NET_RAW, with interception on and only the named variables of the
//       user's environment (HOME, USER, LOGNAME, LANG and XDG_*; for another user than root
//       TALLOWGATE_PREFIX is the helper's own prefix whatever the caller says) and the open-files limit raised to its hard
//       limit. Signals that end it are passed on; once the extension has ended, whatever the way,
//       the table and the routing rules are removed. The extension holds the namespace's lock
//       with the helper and is asked to end (SIGTERM) when the helper ends, killed as well. Exits with the extension's status. Standard output carries
//       "extension <pid> <start time>" once the extension runs: the starter's word for which
//       process it is (its executable is hidden from the starter, who lacks its capabilities).
//       When standard input is a pipe it is the starter's lifeline: at its end the extension is
//       asked to end (SIGTERM) and killed 3 s later.
//   tallowgate-netadmin remove
//       Removes the table "inet tallowgate" and the routing rules, unless an interception runs
//       (then nothing; an extension still ending is waited for up to 5 s).
//   tallowgate-netadmin grant | revoke
//       Lets the user who asked start run-extension and remove (and revoke) without asking
//       again, from an active local session only (a polkit rule file for that user and this
//       action), or takes that away.
//
// It runs no other program than the extension, nft and ip, takes no path from its caller, and
// refuses an extension executable that someone other than root could change.

#include <string>
#include <vector>

namespace netext {

inline constexpr const char *kNetAdminExecutableName = "tallowgate-netadmin";
inline constexpr const char *kNetAdminPolkitAction = "net.quillmoor.tallowgate.netadmin";
// Exit statuses beyond the extension's own: another account's interception runs; the installed
// extension could be changed by others than root.
inline constexpr int kNetAdminExitBusy = 75;
inline constexpr int kNetAdminExitUnsafeExtension = 78;

// Whether only root can change path: the file and every folder above it belong to root and
// are writable by no group or other.
bool ownedByRootAlone(const std::string &path);

// The polkit rule file that grants user the helper's work (written by "grant", removed by "revoke").
std::string netAdminGrantRuleFile(const std::string &user);

// Runs the helper with the arguments after the program name; returns the exit status (64 bad
// arguments, 77 not root or refused, 1 failure).
int runNetAdmin(const std::vector<std::string> &arguments);

// The arguments that start the extension through the helper for this process's user: pkexec
// and the helper when this process is not root, the helper alone when it is.
std::vector<std::string> netAdminExtensionCommand(const std::string &helperPath);

}  // namespace netext
