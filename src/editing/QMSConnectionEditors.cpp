// Adding and editing from the connections pane: the add actions, the editor embedded in the
// detail pane with its title line, Tags field and preset-host pop-up, the editor's result, the
// save in place and the one save routine every road stores through.

#include "editing/QMSConnectionEditors.h"

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSEditorKeyboard.h"
#include "model/QMSConnectionContainer.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "model/QMSManagedUpdating.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The record of settings: a managed one when they say so.
QMSConnection::Pointer recordFromSettings(ConnectionType type, const Dictionary &settings) {
    // The name is read out of the same settings, so a rename made in the fields reaches the record
    // here, while the name to be replaced travels separately as oldName.
    return QMSConnection::makeRecord(settings.string("name"), type, settings);
}

// Whether record holds a password of its own (one the keychain was asked to store).
bool holdsPassword(const QMSConnection &record) {
    // One non-empty password among the clearable keys is enough. The values come from the record's
    // stored configuration, so what an editor shows at the moment plays no part.
    for (const auto &keys : QMSClearablePasswords)
        if (!record.storedConfigForKey(keys.password).stringValue().empty()) return true;
    return false;
}

}  // namespace

// One presentation of a connection editor, for as long as it is on screen.
struct QMSConnectionEditors::Presentation {
    // Null while a new item is being added. The title then shows the type's name, oldName stays
    // empty, and no save-in-place handler is set by this presentation.
    QMSConnection::Pointer connection;
    ConnectionType type = 0;
    // Whether the title line gets a Tags field, and so whether tags are read back before a store.
    bool plainForward = false;
    // The name of the edited record; a save in place moves it to the stored record's name.
    std::string oldName;
    // Weak, because callbacks handed to the editor capture this presentation strongly; an owning
    // pointer back would keep the two alive through each other.
    std::weak_ptr<QMSConnectionWindowController> editor;
    std::weak_ptr<TextField> titleLabel;
    // The Tags label and field share the title's line while the title shows whole beside them,
    // else they take a line of their own below it; these switch between the two.
    std::weak_ptr<TextField> tagLabel;
    std::weak_ptr<View> tagField;
    // Alternatives, not additions: both sets fix the field's vertical position, so one has to be
    // inactive while the other is active.
    std::vector<std::shared_ptr<LayoutConstraint>> tagsBesideTitle, tagsBelowTitle;
    // Held here so that the frame observations last as long as the presentation and end with it.
    std::vector<foundation::ObserverToken> tagLineObservers;
    // What had the keyboard as the editor opened (the list): it gets it back as the editor closes.
    std::weak_ptr<View> keyboardBefore;
};

// Stores the pane and nothing more; the three type editors come from
// setupConnectionWindowControllers.
QMSConnectionEditors::QMSConnectionEditors(const std::shared_ptr<QMSConnectionViewController> &pane) : pane_(pane) {}

// A managed SOCKS proxy is left out although it uses the same editor as a plain one, so it is
// presented without a Tags field and its tags are not rewritten on a store.
bool QMSConnectionEditors::isPlainForward(ConnectionType type) {
    return type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward || type == ConnectionTypeSOCKSProxy;
}

// Registers a factory, so the pane can obtain its editing object without creating this class
// itself. The new object receives the pane as a shared pointer.
void QMSConnectionEditors::install() {
    QMSConnectionViewController::setConnectionEditingFactory([](QMSConnectionViewController &pane) {
        return std::make_shared<QMSConnectionEditors>(pane.sharedAs<QMSConnectionViewController>());
    });
}

void QMSConnectionEditors::setupConnectionWindowControllers() {
    // The three editors are created and dropped together, so the first one stands for all of them.
    // A repeated call keeps the existing editors and whatever they are showing.
    if (localForward_) return;
    localForward_ = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    remoteForward_ = QMSConnectionWindowController::make<QMSRemoteForwardWindowController>();
    proxy_ = QMSConnectionWindowController::make<QMSProxyWindowController>();
    for (auto editor : {std::static_pointer_cast<QMSConnectionWindowController>(localForward_),
                        std::static_pointer_cast<QMSConnectionWindowController>(remoteForward_),
                        std::static_pointer_cast<QMSConnectionWindowController>(proxy_)})
        editor->connectionController = pane_;
}

// Replaces all three editors with fresh ones. The pointers have to be cleared before the setup
// call, which returns at once while localForward_ is still set.
void QMSConnectionEditors::resetConnectionWindowControllers() {
    // Asking isWindowLoaded first leaves alone an editor whose window was not loaded, since it has
    // nothing on screen to close.
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy})
        if (auto editor = editorForType(type); editor && editor->isWindowLoaded()) editor->close();
    localForward_.reset();
    remoteForward_.reset();
    proxy_.reset();
    setupConnectionWindowControllers();
}

// Both SOCKS types map to one editor, which is why presentEditorController writes the type into
// the editor before use. Types without an editor here, such as hosts, give null, and callers test
// for that.
std::shared_ptr<QMSConnectionWindowController> QMSConnectionEditors::editorForType(ConnectionType type) const {
    switch (type) {
    case ConnectionTypeLocalForward: return localForward_;
    case ConnectionTypeRemoteForward: return remoteForward_;
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy: return proxy_;
    default: return nullptr;
    }
}

std::shared_ptr<Object> QMSConnectionEditors::connectionEditorController() const {
    // The controller registered in the pane wins. The loop below finds an editor that still has an
    // embedded view although the pane no longer names it, so it still counts as open.
    if (auto p = pane(); p && p->activeEditorController) return p->activeEditorController;
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy})
        if (auto editor = editorForType(type); editor && editor->embeddedEditorView()) return editor;
    return nullptr;
}

std::shared_ptr<Object> QMSConnectionEditors::quickForwardController() const {
    auto p = pane();
    return p ? p->activeQuickForwardSheet : nullptr;
}

