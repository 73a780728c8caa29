#pragma once
// Save and open panels. A run (modal, sheet or plain begin) asks the application's
// ModalResponder with a ModalRequest of kind SavePanel or OpenPanel (request.panel is this
// panel); an OK answer's urls are the chosen paths. Without a responder the answer is Cancel
// (logged). URLs are file-system paths here.
//
// Answers are held to what the panel allows, as the user could not have chosen otherwise: an
// open panel refuses (logs, answers Cancel) a folder when it cannot choose folders, a file when
// it cannot choose files or of a type not allowed, several paths without multiple selection, and
// paths its delegate does not enable; a save panel appends the first allowed extension to a name
// without an allowed one, and refuses a path its delegate's validateURL rejects.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Error.h"

namespace appkit {

class SavePanel;
class Button;
class FileBrowserView;
class PopUpButton;
class TextField;

// The desktop's own file chooser (the XDG desktop portal), installed by the application where
// one can exist. Panels whose run is left to the user ask it first and fall back to the
// toolkit's own panel when it is unavailable.
struct FileChooserRequest {
    bool save = false;
    std::string title, acceptLabel, currentFolder, currentName;
    bool multiple = false, directories = false;
    struct Filter {
        std::string name;
        std::vector<std::string> patterns;  // "*.json"
    };
    std::vector<Filter> filters;
};
struct FileChooserResult {
    enum class Outcome { Chosen, Cancelled, Unavailable } outcome = Outcome::Unavailable;
    std::vector<std::string> paths;  // absolute paths
    std::string reason;              // why it was unavailable (or refused an answer)
};
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Shows the chooser; done runs once, on the main queue.
    virtual void choose(const FileChooserRequest &request, std::function<void(FileChooserResult)> done) = 0;
};
void installFileChooser(std::shared_ptr<FileChooser> chooser);
std::shared_ptr<FileChooser> installedFileChooser();

// Uniform type identifiers the code names, and their file name extensions.
namespace ContentType {
inline constexpr const char *Item = "public.item";
inline constexpr const char *Data = "public.data";
inline constexpr const char *Text = "public.text";
inline constexpr const char *PlainText = "public.plain-text";
inline constexpr const char *JSON = "public.json";
inline constexpr const char *PropertyList = "com.apple.property-list";
inline constexpr const char *AppleScript = "com.apple.applescript.text";
inline constexpr const char *ShellScript = "public.shell-script";
inline constexpr const char *Folder = "public.folder";
inline constexpr const char *Executable = "public.executable";
// The type of files with extension (case-insensitive); "dyn.<ext>" for an unknown one.
std::string forFilenameExtension(const std::string &extension);
// The preferred extension of type ("" for abstract types such as public.data).
std::string preferredFilenameExtension(const std::string &type);
// Whether type is conformsTo or a kind of it (plain text is text, everything is an item ...).
bool conforms(const std::string &type, const std::string &conformsTo);
}  // namespace ContentType

// Every method is optional.
class SavePanelDelegate {
public:
    virtual ~SavePanelDelegate() = default;
    // Whether url may be chosen (open panels).
    virtual bool shouldEnableURL(SavePanel &panel, const std::string &url) { return true; }
    // An error refuses the chosen url.
    virtual std::optional<foundation::Error> validateURL(SavePanel &panel, const std::string &url) { return std::nullopt; }
    virtual void didChangeToDirectoryURL(SavePanel &panel, const std::string &url) {}
    virtual void panelSelectionDidChange(SavePanel &panel) {}
    // The file name the user typed (save panels); the result is the name used.
    virtual std::string userEnteredFilename(SavePanel &panel, const std::string &filename, bool confirmed) { return filename; }
    // The panel's expanded (true) or collapsed (false) form is about to show.
    virtual void willExpand(SavePanel &panel, bool expanding) {}
};

class SavePanel : public Panel {
public:
    SavePanel();
    static std::shared_ptr<SavePanel> savePanel() { return std::make_shared<SavePanel>(); }

    APPKIT_PROPERTY(std::string, message, setMessage)
    APPKIT_PROPERTY(std::string, prompt, setPrompt, "Save")
    APPKIT_PROPERTY(std::string, nameFieldLabel, setNameFieldLabel)
    // The proposed (after OK: the chosen) file name.
    APPKIT_PROPERTY(std::string, nameFieldStringValue, setNameFieldStringValue)
    // The folder shown first (after OK: the chosen file's folder).
    APPKIT_PROPERTY(std::string, directoryURL, setDirectoryURL)
    // Uniform type identifiers the chosen file must conform to (empty: any).
    APPKIT_PROPERTY(std::vector<std::string>, allowedContentTypes, setAllowedContentTypes)
    // File name extensions allowed (the older form of the above; both count).
    APPKIT_PROPERTY(std::vector<std::string>, allowedFileTypes, setAllowedFileTypes)
    APPKIT_PROPERTY(bool, allowsOtherFileTypes, setAllowsOtherFileTypes, false)
    APPKIT_PROPERTY(bool, canCreateDirectories, setCanCreateDirectories, true)
    APPKIT_PROPERTY(bool, showsHiddenFiles, setShowsHiddenFiles, false)
    APPKIT_PROPERTY_EX(bool, extensionHidden_, isExtensionHidden, setExtensionHidden, "extensionHidden", false)
    APPKIT_PROPERTY(bool, canSelectHiddenExtension, setCanSelectHiddenExtension, false)
    APPKIT_PROPERTY(bool, treatsFilePackagesAsDirectories, setTreatsFilePackagesAsDirectories, false)
    APPKIT_PROPERTY(bool, showsTagField, setShowsTagField, true)
    APPKIT_PROPERTY(std::shared_ptr<View>, accessoryView, setAccessoryView)
public:
    std::shared_ptr<SavePanelDelegate> delegate() const { return panelDelegate_.lock(); }
    void setDelegate(std::weak_ptr<SavePanelDelegate> delegate) { panelDelegate_ = std::move(delegate); }
    virtual ModalKind kind() const { return ModalKind::SavePanel; }

