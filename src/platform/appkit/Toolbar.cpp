#include "platform/appkit/Toolbar.h"

#include <algorithm>

#include "platform/appkit/Application.h"

namespace appkit {

bool ToolbarItem::performAction() {
    if (!isEnabled()) return false;
    if (action().handler) {
        auto h = action().handler;
        h(this);
        return true;
    }
    if (auto c = std::dynamic_pointer_cast<Control>(view())) return c->performClick();
    return Application::shared().sendAction(action().name, target().get(), this);
}

void ToolbarItem::validate() {
    if (validator_) {
        setEnabled(validator_(*this));
        return;
    }
    std::shared_ptr<Responder> t = target();
    if (!t && !action().name.empty()) t = Application::shared().targetForAction(action().name);
    if (auto v = std::dynamic_pointer_cast<ToolbarItemValidation>(t)) setEnabled(v->validateToolbarItem(*this));
}

std::vector<std::shared_ptr<ToolbarItem>> Toolbar::visibleItems() const {
    if (!isVisible()) return {};
    return items_;
}

void Toolbar::validateVisibleItems() {
    auto keep = sharedAs<Toolbar>();
    for (auto &item : visibleItems())
        if (item->autovalidates()) item->validate();
}

void Toolbar::setDelegate(std::weak_ptr<ToolbarDelegate> delegate) {
    delegate_ = std::move(delegate);
    items_.clear();
    if (auto d = delegate_.lock())
        for (auto &id : d->defaultItemIdentifiers(*this)) insertItemWithItemIdentifier(id, int(items_.size()));
    propertyDidChange("items");
}

void Toolbar::insertItemWithItemIdentifier(const std::string &identifier, int index) {
    std::shared_ptr<ToolbarItem> item;
    if (identifier == kToolbarFlexibleSpaceItemIdentifier || identifier == kToolbarSpaceItemIdentifier ||
        identifier == kToolbarToggleSidebarItemIdentifier)
        item = ToolbarItem::make(identifier);
    else if (auto d = delegate())
        item = d->itemForItemIdentifier(*this, identifier, true);
    if (!item) return;
    item->toolbar_ = sharedAs<Toolbar>();
    index = std::clamp(index, 0, int(items_.size()));
    items_.insert(items_.begin() + index, item);
    propertyDidChange("items");
}

void Toolbar::removeItemAt(int index) {
    if (index < 0 || index >= int(items_.size())) return;
    items_.erase(items_.begin() + index);
    propertyDidChange("items");
}

std::shared_ptr<ToolbarItem> Toolbar::itemWithIdentifier(const std::string &identifier) const {
    for (auto &i : items_)
        if (i->itemIdentifier() == identifier) return i;
    return nullptr;
}

}  // namespace appkit
