/*
 * Gives a button its click behaviour, titles and key handling. The Space key and the key
 * equivalent both end in performClick, which first updates the state the button type calls for and
 * then sends the action. Setters store their value and then report the property by name through
 * propertyDidChange; setting a state alone sends no action. The plain and attributed titles are
 * kept in step by their two setters.
 */
#include "platform/appkit/Button.h"

#include "platform/appkit/ControlDrawing.h"

namespace appkit {

BezierPath Button::focusRingMask() const {
    const Rect r = bounds();
    // Tested before the border, so a help button gets its circle whether or not it is bordered.
    if (bezelStyle() == BezelStyle::HelpButton) return BezierPath::oval(control_drawing::helpButtonCircle(r).insetBy(-0.5, -0.5));
    if (isBordered()) {
        const Rect bezel = control_drawing::pushBezelRect(r).insetBy(-0.5, -0.5);
        return BezierPath::roundedRect(bezel, 5.5, 5.5);
    }
    return BezierPath::rect(r);
}

std::shared_ptr<Button> Button::withTitle(const std::string &title, Action action) {
    auto b = std::make_shared<Button>(Rect{0, 0, 80, 32});
    b->setTitle(title);
    b->setAction(std::move(action));
    return b;
}

std::shared_ptr<Button> Button::withImage(std::shared_ptr<Image> image, Action action) {
    auto b = std::make_shared<Button>(Rect{0, 0, 48, 48});
    // Clears the default title "Button", which would otherwise remain in title() and the dump.
    b->setTitle("");
    b->setImage(std::move(image));
    b->setImagePosition(ImagePosition::ImageOnly);
    b->setAction(std::move(action));
    return b;
}

std::shared_ptr<Button> Button::checkbox(const std::string &title, Action action) {
    auto b = withTitle(title, std::move(action));
    b->setButtonType(ButtonType::Switch);
    return b;
}

std::shared_ptr<Button> Button::radio(const std::string &title, Action action) {
    auto b = withTitle(title, std::move(action));
    b->setButtonType(ButtonType::Radio);
    return b;
}

void Button::setButtonType(ButtonType type) {
    type_ = type;
    propertyDidChange("buttonType");
}

void Button::setTakesKeyboardFocus(bool takes) {
    takesKeyboardFocus_ = takes;
    propertyDidChange("takesKeyboardFocus");
}

void Button::keyDown(const Event &e) {
    // Shift does not stop Space from clicking; Command, Option or Control sends the event on to
    // Control. Once matched, the key counts as handled even if performClick refuses.
    if (takesKeyboardFocus_ && e.characters == " " && !(e.modifiers() & (Modifier::Command | Modifier::Option | Modifier::Control))) {
        performClick();
        return;
    }
    Control::keyDown(e);
}

bool Button::performClick() {
    if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
    switch (type_) {
    case ButtonType::Switch:
    case ButtonType::PushOnPushOff:
    case ButtonType::Toggle:
    case ButtonType::OnOff:
        // With mixed state allowed, clicks cycle Off, On, Mixed, Off. Without it, On turns Off and
        // anything else, Mixed included, turns On.
        if (allowsMixedState())
            setState(state_ == ControlStateValue::Off ? ControlStateValue::On
                     : state_ == ControlStateValue::On ? ControlStateValue::Mixed
                                                       : ControlStateValue::Off);
        else
            setState(state_ == ControlStateValue::On ? ControlStateValue::Off : ControlStateValue::On);
        break;
    case ButtonType::Radio:
        // Clicking a radio button that is already on leaves it on and still sends the action.
        setState(ControlStateValue::On);
        // Radio buttons sharing a superview and an action form a group.
        if (auto s = superview())
            for (auto &v : s->subviews())
                if (auto other = std::dynamic_pointer_cast<Button>(v);
                    other && other.get() != this && other->isRadio() && other->action().name == action().name)
                    other->setState(ControlStateValue::Off);
        break;
    default: break;
    }
    // Sent last, so the receiver finds this button and its radio group already in their new
    // states.
    sendAction();
    return true;
}

void Button::setTitle(std::string title) {
    title_ = std::move(title);
    // Otherwise attributedTitle() would go on returning the old text.
    attributedTitle_.reset();
    propertyDidChange("title");
}

AttributedString Button::attributedTitle() const {
    if (attributedTitle_) return *attributedTitle_;
    // Built afresh on each call, so it follows later changes of the title or font.
    TextAttributes a;
    a.font = font();
    return AttributedString(title_, a);
}

void Button::setAttributedTitle(std::optional<AttributedString> title) {
    // Copied before the move below empties title. Passing nothing keeps title_, so after an
    // attributed "Save" is removed the plain title is still "Save".
    if (title) title_ = title->string();
    attributedTitle_ = std::move(title);
    propertyDidChange("attributedTitle");
}

// Does not touch other radio buttons; only performClick turns the rest of the group off.
void Button::setState(ControlStateValue state) {
    state_ = state;
    propertyDidChange("state");
}

void Button::setKeyEquivalent(std::string key) {
    keyEquivalent_ = std::move(key);
    propertyDidChange("keyEquivalent");
}

void Button::setKeyEquivalentModifierMask(unsigned mask) {
    keyModifiers_ = mask;
    propertyDidChange("keyEquivalentModifierMask");
}

bool Button::performKeyEquivalent(const Event &e) {
    // An empty key equivalent means none is set, and must not match an event with empty
    // characters.
    if (keyEquivalent_.empty() || !isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
    unsigned relevant = Modifier::Command | Modifier::Option | Modifier::Control | Modifier::Shift;
    // The key may match with or without modifiers applied, and Enter also triggers a button set to
    // Return.
    bool keyMatches = e.charactersIgnoringModifiers == keyEquivalent_ || e.characters == keyEquivalent_ ||
                      (keyEquivalent_ == Key::Return && e.characters == Key::Enter);
    // The four modifiers must match exactly: with a mask of Command, Command+Shift is refused.
    // Other modifier bits are ignored.
    if (!keyMatches || (e.modifiers() & relevant) != (keyModifiers_ & relevant)) return false;
    performClick();
    return true;
}

std::string Button::dumpAttributes() const {
    std::string s = "title=\"" + title_ + "\"";
    // The state is listed only for the types whose clicks change it.
    if (type_ == ButtonType::Switch || type_ == ButtonType::Radio || type_ == ButtonType::PushOnPushOff ||
        type_ == ButtonType::Toggle || type_ == ButtonType::OnOff)
        s += " state=" + std::to_string(int(state_));
    if (image()) s += " image=" + image()->description();
    std::string base = Control::dumpAttributes();
    if (!base.empty()) s += " " + base;
    return s;
}

}  // namespace appkit