// The gate for having one editor at a time in the detail pane: a host editor is known by the
// pane's flag, the others by their controller. The add and edit actions do nothing while this is
// true.
bool QMSConnectionEditors::isDetailEditorActive() const {
    auto p = pane();
    return (p && p->hostEditorActive) || connectionEditorController() != nullptr;
}

void QMSConnectionEditors::setEditorConfigValue(const std::string &key, const Value &value) {
    // The active controller is kept as a plain Object; one of another class makes the cast null
    // and the value is dropped silently. The value goes into the editor's config, and this method
    // updates no field itself.
    if (auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(connectionEditorController()))
        editor->config.set(key, value);
}

void QMSConnectionEditors::refreshLocalizedContent() {
    // Visits the type editors whether or not they are on screen, but skips one whose grouped
    // layout has not been prepared yet.
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy})
        if (auto editor = editorForType(type); editor && editor->groupedEditorLayoutPrepared) editor->refreshLocalizedContent();
}

void QMSConnectionEditors::refreshActiveEditorLocalizedContent() {
    if (auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(connectionEditorController()))
        editor->refreshLocalizedContent();
}

void QMSConnectionEditors::cancelActiveEditor() {
    if (auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(connectionEditorController())) editor->cancelWindow(nullptr);
    // Cleared here as well, so that a controller of another class, which the cast above passes
    // over, does not go on blocking new editors.
    if (auto p = pane()) p->activeEditorController.reset();
}

std::shared_ptr<Window> QMSConnectionEditors::paneWindow() const {
    auto p = pane();
    if (!p) return nullptr;
    // The view is asked for its window only once it is loaded. A pane that is not loaded, or not
    // in a window at the moment, falls back to the preferences window, which may itself be null.
    if (p->isViewLoaded())
        if (auto window = p->view()->window()) return window;
    return p->prefsWindow();
}

// --- Add actions

void QMSConnectionEditors::addLocalForward(Object *) {
    // A null record means an add: presentEditorController leaves oldName empty, and
    // finishAddEditConnection takes an empty oldName as the sign to add instead of replace.
    presentEditorController(localForward_, nullptr, ConnectionTypeLocalForward);
}

void QMSConnectionEditors::addRemoteForward(Object *) {
    presentEditorController(remoteForward_, nullptr, ConnectionTypeRemoteForward);
}

void QMSConnectionEditors::addLocalProxy(Object *) { presentEditorController(proxy_, nullptr, ConnectionTypeSOCKSProxy); }

void QMSConnectionEditors::addHost(Object *) {
    // The forward and proxy actions leave this check to presentEditorController; the host editor
    // is opened by another method, so it is made here.
    if (isDetailEditorActive()) return;
    presentHostEditorForHost(nullptr, std::nullopt, std::nullopt);
}

// Runs as a sheet on the preferences window instead of in the detail pane, so editorDidFinish has
// no part in it: the answer goes straight to finishAddEditConnection, with an empty old name that
// makes it an add.
void QMSConnectionEditors::addManagedConnection(Object *) {
    auto p = pane();
    if (!p) return;
    auto sheet = std::dynamic_pointer_cast<QMSNewConnectionSheetController>(p->managedConnectionController);
    auto window = p->prefsWindow();
    if (!sheet || !window) return;
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    // The weak pointer lets this object go away while the sheet is open; an answer that arrives
    // afterwards is ignored.
    sheet->beginSheetForNewTicket(window, [weakSelf](EditorResponse response, const Dictionary &config) {
        if (auto self = weakSelf.lock()) self->finishAddEditConnection(int(response), ConnectionTypeManaged, "", config);
    });
}

// --- Editing an existing item

void QMSConnectionEditors::editSelectedConnection(Object *) {
    auto p = pane();
    // Hosts that come from the system's SSH configuration are not edited here, and a second editor
    // is not opened over a running one.
    if (!p || !p->selectedConnection || QMSIsSystemSSHItem(p->selectedConnection) || isDetailEditorActive()) return;
    // The two flags are combined into one mask, so either bit alone is enough to refuse: an
    // invalid record, or one whose configuration is being updated.
    if (p->selectedConnection->status() & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)) return;
    editConnection(p->selectedConnection);
}

void QMSConnectionEditors::editConnection(const QMSConnection::Pointer &connection) {
    if (!connection) return;
    // Chooses the editor by the record's own type. The managed SOCKS proxy keeps its type when
    // passed on, although it shares the editor of the plain one; a type with no case is only
    // logged.
    switch (connection->type()) {
    case ConnectionTypeLocalForward:
    case ConnectionTypeRemoteForward:
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy: presentEditorController(editorForType(connection->type()), connection, connection->type()); break;
    case ConnectionTypeHost: presentHostEditorForHost(connection, std::nullopt, std::nullopt); break;
    default: QMS_LOG_DEBUG("ERROR: Trying to edit unknown connection type..."); break;
    }
}

// --- Presenting an editor

