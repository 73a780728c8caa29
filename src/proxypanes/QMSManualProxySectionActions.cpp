// The Proxy Servers section's actions: the main window's proxy commands, pausing a proxy server's
// traffic, a rule for a SOCKS connection, and the proxy categories (the prompt, deletion and
// moving proxy servers between them; presentation-only saves).

#include <algorithm>

#include "model/QMSConnection.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSManualProxySection.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSCategoryPrompt.h"
#include "shell/QMSFolderColor.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Carries out the menu and button commands on proxy servers and their categories. Some go straight
// to the host; the others load the stored document as a copy, change it, save it and show a failed
// save as a toast. Pausing traffic uses the full save, while category edits and moves use the
// presentation save. The category sheets hold the section until they are answered, and the
// document is loaded only then, so changes stored meanwhile are kept. Proxy servers with a
// sourceUUID can be neither paused nor moved here.
bool isUserAddedProxy(const Dictionary &proxy) { return QMSString(proxy, "sourceUUID").empty(); }

// The id a menu item carries; nullopt when the sender is no menu item.
std::optional<std::string> menuItemID(Object *sender) {
    // Keeps "not a menu item" (nullopt) apart from "a menu item without an id" (an empty string);
    // chosenProxyID falls back to the selection only for the first.
    if (!dynamic_cast<MenuItem *>(sender)) return std::nullopt;
    return QMSManualProxySenderID(sender);
}

// The stored document as a copy to change (empty when the store is unavailable).
Dictionary loadDocument() { return QMSProxyConfiguration::load().value_or(Dictionary{}); }

// The document's proxyOrganizationV1 part of kind key, or an empty one.
template <class T>
T organizationPart(const Dictionary &document, const char *key) {
    // A missing organization or a missing part both end as an empty value. The part is returned as
    // a copy, so callers can change it and then replace proxyOrganizationV1 in the same document.
    const Dictionary *organization = document.dictionary("proxyOrganizationV1");
    if constexpr (std::is_same_v<T, Array>) {
        const Array *part = organization ? organization->array(key) : nullptr;
        return part ? *part : Array{};
    } else {
        const Dictionary *part = organization ? organization->dictionary(key) : nullptr;
        return part ? *part : Dictionary{};
    }
}

}  // namespace

void QMSManualProxySection::showError(const std::string &message) { QMSToastShow(host_->toastWindow(), QMSToastKindError, message); }

// --- The main window's commands

void QMSManualProxySection::addManualProxyServer(Object *) { host_->beginAddingProxyServer(); }

void QMSManualProxySection::addManualProxyRule(Object *) { host_->beginAddingProxyRule(); }

void QMSManualProxySection::showProxyRules(Object *) { host_->showProxyRulesView(); }

void QMSManualProxySection::addManualProxyRuleForSelectedServer(Object *sender) {
    // Only a menu item's id counts here: any other sender is passed on as nullptr, and the
    // selected proxy server is not used instead, unlike in edit and duplicate.
    std::string id = QMSManualProxySenderID(dynamic_cast<MenuItem *>(sender));
    if (!id.empty()) host_->beginAddingProxyRuleWithProxyID(id);
}

void QMSManualProxySection::testSelectedManualProxy(Object *sender) {
    std::string id = QMSManualProxySenderID(dynamic_cast<MenuItem *>(sender));
    if (!id.empty()) host_->testProxyServerWithID(id);
}

namespace {
// The proxy id of an edit or duplicate: a menu item's, else the selected proxy server's.
std::string chosenProxyID(Object *sender, QMSManualProxySectionHost &host) {
    // A menu item decides even when its id is empty, so a command from a menu never lands on a
    // selected proxy server that the menu wasn't opened for.
    if (auto id = menuItemID(sender)) return *id;
    auto fields = host.manualProxySectionFields();
    return fields && fields->selectedManualProxyID ? *fields->selectedManualProxyID : std::string();
}
}  // namespace

void QMSManualProxySection::editSelectedManualProxy(Object *sender) {
    std::string id = chosenProxyID(sender, *host_);
    if (!id.empty()) host_->beginEditingProxyServerWithID(id);
}

void QMSManualProxySection::duplicateSelectedManualProxy(Object *sender) {
    auto created = host_->duplicateProxyServerWithID(chosenProxyID(sender, *host_));
    if (!created || created->empty()) return;
    // The copy becomes the selection, here and in the remembered navigation, before the reload, so
    // the rebuild already runs with the new id.
    if (auto fields = host_->manualProxySectionFields()) fields->selectedManualProxyID = *created;
    host_->rememberNavigationSelectionKind("manualProxy", *created);
    reloadManualProxySection();
}

