#pragma once
// The terminal view of a console. While it is its window's first responder it answers every
// Command key equivalent itself, so the keys a terminal user presses with Ctrl reach the program
// (the display reports the Ctrl key as Command) instead of the main menu: Command-Shift-D asks for
// a duplicate console, every other Command combination becomes its control character.

#include <functional>

#include "platform/appkit/TerminalView.h"

class QMSConsoleTerminalView : public appkit::TerminalView {
public:
    using appkit::TerminalView::TerminalView;

    // Called after the view's effective appearance changed; empty at creation.
    std::function<void()> appearanceDidChange;
    // Called for the duplicate command; empty at creation.
    std::function<void()> duplicateRequested;

    bool performKeyEquivalent(const appkit::Event &event) override;
    void viewDidChangeEffectiveAppearance() override;
};
