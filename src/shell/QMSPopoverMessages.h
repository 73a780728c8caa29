#pragma once
// Controls that explain themselves in a popover: the validated text field with its marker button
// (warning, error, pending or information symbol; a click shows the message with "Dismiss"), and
// the badge or help button that shows a message with one dismiss button and runs a completion
// handler once when that button is pressed.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/Popover.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"

// 0 warning, 1 error, 2 pending, anything else information.
using PopoverMessageType = long;
inline constexpr PopoverMessageType kPopoverMessageWarning = 0, kPopoverMessageError = 1;

// The marker's image for a type: the compact asset, the bundled icon, the system symbol, the
// standard image; always a copy.
std::shared_ptr<appkit::Image> QMSPopoverMessageImage(PopoverMessageType type);

// The parts of one opened popover.
struct QMSPopoverParts {
    std::shared_ptr<appkit::Popover> popover;
    std::shared_ptr<appkit::Button> dismiss;
    std::shared_ptr<appkit::TextField> text;
    std::shared_ptr<appkit::View> content;
};

class QMSPopoverTextFieldButton : public appkit::Button, public appkit::PopoverDelegate {
public:
    // A hidden, borderless momentary button that keeps its distance to the superview's right edge.
    static std::shared_ptr<QMSPopoverTextFieldButton> make(appkit::Rect frame);
    explicit QMSPopoverTextFieldButton(appkit::Rect frame);
    static appkit::Size browserImageSize() { return {20, 20}; }

    // Ignored while the popover is shown. Stores the message (absent: ""), its key in the
    // "Localizable" table, the type and its image, and shows the marker.
    void setButtonPopoverMessage(const std::optional<std::string> &message, PopoverMessageType type);
    void showPopover();
    void dismissPopover();
    PopoverMessageType type() const { return ptype_; }

    void setFrame(const appkit::Rect &frame) override;
    bool canBecomeKeyView() const override { return false; }
    // A click on the marker of a background window opens the popover without ordering the window front.
    bool shouldDelayWindowOrderingForEvent(const appkit::Event &) const { return true; }
    void mouseDown(const appkit::Event &e) override;
    // The popover closed some other way than by the marker or its dismiss button (Escape): the
    // marker is closed again, so the next click opens it.
    void popoverDidClose(appkit::Popover &popover) override;

    const std::string &pmsg() const { return pmsg_; }
    const std::optional<std::string> &pmsgLocalizationKey() const { return pmsgLocalizationKey_; }
    std::shared_ptr<appkit::Popover> popover() const { return parts_.popover; }
    std::shared_ptr<appkit::Button> dismiss() const { return parts_.dismiss; }
    std::shared_ptr<appkit::TextField> text() const { return parts_.text; }
    std::shared_ptr<appkit::View> content() const { return parts_.content; }

private:
    void setOwnAction(bool open);
    std::string pmsg_;
    std::optional<std::string> pmsgLocalizationKey_;
    PopoverMessageType ptype_ = 0;
    QMSPopoverParts parts_;
};

// A text field that keeps its last 20 points for the marker.
class QMSPopoverTextField : public appkit::TextField {
public:
    static std::shared_ptr<QMSPopoverTextField> make(appkit::Rect frame = {});
    using appkit::TextField::TextField;

    // Creates the marker once and places it at the right end.
    QMSPopoverTextField &setupTextFieldCompletion();
    void setButtonEnabled(bool enabled);
    void setButtonHidden(bool hidden);
    bool isButtonHidden() const;
    PopoverMessageType popoverType() const;
    void setButtonPopoverMessage(const std::optional<std::string> &message, PopoverMessageType type);
    // The inherited behaviour; the marker is enabled only while the field is editable.
    void setEditable(bool editable);
    std::shared_ptr<QMSPopoverTextFieldButton> popoverButton() const { return popoverButton_; }

    appkit::Rect titleRectForBounds(const appkit::Rect &bounds) const override;
    void resetCursorRects() override;
    // Keeps the marker above every other subview.
    void didAddSubview(appkit::View &subview) override;

    // The marker's rectangle for a field frame: 20 × 20, 2 points from the right edge, centred.
    static appkit::Rect rectForBrowserFrame(const appkit::Rect &frame);

private:
    std::shared_ptr<QMSPopoverTextFieldButton> popoverButton_;
};

// A button that opens a popover with a message and one dismiss button; with a badge colour it
// draws itself as a filled circle with its title in white.
class QMSPopoverButton : public appkit::Button {
public:
    using appkit::Button::Button;
    static std::shared_ptr<QMSPopoverButton> make(appkit::Rect frame = {});

    void setBadgeFillColor(std::optional<appkit::Color> color);
    const std::optional<appkit::Color> &badgeFillColor() const { return badgeFillColor_; }
    void drawRect(const appkit::Rect &dirtyRect) override;
    // Runs the completion handler once (then forgets it) and closes the popover.
    void dismissPopover();
    void setCompletionHandler(std::function<void()> handler) { completionHandler_ = std::move(handler); }
    bool hasCompletionHandler() const { return static_cast<bool>(completionHandler_); }
    // Opens the popover, or closes it (without the handler) when it is shown.
    void showPopover();

    const std::string &popoverMessage() const { return popoverMessage_; }
    void setPopoverMessage(std::string message) { popoverMessage_ = std::move(message); }
    const std::optional<std::string> &popoverDismissText() const { return popoverDismissText_; }
    void setPopoverDismissText(std::optional<std::string> text) { popoverDismissText_ = std::move(text); }
    const std::any &associatedObject() const { return associatedObject_; }
    void setAssociatedObject(std::any object) { associatedObject_ = std::move(object); }
    std::shared_ptr<appkit::Popover> popover() const { return parts_.popover; }
    std::shared_ptr<appkit::Button> dismiss() const { return parts_.dismiss; }
    std::shared_ptr<appkit::TextField> text() const { return parts_.text; }
    std::shared_ptr<appkit::View> content() const { return parts_.content; }

private:
    std::string popoverMessage_;
    std::optional<std::string> popoverDismissText_;
    std::optional<appkit::Color> badgeFillColor_;
    std::any associatedObject_;
    std::function<void()> completionHandler_;
    QMSPopoverParts parts_;
};
