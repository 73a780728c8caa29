#pragma once
// Buttons: push, check box, radio, toggle, borderless and image-only, with key equivalents.

#include <any>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Control.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"

namespace appkit {

enum class ButtonType { MomentaryPushIn, PushOnPushOff, Toggle, Switch, Radio, MomentaryChange, OnOff, MomentaryLight };
// Rounded is another name of Push; every other style has a value of its own (the ones after
// Rounded once counted on from Push's and so shared values with Disclosure, HelpButton ...).
enum class BezelStyle { Push, FlexiblePush, Disclosure, Circular, HelpButton, SmallSquare, Toolbar, AccessoryBarAction, AccessoryBar, PushDisclosure, Badge, Inline, Recessed, RoundRect, TexturedRounded, TexturedSquare, ShadowlessSquare, RegularSquare, Rounded = Push };
enum class ImagePosition { NoImage, ImageOnly, ImageLeft, ImageRight, ImageBelow, ImageAbove, ImageOverlaps, ImageLeading, ImageTrailing };
enum class ImageScaling { ProportionallyDown, AxesIndependently, None, ProportionallyUpOrDown };
// How a button shows its pressed (highlighted) state and its on state.
namespace CellStyleMask {
inline constexpr unsigned None = 0, ContentsCell = 1, PushInCell = 2, ChangeGrayCell = 4, ChangeBackgroundCell = 8;
}

class Button : public Control {
public:
    using Control::Control;
    // A push button with a title and an action.
    static std::shared_ptr<Button> withTitle(const std::string &title, Action action = {});
    static std::shared_ptr<Button> withImage(std::shared_ptr<Image> image, Action action = {});
    static std::shared_ptr<Button> checkbox(const std::string &title, Action action = {});
    static std::shared_ptr<Button> radio(const std::string &title, Action action = {});

    ButtonType buttonType() const { return type_; }
    void setButtonType(ButtonType type);
    bool isCheckbox() const { return type_ == ButtonType::Switch; }
    bool isRadio() const { return type_ == ButtonType::Radio; }
    // Toggles the state for stateful buttons, turns other radio buttons with the same superview
    // and action name off, then sends the action. Disabled buttons do nothing.
    bool performClick() override;

    const std::string &title() const { return title_; }
    virtual void setTitle(std::string title);
    // The attributed title (a plain one built from title when none was set).
    AttributedString attributedTitle() const;
    void setAttributedTitle(std::optional<AttributedString> title);
    bool hasAttributedTitle() const { return attributedTitle_.has_value(); }
    APPKIT_PROPERTY(std::string, alternateTitle, setAlternateTitle)
    APPKIT_PROPERTY(std::shared_ptr<Image>, image, setImage)
    APPKIT_PROPERTY(std::shared_ptr<Image>, alternateImage, setAlternateImage)
    APPKIT_PROPERTY(ImagePosition, imagePosition, setImagePosition, ImagePosition::ImageLeft)
    APPKIT_PROPERTY(ImageScaling, imageScaling, setImageScaling, ImageScaling::ProportionallyDown)
    APPKIT_PROPERTY(bool, imageHugsTitle, setImageHugsTitle, false)
    APPKIT_PROPERTY(BezelStyle, bezelStyle, setBezelStyle, BezelStyle::Push)
    APPKIT_PROPERTY(std::optional<Color>, bezelColor, setBezelColor)
    APPKIT_PROPERTY(std::optional<Color>, contentTintColor, setContentTintColor)
    APPKIT_PROPERTY_EX(bool, bordered_, isBordered, setBordered, "bordered", true)
    APPKIT_PROPERTY_EX(bool, transparent_, isTransparent, setTransparent, "transparent", false)
    APPKIT_PROPERTY(bool, showsBorderOnlyWhileMouseInside, setShowsBorderOnlyWhileMouseInside, false)
    APPKIT_PROPERTY(bool, allowsMixedState, setAllowsMixedState, false)
    APPKIT_PROPERTY(bool, hasDestructiveAction, setHasDestructiveAction, false)
    APPKIT_PROPERTY(std::any, representedObject, setRepresentedObject)
    APPKIT_PROPERTY(unsigned, highlightsBy, setHighlightsBy, CellStyleMask::PushInCell | CellStyleMask::ChangeGrayCell)
    APPKIT_PROPERTY(unsigned, showsStateBy, setShowsStateBy, CellStyleMask::None)
    // A button that shows and hides a part of its window (a list section's header) tells screen
    // readers whether that part is shown; unset for every other button.
    APPKIT_PROPERTY(std::optional<bool>, accessibilityExpanded, setAccessibilityExpanded)
public:
    // The standard look draws the pressed state: highlighted, and highlightsBy is not None.
    bool showsPressedLook() const { return isHighlighted() && highlightsBy() != CellStyleMask::None; }
    // Drawn before the standard look (bezel, image, title), in the button's own coordinates and
    // with the drawing context current: where a subclass draws a backdrop under its image.
    virtual void drawBeneathStandardLook(const Rect &dirtyRect) {}
    // The shape the focus ring follows while a button that takes the keyboard has it (its own
    // coordinates; the ring is a band just inside it): the bezel's rounded rectangle, the circle
    // of a circular or help button, the bounds of a borderless one. A button that draws a shape
    // of its own returns that shape.
    virtual BezierPath focusRingMask() const;
    ControlStateValue state() const { return state_; }
    void setState(ControlStateValue state);
    bool isOn() const { return state_ == ControlStateValue::On; }
    void setOn(bool on) { setState(on ? ControlStateValue::On : ControlStateValue::Off); }
    // The key equivalent ("\r" Return, "\x1b" Escape, or a character) and its modifiers.
    const std::string &keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key);
    unsigned keyEquivalentModifierMask() const { return keyModifiers_; }
    void setKeyEquivalentModifierMask(unsigned mask);
    // Clicks this button when the event matches its key equivalent.
    bool performKeyEquivalent(const Event &e) override;
    // Buttons take no keyboard focus (no full keyboard access), except where one is asked to:
    // the buttons of an alert, which Tab reaches and Space clicks.
    bool takesKeyboardFocus() const { return takesKeyboardFocus_; }
    void setTakesKeyboardFocus(bool takes);
    bool acceptsFirstResponder() const override { return takesKeyboardFocus_ && Control::acceptsFirstResponder(); }
    void keyDown(const Event &e) override;
    std::string stringValue() const override { return std::to_string(int(state_)); }
    std::string dumpAttributes() const override;
    // The title's width plus the bezel (push buttons) or the box (check boxes, radio buttons).
    Size intrinsicContentSize() const override;
    double firstBaselineOffsetFromTop() const override;
    double lastBaselineOffsetFromBottom() const override;

private:
    bool takesKeyboardFocus_ = false;
    ButtonType type_ = ButtonType::MomentaryPushIn;
    std::string title_ = "Button";
    std::optional<AttributedString> attributedTitle_;
    ControlStateValue state_ = ControlStateValue::Off;
    std::string keyEquivalent_;
    unsigned keyModifiers_ = 0;
};

}  // namespace appkit