void QMSConnectionEditors::presentEditorController(const std::shared_ptr<QMSConnectionWindowController> &editor,
                                                   const QMSConnection::Pointer &connection, ConnectionType type) {
    // Opens an editor in the detail pane in a fixed order: note the state before opening, embed
    // the view, lay out the title line, load the record, select the preset, and last take the
    // shown values as the starting point for detecting changes.
    auto p = pane();
    if (!p || !editor || isDetailEditorActive()) return;
    // Set on each presentation because the proxy editor serves two types and may still carry the
    // one from its last use.
    editor->type = type;
    p->setGroupMode(false);
    auto presentation = std::make_shared<Presentation>();
    presentation->connection = connection;
    presentation->type = type;
    presentation->plainForward = isPlainForward(type);
    // The key by which a store finds the record to replace. It is kept apart from the fields,
    // because the user may change the name there.
    presentation->oldName = connection ? connection->name() : std::string();
    presentation->editor = editor;
    // Read before the detail pane is rebuilt, since embedding the editor can move the focus.
    if (auto window = paneWindow()) presentation->keyboardBefore = window->focusedView();

    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    std::weak_ptr<QMSConnectionViewController> weakPane = p;
    auto hostSection = p->listSectionForType(ConnectionTypeHost);
    // Without a host section the picker gets an empty list instead of being skipped. The same
    // visible hosts are used again when refreshActiveEditorHostPicker rebuilds it.
    auto picker = editor->configurePresetHostPickerWithHosts(
        hostSection ? p->visibleListChildrenForItem(hostSection) : std::vector<QMSConnection::Pointer>{},
        Action("pickHostProfile:", [weakSelf](Object *sender) {
            if (auto self = weakSelf.lock()) self->pickHostProfile(sender);
        }));

    // The callback owns the presentation, which keeps the title links, constraints and observers
    // alive while the editor holds it. This object is captured weakly.
    auto editorView = editor->embeddedEditorViewForHostWindow(paneWindow(), [weakSelf, presentation](EditorResponse response) {
        if (auto self = weakSelf.lock()) self->editorDidFinish(presentation, response);
    });
    // From here on isDetailEditorActive is true, so the add and edit actions are refused until
    // editorDidFinish clears this pointer.
    p->activeEditorController = editor;

    // Disabled for as long as the editor is open; editorDidFinish enables the add and group
    // buttons again and lets the pane refresh its console button.
    for (auto button : {std::shared_ptr<Control>(p->addButton), std::shared_ptr<Control>(p->groupButton),
                        std::shared_ptr<Control>(p->consoleButton), std::shared_ptr<Control>(p->rightConsoleButton)})
        if (button) button->setEnabled(false);
    if (p->rightConsoleButton) p->rightConsoleButton->setContentTintColor(Color::disabledControlTextColor());
    p->detailEditorDidChange();

    // The old details go first, as the title line and the editor view are added to the same
    // container.
    p->clearDetailContainer();
    p->addDetailSeparator();
    layoutEditorTitle(*p, presentation, editorView);
    p->activeEditorHostPicker = picker;

    // The tags and the preset UUID below are read from the editor's config, so the record has to
    // be loaded before them.
    editor->initWithConnection(connection);

    if (presentation->plainForward) {
        // A record without tags gives an empty Value to normalise. The result goes to three
        // places, the config, the field and the pane's accepted list, so that they start out equal
        // and opening an editor does not count as a change.
        const Value *stored = editor->config.find("tags");
        auto tags = QMSConnection::normalizedTagsFromValue(stored ? *stored : Value());
        editor->config.set("tags", Value(foundation::Array(tags.begin(), tags.end())));
        if (auto field = p->editorTagField.lock()) field->setTokens(tags);
        p->editorAcceptedTags = tags;
        p->updateEditorTagCount();
    }

    // The linked preset, else "Custom".
    const std::string presetUUID = editor->config.string("hostProfileUUID");
    // The search starts at 1 because entry 0 stands for no preset. If the fourth entry holds the
    // stored UUID, index becomes 3; if the preset is gone or hidden from the list, index stays 0
    // and "Custom" is selected.
    int index = 0;
    if (picker && !presetUUID.empty())
        for (int i = 1; i < picker->numberOfItems(); ++i) {
            // The pointer form of any_cast gives null for an entry that holds no connection, where
            // the reference form would throw.
            auto *held = std::any_cast<QMSConnection::Pointer>(&picker->itemAtIndex(i)->representedObject());
            if (held && *held && (*held)->connectionConfig().string("UUID") == presetUUID) {
                index = i;
                break;
            }
        }
    if (picker) picker->selectItemAtIndex(index);
    QMSConnection::Pointer preset;
    if (index > 0)
        if (auto *held = std::any_cast<QMSConnection::Pointer>(&picker->itemAtIndex(index)->representedObject())) preset = *held;
    // Called with null too, so an editor that showed a linked preset in an earlier use is told
    // that there is none now.
    editor->applyHostProfile(preset);

    if (connection) {
        // Available when a stored record is edited. The weak capture makes a call that comes after
        // this object is gone return null, which stands for nothing saved.
        editor->saveInPlaceHandler = [weakSelf, presentation]() -> QMSConnection::Pointer {
            auto self = weakSelf.lock();
            return self ? self->saveInPlace(presentation) : nullptr;
        };
        // Looks the record up on each call by the presentation's current oldName, so it still
        // answers correctly after a save in place has renamed the record, and turns false once the
        // record has been removed elsewhere.
        editor->canStoreHandler = [weakSelf, presentation] {
            auto self = weakSelf.lock();
            auto p = self ? self->pane() : nullptr;
            auto root = p ? p->rootContents() : nullptr;
            return root && root->getConnectionByName(presentation->oldName, presentation->type) != nullptr;
        };
    } else {
        editor->canStoreHandler = nullptr;
    }
    // What the fields show now is the editor's starting point: values the fields normalised
    // while loading are no change of the user's.
    editor->rememberShownSettings();
}

