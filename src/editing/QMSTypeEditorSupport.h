#pragma once
// What the three type editors share: the bind-device pop-up filled from the machine's interface
// addresses, the service name of a TCP port, the identity-file chooser, and the connection a
// menu item or button stands for.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editing/QMSConnectionWindowController.h"

// The stored "bindToDevice" value that binds to no interface.
inline constexpr const char *QMSBindToDeviceNone = "No";

// The titles "(<interface>) <address>" of the machine's IPv4 addresses other than 0.0.0.0 and
// 127.0.0.1, in the system's order (empty when the list cannot be read); with addToMenu, each
// is also appended to the editor's bind-device pop-up.
std::vector<std::string> QMSAvailableIPAddresses(QMSConnectionWindowController &editor, bool addToMenu);
// Empties the bind-device pop-up, adds "No" and the interface items, and selects the stored value.
void QMSRescanBindDevices(QMSConnectionWindowController &editor);
// Selects the item of the stored "bindToDevice" value: "No" for none, for "No" and for a value
// without a parenthesised interface name (older files hold localised titles); a value naming an
// interface that is not listed gets an item of its own, so it is kept.
void QMSSelectStoredBindDevice(QMSConnectionWindowController &editor);
// The TCP service name of port in the services database, or nullopt.
std::optional<std::string> QMSServiceNameForPort(const std::string &port);
// The folder an identity-file chooser opens in: the folder of current (the file chosen so far)
// when it exists, else the ssh folder the user's ssh configuration is read from (QMSSystemSSHFolder).
std::string QMSIdentityFileStartFolder(const std::string &current);
// Runs the identity-file chooser (files only, hidden files shown, opening in the start folder for
// current) as a sheet on window; chosen gets the picked path when the user confirms, and is not
// called otherwise.
void QMSBeginIdentityFileSheet(const std::shared_ptr<appkit::Window> &window, const std::string &current,
                               std::function<void(const std::string &)> chosen);