void QMSManualProxySection::removeManualProxyFromMenu(Object *sender) {
    host_->confirmRemovingProxyServerWithID(QMSManualProxySenderID(dynamic_cast<MenuItem *>(sender)));
}

// --- Traffic pause and SOCKS rules

void QMSManualProxySection::toggleManualProxyTrafficPause(Object *sender) {
    // The sender may be a menu item or a control, so it is passed on without the cast to MenuItem
    // that the other commands make.
    std::string id = QMSManualProxySenderID(sender);
    if (id.empty()) return;
    Dictionary document = loadDocument();
    const Array *stored = document.array("proxies");
    if (!stored) return;
    Array proxies = *stored;
    // Both conditions must hold: an id that belongs to an entry with a sourceUUID finds nothing,
    // and the command ends without a save.
    auto found = std::find_if(proxies.begin(), proxies.end(), [&](const Value &value) {
        const Dictionary *proxy = value.asDictionary();
        return proxy && QMSString(*proxy, "id") == id && isUserAddedProxy(*proxy);
    });
    if (found == proxies.end()) return;
    // Works on a copy of the entry so that its other keys survive; the entry goes back into the
    // copied list, and the list into the document.
    Dictionary proxy = *found->asDictionary();
    bool wasPaused = QMSBool(proxy, "trafficPaused");
    // Flips the stored flag, whatever the menu or button showed: a stored true becomes false and
    // is logged as traffic_resumed.
    proxy.set("trafficPaused", !wasPaused);
    *found = proxy;
    document.set("proxies", std::move(proxies));
    auto saved = QMSProxyConfiguration::save(document);
    // After a failed save the changed copy is dropped, and neither the log line nor the reload
    // runs.
    if (!saved.ok()) {
        showError(saved.error().localizedDescription());
        return;
    }
    QMS_LOG_INFO("Transparent Proxy proxy_id=%@ event=%@", id, wasPaused ? "traffic_resumed" : "traffic_paused");
    reloadManualProxySection();
}

void QMSManualProxySection::addProxyRuleForSOCKSConnection(Object *sender) {
    auto *item = dynamic_cast<MenuItem *>(sender);
    // The pointer form of any_cast gives nullptr for another payload type instead of throwing, so
    // items carrying something else are ignored here, as are null connections and types other than
    // SOCKS.
    const auto *connection = item ? std::any_cast<QMSConnection::Pointer>(&item->representedObject()) : nullptr;
    if (!connection || !*connection || (*connection)->type() != ConnectionTypeSOCKSProxy) return;
    std::string uuid = (*connection)->configForKey("UUID").stringValue();
    if (uuid.empty()) return;
    // Must come before the document is loaded: the search below looks for the entry linked to this
    // connection, and a copy loaded earlier would miss one that this call stores.
    QMSProxyService::sharedService()->synchronizeConnectionProxies();
    Dictionary document = loadDocument();
    if (const Array *proxies = document.array("proxies")) {
        for (const auto &value : *proxies) {
            const Dictionary *proxy = value.asDictionary();
            // Entries are matched by the connection's UUID, but the rule needs the entry's own id,
            // so one without an id is passed over.
            if (!proxy || QMSString(*proxy, "sourceUUID") != uuid || QMSString(*proxy, "id").empty()) continue;
            host_->beginAddingProxyRuleWithProxyID(QMSString(*proxy, "id"));
            return;
        }
    }
    // Reached when there is no proxy list or no usable entry for the connection; the beep is the
    // only feedback.
    Application::shared().beep();
}

// --- Categories

void QMSManualProxySection::addManualProxyCategory(Object *) {
    if (!host_->isDetailEditorActive()) promptForManualProxyCategoryWithID(std::nullopt);
}

void QMSManualProxySection::renameManualProxyCategory(Object *sender) {
    if (!host_->isDetailEditorActive()) promptForManualProxyCategoryWithID(QMSManualProxySenderID(dynamic_cast<MenuItem *>(sender)));
}