// Measures whether the title, the Tags label and the field fit on one line and activates the
// matching constraint set. It runs at layout, on frame changes and after a rename, so it must be
// cheap to repeat and harmless when nothing changes.
void QMSConnectionEditors::arrangeEditorTagLine(Presentation &presentation, const View &detail) {
    auto title = presentation.titleLabel.lock();
    auto label = presentation.tagLabel.lock();
    auto field = presentation.tagField.lock();
    // A pane that has no width yet gives no basis for a choice; the frame observer calls again
    // once it has one.
    if (!title || !label || !field || detail.frame().width() <= 0) return;
    auto &metrics = TextMetrics::shared();
    const double padding = 2 * ControlMetrics::LabelPadding;
    // The constants repeat the gaps in the constraints of layoutEditorTitle and must change with
    // them. A title text 150 wide, a label text 30 wide and a field at its minimum need 20 + 150 +
    // 16 + 30 + 6 + 220 + 20 = 462 points, plus the padding of the two labels.
    const double needed = 20 + metrics.lineWidth(title->stringValue(), title->font()) + padding + 16 +
                          metrics.lineWidth(label->stringValue(), label->font()) + padding + 6 +
                          std::max(220.0, field->intrinsicContentSize().width) + 20;
    // Half a point of tolerance absorbs rounding: with 500.4 needed in a pane 500 wide the line
    // stays shared, with 500.6 the tags move below.
    const bool below = needed > detail.frame().width() + 0.5;
    const auto &on = below ? presentation.tagsBelowTitle : presentation.tagsBesideTitle;
    const auto &off = below ? presentation.tagsBesideTitle : presentation.tagsBelowTitle;
    // The constraints of a set are switched together, so the first one tells the state of all.
    // Returning here also stops a frame change caused by the switch from starting another one.
    if (!on.empty() && on.front()->isActive()) return;
    // The old set goes first; with both active, the field would have to be centred on the title
    // and lie below it at once.
    LayoutConstraint::deactivate(off);
    LayoutConstraint::activate(on);
}

void QMSConnectionEditors::layoutEditorTitle(QMSConnectionViewController &p, const std::shared_ptr<Presentation> &presentation,
                                             const std::shared_ptr<View> &editorView) {
    auto detail = p.detailContainer;
    if (!detail) return;
    // A new item has no name yet, so the name of its type stands in as the heading.
    auto title = TextField::labelWithString(presentation->connection ? presentation->connection->name()
                                                                     : QMSConnection::nameforType(presentation->type));
    title->setFont(Font::systemFont(17, FontWeight::Semibold));
    title->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    title->setMaximumNumberOfLines(1);
    // With low resistance to being squeezed, a long name is cut off at its end instead of pushing
    // the pane wider or the Tags field out of it.
    title->setContentCompressionResistancePriority(LayoutPriority::DefaultLow, LayoutOrientation::Horizontal);
    title->setIdentifier("editorTitle");
    title->setAccessibilityRole("AXHeading");
    title->setTranslatesAutoresizingMaskIntoConstraints(false);
    detail->addSubview(title);
    presentation->titleLabel = title;
    LayoutConstraint::activate({
        title->topAnchor().constraintEqualTo(detail->topAnchor(), 20),
        title->leadingAnchor().constraintEqualTo(detail->leadingAnchor(), 20),
        title->trailingAnchor().constraintLessThanOrEqualTo(detail->trailingAnchor(), -20),
    });

    // The view the editor hangs under: the title alone, or the Tags field where there is one, so
    // the editor moves down when the tags take their own line.
    std::shared_ptr<View> above = title;
    // Clears the links to the last presentation's field. applyTagsToEditorController takes a
    // missing field as having no tags to write, so an old one must not be found for a type without
    // tags.
    p.editorTagField.reset();
    p.editorTagLabel.reset();
    if (presentation->plainForward) {
        auto label = TextField::labelWithString(QMSLocalizedString("Tags:"));
        label->setFont(Font::systemFont(12));
        label->setTextColor(Color::secondaryLabelColor());
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        auto field = TokenField::make();
        const std::string hint = QMSLocalizedString("Type a tag, then press Return");
        field->setPlaceholderString(hint);
        field->setAccessibilityHelp(hint);
        field->setAccessibilityLabel(QMSLocalizedString("Tags:"));
        // A comma, a semicolon or a line break ends the current tag, so none of the three can be
        // typed as part of one.
        field->setTokenizingCharacters(",;\n");
        field->setControlSize(ControlSize::Small);
        field->setDelegate(p.sharedAs<QMSConnectionViewController>());
        std::weak_ptr<QMSConnectionViewController> weakPane = p.sharedAs<QMSConnectionViewController>();
        // Edits are reported to the pane, which keeps the accepted tags and their count. The pane
        // is held weakly, because it owns the view tree this field is part of.
        field->setAction(Action("editorTagsChanged:", [weakPane](Object *sender) {
            if (auto self = weakPane.lock()) self->editorTagsChanged(sender);
        }));
        field->setTranslatesAutoresizingMaskIntoConstraints(false);
        detail->addSubview(label);
        detail->addSubview(field);
        // These hold in both arrangements; the two sets that follow add the label's left edge and
        // the field's vertical position.
        LayoutConstraint::activate({
            field->leadingAnchor().constraintEqualTo(label->trailingAnchor(), 6),
            // At least 220 points, wider where the placeholder needs it.
            field->widthAnchor().constraintGreaterThanOrEqualToConstant(220),
            field->trailingAnchor().constraintEqualTo(detail->trailingAnchor(), -20),
            label->centerYAnchor().constraintEqualTo(field->centerYAnchor()),
        });
        // The label's gap is a minimum here, because the field is pinned to the right edge and the
        // spare width has to go somewhere between the title and the label.
        presentation->tagsBesideTitle = {
            label->leadingAnchor().constraintGreaterThanOrEqualTo(title->trailingAnchor(), 16),
            field->centerYAnchor().constraintEqualTo(title->centerYAnchor()),
        };
        presentation->tagsBelowTitle = {
            label->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
            field->topAnchor().constraintEqualTo(title->bottomAnchor(), 8),
        };
        // These links have to be in place before the first arrangement below, which returns
        // without doing anything if one of them is missing.
        presentation->tagLabel = label;
        presentation->tagField = field;
        p.editorTagLabel = label;
        p.editorTagField = field;
        above = field;
        // The line is arranged again when the pane's width or the label's count changes.
        std::weak_ptr<Presentation> weakPresentation = presentation;
        // The presentation owns the observer tokens, so a strong capture of it in the handler
        // would keep it alive for good.
        std::weak_ptr<View> weakDetail = detail;
        for (View *observed : {detail.get(), static_cast<View *>(label.get())}) {
            // Frame changes are posted only by views asked to do so; without this the observer
            // would not be called.
            observed->setPostsFrameChangedNotifications(true);
            presentation->tagLineObservers.push_back(foundation::NotificationCenter::defaultCenter().addObserver(
                kViewFrameDidChangeNotification, observed, [weakPresentation, weakDetail](const foundation::Notification &) {
                    auto shown = weakPresentation.lock();
                    auto pane = weakDetail.lock();
                    if (shown && pane) arrangeEditorTagLine(*shown, *pane);
                }));
        }
        // Neither set is active yet, so this call makes the first choice. If the pane has no
        // width, the choice waits for its first frame change.
        arrangeEditorTagLine(*presentation, *detail);
    }

    // Without an editor view the heading and the tags stay as they are and nothing is placed below
    // them.
    if (!editorView) return;
    editorView->setTranslatesAutoresizingMaskIntoConstraints(false);
    detail->addSubview(editorView);
    LayoutConstraint::activate({
        editorView->topAnchor().constraintEqualTo(above->bottomAnchor(), 16),
        editorView->leadingAnchor().constraintEqualTo(detail->leadingAnchor(), 1),
        editorView->trailingAnchor().constraintEqualTo(detail->trailingAnchor()),
        editorView->bottomAnchor().constraintEqualTo(detail->bottomAnchor()),
    });
}

