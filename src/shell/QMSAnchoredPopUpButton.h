#pragma once
// A pop-up button whose menu always opens as a list hanging from the button (or standing on it
// when there is more room above), kept inside the screen's visible frame and, where it fits,
// inside the window's content area.

#include <memory>
#include <optional>

#include "platform/appkit/PopUpButton.h"

inline constexpr const char *QMSPopUpButtonWillPopUpNotification = "NSPopUpButtonCellWillPopUpNotification";

// Where the menu's top-left corner goes (screen coordinates, y upward), for a button whose
// bounds are button on screen, the visible frame of its screen, its window's content area, the
// menu's reported size and item count. nullopt when the geometry is unusable (no menu shows).
std::optional<appkit::Point> QMSAnchoredMenuOrigin(const appkit::Rect &button, const appkit::Rect &visibleFrame,
                                                   const appkit::Rect &contentArea, appkit::Size menuSize,
                                                   int itemCount, bool pullsDown);

class QMSAnchoredPopUpButton : public appkit::PopUpButton {
public:
    using appkit::PopUpButton::PopUpButton;
    // A pop-up (not pull-down) button of the class T: regular size, system font, centred text
    // truncated at the tail, constraint-based layout.
    template <class T = QMSAnchoredPopUpButton>
    static std::shared_ptr<T> regularSelectionPopUpButton() {
        auto button = std::make_shared<T>(appkit::Rect{}, false);
        configureRegularSelection(*button);
        return button;
    }

    void mouseDown(const appkit::Event &e) override;
    // Keyboard and accessibility activation: opens the menu as a click does. Returns whether an
    // item was chosen.
    bool performClick() override;
    // Opens the menu by the placement rules and returns when it has closed.
    virtual bool showAnchoredMenu();

    bool isTrackingAnchoredMenu() const { return trackingAnchoredMenu_; }
    void setTrackingAnchoredMenu(bool tracking) { trackingAnchoredMenu_ = tracking; }

private:
    static void configureRegularSelection(QMSAnchoredPopUpButton &button);
    bool trackingAnchoredMenu_ = false;
};
