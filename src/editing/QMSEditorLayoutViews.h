#pragma once
// The views of the grouped connection editor: its flipped document view, the drag strip that
// resizes a text area, the socket-path field whose arrow opens the editor's path menu, and the
// history row of that menu.
//
// Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/View.h"

// The document view of the editor's scroll view: flipped, so the groups start at the top.
class QMSFlippedEditorDocumentView : public appkit::View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// A thin strip under a resizable area: dragging it changes resizedView's height between the
// limits through heightDidChange (dragging down makes the area taller). It changes no frame
// itself; its user does that in the callback.
class QMSVerticalResizeHandle : public appkit::View {
public:
    using View::View;
    static std::shared_ptr<QMSVerticalResizeHandle> make(appkit::Rect frame) {
        return std::make_shared<QMSVerticalResizeHandle>(frame);
    }

    std::weak_ptr<appkit::View> resizedView;
    double minimumHeight = 0, maximumHeight = 0;
    std::function<void(double)> heightDidChange;
    double dragStartY = 0, dragStartHeight = 0;

    // The height a drag that reached window y asks for: raised to the minimum, then lowered to
    // the maximum, rounded to a whole point (halves away from zero).
    double heightForDragToY(double windowY) const;

    bool acceptsFirstMouse(const appkit::Event *) const override { return true; }
    // The up-down resize cursor over the whole strip.
    void resetCursorRects() override;
    // A small rounded grip in the middle.
    void drawRect(const appkit::Rect &dirtyRect) override;
    void mouseDown(const appkit::Event &event) override;
    void mouseDragged(const appkit::Event &event) override;
};

// Gives resized, a subview of page, height: the page's views below it (all but handle) move by
// the change, and the page and its height constraint grow by it. Returns the change; 0, with
// nothing changed, when it is under half a point.
double QMSResizeViewInPage(appkit::View &resized, double height, appkit::View &page, appkit::LayoutConstraint &heightConstraint,
                           const QMSVerticalResizeHandle &handle);

// The socket-path field: a combo box whose right-most 32 points (and keyboard activation) send
// menuAction instead of opening the combo box's own list; clicks elsewhere edit the text.
class QMSSocketPathComboBox : public appkit::ComboBox {
public:
    using ComboBox::ComboBox;
    static std::shared_ptr<QMSSocketPathComboBox> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSSocketPathComboBox>(frame);
    }
    static constexpr double kMenuArrowWidth = 32;

    // Runs with the field as sender.
    std::function<void(QMSSocketPathComboBox &)> menuAction;

    void mouseDown(const appkit::Event &event) override;
    bool performClick() override;
};

// One history path in the socket-path menu: a title button and a remove button, with a rounded
// highlight while the pointer is over the row.
class QMSSocketPathHistoryRow : public appkit::View {
public:
    using View::View;
    bool hovered = false;

    void updateTrackingAreas() override;
    void mouseEntered(const appkit::Event &event) override;
    void mouseExited(const appkit::Event &event) override;
    void drawRect(const appkit::Rect &dirtyRect) override;
};