// --- The editor's result

// What a store that wrote the connections file says about the passwords of stored, if
// anything: the keychain did not take one (an error), or, once per run, that they go to a file
// because there is no keyring (a warning).
std::optional<std::pair<long, std::string>> QMSConnectionEditors::passwordNotice(const QMSConnection::Pointer &stored) {
    if (!stored) return std::nullopt;
    // A refused password is reported before the file notice, as it means that something was lost.
    if (QMSConnectionHasPasswordNotStored(*stored))
        return std::pair(QMSToastKindError, QMSLocalizedString("Saved, but the password could not be stored in the keyring."));
    // The order of the two tests matters: asking for the notice uses it up, so it is asked only
    // for a record that holds a password. A save without one leaves the notice for a later save.
    if (holdsPassword(*stored) && QMSKeychain::takeFileStoreNotice())
        return std::pair(QMSToastKindWarning,
                         QMSLocalizedString("Saved. No keyring is available, so passwords are kept in a file only you can read."));
    return std::nullopt;
}

// Receives the result of an embedded editor: stores unless it was discarded, takes the editor
// down, restores the pane and the keyboard, and then reports. Discarding takes the same path
// without the store, so the pane ends up in the same state.
void QMSConnectionEditors::editorDidFinish(const std::shared_ptr<Presentation> &presentation, EditorResponse response) {
    auto p = pane();
    auto editor = presentation->editor.lock();
    if (!p || !editor) return;
    // A store can let further events in while it runs; a second result arriving then is dropped,
    // so the record is not stored twice.
    if (storing_) return;
    // The editor stays open while an earlier save's passwords still wait for the keychain.
    if (response == EditorResponseStore && refuseWhileKeychainWaits()) return;
    // The tags live in the title line, outside the editor's own fields, so they are copied into
    // its config before configurationForSave reads it.
    if (response != EditorResponseDiscard && presentation->plainForward) applyTagsToEditorController(*editor);
    QMSConnection::Pointer stored;
    {
        // The braces end the scope right after the store, so storing_ is already released when the
        // views are taken down and details are shown again.
        StoringScope scope(storing_);
        stored = finishAddEditConnection(int(response), presentation->type, presentation->oldName, editor->configurationForSave());
    }

    editor->endEmbeddedPresentation();
    // Cleared before the pane is refreshed, because the pane's state and isDetailEditorActive
    // depend on it.
    p->activeEditorController.reset();
    p->activeEditorHostPicker.reset();
    if (p->groupOutlineViews)
        for (auto &[type, list] : *p->groupOutlineViews) list->setEnabled(true);
    if (p->outlineView) p->outlineView->setEnabled(true);
    if (p->addButton) p->addButton->setEnabled(true);
    if (p->groupButton) p->groupButton->setEnabled(true);
    p->refreshToolbarConsoleButton();
    p->detailEditorDidChange();
    // A reload requested while an editor was open is carried out now. The local editor pointer
    // keeps the finishing controller alive while its member is replaced.
    if (p->editorControllersNeedReload) p->resetConnectionWindowControllers();
    p->showConnectionDetails(p->selectedConnection);
    // Last among the view changes, since rebuilding the details could take the focus away again.
    returnKeyboardToList(presentation->keyboardBefore.lock());

    if (response != EditorResponseStore) return;
    // The most serious outcome comes first and one message at most is shown. A refused update also
    // lands here, as finishAddEditConnection leaves the flag false. A new item saved without
    // trouble gets no message: it appears in the list, selected.
    if (!p->lastConnectionWriteSucceeded)
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
    else if (stored && QMSConnectionPasswordsPending(*stored))
        awaitPasswords(stored, presentation->connection ? QMSLocalizedString("Applied successfully") : std::string());
    else if (auto notice = passwordNotice(stored))
        QMSToastShow(paneWindow(), notice->first, notice->second);
    else if (presentation->connection)
        QMSToastShow(paneWindow(), QMSToastKindSuccess, QMSLocalizedString("Applied successfully"));
}

bool QMSConnectionEditors::refuseWhileKeychainWaits() {
    // The pending state is asked again instead of relying on the pointer alone, so a record whose
    // passwords have settled does not block a save. True means the save was refused and the user
    // has been told.
    if (!awaitedPasswords_ || !QMSConnectionPasswordsPending(*awaitedPasswords_)) return false;
    QMSToastShow(paneWindow(), QMSToastKindWarning,
                 QMSLocalizedString("The last save is still waiting for the keyring. Answer its prompt first."));
    return true;
}

