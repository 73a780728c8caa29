#pragma once
// The General pane's Command-Line Tool section: "Install tgcli" links the application's tgcli
// into a folder of the shell's search path (~/.local/bin, which Debian's ~/.profile puts on PATH,
// else /usr/local/bin when writable, else /usr/local/bin with administrator rights through
// pkexec); "Uninstall tgcli" removes it again.
//
// Only a symbolic link that points at our tool (or at nothing any more) is replaced, and only a
// link to our tool is removed: a tgcli of another program stays where it is.
//
// Main thread only. The privileged command runs synchronously while pkexec asks for the password.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Error.h"
#include "shell/QMSGeneralPaneSection.h"

class QMSGeneralViewController;

// text as one single-quoted shell word: every "'" becomes "'\''".
std::string QMSShellSingleQuoted(const std::string &text);

// The folders the section looks at.
struct QMSCommandLineToolPlaces {
    // Where the application's tool may be, in order (the first executable file wins).
    std::vector<std::string> bundled;
    // Folders tried for a link without administrator rights, in order. The first one is created
    // (0755) when missing.
    std::vector<std::string> linkFolders;
    // Folders where a tgcli counts as installed.
    std::vector<std::string> installedFolders;
    // The folder the privileged command links into.
    std::string privilegedFolder;
    // The shell's search path (PATH) that the install's message is about.
    std::string searchPath;

    // bin/tgcli of the main bundle, libexec/tallowgate/tgcli, share/tallowgate/bin/tgcli;
    // ~/.local/bin and /usr/local/bin; installed also in /usr/bin; PATH of this process.
    static QMSCommandLineToolPlaces standard();
};

// Runs a shell command with administrator rights; 0 when it succeeded, -128 when the user
// dismissed the password prompt, another number when it failed.
using QMSPrivilegedCommandRunner = std::function<int(const std::string &command)>;
// A runner of "<launcher> /bin/sh -c command" (launcher: pkexec); the launcher's "dismissed"
// (126) gives -128.
QMSPrivilegedCommandRunner QMSPrivilegedShellRunner(std::string launcher = "/usr/bin/pkexec");

class QMSCommandLineToolSection : public QMSGeneralPaneSection {
public:
    static constexpr int kCancelled = -128;
    static constexpr const char *kToolName = "tgcli";

    explicit QMSCommandLineToolSection(std::weak_ptr<QMSGeneralViewController> pane);

    void setPlaces(QMSCommandLineToolPlaces places) { places_ = std::move(places); }
    const QMSCommandLineToolPlaces &places() const { return places_; }
    void setPrivilegedRunner(QMSPrivilegedCommandRunner runner) { runner_ = std::move(runner); }

    // ---- Section hooks
    void awakeFromNib() override;
    void buildInPane(appkit::View &pane) override;
    void layoutInPane(appkit::View &pane) override;
    void refreshLocalizedContent() override;
    void viewDidAppear() override;

    // ---- Operations
    // Both buttons as wide as the wider one's natural width (at least 160), 32 high, side by
    // side from x = 158, centred on the section label.
    void layoutCommandLineToolButtons();
    // Install only when the tool is in the application and not installed; Uninstall only when
    // a tgcli is installed.
    void refreshCommandLineToolControls();
    std::optional<std::string> bundledCommandLineToolPath() const;
    // A tgcli in one of the installed-folders is our tool (a link to it, or the tool itself);
    // another program's tgcli does not count.
    bool isCommandLineToolInstalledGlobally() const;
    // The first executable tgcli along the search path, or nullopt.
    std::optional<std::string> firstCommandLineToolOnSearchPath() const;
    void performCommandLineToolInstall();
    // Asks for confirmation, then performCommandLineToolUninstall.
    void uninstallCommandLineTool();
    void performCommandLineToolUninstall();
    // Replaces what is at link (when anything) by a symbolic link to target; a POSIX error with
    // the system's text when that fails.
    static foundation::Expected<void> linkPath(const std::string &target, const std::string &link);
    int runPrivilegedCommandLineToolScriptReturningCancel(const std::string &command);

    std::shared_ptr<appkit::TextField> commandLineSectionLabel;
    std::shared_ptr<appkit::Button> installCommandLineButton, uninstallCommandLineButton;

private:
    // Whether the tgcli at path may be replaced by a link to tool: nothing there, a link to
    // tool, or a link whose target is gone.
    bool replaceable(const std::string &path, const std::string &tool) const;
    // Whether path is a symbolic link that resolves to our tool.
    bool linksToOurTool(const std::string &path) const;
    // Whether path (following links) is our tool.
    bool isOurTool(const std::string &path) const;
    // What the user is told after tgcli was linked at link: run it by name, or, when link's
    // folder is not on the search path yet or another tgcli comes first there, what to run.
    std::string installedMessage(const std::string &link) const;
    void presentCommandLineToolTitle(const std::string &title, const std::string &informative, bool isError);
    std::shared_ptr<appkit::Window> paneWindow() const;

    std::weak_ptr<QMSGeneralViewController> pane_;
    QMSCommandLineToolPlaces places_ = QMSCommandLineToolPlaces::standard();
    QMSPrivilegedCommandRunner runner_ = QMSPrivilegedShellRunner();
};
