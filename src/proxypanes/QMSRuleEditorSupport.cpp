/*
 * Turns rule and proxy data into the strings shown for rules, and chosen application paths into
 * the identifiers that rules can name. The functions keep no state between calls. The path side
 * runs in layers: the list function asks for each path's signing info, which picks a desktop
 * entry, an executable or a bundle's property list as its source, and failures come back as empty
 * results that the list drops. The text side is separate: the action description puts one proxy
 * name on each line, and the styled text relies on that first line break to know where the names
 * begin.
 */
#include "proxypanes/QMSRuleEditorSupport.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Text.h"
#include "platform/system/Workspace.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSRulesViewController.h"

namespace {

// Info.plist files larger than this are not read (a real one is a few kilobytes).
constexpr std::uintmax_t kMaxInfoPlistBytes = 1 << 20;

// The dot stays in the result, so "Safari.APP" gives ".app" and a name without an extension gives
// an empty string. The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string lowercaseExtension(const std::filesystem::path &path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// The size is checked before the file is read, so a huge or unreadable property list costs no
// memory. A missing file, a failed parse and a root that is no dictionary all give an empty
// string, which callers take as no identifier.
std::string bundleIdentifier(const std::filesystem::path &bundle) {
    const auto plist = bundle / "Contents" / "Info.plist";
    std::error_code ec;
    const auto size = std::filesystem::file_size(plist, ec);
    if (ec || size > kMaxInfoPlistBytes) return {};
    auto value = foundation::readPropertyListFile(plist.string());
    if (!value.ok()) return {};
    const auto *dictionary = value.value().asDictionary();
    return dictionary ? dictionary->string("CFBundleIdentifier") : std::string();
}

}  // namespace

std::string QMSRuleActionDescription(const std::string &action, const std::vector<std::string> &proxyNames) {
    const std::string title = QMSRuleActionTitle(action);
    if (action != "PROXY" || proxyNames.empty()) return title;
    std::string text = title + ":";
    for (const auto &name : proxyNames) text += "\n" + name;
    return text;
}

appkit::AttributedString QMSRuleActionText(const std::string &text, const appkit::Font &font, const appkit::Color &colour,
                                           bool hasStatus) {
    appkit::ParagraphStyle wrapping;
    wrapping.lineBreakMode = appkit::LineBreakMode::ByWordWrapping;
    appkit::TextAttributes attributes;
    attributes.font = font;
    attributes.foregroundColor = colour;
    attributes.paragraphStyle = wrapping;
    appkit::AttributedString result(text, attributes);
    const size_t lineBreak = text.find('\n');
    // The last test keeps the range from being empty. For "PROXY:\nA" the break is at 6 and the
    // size is 8, so the range starts at 7 with length 1; "PROXY:\n" gets no indent.
    if (hasStatus && lineBreak != std::string::npos && lineBreak + 1 < text.size()) {
        appkit::ParagraphStyle indented = wrapping;
        indented.firstLineHeadIndent = 20;
        indented.headIndent = 20;
        appkit::TextAttributes names;
        names.paragraphStyle = indented;
        result.addAttributes(names, {lineBreak + 1, text.size() - lineBreak - 1});
    }
    return result;
}

// The extension is tested first, so a desktop entry is looked up in the workspace even when the
// file is marked executable. What is neither a desktop entry nor an executable regular file, a
// path that cannot be examined included, is tried as a bundle and ends up empty if it has no
// readable property list.
foundation::Dictionary QMSApplicationSigningInfo(const std::string &path) {
    const std::filesystem::path location(path);
    std::string identifier;
    const std::string ext = lowercaseExtension(location);
    std::error_code ec;
    const auto status = std::filesystem::status(location, ec);
    if (ext == ".desktop") {
        if (auto application = sys::Workspace::applicationAtPath(path)) identifier = application->bundleIdentifier;
    } else if (!ec && std::filesystem::is_regular_file(status) &&
               (status.permissions() & (std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec)) != std::filesystem::perms::none) {
        // A program on Linux is named by its executable's path, links resolved, as a flow names it.
        const auto resolved = std::filesystem::canonical(location, ec);
        // If the links cannot be resolved, the path as given still serves as the identifier.
        identifier = ec ? path : resolved.string();
    } else {
        identifier = bundleIdentifier(location);
    }
    if (identifier.empty()) return {};
    return foundation::Dictionary{{"identifier", identifier}, {"teamIdentifier", ""}};
}

std::vector<std::string> QMSApplicationIdentifiersAtPaths(const std::vector<std::string> &paths) {
    std::vector<std::string> identifiers;
    std::set<std::string> seen;
    auto add = [&](const std::string &path) {
        // An empty dictionary gives an empty identifier here, so paths without one are left out.
        // The set only detects repeats; the vector keeps the order in which identifiers were first
        // found.
        const std::string identifier = QMSApplicationSigningInfo(path).string("identifier");
        if (!identifier.empty() && seen.insert(identifier).second) identifiers.push_back(identifier);
    };
    for (const auto &path : paths) {
        add(path);
        std::error_code ec;
        // symlink_status looks at the link itself, so a chosen ".app" that is a link adds its own
        // identifier but is not searched.
        if (lowercaseExtension(path) != ".app" || !std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) continue;
        // Symbolic links are listed but never entered, so a link loop cannot hold the walk.
        std::filesystem::recursive_directory_iterator walk(path, std::filesystem::directory_options::skip_permission_denied, ec);
        // An error while advancing ends the walk for this path only; identifiers found so far stay
        // and the next path is still handled.
        for (auto end = std::filesystem::recursive_directory_iterator(); !ec && walk != end; walk.increment(ec)) {
            const auto &entry = *walk;
            const std::string name = entry.path().filename().string();
            const bool hidden = !name.empty() && name[0] == '.';
            std::error_code statError;
            // is_directory follows links, so the separate link test is what keeps a link to a
            // bundle from being taken for a nested bundle.
            const bool directory = entry.is_directory(statError) && !entry.is_symlink(statError);
            if (hidden) {
                // This has to happen before the loop advances, because the increment is what
                // enters the directory.
                if (directory) walk.disable_recursion_pending();
                continue;
            }
            if (!directory) continue;
            const std::string ext = lowercaseExtension(entry.path());
            // The walk goes on into a matched bundle, so an extension inside a nested application
            // is found too.
            if (ext == ".app" || ext == ".xpc" || ext == ".appex") add(entry.path().string());
        }
    }
    return identifiers;
}

std::string QMSRuleProxyDisplayName(const foundation::Dictionary &proxy) {
    const std::string &name = QMSString(proxy, "name");
    return name.empty() ? QMSString(proxy, "host") : name;
}

std::string QMSRuleListText(const foundation::Array &items) {
    std::string text;
    for (const auto &item : items) {
        if (!text.empty()) text += ", ";
        text += item.isString() ? *item.asString() : item.description();
    }
    return text;
}

std::string QMSRuleLegacyPortText(const foundation::Value &port) {
    return port.isString() ? *port.asString() : std::to_string(port.integerValue());
}

bool QMSRuleIsEnabled(const foundation::Dictionary &rule) {
    const foundation::Value *enabled = rule.find("enabled");
    // A missing value or the text "0" leaves the rule on; the number 0 turns it off.
    return !enabled || !enabled->isNumber() || enabled->boolValue();
}