void QMSManualProxySection::promptForManualProxyCategoryWithID(const std::optional<std::string> &requestedID) {
    auto fields = host_->manualProxySectionFields();
    if (!fields) return;
    // Folds an empty id into nullopt, so that from here on only nullopt means a new category.
    std::optional<std::string> categoryID = requestedID && !requestedID->empty() ? requestedID : std::nullopt;
    std::optional<Dictionary> category;
    if (categoryID) {
        // Searches the categories the pane currently lists, not the stored document;
        // finishCategoryPrompt looks the id up in the document again when saving.
        for (const auto &candidate : fields->manualProxyCategories)
            if (QMSString(candidate, "id") == *categoryID) {
                category = candidate;
                break;
            }
        // An unknown id stops here; going on would open the prompt for a new category instead of
        // an edit.
        if (!category) return;
    }
    std::optional<Color> storedColor;
    if (category)
        if (const Value *color = category->find("color")) storedColor = QMSFolderColorFromString(*color);
    // The colour action holds the host only weakly, so the prompt's controls don't keep it alive.
    std::weak_ptr<QMSManualProxySectionHost> weakHost = host_;
    auto prompt = QMSMakeCategoryPrompt(category.has_value(), category ? QMSString(*category, "name") : std::string(), storedColor,
                                        Action("folderColorOptionChanged:", [weakHost](Object *sender) {
                                            if (auto host = weakHost.lock()) host->folderColorOptionChanged(sender);
                                        }));
    // The completion holds the section until it has run.
    auto self = shared_from_this();
    prompt.alert->beginSheetModal(host_->sheetWindow(), [self, prompt, categoryID](ModalResponse response) {
        // Runs for every answer, Cancel included, so the colour well doesn't stay active after the
        // sheet.
        prompt.well->deactivate();
        if (response != Response::AlertFirstButton) return;
        std::string name = foundation::text::trim(prompt.field->stringValue());
        // Tested after trimming, so a name of only spaces counts as empty. The prompt then opens
        // afresh with the listed name and colour, and what was typed is lost.
        if (name.empty()) {
            self->showError(QMSLocalizedString("Category name cannot be empty."));
            self->promptForManualProxyCategoryWithID(categoryID);
            return;
        }
        self->finishCategoryPrompt(categoryID, name, prompt.chosenColor());
    });
}

void QMSManualProxySection::finishCategoryPrompt(const std::optional<std::string> &categoryID, const std::string &name,
                                                 const std::optional<std::string> &color) {
    Dictionary document = loadDocument();
    Array categories = organizationPart<Array>(document, "categories");
    if (categoryID) {
        auto found = std::find_if(categories.begin(), categories.end(), [&](const Value &value) {
            const Dictionary *category = value.asDictionary();
            return category && QMSString(*category, "id") == *categoryID;
        });
        // Removed by another window while the sheet was open.
        if (found == categories.end()) return;
        // Changes a copy of the stored category, so keys other than name and color are kept.
        Dictionary category = *found->asDictionary();
        category.set("name", name);
        // No chosen colour removes the key rather than storing an empty string.
        if (color)
            category.set("color", *color);
        else
            category.erase("color");
        *found = category;
    } else {
        Dictionary category{{"id", foundation::makeUUID()}, {"name", name}};
        if (color) category.set("color", *color);
        categories.push_back(category);
    }
    // The whole part is replaced, so the assignments must be carried along; without them every
    // proxy server would lose its category.
    document.set("proxyOrganizationV1",
                 Dictionary{{"categories", std::move(categories)}, {"assignments", organizationPart<Dictionary>(document, "assignments")}});
    auto saved = QMSProxyConfiguration::savePresentationConfiguration(document);
    if (!saved.ok()) showError(saved.error().localizedDescription());
}

