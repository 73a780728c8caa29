#pragma once
// What the toolkit cut off: while a recording runs, every text drawn shortened with "…", clipped
// at its rectangle, with wrapped lines below its rectangle, or clipped at the side by a view
// around it or the window's edge is kept with the view that drew it, so tests can tell a label,
// button, menu item or segment that does not fit from a table cell the user can widen.

#include <memory>
#include <string>
#include <vector>

namespace appkit {

class View;

struct TruncatedText {
    std::string text;
    double width = 0;            // the room the text had, points
    std::weak_ptr<View> view;    // the view being drawn; empty for a menu row
};

class TextTruncationRecorder {
public:
    // Starts recording (one recording at a time; a second one takes over until it ends).
    TextTruncationRecorder();
    ~TextTruncationRecorder();
    TextTruncationRecorder(const TextTruncationRecorder &) = delete;
    TextTruncationRecorder &operator=(const TextTruncationRecorder &) = delete;

    const std::vector<TruncatedText> &texts() const { return texts_; }
    void clear() { texts_.clear(); }

    // Called by the drawing code: text did not fit width.
    static void noteTruncated(const std::string &text, double width);

    // Marks view as the one being drawn while the scope lasts (the renderer sets it per view).
    class DrawingView {
    public:
        explicit DrawingView(View *view);
        ~DrawingView();
        DrawingView(const DrawingView &) = delete;
        DrawingView &operator=(const DrawingView &) = delete;

    private:
        View *previous_;
    };

private:
    TextTruncationRecorder *previous_;
    std::vector<TruncatedText> texts_;
};

}  // namespace appkit
