#pragma once
// Alerts: message, informative text, style, icon, buttons returning 1000, 1001, 1002 ..., an
// accessory view and a suppression check box; run modally or as a sheet. The application's
// ModalResponder answers; without one the answer is Cancel.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"

namespace appkit {

enum class AlertStyle { Warning, Informational, Critical };

class Alert : public Object {
public:
    Alert();
    static std::shared_ptr<Alert> make() { return std::make_shared<Alert>(); }

    APPKIT_PROPERTY(std::string, messageText, setMessageText)
    APPKIT_PROPERTY(std::string, informativeText, setInformativeText)
    APPKIT_PROPERTY(AlertStyle, alertStyle, setAlertStyle, AlertStyle::Warning)
    APPKIT_PROPERTY(std::shared_ptr<Image>, icon, setIcon)
    APPKIT_PROPERTY(std::shared_ptr<View>, accessoryView, setAccessoryView)
    APPKIT_PROPERTY(bool, showsSuppressionButton, setShowsSuppressionButton, false)
    APPKIT_PROPERTY(bool, showsHelp, setShowsHelp, false)
public:
    // Adds a button; the first gets Return, one titled "Cancel" gets Escape and one titled
    // "Don't Save" gets Command-D, as the framework assigns them. Escape in the panel clicks the
    // Cancel button wherever it stands, first (the default) included.
    std::shared_ptr<Button> addButtonWithTitle(const std::string &title);
    // The title of a Cancel button in the interface's language (besides "Cancel"), asked when a
    // button is added or Escape is pressed; the application gives it once.
    static void setCancelTitleSource(std::function<std::string()> source);
    const std::vector<std::shared_ptr<Button>> &buttons() const { return buttons_; }
    std::vector<std::string> buttonTitles() const;
    // The response of the button titled title (1000 + its index), or Cancel.
    ModalResponse responseForButtonTitle(const std::string &title) const;
    // The check box shown when showsSuppressionButton is on.
    std::shared_ptr<Button> suppressionButton() const { return suppression_; }
    // The panel the alert shows in.
    std::shared_ptr<Panel> window() const { return window_; }
    // Puts the icon, message, informative text, accessory view, suppression check box and
    // buttons into the panel and sizes it to them, keeping its top-left corner. Running the
    // alert lays it out; call it earlier to place or draw the panel at its final size. Views
    // already in the panel stay (and keep the keyboard focus); only their frames change.
    void layout();
    // The labels showing the message and the informative text (in the panel once laid out).
    std::shared_ptr<TextField> messageLabel() const { return messageLabel_; }
    std::shared_ptr<TextField> informativeLabel() const { return informativeLabel_; }

    // Asks the modal responder and returns its answer. Without an answer: the response of the
    // button with the Escape key equivalent if any, else Cancel (0).
    ModalResponse runModal();
    // Attaches as a sheet on window and calls completion with the answer (from the main queue).
    // When the window already has a sheet the alert is refused and completion gets Cancel.
    void beginSheetModal(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion);
    // Shows the alert as a prompt window of its own, beside other windows and prompts and with no
    // modal run (see PromptWindow.h): completion gets the response of the button that ends it (at
    // once when the modal responder answers).
    void beginPrompt(std::function<void(ModalResponse)> completion);
    // Ends a sheet or modal run with code as if a button were clicked.
    void endWith(ModalResponse code);
    // The answer the last run produced (tests).
    std::optional<ModalResponse> lastResponse() const { return lastResponse_; }

private:
    ModalRequest request(bool asSheet);
    ModalResponse cancelResponse() const;
    // The button Escape clicks: the one with Escape as its key equivalent, else one titled Cancel.
    std::shared_ptr<Button> cancelButton() const;
    void applyAnswer(const ModalAnswer &answer);
    std::vector<std::shared_ptr<Button>> buttons_;
    std::shared_ptr<Button> suppression_;
    std::shared_ptr<TextField> messageLabel_;
    std::shared_ptr<TextField> informativeLabel_;
    std::shared_ptr<ImageView> iconView_;
    std::shared_ptr<Panel> window_;
    std::optional<ModalResponse> lastResponse_;
};

// Places window (a panel or alert about to show) over the window it belongs to: the key or main
// window that is on screen, a little above its middle; without one, centred on the screen with
// the pointer. Kept on that screen's visible area.
void placeOverOwningWindow(Window &window);

}  // namespace appkit
