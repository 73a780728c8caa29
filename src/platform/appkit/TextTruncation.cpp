/*
 * Keeps each text that did not fit in the innermost live recorder, tagged with the view being
 * drawn; recorders and drawing scopes save the previous global pointer and restore it on
 * destruction, so they must end in reverse order of creation.
 */
#include "platform/appkit/TextTruncation.h"

#include "platform/appkit/View.h"

namespace appkit {

namespace {
// Drawing runs on the main thread.
TextTruncationRecorder *activeRecorder = nullptr;
View *drawingView = nullptr;
}  // namespace

TextTruncationRecorder::TextTruncationRecorder() : previous_(activeRecorder) { activeRecorder = this; }

TextTruncationRecorder::~TextTruncationRecorder() { activeRecorder = previous_; }

void TextTruncationRecorder::noteTruncated(const std::string &text, double width) {
    if (!activeRecorder) return;
    TruncatedText entry{text, width, {}};
    // A view that no shared_ptr owns fails to lock, and the entry's view stays empty.
    if (drawingView)
        if (auto owned = drawingView->weak_from_this().lock()) entry.view = std::static_pointer_cast<View>(owned);
    activeRecorder->texts_.push_back(std::move(entry));
}

TextTruncationRecorder::DrawingView::DrawingView(View *view) : previous_(drawingView) { drawingView = view; }

TextTruncationRecorder::DrawingView::~DrawingView() { drawingView = previous_; }

}  // namespace appkit
