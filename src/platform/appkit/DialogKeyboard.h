#pragma once
// The keyboard in a dialog (a sheet, an application-modal window): every one of its buttons is
// reached with Tab, shows the focus ring and is clicked with Space, as an alert's are.

namespace appkit {

class Window;

// Lets the push buttons, check boxes and radio buttons of dialog take the keyboard. Without an
// initial first responder of its own and with nothing to type in, the dialog opens with the
// keyboard on its Return button.
void letDialogButtonsTakeKeyboard(Window &dialog);

}  // namespace appkit
