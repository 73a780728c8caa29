#pragma once
// The connection editor's object controller: an explicit list of control -> ConnectionConfig key
// bindings. show() puts a settings dictionary into every bound control; take() writes one
// control's current value back under its key. Switches are stored as the integers 0 and 1.
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

class QMSEditorBinder {
public:
    enum class Kind {
        Text,      // a text field: its text, stored as a string
        Number,    // a number field: digits stored as an integer (other text is not stored)
        Switch,    // a check box: 0 or 1
        TextView,  // a text view: its text
        Choice,    // a pop-up button: the chosen item's represented string
    };

    // Binds control to key (a control is bound once; a second bind replaces the first).
    void bind(const std::shared_ptr<appkit::View> &control, std::string key, Kind kind);
    // Shows config in every bound control (missing keys show as empty, off or the first item).
    void show(const foundation::Dictionary &config) const;
    // Writes control's value into config; false when control is not bound (or a number field
    // holds no number).
    bool take(const appkit::View &control, foundation::Dictionary &config) const;

    // The text a stored value shows in a text field: strings as they are, numbers in decimal,
    // anything else as "".
    static std::string textOf(const foundation::Value &value);
    // True when text is what a number field stores: one or more ASCII digits and nothing else.
    static bool isNumberText(const std::string &text);
    // Whether two settings dictionaries say the same to an editor: the forms one value takes in
    // stored settings and in the controls (a port as text or as a number; a missing key, empty
    // text, a switch off and an empty list) count as the same.
    static bool sameSettings(const foundation::Dictionary &a, const foundation::Dictionary &b);

private:
    struct Binding {
        std::weak_ptr<appkit::View> control;
        std::string key;
        Kind kind;
    };
    const Binding *find(const appkit::View &control) const;
    std::vector<Binding> bindings_;
};