// Follows one record at a time: refuseWhileKeychainWaits keeps another save from starting while it
// waits. An empty doneText means that success is not announced, as for a newly added item.
void QMSConnectionEditors::awaitPasswords(const QMSConnection::Pointer &stored, const std::string &doneText) {
    awaitedPasswords_ = stored;
    QMSToastShow(paneWindow(), QMSToastKindInformation, QMSLocalizedString("Saved. Waiting for the keyring to store the password…"));
    std::weak_ptr<QMSConnectionEditors> weak = shared_from_this();
    // Limited to notifications sent by this very record, so passwords stored for another one do
    // not end the wait.
    passwordsObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSConnectionPasswordsStoredNotification, stored.get(), [weak, doneText](const foundation::Notification &) {
            auto self = weak.lock();
            if (!self || !self->awaitedPasswords_) return;
            // Taken out of the member before anything is shown, so the wait counts as over and the
            // next save is accepted. The local pointer keeps the record alive for the notice.
            auto record = std::move(self->awaitedPasswords_);
            self->awaitedPasswords_.reset();
            if (auto notice = passwordNotice(record))
                QMSToastShow(self->paneWindow(), notice->first, notice->second);
            else if (!doneText.empty())
                QMSToastShow(self->paneWindow(), QMSToastKindSuccess, doneText);
            // Released after the handler returned: dropping the token here would end the call.
            foundation::DispatchQueue::main().async([weak] {
                // Checked again because another save may have begun to wait between the handler
                // and this block; its new observer must not be dropped.
                if (auto later = weak.lock(); later && !later->awaitedPasswords_) later->passwordsObserver_ = {};
            });
        });
}

// Stores the edited record and leaves the editor open. Null means that nothing was stored; a
// record comes back even when writing the file failed, because the list in memory has changed by
// then.
QMSConnection::Pointer QMSConnectionEditors::saveInPlace(const std::shared_ptr<Presentation> &presentation) {
    auto p = pane();
    auto editor = presentation->editor.lock();
    // A second Save while the first waits for the keychain (its prompt) is not a second store.
    if (!p || !editor || p->activeEditorController != editor || storing_) return nullptr;
    if (refuseWhileKeychainWaits()) return nullptr;
    // Unlike in editorDidFinish the scope covers the whole method, so a result that arrives before
    // the end is ignored.
    StoringScope scope(storing_);
    applyTagsToEditorController(*editor);
    auto record = recordFromSettings(presentation->type, editor->configurationForSave());
    auto root = p->rootContents();
    // Lives until the method returns, so a stored password that is given up outlasts the write
    // below. It also has to exist before updateConnection, which replaces the old record.
    QMSDeferredStoredItemRemoval removal(root);
    QMSConnection::Pointer stored;
    // Looked up under the new name, as the fields may have renamed the record. Without a root,
    // stored stays null, so the use of root further down is covered by the test for stored.
    if (root && updateConnection(record, presentation->oldName)) stored = root->getConnectionByName(record->name(), presentation->type);
    if (!stored) {
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
        return nullptr;
    }
    // The result is kept and reported at the end: the title, the selection and the editor's
    // starting point first follow the record that memory now holds.
    const bool written = root->saveConnections();
    editor->rememberShownSettings();
    // After renaming "a" to "b", the next save has to replace "b"; with the old name left in place
    // it would find no record.
    presentation->oldName = stored->name();
    p->selectedConnection = stored;
    if (auto title = presentation->titleLabel.lock()) title->setStringValue(stored->name());
    // The observers watch the pane and the label but not the title, so a longer or shorter name
    // has to trigger the choice by hand.
    if (p->detailContainer) arrangeEditorTagLine(*presentation, *p->detailContainer);
    if (auto outline = p->outlineViewForConnection(stored)) {
        int row = outline->rowForItem(stored);
        // A negative row means that the list does not show the record at present; the selection in
        // the list is then left alone.
        if (row >= 0) outline->selectRowIndexes({row});
    }
    // Plain records pass through this call without effect.
    pushManagedConfiguration(stored);
    if (!written)
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
    else if (QMSConnectionPasswordsPending(*stored))
        awaitPasswords(stored, QMSLocalizedString("Saved successfully"));
    else if (auto notice = passwordNotice(stored))
        QMSToastShow(paneWindow(), notice->first, notice->second);
    else
        QMSToastShow(paneWindow(), QMSToastKindSuccess, QMSLocalizedString("Saved successfully"));
    return stored;
}

void QMSConnectionEditors::pushManagedConfiguration(const QMSConnection::Pointer &record) {
    // Both tests are needed: the class has to support updating and the record itself has to be
    // managed. A null record fails the cast.
    auto *managed = dynamic_cast<QMSManagedUpdating *>(record.get());
    if (!managed || !record->isManaged()) return;
    managed->updateConfiguration([](std::optional<Dictionary> configuration) {
        if (configuration) QMS_LOG_DEBUG("ERROR: Pushed updates should just return nil (unless a conflict)!");
    });
}

// --- Storing

