#pragma once
// Controls: enabled state, a value, and a target/action run on performClick or sendAction.

#include <any>
#include <memory>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

namespace appkit {

enum class ControlSize { Regular, Small, Mini, Large };
enum class FocusRingType { Default, None, Exterior };
enum class ControlStateValue { Off = 0, On = 1, Mixed = -1 };

class Control : public View {
public:
    using View::View;

    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);
    // The action: its handler runs with this control as sender; a name alone travels the
    // responder chain (or goes to target).
    const Action &action() const { return action_; }
    void setAction(Action action);
    // Shorthand for an action with a handler.
    void setAction(std::string name, std::function<void(Object *sender)> handler) { setAction(Action(std::move(name), std::move(handler))); }
    std::shared_ptr<Responder> target() const { return target_.lock(); }
    void setTarget(std::weak_ptr<Responder> target);
    // Sends the action as a click would; does nothing when disabled. Returns whether it ran.
    virtual bool performClick();
    // Sends the action now (enabled or not); returns whether a handler ran.
    bool sendAction();
    // Resizes to the intrinsic content size on each axis that has one; the origin stays.
    void sizeToFit();
    // How many times the action was sent (tests).
    int actionCount() const { return actionCount_; }
    // Whether the control shows as pressed (while the mouse is down on it, or as set).
    // Subclasses override setHighlighted to follow the change.
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted);

    long tag() const override { return View::tag(); }
    APPKIT_PROPERTY(ControlSize, controlSize, setControlSize, ControlSize::Regular)
    APPKIT_PROPERTY(FocusRingType, focusRingType, setFocusRingType, FocusRingType::Default)
    APPKIT_PROPERTY_EX(bool, continuous_, isContinuous, setContinuous, "continuous", false)
    APPKIT_PROPERTY(TextAlignment, alignment, setAlignment, TextAlignment::Natural)
    APPKIT_PROPERTY(LineBreakMode, lineBreakMode, setLineBreakMode, LineBreakMode::ByTruncatingTail)
    APPKIT_PROPERTY(bool, refusesFirstResponder, setRefusesFirstResponder, false)
    APPKIT_PROPERTY(bool, usesSingleLineMode, setUsesSingleLineMode, false)
public:
    // The font (the system font when none was set).
    Font font() const { return font_ ? *font_ : Font::systemFont(); }
    void setFont(std::optional<Font> font);
    bool hasFont() const { return font_.has_value(); }
    // The value as text; controls with other values convert.
    virtual std::string stringValue() const { return value_.stringValue(); }
    virtual void setStringValue(const std::string &value);
    virtual foundation::Value objectValue() const { return value_; }
    virtual void setObjectValue(const foundation::Value &value);
    long integerValue() const;
    void setIntegerValue(long value) { setObjectValue(foundation::Value(static_cast<long long>(value))); }
    double doubleValue() const;
    void setDoubleValue(double value) { setObjectValue(foundation::Value(value)); }
    bool acceptsFirstResponder() const override { return !refusesFirstResponder() && enabled_; }
    void mouseDown(const Event &e) override;
    std::string dumpAttributes() const override;

protected:
    foundation::Value value_;

private:
    bool enabled_ = true;
    Action action_;
    std::weak_ptr<Responder> target_;
    std::optional<Font> font_;
    int actionCount_ = 0;
    bool highlighted_ = false;
};

}  // namespace appkit
