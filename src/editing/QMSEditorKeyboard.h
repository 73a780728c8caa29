#pragma once
// The keyboard across a save that keeps an editor open.

#include <algorithm>
#include <memory>

#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"

// Ends the editing under way in window (so what is typed reaches the settings, and a tag being
// typed becomes a token), then gives the keyboard back to the view that had it, its text selected
// as it was: the next key goes on where it stopped instead of being lost.
inline void QMSEndEditingKeepingKeyboard(appkit::Window &window) {
    auto focused = window.focusedView();
    auto text = std::dynamic_pointer_cast<appkit::TextView>(window.firstResponder());
    const appkit::TextRange selection = text ? text->selectedRange() : appkit::TextRange{};
    if (!window.makeFirstResponder(nullptr) || !focused || focused->window().get() != &window || !focused->canBecomeKeyView()) return;
    if (!window.makeFirstResponder(focused) || !text) return;
    if (auto again = std::dynamic_pointer_cast<appkit::TextView>(window.firstResponder())) {
        const size_t start = std::min(selection.location, again->length());
        again->setSelectedRange({start, std::min(selection.length, again->length() - start)});
    }
}