QMSConnection::Pointer QMSConnectionEditors::finishAddEditConnection(int response, ConnectionType type, const std::string &oldName,
                                                                     const Dictionary &config) {
    // The one store for results that close an editor or the managed sheet. It returns the stored
    // record, or null if nothing was stored; whether the file was written is told separately
    // through lastConnectionWriteSucceeded.
    auto p = pane();
    if (!p) return nullptr;
    // Set to false at the start, so that each early return below reads as a failed write and an
    // earlier success cannot be mistaken for this one.
    p->lastConnectionWriteSucceeded = false;
    if (response == EditorResponseDiscard) return nullptr;
    auto root = p->rootContents();
    if (!root) return nullptr;
    auto record = recordFromSettings(type, config);
    // A password the link to a preset or an emptied field gives up goes after the write.
    QMSDeferredStoredItemRemoval removal(root);
    QMSConnection::Pointer result;
    if (!oldName.empty()) {
        // The old record may be gone meanwhile (a managed sync or a script renamed or removed
        // it): then nothing is stored, and saying so beats writing an unchanged file.
        if (!updateConnection(record, oldName)) {
            QMS_LOG_DEBUG("No connection named %@ to replace", oldName);
            return nullptr;
        }
        // Asks the container for the record under its new name, so the caller gets the object the
        // container holds.
        result = root->getConnectionByName(record->name(), record->type());
        if (result && p->selectedConnection) p->selectConnection(result);
        if (result) pushManagedConfiguration(result);
    } else {
        addConnection(record);
        p->selectConnection(record);
        result = record;
    }
    // Reached when the change has been made in memory. A failed write does not undo it, and the
    // record is still returned so that the caller can tell the two cases apart.
    p->lastConnectionWriteSucceeded = root->saveConnections();
    return result;
}

// Replaces the record called oldName by the new one and refreshes the list. It does not write the
// file; the callers do that afterwards.
bool QMSConnectionEditors::updateConnection(const QMSConnection::Pointer &record, const std::string &oldName) {
    auto p = pane();
    auto root = p ? p->rootContents() : nullptr;
    if (!root) return false;
    // Determined before the update, while the selected record still carries the old name. The type
    // is compared too, because a record of another type may have the same name.
    const bool wasSelected = p->selectedConnection && p->selectedConnection->type() == record->type() &&
                             p->selectedConnection->name() == oldName;
    if (!root->updateConnection(record, oldName)) return false;
    // The selection moves to the new object before the reload, which is meant to preserve it and
    // would otherwise look for the replaced one.
    if (wasSelected) p->selectedConnection = record;
    p->reloadConnectionListPreservingSelection();
    return true;
}

// Adds to the list in memory without writing the file, and creates the container of the record's
// type if this is the first of its kind.
bool QMSConnectionEditors::addConnection(const QMSConnection::Pointer &record) {
    auto p = pane();
    auto root = p ? p->rootContents() : nullptr;
    if (!root) return false;
    if (!root->indexForConnectionTypeContainer(record->type())) {
        // Compared before and after adding the container, so the update timer is armed when
        // managed connections first appear and not for each further container.
        const bool hadManaged = root->hasManagedConnections();
        root->addContainerForConnectionType(record->type());
        p->checkNeedsEmptyTable();
        if (!hadManaged && root->hasManagedConnections()) p->armUpdateTimer();
    }
    // Comes after the container has been created, so that the record has a place to go.
    root->addRootConnection(record);
    p->reloadConnectionListPreservingSelection();
    if (auto container = root->getContainerForConnectionType(record->type())) {
        const long section = QMSListSectionType(container);
        // The section of a type that had no entries may be hidden; the new record would not be
        // seen otherwise.
        if (auto scroll = p->groupScrollViews.find(section); scroll != p->groupScrollViews.end() && scroll->second)
            scroll->second->setHidden(false);
        // Expanding applies to the single outline; where each group has its own list there is no
        // parent row to open.
        if (!p->groupOutlineViews || p->groupOutlineViews->empty())
            if (p->outlineView) p->outlineView->expandItem(container);
    }
    // Selects what was selected before, not the new record; finishAddEditConnection selects that
    // one afterwards.
    p->selectConnection(p->selectedConnection);
    p->showFilterBarIfNeeded();
    return true;
}

// Tries the view that had the keyboard, then the list showing the selected item, then the main
// outline. If none of them can take it, the focus stays where it is.
void QMSConnectionEditors::returnKeyboardToList(std::shared_ptr<View> before) {
    auto p = pane();
    auto window = paneWindow();
    if (!p || !window) return;
    // The earlier view may have left the window or been rebuilt while the editor was open, so
    // belonging to this window is checked as well as accepting the keyboard.
    auto takes = [&](const std::shared_ptr<View> &view) { return view && view->window() == window && view->canBecomeKeyView(); };
    if (!takes(before)) before = p->outlineViewForConnection(p->selectedConnection);
    if (!takes(before)) before = p->outlineView;
    if (takes(before)) window->makeFirstResponder(before);
}

// --- Tags and the preset-host pop-up

void QMSConnectionEditors::applyTagsToEditorController(QMSConnectionWindowController &editor) {
    auto p = pane();
    auto field = p ? p->editorTagField.lock() : nullptr;
    // Without a Tags field the config keeps the tags it was loaded with, instead of having them
    // replaced by an empty list.
    if (!field) return;
    // Ends the text editing first, so that a tag typed but not yet confirmed with Return is part
    // of the value read below.
    if (auto window = paneWindow()) QMSEndEditingKeepingKeyboard(*window);
    p->editorAcceptedTags = QMSConnection::normalizedTagsFromValue(field->objectValue());
    editor.config.set("tags", Value(foundation::Array(p->editorAcceptedTags.begin(), p->editorAcceptedTags.end())));
}

void QMSConnectionEditors::pickHostProfile(Object *sender) {
    auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(connectionEditorController());
    auto p = pane();
    if (!editor || !p || !p->activeEditorController) return;
    // Stays null for "Custom" and for a sender that is no pop-up, which then clears the link
    // through applyHostProfile.
    QMSConnection::Pointer chosen;
    if (auto *button = dynamic_cast<PopUpButton *>(sender))
        if (auto item = button->selectedItem())
            if (auto *held = std::any_cast<QMSConnection::Pointer>(&item->representedObject())) chosen = *held;
    // A host from the system's SSH configuration is applied as settings instead of being linked as
    // a preset.
    if (chosen && QMSIsSystemSSHItem(chosen)) {
        auto settings = chosen->connectionConfig();
        // A path such as "~/.ssh/key" becomes the home directory followed by "/.ssh/key", since
        // the tilde is a shell notation that file functions do not resolve. An empty path is left
        // empty.
        if (!settings.string("sshIdentityFile").empty())
            settings.set("sshIdentityFile", foundation::paths::expandTilde(settings.string("sshIdentityFile")));
        editor->applySystemSSHHostConfiguration(settings);
    } else {
        editor->applyHostProfile(chosen);
    }
}