void QMSManualProxySection::deleteManualProxyCategory(Object *sender) {
    std::string categoryID = QMSManualProxySenderID(dynamic_cast<MenuItem *>(sender));
    if (categoryID.empty() || host_->isDetailEditorActive()) return;
    auto alert = Alert::make();
    alert->setMessageText(QMSLocalizedString("Delete Category"));
    alert->setInformativeText(QMSLocalizedString("Items in this category will move to the parent list."));
    alert->addButtonWithTitle(QMSLocalizedString("Delete Category"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    auto self = shared_from_this();
    alert->beginSheetModal(host_->sheetWindow(), [self, alert, categoryID](ModalResponse response) {
        if (response == Response::AlertFirstButton) self->removeCategory(categoryID);
    });
}

void QMSManualProxySection::removeCategory(const std::string &categoryID) {
    Dictionary document = loadDocument();
    Array categories = organizationPart<Array>(document, "categories");
    // Removes every entry with this id, should it be stored more than once.
    auto removed = std::remove_if(categories.begin(), categories.end(), [&](const Value &value) {
        const Dictionary *category = value.asDictionary();
        return category && QMSString(*category, "id") == categoryID;
    });
    // The category is already gone, so nothing is saved.
    if (removed == categories.end()) return;
    categories.erase(removed, categories.end());
    Dictionary assignments;
    // Keeps only assignments to other categories. Deleting X from {a: X, b: Y} leaves {b: Y}: a
    // stays in the proxies list and merely has no category.
    for (const auto &[proxyID, assigned] : organizationPart<Dictionary>(document, "assignments"))
        if (QMSString(assigned) != categoryID) assignments.set(proxyID, assigned);
    document.set("proxyOrganizationV1", Dictionary{{"categories", std::move(categories)}, {"assignments", std::move(assignments)}});
    auto saved = QMSProxyConfiguration::savePresentationConfiguration(document);
    if (!saved.ok()) {
        showError(saved.error().localizedDescription());
        return;
    }
    // Done only after a successful save, so a failed deletion leaves the category collapsed as it
    // was.
    if (auto fields = host_->manualProxySectionFields()) fields->collapsedManualProxyCategoryIDs.erase(categoryID);
}

// Assigns the proxy server to a category and places it before beforeProxyID, or else behind its
// new group. Returns true only once the change is saved; an unknown id, a proxy server with a
// sourceUUID or a failed save gives false.
bool QMSManualProxySection::moveManualProxyWithID(const std::string &proxyID, const std::optional<std::string> &categoryID,
                                                  const std::optional<std::string> &beforeProxyID) {
    Dictionary document = loadDocument();
    const Array *stored = document.array("proxies");
    Array proxies = stored ? *stored : Array{};
    Dictionary assignments = organizationPart<Dictionary>(document, "assignments");

    // The user's proxy servers and the places they hold among all (SSH-linked ones keep theirs).
    std::vector<size_t> slots;
    // Runs parallel to slots: own[i] is written back to position slots[i].
    Array own;
    for (size_t i = 0; i < proxies.size(); ++i) {
        const Dictionary *proxy = proxies[i].asDictionary();
        if (!proxy || !isUserAddedProxy(*proxy)) continue;
        slots.push_back(i);
        own.push_back(proxies[i]);
    }
    auto idOf = [](const Value &value) { return value.asDictionary() ? QMSString(*value.asDictionary(), "id") : std::string(); };
    auto moving = std::find_if(own.begin(), own.end(), [&](const Value &value) { return idOf(value) == proxyID; });
    if (moving == own.end()) return false;

    // Nullopt and an empty id both mean no category, which is stored as a missing assignment.
    std::string target = categoryID.value_or(std::string());
    if (!target.empty())
        assignments.set(proxyID, target);
    else
        assignments.erase(proxyID);

    // Copied out first, because the erase invalidates the iterator.
    Value moved = *moving;
    own.erase(moving);
    auto at = own.end();
    // Searched after the erase, so the position is valid for the insert. An unknown id, or the
    // moved proxy server's own, isn't found and falls through to the end of the group.
    if (beforeProxyID && !beforeProxyID->empty())
        at = std::find_if(own.begin(), own.end(), [&](const Value &value) { return idOf(value) == *beforeProxyID; });
    if (at == own.end()) {
        // After the last member of the target group; at the end when it has no other member.
        for (auto it = own.begin(); it != own.end(); ++it)
            if (QMSString(assignments, idOf(*it)) == target) at = it + 1;
    }
    // With A and C in group g and D in none, moving B from the order A, B, C, D into g leaves A,
    // C, D; the last member is C, so the result is A, C, B, D.
    own.insert(at, std::move(moved));
    // One entry was taken out and one put in, so own and slots have equal length again. If S has a
    // sourceUUID in A, S, B, C, the slots are 0, 2 and 3; moving C before A gives C, S, A, B.
    for (size_t i = 0; i < slots.size(); ++i) proxies[slots[i]] = own[i];

    document.set("proxies", std::move(proxies));
    document.set("proxyOrganizationV1",
                 Dictionary{{"categories", organizationPart<Array>(document, "categories")}, {"assignments", std::move(assignments)}});

    auto fields = host_->manualProxySectionFields();
    std::optional<std::string> previous;
    if (fields) {
        // The moved proxy server is selected before the save, so whatever the save sets off
        // already sees it; the old selection is kept for a failure.
        previous = fields->selectedManualProxyID;
        fields->selectedManualProxyID = proxyID;
    }
    auto saved = QMSProxyConfiguration::savePresentationConfiguration(document);
    if (!saved.ok()) {
        // Fetches the fields again instead of reusing the earlier ones, as the host may have none
        // or others after the save.
        if (auto again = host_->manualProxySectionFields()) again->selectedManualProxyID = previous;
        showError(saved.error().localizedDescription());
        return false;
    }
    return true;
}
