// How a panel run reaches the user: the desktop's chooser when one is installed and answers,
// else the toolkit's own panel built into the panel window.

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/appkit/Alert.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/FilePanelBrowser.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace appkit {

namespace fs = std::filesystem;

namespace {
// Guards the process-wide chooser pointer. The lock is held only while the pointer is replaced or
// copied, so a caller works on its own shared reference and a new install does not destroy the
// chooser in the middle of that call.
std::mutex chooserMutex;
std::shared_ptr<FileChooser> chooser;

constexpr double kWidth = 520, kHeight = 454;
// The top of the bottom row (New Folder, Cancel, the prompt button).
constexpr double kButtonsTop = 416;
// Where the folder of the last file chosen in the own panel is kept between runs.
constexpr const char *kLastFolderKey = "NSNavLastRootDirectory";

// The folder and its parents, the folder first and "/" last.
std::vector<std::string> folderAndParents(const std::string &folder) {
    std::vector<std::string> out;
    // Normalising removes "." and ".." parts. Trailing slashes must go as well, since the parent
    // of "/a/b/" is "/a/b" and the folder would be listed twice.
    std::string s = fs::path(folder).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // "/home/u/docs" gives "/home/u/docs", "/home/u", "/home", "/". The parent of "/" is "/"
    // itself, so the repeat test ends the loop there, while a relative path ends when its parent
    // is empty. An empty input gives an empty list.
    for (fs::path p = s; !p.empty(); p = p.parent_path()) {
        if (!out.empty() && out.back() == p.string()) break;
        out.push_back(p.string());
    }
    return out;
}

// Fills the folder pop-up: the folder (selected) and its parents, each item's tool tip its path.
void fillFolderPopUp(PopUpButton &popUp, const std::string &folder) {
    popUp.removeAllItems();
    for (const std::string &f : folderAndParents(folder)) {
        auto item = popUp.addItemWithTitle(f);
        // goToFolder is later called with this tool tip, so it has to hold the full path whatever
        // the title shows.
        item->setToolTip(f);
    }
    popUp.selectItemAtIndex(0);
}

// The nearest existing folder at or above path ("" when there is none).
std::string nearestFolder(const std::string &path) {
    std::error_code ec;
    // For "/home/u/gone/new" with "gone" deleted, this climbs to "/home/u".
    for (const std::string &f : folderAndParents(path))
        if (fs::is_directory(f, ec)) return f;
    return {};
}

// ".a, .b" for the extensions a and b.
std::string extensionList(const std::vector<std::string> &extensions) {
    std::string list;
    for (auto &e : extensions) list += (list.empty() ? "" : ", ") + ("." + e);
    return list;
}
}  // namespace

// Explicit file types come first, then the preferred extension of each content type that has one.
// Duplicates are kept. The chooser's filter and the panel's "Types:" line are both built from this
// list.
std::vector<std::string> SavePanel::allowedExtensions() const {
    std::vector<std::string> extensions = allowedFileTypes();
    for (auto &t : allowedContentTypes())
        if (auto e = ContentType::preferredFilenameExtension(t); !e.empty()) extensions.push_back(e);
    return extensions;
}

// Installing a null pointer takes the chooser away, and panels then go straight to the toolkit's
// own window.
void installFileChooser(std::shared_ptr<FileChooser> c) {
    std::lock_guard lock(chooserMutex);
    chooser = std::move(c);
}

std::shared_ptr<FileChooser> installedFileChooser() {
    std::lock_guard lock(chooserMutex);
    return chooser;
}

FileChooserRequest SavePanel::fileChooserRequest() const {
    FileChooserRequest r;
    r.save = kind() == ModalKind::SavePanel;
    // The title falls back from the caller's title to the message and then to the prompt, the text
    // also used for the accept button.
    r.title = title().empty() ? (message().empty() ? prompt() : message()) : title();
    r.acceptLabel = prompt();
    // Where the toolkit's own panel would start (the caller's folder, the last one used, $HOME):
    // left unsaid, the desktop's chooser starts where its own process thinks home is.
    r.currentFolder = ownPanelStartFolder();
    r.currentName = r.save ? nameFieldStringValue() : std::string();
    if (auto open = dynamic_cast<const OpenPanel *>(this)) {
        r.multiple = open->allowsMultipleSelection();
        // Folder mode is asked for only when files are ruled out. A panel that accepts both is
        // requested as a file chooser.
        r.directories = open->canChooseDirectories() && !open->canChooseFiles();
    }
    // All extensions go into a single filter: "png" and "jpg" give the name ".png, .jpg" with the
    // patterns "*.png" and "*.jpg". With no extensions, no filter is sent.
    if (std::vector<std::string> extensions = allowedExtensions(); !extensions.empty()) {
        FileChooserRequest::Filter f;
        f.name = extensionList(extensions);
        for (auto &e : extensions) f.patterns.push_back("*." + e);
        r.filters.push_back(std::move(f));
    }
    return r;
}

// Tries the installed chooser first and falls back to the own panel when there is none or it
// reports Unavailable. A modal run returns after done has been called, while a non-modal one
// returns at once and calls done later. Choices of an earlier run are cleared before either path
// starts.
void SavePanel::presentToUser(std::function<void(ModalResponse)> done, bool modal) {
    chosen_.clear();
    auto self = sharedAs<SavePanel>();
    if (auto c = installedFileChooser()) {
        // The result lives on the heap because the chooser's callback and the run loop's condition
        // both hold it. It stays empty until the answer arrives.
        auto result = std::make_shared<std::optional<FileChooserResult>>();
        // Returns true when the answer settled the run and done was called, and false when the own
        // panel has to take over. The chosen paths are stored before done runs, so the caller can
        // read them from inside it.
        auto finish = [self, done](const FileChooserResult &r) {
            if (r.outcome == FileChooserResult::Outcome::Unavailable) {
                // Said once: without a portal every panel falls back the same way.
                static std::atomic<bool> told{false};
                if (!told.exchange(true)) log("file panel: the desktop's file chooser is unavailable (" + r.reason + "); the toolkit's own panel is used");
                return false;
            }
            if (!r.reason.empty()) log("file panel: " + r.reason);
            self->chosen_ = r.paths;
            done(r.outcome == FileChooserResult::Outcome::Chosen ? Response::OK : Response::Cancel);
            return true;
        };
        if (modal) {
            // choose only starts the request here. The run loop below keeps turning in modal mode
            // until the callback has filled the result.
            c->choose(fileChooserRequest(), [result](FileChooserResult r) { *result = std::move(r); });
            // The chooser answers for certain (its own time-out covers a portal that never does).
            foundation::RunLoop::main().runInMode(foundation::RunLoopMode::ModalPanel, [result] { return result->has_value(); });
            // If the loop ended without a result or the chooser was unavailable, control drops to
            // the modal branch of the own panel below.
            if (*result && finish(**result)) return;
        } else {
            std::weak_ptr<SavePanel> weak = self;
            c->choose(fileChooserRequest(), [weak, finish, done](FileChooserResult r) {
                auto panel = weak.lock();
                if (!panel || finish(r)) return;
                panel->showOwnPanel(done);
            });
            return;
        }
    }
    if (modal) {
        // In a modal run the buttons do not call done themselves. They stop the modal loop with
        // their code, runModalForWindow returns it, and done receives it from there.
        buildOwnPanel([](ModalResponse code) { Application::shared().stopModalWithCode(code); });
        // Once the modal run has shown the panel.
        std::weak_ptr<SavePanel> weak = self;
        // The block is queued before the modal loop starts, because runModalForWindow does not
        // return until the panel is finished. focusNameField does nothing while the panel is not
        // visible.
        foundation::DispatchQueue::main().async([weak] {
            if (auto panel = weak.lock()) panel->focusNameField();
        });
        done(Application::shared().runModalForWindow(self));
        return;
    }
    showOwnPanel(std::move(done));
}

void SavePanel::showOwnPanel(std::function<void(ModalResponse)> done) {
    buildOwnPanel(std::move(done));
    // A sheet is left to its parent window and is not ordered front on its own.
    if (!sheetParent()) makeKeyAndOrderFront();
    focusNameField();
}

// Gives the name field the keyboard and, in a save panel, selects the part to be replaced. It
// returns early when no run is pending or the field belongs to another window.
void SavePanel::focusNameField() {
    // A sheet is already up (and key) before its content is built, so the window's own choice of
    // the first responder found nothing to give the keyboard to.
    if (!nameField_ || !finishOwn_ || !isVisible() || nameField_->window().get() != this) return;
    nameField_->selectText();
    auto editor = nameField_->currentEditor();
    if (!editor || kind() != ModalKind::SavePanel) return;
    // Typing replaces the name and keeps its extension; a name starting with its only dot (".env")
    // has no extension.
    const std::string name = nameField_->stringValue();
    // The last dot counts: "archive.tar.gz" selects "archive.tar". The length is measured in
    // UTF-16 units because the editor's ranges use them, and a byte count would reach too far
    // after a letter such as "é".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) editor->setSelectedRange({0, foundation::text::utf16Length(std::string_view(name).substr(0, dot))});
}

// Builds the whole content view anew for each run, so names, filters and callbacks match the
// panel's current settings. Storing finish marks a run as pending: acceptOwnPanel and
// cancelOwnPanel act only while it is set, and clear it.
void SavePanel::buildOwnPanel(std::function<void(ModalResponse)> finish) {
    finishOwn_ = std::move(finish);
    bool save = kind() == ModalKind::SavePanel;
    auto open = dynamic_cast<OpenPanel *>(this);
    // The title bar says what the panel is for: the caller's title, else its message, else what
    // the panel does.
    if (title().empty() || title() == ownTitle_) {
        // ownTitle_ remembers a title this method made up. On the next run such a title is worked
        // out afresh, while one set by the caller differs from it and is kept.
        ownTitle_ = !message().empty() ? message() : save ? "Save" : "Open";
        setTitle(ownTitle_);
    }
    setContentSize({kWidth, kHeight});
    auto content = View::make({0, 0, kWidth, kHeight});
    content->setFlipped(true);
    // The panel owns the controls that store these callbacks, so a strong pointer in them would
    // form a cycle and the panel would never be freed. Each callback locks the weak pointer and
    // does nothing once the panel is gone.
    std::weak_ptr<SavePanel> weak = sharedAs<SavePanel>();

    // The folder row: up, the folder with its parents, and the hidden files switch.
    auto up = Button::withTitle("Up", {"goUp:", [weak](Object *) {
                                           if (auto panel = weak.lock()) panel->goUp();
                                       }});
    up->setFrame({16, 10, 56, 26});
    up->setToolTip("The enclosing folder");
    content->addSubview(up);
    folderPopUp_ = PopUpButton::make({78, 10, kWidth - 78 - 170, 26});
    folderPopUp_->setAction({"goToFolder:", [weak](Object *) {
                                 auto panel = weak.lock();
                                 if (!panel) return;
                                 auto item = panel->folderPopUp_->selectedItem();
                                 if (item) panel->goToFolder(item->toolTip());
                             }});
    content->addSubview(folderPopUp_);
    hiddenFilesSwitch_ = Button::checkbox("Show Hidden Files", {"toggleHiddenFiles:", [weak](Object *) {
                                                                   auto panel = weak.lock();
                                                                   if (!panel) return;
                                                                   // The panel's own setting is updated first, as the
                                                                   // next buildOwnPanel reads it for the switch and the
                                                                   // list. setShowsHidden then lists the same root
                                                                   // again with open folders kept, but the selection is
                                                                   // cleared.
                                                                   panel->setShowsHiddenFiles(panel->hiddenFilesSwitch_->isOn());
                                                                   panel->browser_->setShowsHidden(panel->showsHiddenFiles());
                                                               }});
    hiddenFilesSwitch_->setFrame({kWidth - 162, 12, 146, 22});
    hiddenFilesSwitch_->setOn(showsHiddenFiles());
    hiddenFilesSwitch_->setKeyEquivalent("h");
    // Ctrl+H: the Ctrl key arrives as the Command modifier, and the panel takes it before the
    // main menu's Hide does.
    hiddenFilesSwitch_->setKeyEquivalentModifierMask(Modifier::Command);
    hiddenFilesSwitch_->setToolTip("Ctrl+H");
    content->addSubview(hiddenFilesSwitch_);

    auto label = TextField::labelWithString(nameFieldLabel().empty() ? (save ? "Save As:" : "Path:") : nameFieldLabel());
    label->setFrame({16, 46, 70, 17});
    content->addSubview(label);
    // In a save panel this holds the file name. In an open panel it starts empty and holds a path,
    // either typed or copied from the selection.
    nameField_ = TextField::make({90, 44, kWidth - 106, 22});
    nameField_->setStringValue(save ? nameFieldStringValue() : std::string());
    content->addSubview(nameField_);

    auto scroll = ScrollView::make({16, 76, kWidth - 32, 290});
    scroll->setHasVerticalScroller(true);
    scroll->setBorderType(BorderType::LineBorder);
    browser_ = std::make_shared<FileBrowserView>(Rect{0, 0, kWidth - 34, 288});
    scroll->setDocumentView(browser_);
    content->addSubview(scroll);
    browser_->setAllowsMultipleSelection(open && open->allowsMultipleSelection());
    std::string root = ownPanelStartFolder();
    // The start folder may differ from the directory the caller set, for instance when that one no
    // longer exists, so the panel's directory is brought into line with the list.
    setDirectoryURL(root);
    // Decides which rows can be selected. In an open panel a file must pass the file switch and
    // the type test, and the delegate is asked last. In a save panel a file of another type is
    // enabled only if other types are allowed.
    browser_->setRoot(root, showsHiddenFiles(), [weak, save](const FileBrowserView::Row &r) {
        auto panel = weak.lock();
        if (!panel || r.folder) return true;  // folders always open
        if (auto o = dynamic_cast<OpenPanel *>(panel.get())) {
            if (!o->canChooseFiles() || !o->typeAllowed(r.path)) return false;
            if (auto d = o->delegate()) return d->shouldEnableURL(*o, r.path);
            return true;
        }
        return save && (panel->typeAllowed(r.path) || panel->allowsOtherFileTypes());
    });
    // Copies the selection into the name field and hides an earlier refusal. An empty selection
    // returns early, so a name being typed is not wiped.
    browser_->onSelectionChange = [weak, save] {
        auto panel = weak.lock();
        if (!panel) return;
        auto paths = panel->browser_->selectedPaths();
        if (paths.empty()) return;
        panel->problemLabel_->setHidden(true);
        std::error_code ec;
        // Selecting a folder in a save panel leaves the name alone: the folder becomes the place
        // to save in, as acceptOwnPanel resolves it.
        if (save && !fs::is_directory(paths.front(), ec)) panel->nameField_->setStringValue(fs::path(paths.front()).filename().string());
        // With several items selected the field is emptied, since acceptOwnPanel lets a typed path
        // override the selection.
        if (!save) panel->nameField_->setStringValue(paths.size() == 1 ? paths.front() : std::string());
        if (auto d = panel->delegate()) d->panelSelectionDidChange(*panel);
    };
    browser_->onActivate = [weak] {
        if (auto panel = weak.lock()) panel->acceptOwnPanel();
    };
    browser_->onOpenFolder = [weak](const std::string &folder) {
        if (auto panel = weak.lock()) panel->goToFolder(folder);
    };

    if (std::vector<std::string> extensions = allowedExtensions(); !extensions.empty()) {
        auto filter = TextField::labelWithString("Types: " + extensionList(extensions));
        filter->setFrame({16, 372, kWidth - 32, 17});
        filter->setTextColor(Color::secondaryLabelColor());
        content->addSubview(filter);
    }
    problemLabel_ = TextField::labelWithString("");
    problemLabel_->setFrame({16, 394, kWidth - 32, 17});
    problemLabel_->setTextColor(Color::system(SystemColor::Red));
    problemLabel_->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    // The label starts hidden. acceptOwnPanel shows it with the reason for a refusal, and a new
    // selection or a change of folder hides it again.
    problemLabel_->setHidden(true);
    content->addSubview(problemLabel_);
    if (save && canCreateDirectories()) {
        auto newFolder = Button::withTitle("New Folder", {"newFolder:", [weak](Object *) {
                                                              if (auto panel = weak.lock()) panel->createNewFolder();
                                                          }});
        newFolder->setFrame({16, kButtonsTop, 100, 28});
        content->addSubview(newFolder);
    }
    auto cancel = Button::withTitle("Cancel", {"cancel:", [weak](Object *) {
                                                   if (auto panel = weak.lock()) panel->cancelOwnPanel();
                                               }});
    cancel->setFrame({kWidth - 212, kButtonsTop, 96, 28});
    cancel->setKeyEquivalent("\x1b");
    content->addSubview(cancel);
    auto ok = Button::withTitle(prompt(), {"ok:", [weak](Object *) {
                                               if (auto panel = weak.lock()) panel->acceptOwnPanel();
                                           }});
    ok->setFrame({kWidth - 112, kButtonsTop, 96, 28});
    ok->setKeyEquivalent("\r");
    content->addSubview(ok);
    setContentView(content);
    // The pop-up is filled from the same root as the list, and goToFolder refreshes both together.
    fillFolderPopUp(*folderPopUp_, root);
    setDefaultButton(ok);
    // Typing at once goes to the name, or to the path of what to open (Tab moves on to the list).
    setInitialFirstResponder(nameField_);
}

// Turns the name field and the selection into chosen_ and ends the run. False means the panel
// stays open with finishOwn_ still set, so the user can correct the choice and press the button
// again.
bool SavePanel::acceptOwnPanel() {
    if (!browser_ || !finishOwn_) return false;
    bool save = kind() == ModalKind::SavePanel;
    std::error_code ec;
    std::string typed = nameField_->stringValue();
    // The reason shows in the panel, which stays open; a typing slip is no warning.
    auto refuse = [this](const std::string &why) {
        log(LogLevel::Info, "file panel: " + why);
        problemLabel_->setStringValue(why);
        problemLabel_->setToolTip(why);
        problemLabel_->setHidden(false);
        Application::shared().beep();
        return false;
    };
    if (save) {
        if (typed.empty()) return refuse("Type a name to save as.");
        std::string folder = browser_->root();
        // A selected folder is the target itself and a selected file stands for the folder it is
        // in. With nothing selected, the listed root is used.
        if (auto sel = browser_->selectedPaths(); !sel.empty())
            folder = fs::is_directory(sel.front(), ec) ? sel.front() : fs::path(sel.front()).parent_path().string();
        std::string path = typed[0] == '/' ? typed : (fs::path(folder) / typed).string();
        // The extension is added before the check for an existing file, so the question below is
        // about the final name. If "report" is not an allowed type and the first extension is
        // "txt", the path becomes "report.txt".
        if (!typeAllowed(path) && !allowsOtherFileTypes())
            if (std::string ext = firstAllowedExtension(); !ext.empty()) path += "." + ext;
        if (fs::exists(path, ec)) {
            auto alert = Alert::make();
            alert->setMessageText("\u201C" + fs::path(path).filename().string() + "\u201D already exists. Do you want to replace it?");
            alert->setInformativeText("A file or folder with the same name already exists in the folder " +
                                      fs::path(path).parent_path().filename().string() +
                                      ". Replacing it will overwrite its current contents.");
            alert->addButtonWithTitle("Replace");
            alert->addButtonWithTitle("Cancel");
            // Any answer but the first button returns to the open panel, with the typed name
            // untouched.
            if (alert->runModal() != Response::AlertFirstButton) return false;
        }
        chosen_ = {path};
    } else {
        auto open = dynamic_cast<OpenPanel *>(this);
        std::vector<std::string> paths = browser_->selectedPaths();
        // Typed text wins unless it is just the path of the single selected row. With "/home/u"
        // listed, "notes/a.txt" becomes "/home/u/notes/a.txt". As goToFolder writes the listed
        // folder into the field, accepting with nothing selected picks that folder where folders
        // can be chosen.
        if (!typed.empty() && (paths.size() != 1 || paths.front() != typed))
            paths = {typed[0] == '/' ? typed : (fs::path(browser_->root()) / typed).string()};
        if (paths.empty()) return refuse("Choose an item or type its path.");
        // Each path is checked before chosen_ is set, so one refused item stops the whole choice.
        for (auto &p : paths) {
            if (!fs::exists(p, ec)) return refuse("\u201C" + p + "\u201D does not exist.");
            bool folder = fs::is_directory(p, ec);
            if (folder && !open->canChooseDirectories()) {
                // A folder that cannot be chosen is opened instead.
                goToFolder(p);
                nameField_->setStringValue("");
                return false;
            }
            if (!folder && (!open->canChooseFiles() || !typeAllowed(p)))
                return refuse("\u201C" + fs::path(p).filename().string() + "\u201D cannot be chosen here.");
        }
        chosen_ = paths;
    }
    // The parent folder is remembered for folders too: choosing "/home/u/docs" stores "/home/u".
    // ownPanelStartFolder reads it back on a later run.
    if (std::string folder = fs::path(chosen_.front()).parent_path().string(); !folder.empty())
        foundation::UserDefaults::standard().set(kLastFolderKey, foundation::Value(folder));
    // The callback is moved out and the member cleared before the call, so a second accept or
    // cancel from inside it finds no pending run, and it may start a new one.
    auto finish = std::move(finishOwn_);
    finishOwn_ = nullptr;
    finish(Response::OK);
    return true;
}

// Prefers the directory set on the panel, or its nearest existing parent, then the folder
// remembered from the last choice, then home. The remembered folder is tested because it may have
// been deleted since.
std::string SavePanel::ownPanelStartFolder() const {
    if (!directoryURL().empty())
        if (std::string folder = nearestFolder(directoryURL()); !folder.empty()) return folder;
    std::error_code ec;
    if (std::string last = foundation::UserDefaults::standard().string(kLastFolderKey); !last.empty() && fs::is_directory(last, ec))
        return last;
    return foundation::paths::home();
}

void SavePanel::goToFolder(const std::string &folder) {
    std::error_code ec;
    if (!browser_ || folder.empty() || !fs::is_directory(folder, ec)) return;
    // The path is a normalised copy without trailing slashes. The list and the pop-up are both
    // rebuilt below, so nothing may depend on the text of their old rows and items.
    std::string path = folderAndParents(folder).front();
    setDirectoryURL(path);
    if (problemLabel_) problemLabel_->setHidden(true);
    // Listing the new folder drops the selection without calling onSelectionChange, which is why
    // the name field is set here for open panels. A save panel keeps the typed name.
    browser_->showFolder(path);
    browser_->scrollRectToVisible({0, 0, 1, 1});
    fillFolderPopUp(*folderPopUp_, path);
    // An open panel's Path field names the folder now listed, not an item of the one left.
    if (kind() != ModalKind::SavePanel && nameField_) nameField_->setStringValue(path);
    if (auto d = delegate()) d->didChangeToDirectoryURL(*this, path);
}

void SavePanel::goUp() {
    if (!browser_) return;
    // The second entry of the chain is the parent. At "/" the chain has one entry, so the button
    // does nothing.
    auto chain = folderAndParents(browser_->root());
    if (chain.size() > 1) goToFolder(chain[1]);
}

// Ends a pending run with no choice. It does nothing when the run has already finished, so the
// callback is called once per run.
void SavePanel::cancelOwnPanel() {
    if (!finishOwn_) return;
    chosen_.clear();
    auto finish = std::move(finishOwn_);
    finishOwn_ = nullptr;
    finish(Response::Cancel);
}

bool SavePanel::createNewFolder() {
    if (!browser_ || !canCreateDirectories()) return false;
    std::error_code ec;
    std::string folder = browser_->root();
    // The new folder goes inside the first selected item if that is a folder, else into the listed
    // root.
    if (auto sel = browser_->selectedPaths(); !sel.empty() && fs::is_directory(sel.front(), ec)) folder = sel.front();
    std::string path = (fs::path(folder) / "untitled folder").string();
    // Tries numbered names until one is free: if "untitled folder" and "untitled folder 2" exist,
    // the result is "untitled folder 3". The bound keeps the search finite.
    for (int n = 2; fs::exists(path, ec) && n < 1000; ++n) path = (fs::path(folder) / ("untitled folder " + std::to_string(n))).string();
    if (!fs::create_directory(path, ec)) {
        log("file panel: cannot create \"" + path + "\": " + ec.message());
        return false;
    }
    // The steps depend on each other: reload reads the new entry from disk, expand opens the
    // parent so that it has a row, and only then can it be selected. When the parent is the root
    // itself, rowForPath gives -1 and expand ignores it.
    browser_->reload();
    browser_->expand(browser_->rowForPath(folder));
    browser_->selectRow(browser_->rowForPath(path));
    return true;
}

}  // namespace appkit
