#pragma once
// The rules pane's small views: a multi-line input with a placeholder and a grip that makes it
// (and its window) taller, the band between the rules table and the connection monitor, the
// proxy button whose open menu shows a choice list, and the handle that starts a row drag in its
// table. They hold no document data. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ValueControls.h"
#include "shell/QMSAnchoredPopUpButton.h"

// The placeholder over an empty text view; clicks pass through it to the text view.
class QMSRulePlaceholderLabel : public appkit::TextField {
public:
    using appkit::TextField::TextField;
    std::shared_ptr<appkit::View> hitTest(appkit::Point) override { return nullptr; }
};

// A plain-text view that shows hintText while it holds no text.
class QMSRulePlaceholderTextView : public appkit::TextView {
public:
    using appkit::TextView::TextView;
    // A text view of frame with its placeholder label (inset 11 x 6, resizing with the view).
    static std::shared_ptr<QMSRulePlaceholderTextView> make(appkit::Rect frame);

    const std::string &hintText() const { return hintText_; }
    // Shows hint (dimmed towards the background) while the view is empty.
    void setHintText(const std::string &hint);
    std::shared_ptr<QMSRulePlaceholderLabel> placeholderLabel() const { return placeholderLabel_; }
    // Replaces the text, then shows or hides the placeholder.
    void setString(const std::string &text) override;
    void viewDidChangeEffectiveAppearance() override;

protected:
    // Every text change by the user shows or hides the placeholder as well.
    void tellDidChange() override;

private:
    void updatePlaceholderVisibility();
    std::string hintText_;
    std::shared_ptr<QMSRulePlaceholderLabel> placeholderLabel_;
};

// A bordered multi-line input, at least 78 points high, whose bottom 10-point strip is a grip:
// dragging it down makes the input and its window taller (never past the bottom of the screen's
// visible frame), dragging up makes them shorter again.
class QMSRuleResizableTextInput : public appkit::View {
public:
    using appkit::View::View;
    static constexpr double kMinimumHeight = 78, kGripHeight = 10;
    static std::shared_ptr<QMSRuleResizableTextInput> make();

    std::shared_ptr<QMSRulePlaceholderTextView> textView() const { return textView_; }
    std::shared_ptr<appkit::ScrollView> scrollView() const { return scrollView_; }
    // The constraint holding the input's height (78 at first).
    std::shared_ptr<appkit::LayoutConstraint> heightConstraint() const { return heightConstraint_; }
    std::string stringValue() const;
    void setStringValue(const std::string &text);
    std::string placeholderString() const;
    void setPlaceholderString(const std::string &text);

    // Two short grip lines at the bottom right.
    void drawRect(const appkit::Rect &dirty) override;
    void resetCursorRects() override;
    void mouseDown(const appkit::Event &e) override;
    void mouseDragged(const appkit::Event &e) override;
    void mouseUp(const appkit::Event &e) override;
    void viewDidChangeEffectiveAppearance() override;

private:
    void build();
    std::shared_ptr<QMSRulePlaceholderTextView> textView_;
    std::shared_ptr<appkit::ScrollView> scrollView_;
    std::shared_ptr<appkit::LayoutConstraint> heightConstraint_;
    double lastMouseY_ = 0;
    bool tracking_ = false;
};

// The band between the rules table and the monitor: a separator line with an 80-point gap in
// the middle (where the expand toggles sit, clicks there reach what lies under the gap); a drag
// elsewhere reports the vertical movement.
class QMSRuleDividerView : public appkit::View {
public:
    using appkit::View::View;
    static constexpr double kGapHalfWidth = 40;
    // Called with the vertical movement in screen points since the previous event of the drag
    // (positive upwards).
    std::function<void(double)> onDrag;

    void drawRect(const appkit::Rect &dirty) override;
    void resetCursorRects() override;
    std::shared_ptr<appkit::View> hitTest(appkit::Point pointInSuperview) override;
    void mouseDown(const appkit::Event &e) override;
    void mouseDragged(const appkit::Event &e) override;
    void mouseUp(const appkit::Event &e) override;
    void viewDidChangeEffectiveAppearance() override;

private:
    double lastMouseY_ = 0;
    bool tracking_ = false;
};

// A pop-up button whose open menu shows choiceView in place of the selected item's title.
class QMSProxyChoicePopUpButton : public QMSAnchoredPopUpButton {
public:
    using QMSAnchoredPopUpButton::QMSAnchoredPopUpButton;
    std::shared_ptr<appkit::View> choiceView;
    // Run before the menu opens (sizes the choice view).
    std::function<void()> prepareChoiceView;

    bool showAnchoredMenu() override;
};

// The grip shown on rule rows and chosen proxy rows: pressing it starts the table's own row drag.
class QMSRuleDragHandleView : public appkit::ImageView {
public:
    using appkit::ImageView::ImageView;
    // A handle with the "line.3.horizontal" image (list-view image as fallback), tinted.
    static std::shared_ptr<QMSRuleDragHandleView> make(appkit::Rect frame = {});

    void resetCursorRects() override;
    void mouseDown(const appkit::Event &e) override;
    void mouseDragged(const appkit::Event &e) override;
    void mouseUp(const appkit::Event &e) override;

private:
    // The table that took the press, which the rest of the gesture goes to.
    std::weak_ptr<appkit::TableView> pressedTable_;
};
