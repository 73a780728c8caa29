#include "proxypanes/QMSDNSPaneWidgets.h"

#include <algorithm>
#include <set>

#include "platform/appkit/Font.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Text.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;
namespace text = foundation::text;

void QMSDNSListTextView::setEmptyPlaceholder(std::string placeholder) {
    emptyPlaceholder_ = std::move(placeholder);
    setNeedsDisplay();
}

void QMSDNSListTextView::drawRect(const Rect &dirty) {
    TextView::drawRect(dirty);
    // The toolkit composes input-method text straight into the storage, so an empty text means
    // nothing is being composed either.
    if (!string().empty() || emptyPlaceholder_.empty()) return;
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    TextStyle style;
    style.font = font().value_or(Font::systemFont(12));
    style.color = Color::placeholderTextColor();
    const Point origin = textOrigin();
    const double height = TextMetrics::shared().lineHeight(style.font);
    ctx->drawText(emptyPlaceholder_, Rect{origin.x, origin.y, std::max(0.0, bounds().width() - 2 * origin.x), height}, style);
}

void QMSDNSListTextView::setString(const std::string &text) {
    TextView::setString(text);
    setNeedsDisplay();
}

void QMSDNSListTextView::tellDidChange() {
    TextView::tellDidChange();
    setNeedsDisplay();
}

std::shared_ptr<QMSPopoverButton> QMSDNSHelpButton(std::weak_ptr<Responder> target, Action action) {
    auto button = QMSPopoverButton::make({0, 0, 25, 25});
    button->setTitle("");
    button->setBordered(false);
    button->setImage(QMSSymbolImage("info.circle", kImageNameInfo));
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setImageScaling(ImageScaling::ProportionallyDown);
    button->setContentTintColor(Color::secondaryLabelColor());
    button->setTarget(std::move(target));
    button->setAction(std::move(action));
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    return button;
}

namespace {

// The pieces of text between any of the separators (empty pieces included).
std::vector<std::string_view> splitAtAny(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of(separators, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

}  // namespace

foundation::Array QMSDNSServersFromText(std::string_view typed) {
    foundation::Array servers;
    std::set<std::string> taken;
    for (std::string_view piece : splitAtAny(typed, ",")) {
        std::string server = text::trim(piece);
        if (taken.insert(text::lowercase(server)).second) servers.push_back(foundation::Value(server));
    }
    return servers;
}

foundation::Array QMSDNSPatternsFromText(std::string_view typed) {
    foundation::Array patterns;
    std::set<std::string> taken;
    for (std::string_view piece : splitAtAny(typed, ";,\n")) {
        std::string pattern = text::lowercase(text::trim(piece));
        while (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
        if (!pattern.empty() && taken.insert(pattern).second) patterns.push_back(foundation::Value(pattern));
    }
    return patterns;
}
