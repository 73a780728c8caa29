/*
 * Keeps a control's state and turns clicks into actions. Setters store the new value before
 * calling propertyDidChange, so code reached from there reads the new state. A mouse press goes
 * through performClick, which can refuse, to sendAction, which checks only that an action is set.
 */
#include "platform/appkit/Control.h"

#include <cstdlib>

#include "platform/appkit/Application.h"

namespace appkit {

void Control::setEnabled(bool enabled) {
    enabled_ = enabled;
    propertyDidChange("enabled");
}

void Control::setAction(Action action) {
    action_ = std::move(action);
    propertyDidChange("action");
}

void Control::setTarget(std::weak_ptr<Responder> target) {
    target_ = std::move(target);
    propertyDidChange("target");
}

bool Control::performClick() {
    if (!enabled_ || isHiddenOrHasHiddenAncestor()) return false;
    return sendAction();
}

void Control::sizeToFit() {
    const Size natural = intrinsicContentSize();
    Size size = frame().size;
    // A negative size means the axis has no intrinsic size: an editable text field returns width
    // -1, so only its height changes.
    if (natural.width >= 0) size.width = natural.width;
    if (natural.height >= 0) size.height = natural.height;
    setFrameSize(size);
}

bool Control::sendAction() {
    if (action_.empty()) return false;
    ++actionCount_;
    // Held until return, so a handler that drops the last other reference can't destroy the
    // control while it runs.
    auto keep = sharedAs<Control>();
    if (action_.handler) {
        auto handler = action_.handler;  // the handler may replace the action
        handler(this);
        return true;
    }
    // The temporary from target() keeps the target alive during the call; an expired target is
    // passed as null.
    return Application::shared().sendAction(action_.name, target().get(), this);
}

void Control::setFont(std::optional<Font> font) {
    font_ = std::move(font);
    propertyDidChange("font");
}

void Control::setStringValue(const std::string &value) { setObjectValue(foundation::Value(value)); }

void Control::setObjectValue(const foundation::Value &value) {
    value_ = value;
    propertyDidChange("objectValue");
}

long Control::integerValue() const {
    // Parsing stops at the first character that doesn't fit: "12abc" gives 12, "abc" gives 0.
    if (value_.isString()) return std::strtol(value_.stringValue().c_str(), nullptr, 10);
    return static_cast<long>(value_.integerValue());
}

double Control::doubleValue() const {
    if (value_.isString()) return std::strtod(value_.stringValue().c_str(), nullptr);
    return value_.doubleValue();
}

void Control::mouseDown(const Event &e) {
    // Pressed while the click is tracked.
    setHighlighted(true);
    performClick();
    setHighlighted(false);
}

void Control::setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    propertyDidChange("highlighted");
}

std::string Control::dumpAttributes() const { return enabled_ ? std::string() : "disabled"; }

}  // namespace appkit