// Rebuilds the pop-up after the hosts have changed and selects the same choice again. It applies
// no profile itself, as the choice is meant to stay what it was.
void QMSConnectionEditors::refreshActiveEditorHostPicker() {
    auto p = pane();
    auto picker = p ? p->activeEditorHostPicker.lock() : nullptr;
    auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(p ? p->activeEditorController : nullptr);
    if (!picker || !editor) return;
    // What identifies the choice is copied before the rebuild, because afterwards the list may
    // hold other objects for the same hosts.
    QMSConnection::Pointer previous;
    if (auto item = picker->selectedItem())
        if (auto *held = std::any_cast<QMSConnection::Pointer>(&item->representedObject())) previous = *held;
    const std::string uuid = previous ? previous->connectionConfig().string("UUID") : std::string();
    const bool system = previous && QMSIsSystemSSHItem(previous);
    const std::string name = previous ? previous->name() : std::string();
    const std::string source = previous ? previous->connectionConfig().string("systemSSHSourceFile") : std::string();
    auto hostSection = p->listSectionForType(ConnectionTypeHost);
    // Read from the picker and passed back in, so that the rebuilt pop-up still calls
    // pickHostProfile.
    auto action = picker->action();
    editor->configurePresetHostPickerWithHosts(hostSection ? p->visibleListChildrenForItem(hostSection) : std::vector<QMSConnection::Pointer>{},
                                               action);
    int index = 0;
    if (previous)
        for (int i = 1; i < picker->numberOfItems(); ++i) {
            auto *held = std::any_cast<QMSConnection::Pointer>(&picker->itemAtIndex(i)->representedObject());
            if (!held || !*held) continue;
            auto settings = (*held)->connectionConfig();
            // An empty UUID is excluded, or two entries without one would match each other. System
            // hosts are matched by name together with source file, so the same alias in two files
            // stays two choices.
            if ((!uuid.empty() && settings.string("UUID") == uuid) ||
                (system && QMSIsSystemSSHItem(*held) && (*held)->name() == name && settings.string("systemSSHSourceFile") == source)) {
                index = i;
                break;
            }
        }
    // Falls back to entry 0 when the chosen host is no longer in the list.
    picker->selectItemAtIndex(index);
}

// --- Leaving an open editor

bool QMSConnectionEditors::shouldConfirmEditorSwitchToConnection(const QMSConnection::Pointer &item) const {
    auto p = pane();
    if (!item || !p) return false;
    // Choosing the item that is already selected is no switch and needs no question.
    if (p->activeEditorController) return item != p->selectedConnection;
    if (p->hostEditorActive) {
        auto host = p->editingHost.lock();
        // A new host has no record to compare with, so choosing any item counts as leaving it.
        return !host || item != host;
    }
    return false;
}

void QMSConnectionEditors::confirmEditorSwitchToConnection(const QMSConnection::Pointer &item) {
    auto p = pane();
    auto window = p ? p->prefsWindow() : nullptr;
    // The flag keeps further clicks from opening a second sheet while the first still waits for
    // its answer.
    if (!p || !window || !shouldConfirmEditorSwitchToConnection(item) || p->switchConfirmationVisible) return;
    // An editor with nothing changed since it opened (or saved) has nothing to discard: it closes
    // and the item shows, without a question.
    if (auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(p->activeEditorController)) {
        if (!editor->hasUnsavedChanges()) {
            // The editor is closed before the new selection is made, so that the item's details
            // find the pane free.
            editor->cancelWindow(nullptr);
            p->selectConnection(item);
            return;
        }
    } else if (p->hostEditorActive && hostShownValues_ && QMSEditorBinder::sameSettings(currentHostEditorValues(), *hostShownValues_)) {
        // Reached only if the values shown at opening are known and equal the current ones;
        // without them the question below is asked.
        endHostEditor();
        p->selectConnection(item);
        return;
    }
    p->switchConfirmationVisible = true;
    std::string name;
    if (p->hostEditorActive) {
        auto host = p->editingHost.lock();
        name = host ? host->name() : QMSLocalizedString("New Host");
    } else {
        name = p->selectedConnection ? p->selectedConnection->name() : QMSLocalizedString("Connection");
    }
    auto sheet = QMSConfirmationSheet::make();
    // The pane holds the sheet while it is on screen; the answer's handler releases it.
    p->confirmSheet = sheet;
    sheet->setConfirmationText(foundation::QMSFormat(QMSLocalizedString("Discard changes to \"%@\" and switch to another connection?"), name));
    sheet->setConfirmButtonText(QMSLocalizedString("Discard Changes"));
    sheet->setCancelButtonText(QMSLocalizedString("Keep Editing"));
    sheet->setParent(window);
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    window->beginSheet(sheet->window(), [weakSelf, item](ModalResponse response) {
        auto self = weakSelf.lock();
        auto p = self ? self->pane() : nullptr;
        if (!p) return;
        // Reset before the answer is looked at, so that "Keep Editing" also leaves the way free
        // for the next question.
        p->switchConfirmationVisible = false;
        p->confirmSheet.reset();
        // The editor may have closed by itself while the question was open; then there is nothing
        // to discard and the selection is left alone.
        if (response != Response::OK || !self->isDetailEditorActive()) return;
        if (auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(p->activeEditorController))
            editor->cancelWindow(nullptr);
        else
            self->endHostEditor();
        p->selectConnection(item);
    });
}
