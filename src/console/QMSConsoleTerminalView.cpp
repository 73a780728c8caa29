/*
 * Turns Command key presses into terminal input while the view has the focus, and passes other key
 * equivalents and appearance changes to TerminalView.
 */
#include "console/QMSConsoleTerminalView.h"

#include <cctype>

#include "platform/appkit/Window.h"

using namespace appkit;

bool QMSConsoleTerminalView::performKeyEquivalent(const Event &event) {
    auto w = window();
    if (event.type != EventType::KeyDown || !(event.modifiers() & Modifier::Command) || !w || w->firstResponder().get() != this)
        return TerminalView::performKeyEquivalent(event);
    // Other modifier bits are masked out so that the exact comparison below holds.
    const unsigned flags = event.modifiers() & (Modifier::Shift | Modifier::Control | Modifier::Option | Modifier::Command);
    std::string key = event.charactersIgnoringModifiers;
    if (key.size() == 1) key[0] = char(std::tolower(static_cast<unsigned char>(key[0])));
    if (flags == (Modifier::Command | Modifier::Shift) && key == "d") {
        if (duplicateRequested) duplicateRequested();
        return true;
    }
    std::string bytes = bytesForKey(event);
    if (!bytes.empty())
        if (auto d = delegate()) d->send(*this, bytes);
    // The key counts as handled even when it produced no bytes, so it goes no further.
    return true;
}

void QMSConsoleTerminalView::viewDidChangeEffectiveAppearance() {
    TerminalView::viewDidChangeEffectiveAppearance();
    if (appearanceDidChange) appearanceDidChange();
}
