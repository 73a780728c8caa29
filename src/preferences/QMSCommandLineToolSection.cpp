/*
 * Puts the tgcli program that ships with the application on the user's command line through a
 * symbolic link, takes that link away again, and shows both actions as two buttons in a settings
 * pane. buildInPane has to run before layout and refresh, which do nothing until the controls
 * exist. Nothing records that the tool is installed: button states and closing messages come from
 * looking at the disk again, by comparing fully resolved paths with the bundled tool. Installing
 * tries the link folders in order without extra rights and turns to the privileged runner when
 * none of them works. Files and links that belong to another program are left alone.
 */
#include "preferences/QMSCommandLineToolSection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "preferences/QMSGeneralViewController.h"

using namespace appkit;
namespace fs = std::filesystem;

namespace {

// Serves both as the title of the alerts and as the heading of the section.
constexpr const char *kAlertTitle = QMS_LOCALIZABLE("Command-Line Tool");
constexpr const char *kInstalledText = QMS_LOCALIZABLE("tgcli is now installed. Run tgcli --help in a new terminal window.");
// Filled in the order folder, full path of the link; installedMessage must pass them that way.
constexpr const char *kInstalledOffPathText = QMS_LOCALIZABLE(
    "tgcli is now installed in %@. That folder joins your PATH at your next login; until then run %@ --help.");
// Filled in the order folder of the new link, path of the tool found first, full path of the new
// link. Translations and installedMessage have to agree on it.
constexpr const char *kInstalledBehindText = QMS_LOCALIZABLE(
    "tgcli is now installed in %@, but another tgcli at %@ comes first on your PATH. Run %@ --help, or remove the other tgcli.");
constexpr const char *kNotInstalledText = QMS_LOCALIZABLE("tgcli could not be installed.");
constexpr const char *kNotRemovedText = QMS_LOCALIZABLE("tgcli could not be removed.");
// The section label's distance from the pane's top edge to its bottom edge.
constexpr double kSectionLabelRow = 669;
constexpr double kButtonX = 158, kButtonMinimumWidth = 160, kButtonHeight = 32, kButtonGap = 8;

// The regular-file test matters because a directory with search permission also passes access with
// X_OK.
bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// False for a dangling link, since stat looks at the link's target.
bool existsFollowingLinks(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Uses lstat, so a dangling link counts as present. Its name is taken even though nothing can be
// opened through it.
bool existsAsEntry(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isSymbolicLink(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows every link and returns the absolute path. A missing file, a dangling link or any other
// error gives an empty string, so callers must test for empty before comparing: two failures would
// otherwise look equal.
std::string resolved(const std::string &path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? std::string() : canonical.string();
}

// Creating or removing an entry needs both write and search permission on the folder, hence W_OK
// together with X_OK.
bool isWritableFolder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

// Makes text one literal word for the shell. A quote cannot be escaped inside single quotes, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Empty text becomes '', which still counts as an argument.
std::string QMSShellSingleQuoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

// The order within each list is a preference, as the first match wins. The user's own folder must
// stay first in linkFolders, because the installer creates the folder at index 0 when it is
// missing. /usr/bin is looked at for an installed tool but never linked into by the installer.
QMSCommandLineToolPlaces QMSCommandLineToolPlaces::standard() {
    const foundation::Bundle bundle = foundation::Bundle::main();
    QMSCommandLineToolPlaces places;
    places.bundled = {bundle.binPath() + "/tgcli", bundle.helperPath("tgcli"), bundle.resourcePath() + "/bin/tgcli"};
    const std::string userBin = foundation::paths::home() + "/.local/bin";
    places.linkFolders = {userBin, "/usr/local/bin"};
    places.installedFolders = {userBin, "/usr/local/bin", "/usr/bin"};
    places.privilegedFolder = "/usr/local/bin";
    // getenv returns null when PATH is unset, and a std::string must not be built from null. The
    // value is this process's PATH, which can differ from that of a new terminal.
    const char *path = std::getenv("PATH");
    places.searchPath = path ? path : "";
    return places;
}

// Returns a function that owns its copy of the launcher and runs the command through /bin/sh, so
// every path in the command must already be quoted. A launcher that cannot be started gives -1,
// and so does one that does not exit normally; status 126 becomes kCancelled, and other statuses
// pass through unchanged.
QMSPrivilegedCommandRunner QMSPrivilegedShellRunner(std::string launcher) {
    return [launcher = std::move(launcher)](const std::string &command) {
        // pkexec exits 126 when the user dismissed its prompt and 127 when authorisation failed.
        auto result = foundation::runProcess(launcher, {"/bin/sh", "-c", command});
        if (!result) {
            QMS_LOG_ERROR("Unable to run the privileged command: %@", result.error().localizedDescription());
            return -1;
        }
        if (result->reason != foundation::ProcessTerminationReason::Exit) return -1;
        return result->exitStatus == 126 ? QMSCommandLineToolSection::kCancelled : result->exitStatus;
    };
}

QMSCommandLineToolSection::QMSCommandLineToolSection(std::weak_ptr<QMSGeneralViewController> pane) : pane_(std::move(pane)) {}

// ---- Section hooks

void QMSCommandLineToolSection::awakeFromNib() {
    auto pane = pane_.lock();
    if (!pane) return;
    std::weak_ptr<QMSGeneralViewController> weakPane = pane;
    // The section lives as long as the pane, which holds it; the actions run only while it does.
    pane->registerAction("installCommandLineTool:", [this, weakPane](Object *) {
        if (weakPane.lock()) performCommandLineToolInstall();
    });
    pane->registerAction("uninstallCommandLineTool:", [this, weakPane](Object *) {
        if (weakPane.lock()) uninstallCommandLineTool();
    });
}

// Titles stay empty and the vertical positions provisional here: refreshLocalizedContent sets the
// texts and layoutInPane the positions.
void QMSCommandLineToolSection::buildInPane(View &view) {
    auto pane = pane_.lock();
    commandLineSectionLabel = TextField::labelWithString("");
    commandLineSectionLabel->setFont(Font::boldSystemFont(13));
    commandLineSectionLabel->setFrame({28, 0, kSectionHeadingWidth, 17});
    // The action names must match those registered in awakeFromNib, as the pane is the target that
    // receives them.
    auto button = [&](const char *action) {
        auto b = Button::withTitle("", Action(action));
        b->setBezelStyle(BezelStyle::Rounded);
        if (pane) b->setTarget(pane);
        return b;
    };
    installCommandLineButton = button("installCommandLineTool:");
    uninstallCommandLineButton = button("uninstallCommandLineTool:");
    for (auto v : std::initializer_list<std::shared_ptr<View>>{commandLineSectionLabel, installCommandLineButton, uninstallCommandLineButton})
        view.addSubview(v);
}

void QMSCommandLineToolSection::layoutInPane(View &view) {
    if (!commandLineSectionLabel) return;
    // The distance is measured from the top while y grows upwards: in a pane 700 points high the
    // label's bottom edge lies at 700 - 669 = 31. The MinYMargin mask then keeps the distance to
    // the top when the pane is resized.
    QMSSetViewOriginY(*commandLineSectionLabel, view.frame().height() - kSectionLabelRow);
    commandLineSectionLabel->setAutoresizingMask(Autoresizing::MinYMargin);
    layoutCommandLineToolButtons();
}

void QMSCommandLineToolSection::refreshLocalizedContent() {
    if (!commandLineSectionLabel) return;
    QMSSetSectionHeadingText(*commandLineSectionLabel, QMSLocalizedString(kAlertTitle));
    const std::pair<std::shared_ptr<Button>, const char *> buttons[] = {
        {installCommandLineButton, QMS_LOCALIZABLE("Install tgcli")}, {uninstallCommandLineButton, QMS_LOCALIZABLE("Uninstall tgcli")}};
    for (const auto &[b, title] : buttons) {
        b->setTitle(QMSLocalizedString(title));
        b->setAccessibilityLabel(b->title());
    }
    // The button widths depend on the titles just set, so the layout has to follow them.
    layoutCommandLineToolButtons();
    refreshCommandLineToolControls();
}

// The link may have been added or removed outside the application since the pane was last shown.
void QMSCommandLineToolSection::viewDidAppear() { refreshCommandLineToolControls(); }

// ---- Operations

void QMSCommandLineToolSection::layoutCommandLineToolButtons() {
    if (!installCommandLineButton || !uninstallCommandLineButton || !commandLineSectionLabel) return;
    // Both buttons get the width of the wider title, at least 160. At that minimum the second
    // button starts at 158 + 160 + 8 = 326.
    const double width = std::max({kButtonMinimumWidth, std::ceil(installCommandLineButton->intrinsicContentSize().width),
                                   std::ceil(uninstallCommandLineButton->intrinsicContentSize().width)});
    const Rect label = commandLineSectionLabel->frame();
    // Centred on the label: the bottom edge 16 points below the label's middle.
    const double y = label.minY() + label.height() / 2 - kButtonHeight / 2;
    installCommandLineButton->setFrame({kButtonX, y, width, kButtonHeight});
    uninstallCommandLineButton->setFrame({kButtonX + width + kButtonGap, y, width, kButtonHeight});
    for (auto &b : {installCommandLineButton, uninstallCommandLineButton}) b->setAutoresizingMask(Autoresizing::MinYMargin);
}

void QMSCommandLineToolSection::refreshCommandLineToolControls() {
    if (!installCommandLineButton || !uninstallCommandLineButton) return;
    const bool installed = isCommandLineToolInstalledGlobally();
    // Without a bundled tool both buttons are disabled, because isOurTool then finds nothing to
    // compare with and reports nothing installed.
    installCommandLineButton->setEnabled(bundledCommandLineToolPath().has_value() && !installed);
    uninstallCommandLineButton->setEnabled(installed);
}

std::optional<std::string> QMSCommandLineToolSection::bundledCommandLineToolPath() const {
    for (const auto &path : places_.bundled)
        if (isExecutableFile(path)) return path;
    return std::nullopt;
}

bool QMSCommandLineToolSection::isCommandLineToolInstalledGlobally() const {
    for (const auto &folder : places_.installedFolders)
        if (isOurTool(folder + "/" + kToolName)) return true;
    return false;
}

// True for a link that ends at the bundled tool, through however many steps, and also for the
// bundled file itself. linksToOurTool is the stricter test, which accepts nothing but a link.
bool QMSCommandLineToolSection::isOurTool(const std::string &path) const {
    const auto tool = bundledCommandLineToolPath();
    if (!tool || !existsFollowingLinks(path)) return false;
    const std::string target = resolved(path);
    return !target.empty() && target == resolved(*tool);
}

std::optional<std::string> QMSCommandLineToolSection::firstCommandLineToolOnSearchPath() const {
    size_t start = 0;
    // The bound is inclusive so that the text after the last colon is handled too; the step to end
    // + 1 then passes the size and ends the loop. For "/a::/b" the entries start at 0, 3 and 4,
    // the middle one is empty, and start becomes 7, beyond the size of 6.
    while (start <= places_.searchPath.size()) {
        size_t end = places_.searchPath.find(':', start);
        if (end == std::string::npos) end = places_.searchPath.size();
        const std::string folder = places_.searchPath.substr(start, end - start);
        // An empty entry is the working folder, which says nothing about a new terminal.
        if (!folder.empty() && isExecutableFile(folder + "/" + kToolName)) return folder + "/" + kToolName;
        start = end + 1;
    }
    return std::nullopt;
}

std::string QMSCommandLineToolSection::installedMessage(const std::string &link) const {
    const auto first = firstCommandLineToolOnSearchPath();
    // The tool found need not be the new link: any path that resolves to the bundled tool means
    // that typing tgcli runs the right program.
    if (first && isOurTool(*first)) return QMSLocalizedString(kInstalledText);
    const std::string folder = fs::path(link).parent_path().string();
    // Another program's tgcli comes first. With the link in ~/.local/bin and a different
    // /usr/bin/tgcli found first, the message names both and gives the link's full path to run.
    if (first) return foundation::QMSFormat(QMSLocalizedString(kInstalledBehindText), folder, *first, link);
    return foundation::QMSFormat(QMSLocalizedString(kInstalledOffPathText), folder, link);
}

// The uninstaller's guard: a regular file is refused even when it is the bundled tool itself, so
// the program is never deleted, only links to it.
bool QMSCommandLineToolSection::linksToOurTool(const std::string &path) const {
    if (!isSymbolicLink(path)) return false;
    const auto tool = bundledCommandLineToolPath();
    const std::string target = resolved(path);
    return tool && !target.empty() && target == resolved(*tool);
}

// Decides whether an install may take the name. A free name, a link that no longer resolves and a
// link to this tool may be replaced; a regular file, a directory or a link to some other existing
// program may not.
bool QMSCommandLineToolSection::replaceable(const std::string &path, const std::string &tool) const {
    if (!existsAsEntry(path)) return true;
    if (!isSymbolicLink(path)) return false;
    const std::string target = resolved(path);
    return target.empty() || target == resolved(tool);
}

// symlink fails when the name exists, so the old entry is removed first. Callers must have asked
// replaceable beforehand, because the removal makes no check of its own.
foundation::Expected<void> QMSCommandLineToolSection::linkPath(const std::string &target, const std::string &link) {
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        // errno is copied at once, since later calls may overwrite it.
        const int error = errno;
        return foundation::Error::posix(error, std::strerror(error));
    }
    return {};
}

void QMSCommandLineToolSection::performCommandLineToolInstall() {
    const auto tool = bundledCommandLineToolPath();
    if (!tool) {
        presentCommandLineToolTitle(QMSLocalizedString(kAlertTitle),
                                    QMSLocalizedString("The tgcli command-line tool is not included in this copy of Tallowgate."), true);
        return;
    }
    for (size_t i = 0; i < places_.linkFolders.size(); ++i) {
        const std::string &folder = places_.linkFolders[i];
        // The user's own bin folder may not exist yet; Debian's ~/.profile adds it to PATH once it does.
        if (i == 0) (void)foundation::paths::createDirectories(folder, 0755);
        const std::string link = folder + "/" + kToolName;
        // A failure to create the folder shows up here, as the folder is then not writable. An
        // unsuitable folder or a failed link only moves on to the next one.
        if (!isWritableFolder(folder) || !replaceable(link, *tool)) continue;
        if (auto linked = linkPath(*tool, link); !linked) {
            QMS_LOG_DEBUG("Unable to link tgcli in %@: %@", folder, linked.error().localizedDescription());
            continue;
        }
        refreshCommandLineToolControls();
        presentCommandLineToolTitle(QMSLocalizedString(kAlertTitle), installedMessage(link), false);
        return;
    }
    const std::string link = places_.privilegedFolder + "/" + kToolName;
    // Stays -1 when the privileged step is skipped, so the user still gets the failure message.
    int result = -1;
    if (replaceable(link, *tool)) {
        const std::string quotedFolder = QMSShellSingleQuoted(places_.privilegedFolder);
        // ln runs only if mkdir succeeded. The -f option replaces an old link, and -n keeps ln
        // from following an existing link to a directory and creating the new link inside it.
        result = runPrivilegedCommandLineToolScriptReturningCancel(
            foundation::QMSFormat("mkdir -p %@ && ln -sfn %@ %@", quotedFolder, QMSShellSingleQuoted(*tool), QMSShellSingleQuoted(link)));
    } else {
        QMS_LOG_INFO("Tallowgate event=tgcli_install_skipped reason=\"another program's tgcli\" path=%@", link);
    }
    refreshCommandLineToolControls();
    // The link on disk decides about success, not the exit status. A dismissed prompt ends without
    // a message, as the user already knows.
    if (isOurTool(link))
        presentCommandLineToolTitle(QMSLocalizedString(kAlertTitle), installedMessage(link), false);
    else if (result != kCancelled)
        presentCommandLineToolTitle(QMSLocalizedString(kAlertTitle), QMSLocalizedString(kNotInstalledText), true);
}

void QMSCommandLineToolSection::uninstallCommandLineTool() {
    // The tool may have gone since the button was last enabled; then there is nothing to confirm
    // and only the buttons are updated.
    if (!isCommandLineToolInstalledGlobally()) {
        refreshCommandLineToolControls();
        return;
    }
    auto alert = Alert::make();
    alert->setAlertStyle(AlertStyle::Warning);
    alert->setMessageText(QMSLocalizedString(kAlertTitle));
    alert->setInformativeText(QMSLocalizedString("tgcli will no longer be available in the terminal. Tallowgate is not affected."));
    alert->addButtonWithTitle(QMSLocalizedString("Uninstall tgcli"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    std::weak_ptr<QMSGeneralViewController> weakPane = pane_;
    // The answer can arrive after the pane has gone, and the section with it, so the pane is
    // checked before any member is used.
    auto proceed = [this, weakPane](ModalResponse response) {
        if (weakPane.lock() && response == Response::AlertFirstButton) performCommandLineToolUninstall();
    };
    // Without a window to attach the sheet to, the alert runs modally and its answer goes through
    // the same handler.
    if (auto window = paneWindow()) alert->beginSheetModal(window, proceed);
    else proceed(alert->runModal());
}

void QMSCommandLineToolSection::performCommandLineToolUninstall() {
    for (const auto &folder : places_.installedFolders) {
        const std::string path = folder + "/" + kToolName;
        if (!existsAsEntry(path)) continue;
        // Another program's tgcli (a file, or a link elsewhere) is not ours to remove.
        if (!linksToOurTool(path)) {
            QMS_LOG_INFO("Tallowgate event=tgcli_uninstall_skipped reason=\"not a link to this application's tgcli\" path=%@", path);
            continue;
        }
        ::unlink(path.c_str());
        // Whether the entry is still there tells if the plain unlink was enough. Privileges are
        // requested just for links that survived it, for instance in a folder the user cannot
        // write to.
        if (!existsAsEntry(path)) continue;
        // Cancelling stops the whole run without a message; links removed in earlier folders stay
        // removed.
        if (runPrivilegedCommandLineToolScriptReturningCancel("rm -f " + QMSShellSingleQuoted(path)) == kCancelled) {
            refreshCommandLineToolControls();
            return;
        }
    }
    refreshCommandLineToolControls();
    // Checks the folders afresh instead of adding up the results. Another program's tgcli that was
    // skipped does not count as installed, so the success message can still appear.
    if (isCommandLineToolInstalledGlobally())
        presentCommandLineToolTitle(QMSLocalizedString(kAlertTitle), QMSLocalizedString(kNotRemovedText), true);
    else
        presentCommandLineToolTitle(QMSLocalizedString(kAlertTitle), QMSLocalizedString("tgcli has been uninstalled."), false);
}

// With no runner set the result is -1, the same as for a command that could not be started.
int QMSCommandLineToolSection::runPrivilegedCommandLineToolScriptReturningCancel(const std::string &command) {
    return runner_ ? runner_(command) : -1;
}

void QMSCommandLineToolSection::presentCommandLineToolTitle(const std::string &title, const std::string &informative, bool) {
    // Success and failure look the same: the default warning style, one button.
    auto alert = Alert::make();
    alert->setMessageText(title);
    alert->setInformativeText(informative);
    alert->addButtonWithTitle(QMSLocalizedString("Okay"));
    if (auto window = paneWindow()) alert->beginSheetModal(window, [alert](ModalResponse) {});
    else alert->runModal();
}

// Null once the pane has gone; callers then fall back to a modal alert.
std::shared_ptr<Window> QMSCommandLineToolSection::paneWindow() const {
    auto pane = pane_.lock();
    return pane ? pane->paneWindow() : nullptr;
}