    // Asks the responder; returns OK (1) or Cancel (0).
    ModalResponse runModal();
    // Attaches as a sheet on window and calls completion with the answer (from the main queue).
    // A window that already has a sheet refuses it: completion gets Cancel.
    void beginSheetModal(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion);
    // A non-modal run: asks on the main queue and calls completion.
    void begin(std::function<void(ModalResponse)> completion);
    // The chosen path after OK (a save panel without a location: empty).
    std::string URL() const { return urls_.empty() ? std::string() : urls_.front(); }
    // The last run's answer (tests).
    std::optional<ModalResponse> lastResponse() const { return lastResponse_; }

    // --- The toolkit's own panel (built when a run is left to the user and no portal answers)
    std::shared_ptr<FileBrowserView> browser() const { return browser_; }
    // The name field (save panels) or the path field (open panels).
    std::shared_ptr<TextField> nameField() const { return nameField_; }
    // The line above the buttons that says why the prompt button refused (hidden when nothing
    // was refused since the last choice).
    std::shared_ptr<TextField> problemLabel() const { return problemLabel_; }
    // The prompt button: checks the choice and ends the run; false when refused (nothing or a
    // wrong type chosen, a typed path that does not exist, replacing declined), the panel then
    // staying open with the reason in problemLabel().
    bool acceptOwnPanel();
    void cancelOwnPanel();
    // Creates "untitled folder" (numbered when taken) in the selected or shown folder.
    bool createNewFolder();
    // The pop-up naming the listed folder (first) and its parents up to "/"; choosing one lists it.
    std::shared_ptr<PopUpButton> folderPopUp() const { return folderPopUp_; }
    // The "Show Hidden Files" switch (Ctrl+H).
    std::shared_ptr<Button> hiddenFilesSwitch() const { return hiddenFilesSwitch_; }
    // Lists folder (directoryURL follows, the delegate hears of it); goUp lists the parent.
    void goToFolder(const std::string &folder);
    void goUp();
    // The folder the own panel lists first: the caller's directoryURL (its nearest existing
    // folder), else the folder of the last file chosen in any panel, else the home folder.
    std::string ownPanelStartFolder() const;
    // The request the desktop's chooser gets for this panel.
    FileChooserRequest fileChooserRequest() const;

protected:
    ModalRequest request(bool asSheet);
    // Stores an answer held to what the panel allows; returns the response to report.
    virtual ModalResponse applyAnswer(const ModalAnswer &answer);
    // Whether a file path's extension is allowed.
    bool typeAllowed(const std::string &path) const;
    // The first allowed extension, or "".
    std::string firstAllowedExtension() const;
    std::vector<std::string> urls_;
    // What the own panel or the desktop's chooser chose.
    std::vector<std::string> chosen_;

private:
    // A run the responder left to the user: the desktop's chooser, else the own panel; done gets
    // the response (chosen_ holds the paths).
    void presentToUser(std::function<void(ModalResponse)> done, bool modal);
    void buildOwnPanel(std::function<void(ModalResponse)> finish);
    // A run that is not modal: builds the own panel, shows it (a sheet is up already) and gives
    // it the keyboard.
    void showOwnPanel(std::function<void(ModalResponse)> done);
    // Gives the shown own panel's keyboard to the name field, the name's stem selected (save
    // panels), or to the path field (open panels); done on every showing.
    void focusNameField();
    // The allowed extensions: the file types, then those of the content types.
    std::vector<std::string> allowedExtensions() const;
    std::shared_ptr<FileBrowserView> browser_;
    std::shared_ptr<TextField> nameField_;
    std::shared_ptr<TextField> problemLabel_;
    // The window title the own panel gave itself (replaced on the next run), "" when the caller
    // set one.
    std::string ownTitle_;
    std::shared_ptr<PopUpButton> folderPopUp_;
    std::shared_ptr<Button> hiddenFilesSwitch_;
    std::function<void(ModalResponse)> finishOwn_;
    ModalResponse finishRun(const std::optional<ModalAnswer> &answer, bool hadResponder);
    std::weak_ptr<SavePanelDelegate> panelDelegate_;
    std::optional<ModalResponse> lastResponse_;
};

class OpenPanel : public SavePanel {
public:
    OpenPanel();
    static std::shared_ptr<OpenPanel> openPanel() { return std::make_shared<OpenPanel>(); }
    APPKIT_PROPERTY(bool, canChooseFiles, setCanChooseFiles, true)
    APPKIT_PROPERTY(bool, canChooseDirectories, setCanChooseDirectories, false)
    APPKIT_PROPERTY(bool, allowsMultipleSelection, setAllowsMultipleSelection, false)
    APPKIT_PROPERTY(bool, resolvesAliases, setResolvesAliases, true)
public:
    ModalKind kind() const override { return ModalKind::OpenPanel; }
    // The chosen paths after OK.
    const std::vector<std::string> &URLs() const { return urls_; }

protected:
    ModalResponse applyAnswer(const ModalAnswer &answer) override;
};

}  // namespace appkit
