// The pane's user folders ("categories"): the list items built from each section's stored
// "folderLayoutV1", saving a changed layout with its rollback, the menus of containers and
// folders, the category prompt and deleting a category.

#include <algorithm>
#include <set>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Text.h"
#include "shell/QMSCategoryPrompt.h"
#include "shell/QMSFolderColor.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace ConfigKey = ConnectionConfigKey;

namespace {

// Id of the one folder made by the pane itself. It is held in systemSSHFolder and does not enter
// listFoldersByID, so looking up a stored folder id does not find it there.
constexpr const char *kSystemSSHFolderID = "system-ssh-hosts";
constexpr long kFolderColorWellTag = QMSCategoryColorWellTag;

// A non-empty string, else nullptr.
const std::string *nonEmptyString(const Value *value) {
    const std::string *text = value ? value->asString() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

std::string uuidOf(const QMSConnection::Pointer &item) { return item->storedConfigForKey(ConfigKey::UUID).stringValue(); }

// A folder is an ordinary container connection whose config carries its id and the type of its
// section. Name and parent are left blank here, and each caller sets both.
QMSConnection::Pointer makeFolder(const std::string &folderID, long sectionType) {
    auto folder = QMSConnection::initWithName("", ConnectionTypeContainer);
    folder->setConnectionConfig(Dictionary{{ConfigKey::folderID, folderID}, {ConfigKey::folderConnectionType, sectionType}});
    folder->setChildren({});
    return folder;
}

}  // namespace

// The gate for everything about categories: sections of other types are skipped when the lists are
// rebuilt, and addFolder ignores them.
bool QMSIsFolderSectionType(long type) {
    return type == ConnectionTypeLocalForward || type == ConnectionTypeRemoteForward || type == ConnectionTypeSOCKSProxy ||
           type == ConnectionTypeHost;
}

// Keeps "nothing stored" apart from "an empty layout stored", so that a rollback can put back
// exactly what was there. Read it before saveFolderLayoutForSection runs, because that overwrites
// the key.
std::optional<Value> QMSStoredFolderLayout(const QMSConnection::Pointer &section) {
    Value stored = section->storedConfigForKey(ConfigKey::folderLayoutV1);
    if (stored.isNull()) return std::nullopt;
    return stored;
}

// --- Rebuilding the list items

void QMSConnectionViewController::rebuildConnectionFolderLayout() {
    // The old folders are kept at hand so that a folder whose id is still in the layout keeps its
    // object. finishFolderPrompt relies on this: it compares the folder object it was opened with
    // to the one listed under the id.
    std::map<std::string, QMSConnection::Pointer> oldFolders = std::move(listFoldersByID);
    std::map<std::string, QMSConnection::Pointer> folders;
    std::map<long, std::vector<QMSConnection::Pointer>> sections;
    std::vector<QMSConnection::Pointer> unplaced;
    // Without root contents the loop has nothing to do, and the three members end up empty.
    std::vector<QMSConnection::Pointer> rootChildren = rootContents_ ? rootContents_->children() : std::vector<QMSConnection::Pointer>{};
    for (auto &container : rootChildren) {
        long sectionType = QMSListSectionType(container);
        if (!QMSIsFolderSectionType(sectionType)) continue;
        std::vector<QMSConnection::Pointer> children = container->children();
        // UUID -> child; a later child with the same UUID takes the place of an earlier one.
        std::map<std::string, QMSConnection::Pointer> index;
        for (auto &child : children) {
            Value uuid = child->storedConfigForKey(ConfigKey::UUID);
            if (const std::string *text = nonEmptyString(&uuid)) index[*text] = child;
        }
        // The children the layout placed, at the top level or in a folder.
        std::set<QMSConnection::Pointer> taken;
        // Hands out a child once at most. Erasing it from the index means that a UUID named twice,
        // say in a folder and again at the top level, is placed only where it comes first.
        auto take = [&index, &taken](const std::string &uuid) -> QMSConnection::Pointer {
            auto found = index.find(uuid);
            if (found == index.end()) return nullptr;
            auto item = found->second;
            index.erase(found);
            taken.insert(item);
            return item;
        };
        std::vector<QMSConnection::Pointer> items;
        // Folder ids already used in this container. Of two folder entries with the same id the
        // first wins.
        std::set<std::string> madeHere;
        Value layout = container->storedConfigForKey(ConfigKey::folderLayoutV1);
        // No layout, or a value that is not an array, skips this block, and all children then go
        // through the pass for unnamed children below.
        if (const Array *entries = layout.asArray()) {
            for (const Value &entryValue : *entries) {
                const Dictionary *entry = entryValue.asDictionary();
                const std::string *id = entry ? nonEmptyString(entry->find("id")) : nullptr;
                if (!id) continue;
                std::string kind = entry->string("kind");
                if (kind == "folder") {
                    const std::string *name = nonEmptyString(entry->find("name"));
                    // A folder entry without a name is dropped before its members are taken, so
                    // they reappear at the top level instead of vanishing with it.
                    if (!name || madeHere.count(*id)) continue;
                    madeHere.insert(*id);
                    // Name, parent, colour and children are all set again below, since a reused
                    // folder still carries those of the previous build.
                    auto reused = oldFolders.find(*id);
                    auto folder = reused != oldFolders.end() ? reused->second : makeFolder(*id, sectionType);
                    folder->setName(*name);
                    folder->setParent(container);
                    const Value *color = entry->find(ConfigKey::color);
                    // A colour that does not parse is replaced by null. Without the else branch a
                    // reused folder would keep the colour it had before.
                    if (color && QMSFolderColorFromString(*color))
                        folder->setConfigForKey(ConfigKey::color, *color);
                    else
                        folder->setConfigForKey(ConfigKey::color, Value());
                    // Members follow the order of the stored ids. Entries are looked up as
                    // connections only, so folders do not nest.
                    std::vector<QMSConnection::Pointer> members;
                    if (const Array *memberIDs = entry->array("children"))
                        for (const Value &memberID : *memberIDs)
                            if (const std::string *uuid = memberID.asString())
                                if (auto member = take(*uuid)) members.push_back(member);
                    folder->setChildren(std::move(members));
                    folders[*id] = folder;
                    items.push_back(folder);
                } else if (kind == "connection") {
                    // An id that is unknown or already placed yields nullptr and adds nothing.
                    if (auto item = take(*id)) items.push_back(item);
                }
            }
        }
        // Children the layout does not name, in container order. A child whose UUID is empty or
        // repeated by a later child cannot be named by a layout; it still exists (and may run), so
        // it is listed after everything else rather than hidden.
        std::vector<QMSConnection::Pointer> unplaceable;
        // Example: with children A, B, C and a layout holding only folder F with C in it, the
        // items become F, A, B.
        for (auto &child : children) {
            Value uuid = child->storedConfigForKey(ConfigKey::UUID);
            // With no UUID string there is nothing to look up, so the child is listed in place and
            // is not counted as unplaced.
            if (!uuid.isString()) {
                items.push_back(child);
                continue;
            }
            auto found = index.find(*uuid.asString());
            // The index may hold another child under the same UUID, so the object is compared too.
            // With X1 and X2 sharing a UUID the index holds X2: X2 is listed here and X1 falls
            // through to the unplaceable ones.
            if (found != index.end() && found->second == child) {
                items.push_back(child);
                index.erase(found);
                continue;
            }
            // Reached by children the layout already placed, which must not be listed twice, and
            // by those that cannot be named.
            if (!taken.count(child)) unplaceable.push_back(child);
        }
        items.insert(items.end(), unplaceable.begin(), unplaceable.end());
        unplaced.insert(unplaced.end(), unplaceable.begin(), unplaceable.end());
        if (sectionType == ConnectionTypeHost) {
            // Made once and reused by later rebuilds, so its object stays the same. Name and
            // parent are refreshed each time, and it goes in front of everything the layout
            // placed.
            if (!systemSSHFolder) systemSSHFolder = makeFolder(kSystemSSHFolderID, ConnectionTypeHost);
            systemSSHFolder->setName(QMSLocalizedString("Local SSH Config"));
            systemSSHFolder->setParent(container);
            items.insert(items.begin(), systemSSHFolder);
        }
        // Appends rather than assigns, so that several containers of one section type share a
        // single list.
        auto &entry = sections[sectionType];
        entry.insert(entry.end(), items.begin(), items.end());
    }
    listFoldersByID = std::move(folders);
    listChildrenByType = std::move(sections);
    unplacedListItems_ = std::move(unplaced);
}

// --- Saving

bool QMSConnectionViewController::saveFolderLayoutForSection(const QMSConnection::Pointer &section,
                                                             const std::optional<Value> &previousLayout) {
    if (!section) return false;
    long sectionType = QMSListSectionType(section);
    Array layout;
    // A UUID is written once at most: a connection shadowed by another with its UUID stays out.
    std::set<std::string> written;
    // Returns the UUID the first time it is seen and an empty string for a repeated or missing
    // one. The set is shared by folders and top level, matching the way take() places a child
    // once.
    auto writable = [&written](const QMSConnection::Pointer &item) {
        std::string uuid = uuidOf(item);
        return !uuid.empty() && written.insert(uuid).second ? uuid : std::string();
    };
    auto found = listChildrenByType.find(sectionType);
    if (found != listChildrenByType.end()) {
        for (auto &item : found->second) {
            // The rebuild inserts this item by itself, so it has no place in the stored layout.
            if (QMSIsSystemSSHItem(item)) continue;
            if (QMSIsConnectionFolder(item.get())) {
                Array members;
                for (auto &member : item->children())
                    if (std::string uuid = writable(member); !uuid.empty()) members.push_back(uuid);
                // A folder without members is still written, with an empty "children", and so
                // survives a reload. Folder F holding a and b, followed by c, gives a "folder"
                // entry with children a, b and then a "connection" entry for c.
                Dictionary entry{{"kind", "folder"},
                                 {"id", item->storedConfigForKey(ConfigKey::folderID).stringValue()},
                                 {"name", item->name()},
                                 {"children", std::move(members)}};
                Value color = item->storedConfigForKey(ConfigKey::color);
                // Only a colour that parses is stored; otherwise the entry has no colour key at
                // all.
                if (QMSFolderColorFromString(color)) entry.set(ConfigKey::color, color);
                layout.push_back(std::move(entry));
            } else if (std::string uuid = writable(item); !uuid.empty()) {
                layout.push_back(Dictionary{{"kind", "connection"}, {"id", uuid}});
            }
        }
    }
    if (!section->hasConnectionConfig()) section->setConnectionConfig(Dictionary{});
    section->updateConnectionConfig([&](Dictionary &config) {
        config.set(ConfigKey::folderSectionType, sectionType);
        config.set(ConfigKey::folderLayoutV1, std::move(layout));
    });
    // Missing root contents count as a failed save and take the rollback path as well.
    if (rootContents_ && rootContents_->saveConnections()) return true;
    // With no previous layout the key is set to null, which QMSStoredFolderLayout reads as
    // "nothing stored". The reload follows because the caller has already changed the lists.
    section->setConfigForKey(ConfigKey::folderLayoutV1, previousLayout ? *previousLayout : Value());
    reloadConnectionListPreservingSelection();
    QMSToastShow(prefsWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
    return false;
}

// --- Menus of containers and folders

namespace {

// "New Category" carries its section type in the tag, whether the sender is a menu item or a view.
// Any other sender, or null, gives 0.
long senderTag(Object *sender) {
    if (auto *item = dynamic_cast<MenuItem *>(sender)) return item->tag();
    if (auto *view = dynamic_cast<View *>(sender)) return view->tag();
    return 0;
}

// The pointer form of any_cast gives null for an object of another type instead of throwing. The
// system SSH folder is refused here, which keeps both rename and delete away from it.
QMSConnection::Pointer senderFolder(Object *sender) {
    auto *item = dynamic_cast<MenuItem *>(sender);
    if (!item) return nullptr;
    const auto *folder = std::any_cast<QMSConnection::Pointer>(&item->representedObject());
    return folder && *folder && QMSIsConnectionFolder(folder->get()) && !QMSIsSystemSSHItem(*folder) ? *folder : nullptr;
}

}  // namespace

// Returns nullptr when there is no menu to show. The order of the tests matters: the system SSH
// item is tried first, and folders come before sections because QMSListSectionType answers for a
// folder too.
std::shared_ptr<Menu> QMSConnectionViewController::contextMenuForListContainer(const QMSConnection::Pointer &item) {
    if (!item || item->type() != ConnectionTypeContainer || isDetailEditorActive()) return nullptr;
    auto menu = Menu::make();
    // Items keep the enabled state they are given instead of having it worked out by menu
    // validation.
    menu->setAutoenablesItems(false);
    // Weak, so that an open menu does not keep the controller alive.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    auto add = [&](const char *title, Action action) {
        auto entry = MenuItem::make(QMSLocalizedString(title), std::move(action));
        entry->setTarget(weakSelf);
        menu->addItem(entry);
        return entry;
    };
    if (QMSIsSystemSSHItem(item)) {
        add("Refresh SSH Hosts", Action("refreshSystemSSHHosts:", [weakSelf](Object *) {
                if (auto self = weakSelf.lock()) self->refreshSystemSSHHosts();
            }));
        add(QMS_LOCALIZABLE("Grant SSH Config Access..."), Action("grantSystemSSHAccess:", [weakSelf](Object *) {
                if (auto self = weakSelf.lock()) self->grantSystemSSHAccess();
            }));
    } else if (QMSIsConnectionFolder(item.get())) {
        // The tag holds the section type and not the folder, so a category made from here becomes
        // a sibling of this one.
        add("New Category", act("addFolder:", &QMSConnectionViewController::addFolder))
            ->setTag(QMSListSectionType(item));
        add("Edit Category", act("renameFolder:", &QMSConnectionViewController::renameFolder))->setRepresentedObject(item);
        add("Delete Category", act("deleteFolder:", &QMSConnectionViewController::deleteFolder))->setRepresentedObject(item);
    } else if (long type = QMSListSectionType(item); QMSIsFolderSectionType(type)) {
        add("New Category", act("addFolder:", &QMSConnectionViewController::addFolder))->setTag(type);
        // Handled by the sharing component registered on the pane; tag 0 restores any type.
        add(QMS_LOCALIZABLE("Restore Connection Share..."), Action("contextRestoreShare:"));
    } else {
        return nullptr;
    }
    return menu;
}

// A null folder tells the prompt to create a category instead of editing one.
void QMSConnectionViewController::addFolder(Object *sender) {
    long type = senderTag(sender);
    if (isDetailEditorActive() || !QMSIsFolderSectionType(type)) return;
    promptForFolderName(nullptr, type);
}

void QMSConnectionViewController::renameFolder(Object *sender) {
    auto folder = senderFolder(sender);
    if (!folder || isDetailEditorActive()) return;
    promptForFolderName(folder, QMSListSectionType(folder));
}

// Finds the colour well by its tag among the views beside the checkbox. Switching the option off
// also deactivates the well, so that the shared colour panel stops driving it.
void QMSConnectionViewController::folderColorOptionChanged(Object *sender) {
    auto *box = dynamic_cast<Button *>(sender);
    auto superview = box ? box->superview() : nullptr;
    auto well = superview ? std::dynamic_pointer_cast<ColorWell>(superview->viewWithTag(kFolderColorWellTag)) : nullptr;
    if (!well) return;
    well->setEnabled(box->state() == ControlStateValue::On);
    if (!well->isEnabled()) well->deactivate();
}

// --- The category prompt

void QMSConnectionViewController::promptForFolderName(const QMSConnection::Pointer &folder, long sectionType) {
    auto storedColor = folder ? QMSFolderColorFromString(folder->storedConfigForKey(ConfigKey::color)) : std::nullopt;
    auto prompt = QMSMakeCategoryPrompt(folder != nullptr, folder ? folder->name() : std::string(), storedColor,
                                        act("folderColorOptionChanged:", &QMSConnectionViewController::folderColorOptionChanged));
    auto alert = prompt.alert;
    folderAlert = alert;
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    alert->beginSheetModal(prefsWindow(), [weakSelf, prompt, folder, sectionType](ModalResponse response) {
        // Comes before the early returns, so the well is released on Cancel and when the
        // controller is gone.
        prompt.well->deactivate();
        auto self = weakSelf.lock();
        if (!self) return;
        // Another alert may have taken the slot in the meantime; only this prompt's own entry is
        // cleared.
        if (self->folderAlert == prompt.alert) self->folderAlert.reset();
        if (response != Response::AlertFirstButton) return;
        std::string name = foundation::text::trim(prompt.field->stringValue());
        // The name is already trimmed, so one made of blanks counts as empty. The new prompt
        // starts again from the folder's stored name and colour.
        if (name.empty()) {
            QMSToastShow(self->prefsWindow(), QMSToastKindError, QMSLocalizedString("Category name cannot be empty."));
            self->promptForFolderName(folder, sectionType);
            return;
        }
        self->finishFolderPrompt(folder, sectionType, name, prompt.chosenColor());
    });
}

// Changes the lists first and then saves from them. A section that does not exist yet is created
// on the way and taken out again if the save fails.
void QMSConnectionViewController::finishFolderPrompt(const QMSConnection::Pointer &folder, long sectionType, const std::string &name,
                                                     const std::optional<std::string> &color) {
    if (!rootContents_) return;
    auto section = listSectionForType(sectionType);
    bool createdSection = false;
    if (!section) {
        size_t index = rootContents_->addContainerForConnectionType(ConnectionType(sectionType));
        auto children = rootContents_->children();
        if (index >= children.size()) return;
        section = children[index];
        section->setConnectionConfig(Dictionary{{ConfigKey::folderSectionType, sectionType}});
        // Gives the new section its entry in the lists before the category is added to it.
        rebuildConnectionFolderLayout();
        createdSection = true;
    }
    if (!section->hasConnectionConfig()) section->setConnectionConfig(Dictionary{});
    std::optional<Value> previous = QMSStoredFolderLayout(section);
    QMSConnection::Pointer target = folder;
    if (folder) {
        auto current = listFoldersByID.find(folder->storedConfigForKey(ConfigKey::folderID).stringValue());
        // The lists were rebuilt behind the sheet: this folder object no longer stands for the id.
        if (current == listFoldersByID.end() || current->second != folder) return;
        folder->setName(name);
    } else {
        // The folder must be in listChildrenByType before the save, which builds the layout from
        // there. It goes to the end of its section.
        target = makeFolder(QMSConnection::generateConnectionUUID(), sectionType);
        target->setName(name);
        target->setParent(section);
        listFoldersByID[target->storedConfigForKey(ConfigKey::folderID).stringValue()] = target;
        listChildrenByType[QMSListSectionType(section)].push_back(target);
    }
    // No chosen colour writes null, which clears one set earlier.
    target->setConfigForKey(ConfigKey::color, color ? Value(*color) : Value());
    if (saveFolderLayoutForSection(section, previous)) {
        reloadConnectionListPreservingSelection();
        setIndependentGroup(sectionType, true);
        // When the sections have outlines of their own, the one for this type takes precedence
        // over the outline found for the folder.
        auto outline = outlineViewForConnection(target);
        if (groupOutlineViews) {
            auto found = groupOutlineViews->find(sectionType);
            if (found != groupOutlineViews->end()) outline = found->second;
        }
        if (outline) outline->expandItem(target);
        checkNeedsEmptyTable();
    } else if (createdSection) {
        auto children = rootContents_->children();
        children.erase(std::remove(children.begin(), children.end(), section), children.end());
        rootContents_->setChildren(std::move(children));
        reloadConnectionListPreservingSelection();
    }
}

// --- Deleting a category

void QMSConnectionViewController::deleteFolder(Object *sender) {
    auto folder = senderFolder(sender);
    if (!folder || isDetailEditorActive()) return;
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString("Delete Category"));
    alert->setInformativeText(QMSLocalizedString("Items in this category will move to the parent list."));
    alert->addButtonWithTitle(QMSLocalizedString("Delete Category"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    folderAlert = alert;
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    // The handler holds the folder and the alert until the sheet is answered, but the controller
    // only weakly. Anything other than the first button leaves the category alone.
    alert->beginSheetModal(prefsWindow(), [weakSelf, alert, folder](ModalResponse response) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (self->folderAlert == alert) self->folderAlert.reset();
        if (response == Response::AlertFirstButton) self->removeFolder(folder);
    });
}

// Puts the members where the folder stood, in their order: A, F(b, c), D becomes A, b, c, D. No
// connection is deleted.
void QMSConnectionViewController::removeFolder(const QMSConnection::Pointer &folder) {
    auto section = folder->parent();
    if (!section) return;
    auto entry = listChildrenByType.find(QMSListSectionType(section));
    if (entry == listChildrenByType.end()) return;
    auto &items = entry->second;
    auto at = std::find(items.begin(), items.end(), folder);
    if (at == items.end()) return;
    std::optional<Value> previous = QMSStoredFolderLayout(section);
    auto members = folder->children();
    // erase invalidates the old iterator and returns the position after the folder, which is where
    // the members belong.
    at = items.erase(at);
    items.insert(at, members.begin(), members.end());
    listFoldersByID.erase(folder->storedConfigForKey(ConfigKey::folderID).stringValue());
    // On failure saveFolderLayoutForSection has already restored and reloaded the list, so only
    // success needs a reload here.
    if (saveFolderLayoutForSection(section, previous)) reloadConnectionListPreservingSelection();
}
