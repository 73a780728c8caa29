#pragma once
// The attributes a text view gives typed text besides its font and colour (kern, paragraph
// style ...), as a field editor's typing attributes: a field that asks for spaced-out
// characters while it is edited sets them when its editing begins.

#include "platform/appkit/AttributedString.h"

namespace appkit {

class TextView;

// The attributes typed text takes: those set below, with the view's font and colour.
TextAttributes typingAttributes(const TextView &view);
// Sets what typed text takes besides the font and colour; the field the view edits is drawn
// again. A field editor starts each field it edits with none, and draws the edited line with
// their kern (a secure field's bullets spaced out too). The view must be owned by a shared_ptr,
// as the toolkit makes its views.
void setTypingAttributes(TextView &view, TextAttributes attributes);

}  // namespace appkit
