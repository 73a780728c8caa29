#pragma once
// The views of the Jump Hosts page: the list of hops (rows from the top), a hop's small action
// button that lights up under the pointer, and the rounded panel around the list.

#include <functional>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"

class QMSJumpHostRowsStackView : public appkit::StackView {
public:
    using appkit::StackView::StackView;
    bool isFlipped() const override { return true; }
};

class QMSJumpHostActionButton : public appkit::Button {
public:
    explicit QMSJumpHostActionButton(appkit::Rect frame);
    bool isHovered() const { return hovered_; }
    void mouseEntered(const appkit::Event &event) override;
    void mouseExited(const appkit::Event &event) override;
    // A faint rounded backdrop while hovered and enabled, then the button.
    void drawRect(const appkit::Rect &dirtyRect) override;

private:
    bool hovered_ = false;
};

class QMSJumpHostPanelView : public appkit::View {
public:
    using appkit::View::View;
    // A hairline rounded rectangle (radius 6) filled with the control background.
    void drawRect(const appkit::Rect &dirtyRect) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(true); }
};

// The Jump Hosts page: tells its editor when its width changes, so the check box's title can take
// a second line where one is too narrow for it.
class QMSJumpHostsPageView : public appkit::View {
public:
    using appkit::View::View;
    std::function<void()> widthDidChange;
    void resizeSubviewsWithOldSize(appkit::Size oldSize) override {
        appkit::View::resizeSubviewsWithOldSize(oldSize);
        if (oldSize.width != frame().width() && widthDidChange) widthDidChange();
    }
};

#include "editing/QMSConnectionWindowController.h"

// An editor without a window that only supplies the Jump Hosts page of the inline host editor.
class QMSJumpHostsPageController final : public QMSConnectionWindowController {
public:
    ForwardKeys forwardKeys() const override { return {}; }

protected:
    void buildEditorWindow() override {}
    void setUpFieldLists() override {}
};
