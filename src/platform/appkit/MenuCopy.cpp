// Copies of menus and items: a context menu can be handed out changed without touching the
// menu it came from (an item lives in one menu at a time).

#include "platform/appkit/Menu.h"

namespace appkit {

std::shared_ptr<MenuItem> MenuItem::copy() const {
    auto c = separator_ ? MenuItem::separator() : std::make_shared<MenuItem>();
    c->setTitle(title());
    c->setAttributedTitle(attributedTitle());
    c->setAction(action());
    c->setTag(tag());
    c->setRepresentedObject(representedObject());
    c->setKeyEquivalent(keyEquivalent());
    c->setKeyEquivalentModifierMask(keyEquivalentModifierMask());
    c->setState(state());
    c->setEnabled(isEnabled());
    c->setHidden(isHidden());
    c->setIndentationLevel(indentationLevel());
    c->setImage(image());
    c->setOnStateImage(onStateImage());
    c->setOffStateImage(offStateImage());
    c->setMixedStateImage(mixedStateImage());
    c->setView(view());
    c->setAlternate(isAlternate());
    c->setToolTip(toolTip());
    c->setIdentifier(identifier());
    c->target_ = target_;
    if (submenu_) c->setSubmenu(submenu_->copy());
    return c;
}

std::shared_ptr<Menu> Menu::copy() const {
    auto c = Menu::make(title());
    c->setAutoenablesItems(autoenablesItems());
    c->setMinimumWidth(minimumWidth());
    c->setFont(font());
    c->setShowsStateColumn(showsStateColumn());
    c->setIdentifier(identifier());
    c->setDelegate(delegate_);
    for (auto &item : items_) c->addItem(item->copy());
    return c;
}

}  // namespace appkit
