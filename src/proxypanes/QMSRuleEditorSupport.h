#pragma once
// Free functions of the rules pane: the action texts of the rules table, the splitting of the
// rule editor's list fields, and the application identifiers of chosen application bundles and
// desktop entries.

#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/foundation/Value.h"
#include "proxypanes/QMSRuleValues.h"

// The display text of a rule action with the names of its proxies: "PROXY:" followed by one
// name per line for a PROXY action with names, else the action's title alone.
std::string QMSRuleActionDescription(const std::string &action, const std::vector<std::string> &proxyNames);

// text in font and colour, word-wrapped. With hasStatus and a line break before the last
// character, every line after the first is indented 20 points (room for the status icon).
appkit::AttributedString QMSRuleActionText(const std::string &text, const appkit::Font &font, const appkit::Color &colour,
                                           bool hasStatus);

// {"identifier", "teamIdentifier"} of an application: a ".app" bundle's CFBundleIdentifier (from
// Contents/Info.plist), a desktop entry's desktop file ID ("org.example.App.desktop", as the
// workspace names applications). There are no code signatures here, so the team identifier is
// empty. An empty dictionary when no identifier is found.
foundation::Dictionary QMSApplicationSigningInfo(const std::string &path);

// The identifiers of chosen applications, in order without duplicates: per path its own, then
// those of the ".app", ".xpc" and ".appex" bundles inside a ".app" bundle (hidden entries
// skipped, symbolic links never followed). Runs on any thread; touches only the file system.
std::vector<std::string> QMSApplicationIdentifiersAtPaths(const std::vector<std::string> &paths);

// A rule's list (applications, hosts, ports) as the table and the editor show it: the items
// joined with ", " (an item that is no string shows as its value's description).
std::string QMSRuleListText(const foundation::Array &items);
// The older form's single port (a number or a text) as text.
std::string QMSRuleLegacyPortText(const foundation::Value &port);
// Whether a rule is on: its enabled number, on when absent or not a number.
bool QMSRuleIsEnabled(const foundation::Dictionary &rule);

// A proxy's display name: its name, else its host, else empty.
std::string QMSRuleProxyDisplayName(const foundation::Dictionary &proxy);
