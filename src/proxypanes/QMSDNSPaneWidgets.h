#pragma once
// What only the DNS pane uses: the host-pattern text view with its placeholder and the help badge.

#include <memory>
#include <string>

#include "platform/appkit/TextView.h"
#include "shell/QMSPopoverMessages.h"

// A text view that draws a placeholder while it is empty.
class QMSDNSListTextView : public appkit::TextView {
public:
    using appkit::TextView::TextView;
    static std::shared_ptr<QMSDNSListTextView> make(appkit::Rect frame = {}) {
        return std::make_shared<QMSDNSListTextView>(frame);
    }
    const std::string &emptyPlaceholder() const { return emptyPlaceholder_; }
    void setEmptyPlaceholder(std::string placeholder);
    // The text, then (only while it is empty) the placeholder where the first line would start,
    // in the view's font and the placeholder colour.
    void drawRect(const appkit::Rect &dirty) override;
    // Redraws the whole view, so the placeholder shows and hides with the text.
    void setString(const std::string &text) override;

protected:
    void tellDidChange() override;

private:
    std::string emptyPlaceholder_;
};

// A borderless help badge (the information image alone, in the secondary label colour) that
// sends action to target; its popover text is set by the pane.
std::shared_ptr<QMSPopoverButton> QMSDNSHelpButton(std::weak_ptr<appkit::Responder> target, appkit::Action action);
