#include "platform/appkit/Alert.h"
#include "platform/appkit/PromptWindow.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Application.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/Dispatch.h"

namespace appkit {

Alert::Alert()
    : suppression_(Button::checkbox("Do not show this message again")),
      messageLabel_(TextField::wrappingLabelWithString("")),
      informativeLabel_(TextField::wrappingLabelWithString("")),
      iconView_(ImageView::withImage(nullptr)),
      window_(std::make_shared<Panel>(Rect{0, 0, 420, 150}, WindowStyle::Titled)) {
    messageLabel_->setFont(Font::boldSystemFont(13));
    informativeLabel_->setFont(Font::systemFont(11));
    iconView_->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    window_->setContentView(std::make_shared<View>(Rect{0, 0, 420, 150}));
    // Screen readers present the panel as an alert, its message as the panel's heading (which a
    // message shown over the panel keeps clear of).
    window_->contentView()->setAccessibilityRole("AXAlert");
    messageLabel_->setAccessibilityRole("AXHeading");
}

namespace {

std::function<std::string()> &cancelTitleSource() {
    static std::function<std::string()> source;
    return source;
}

bool isCancelTitle(const std::string &title) {
    if (title == "Cancel") return true;
    const auto &source = cancelTitleSource();
    return source && !title.empty() && title == source();
}

// The panel's measures, in points.
constexpr double PanelWidth = 420, Margin = 20, IconSize = 64, IconGap = 16, TextGap = 8, SectionGap = 12,
                 ButtonGap = 12, MinButtonWidth = 82;

Size sizeOf(const View &v) {
    Size s = v.fittingSize();
    Size f = v.frame().size;
    return {s.width > 0 ? s.width : std::max(0.0, f.width), s.height > 0 ? s.height : std::max(0.0, f.height)};
}

}  // namespace

void Alert::layout() {
    auto content = window_->contentView();
    if (!content) return;
    // Escape that no button took (the Cancel button is the first, with Return) still cancels.
    std::weak_ptr<Alert> weak = std::static_pointer_cast<Alert>(shared_from_this());
    window_->registerAction("cancelOperation:", [weak](Object *) {
        auto self = weak.lock();
        if (auto cancel = self ? self->cancelButton() : nullptr; cancel && cancel->isEnabled()) cancel->performClick();
    });
    // Without an icon of its own an alert shows the application's.
    auto shownIcon = icon();
    if (!shownIcon) shownIcon = Application::shared().applicationIconImage();
    if (!shownIcon) shownIcon = Image::named(kImageNameApplicationIcon);
    const bool hasIcon = shownIcon != nullptr;
    const double textX = Margin + (hasIcon ? IconSize + IconGap : 0);
    // The accessory keeps the size it was given (one without a frame gets its fitting size); a
    // wider one than the text column widens the panel, and the texts wrap in the wider column.
    auto accessory = accessoryView();
    Size accessorySize;
    if (accessory) {
        accessorySize = accessory->frame().size;
        if (accessorySize.width <= 0 || accessorySize.height <= 0) accessorySize = sizeOf(*accessory);
    }
    const double panelWidth = std::max(PanelWidth, std::ceil(textX + accessorySize.width + Margin));
    const double textWidth = panelWidth - textX - Margin;

    messageLabel_->setStringValue(messageText());
    informativeLabel_->setStringValue(informativeText());
    iconView_->setImage(shownIcon);
    for (auto &label : {messageLabel_, informativeLabel_}) label->setPreferredMaxLayoutWidth(textWidth);

    // Everything is placed top-down first (y from the top), then turned into the content
    // view's coordinates once the height is known.
    struct Placed {
        std::shared_ptr<View> view;
        Rect top;
    };
    std::vector<Placed> placed;
    double y = Margin;
    auto stack = [&](const std::shared_ptr<View> &v, double gap, Size s) {
        y += gap;
        placed.push_back({v, {textX, y, s.width, s.height}});
        y += s.height;
    };
    if (hasIcon) placed.push_back({iconView_, {Margin, Margin, IconSize, IconSize}});
    stack(messageLabel_, 0, {textWidth, sizeOf(*messageLabel_).height});
    if (!informativeText().empty()) stack(informativeLabel_, TextGap, {textWidth, sizeOf(*informativeLabel_).height});
    if (accessory) stack(accessory, SectionGap, accessorySize);
    if (showsSuppressionButton()) stack(suppression_, SectionGap, sizeOf(*suppression_));
    if (hasIcon) y = std::max(y, Margin + IconSize);

    // Buttons sit in a row at the bottom right, the first rightmost.
    double buttonsTop = y + Margin;
    double buttonHeight = 0, right = panelWidth - Margin;
    for (auto &b : buttons_) {
        Size s = sizeOf(*b);
        s.width = std::max(std::ceil(s.width), MinButtonWidth);
        placed.push_back({b, {right - s.width, buttonsTop, s.width, s.height}});
        right -= s.width + ButtonGap;
        buttonHeight = std::max(buttonHeight, s.height);
    }
    double height = buttonsTop + buttonHeight + Margin;

    // The panel grows or shrinks downwards: its top-left corner stays where it is.
    Rect frame = window_->frame();
    Point topLeft{frame.minX(), frame.maxY()};
    window_->setContentSize({panelWidth, height});
    window_->setFrameTopLeftPoint(topLeft);

    // Views the alert no longer shows leave the panel; the others keep their place in it.
    std::vector<std::shared_ptr<View>> wanted;
    for (auto &p : placed) wanted.push_back(p.view);
    auto current = content->subviews();
    for (auto &v : current)
        if (std::find(wanted.begin(), wanted.end(), v) == wanted.end()) v->removeFromSuperview();
    const bool flipped = content->isFlipped();
    for (auto &p : placed) {
        Rect r = p.top;
        if (!flipped) r.origin.y = height - r.maxY();
        if (p.view->superview() != content) content->addSubview(p.view);
        p.view->setFrame(r);
    }
    // The keyboard starts in the accessory (a field to type in) or on the first button, never on
    // the message.
    window_->setInitialFirstResponder(accessory || buttons_.empty() ? std::weak_ptr<View>() : std::weak_ptr<View>(buttons_.front()));
}

std::shared_ptr<Button> Alert::addButtonWithTitle(const std::string &title) {
    auto b = Button::withTitle(title);
    ModalResponse code = Response::AlertFirstButton + ModalResponse(buttons_.size());
    b->setTag(code);
    // Tab goes round the buttons (Space clicks the one with the ring), Return and Escape stay
    // the first's and the cancel button's.
    b->setTakesKeyboardFocus(true);
    if (buttons_.empty())
        b->setKeyEquivalent(Key::Return);
    else if (isCancelTitle(title))
        b->setKeyEquivalent(Key::Escape);
    else if (title == "Don't Save") {
        b->setKeyEquivalent("d");
        b->setKeyEquivalentModifierMask(Modifier::Command);
    }
    std::weak_ptr<Alert> weak = std::static_pointer_cast<Alert>(shared_from_this());
    b->setAction(Action("alertButtonClicked:", [weak, code](Object *) {
        if (auto a = weak.lock()) a->endWith(code);
    }));
    buttons_.push_back(b);
    propertyDidChange("buttons");
    return b;
}

std::vector<std::string> Alert::buttonTitles() const {
    std::vector<std::string> out;
    for (auto &b : buttons_) out.push_back(b->title());
    return out;
}

ModalResponse Alert::responseForButtonTitle(const std::string &title) const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->title() == title) return Response::AlertFirstButton + ModalResponse(i);
    return Response::Cancel;
}

void Alert::setCancelTitleSource(std::function<std::string()> source) { cancelTitleSource() = std::move(source); }

std::shared_ptr<Button> Alert::cancelButton() const {
    for (auto &b : buttons_)
        if (b->keyEquivalent() == Key::Escape) return b;
    for (auto &b : buttons_)
        if (isCancelTitle(b->title())) return b;
    return nullptr;
}

ModalResponse Alert::cancelResponse() const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->keyEquivalent() == Key::Escape) return Response::AlertFirstButton + ModalResponse(i);
    return Response::Cancel;
}

ModalRequest Alert::request(bool asSheet) {
    layout();
    ModalRequest r;
    r.kind = ModalKind::Alert;
    r.asSheet = asSheet;
    r.messageText = messageText();
    r.informativeText = informativeText();
    r.buttonTitles = buttonTitles();
    if (r.buttonTitles.empty()) r.buttonTitles = {"OK"};
    r.alert = this;
    r.window = window_.get();
    return r;
}

void Alert::applyAnswer(const ModalAnswer &answer) {
    if (answer.suppression) suppression_->setOn(*answer.suppression);
}

ModalResponse Alert::runModal() {
    // An alert without buttons shows a single OK.
    if (buttons_.empty()) addButtonWithTitle("OK");
    auto keep = shared_from_this();
    bool answered = false;
    auto answer = Application::shared().askResponder(request(false), &answered);
    ModalResponse code;
    if (!Application::shared().modalResponder()) {
        code = cancelResponse();
    } else if (answer) {
        applyAnswer(*answer);
        code = answer->response;
    } else {
        // The responder drives the alert window itself (clicking a button ends it); the panel
        // shows over the window it is about, titled as that window (or, alone, by its message)
        // rather than with an empty title bar.
        if (window_->title().empty()) {
            auto owner = Application::shared().mainWindow();
            window_->setTitle(owner && owner->isVisible() && !owner->title().empty() ? owner->title() : messageText());
        }
        placeOverOwningWindow(*window_);
        code = Application::shared().runModalForWindow(window_);
    }
    window_->orderOut();
    lastResponse_ = code;
    return code;
}

void Alert::endWith(ModalResponse code) {
    lastResponse_ = code;
    if (endPromptWindow(window_.get(), code)) return;
    if (auto parent = window_->sheetParent())
        parent->endSheet(window_, code);
    else
        Application::shared().stopModalForWindow(window_.get(), code);
}

void Alert::beginPrompt(std::function<void(ModalResponse)> completion) {
    if (buttons_.empty()) addButtonWithTitle("OK");
    auto self = std::static_pointer_cast<Alert>(shared_from_this());
    auto done = [self, completion = std::move(completion)](ModalResponse code) {
        self->lastResponse_ = code;
        if (completion) completion(code);
    };
    bool answered = false;
    auto answer = Application::shared().askResponder(request(false), &answered);
    if (!Application::shared().modalResponder()) {
        done(cancelResponse());
        return;
    }
    if (answer) {
        applyAnswer(*answer);
        done(answer->response);
        return;
    }
    if (window_->title().empty()) {
        auto owner = Application::shared().mainWindow();
        window_->setTitle(owner && owner->isVisible() && !owner->title().empty() ? owner->title() : messageText());
    }
    placeOverOwningWindow(*window_);
    layout();
    showPromptWindow(window_, done);
}

void Alert::beginSheetModal(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion) {
    if (buttons_.empty()) addButtonWithTitle("OK");
    // The window manager draws a title bar over it: the title of the window it belongs to (or,
    // without one, its message) rather than an empty bar.
    if (window_->title().empty()) window_->setTitle(window && !window->title().empty() ? window->title() : messageText());
    // Laid out before the sheet becomes key, so its initial first responder (a field of the
    // accessory view) is in the panel when the keyboard goes to it.
    layout();
    auto self = std::static_pointer_cast<Alert>(shared_from_this());
    auto done = [self, completion](ModalResponse code) {
        self->lastResponse_ = code;
        if (completion) completion(code);
    };
    if (!window || !window->attachSheet(window_, done)) {
        foundation::DispatchQueue::main().async([done] { done(Response::Cancel); });
        return;
    }
    std::weak_ptr<Alert> weak = self;
    foundation::DispatchQueue::main().async([weak] {
        auto alert = weak.lock();
        if (!alert) return;
        auto parent = alert->window_->sheetParent();
        if (!parent) return;  // already ended
        bool answered = false;
        bool hasResponder = Application::shared().modalResponder() != nullptr;
        ModalRequest req = alert->request(true);
        req.parent = parent.get();
        auto answer = Application::shared().askResponder(req, &answered);
        if (!hasResponder) {
            parent->endSheet(alert->window_, alert->cancelResponse());
        } else if (answer) {
            alert->applyAnswer(*answer);
            parent->endSheet(alert->window_, answer->response);
        }
    });
}

void placeOverOwningWindow(Window &window) {
    std::shared_ptr<Window> owner;
    for (auto candidate : {Application::shared().keyWindow(), Application::shared().mainWindow()})
        if (candidate && candidate.get() != &window && candidate->isVisible() && !candidate->isSheet()) {
            owner = candidate;
            break;
        }
    const Rect f = window.frame();
    std::shared_ptr<Screen> screen;
    Point at;
    if (owner) {
        const Rect o = owner->frame();
        screen = Screen::forRect(o);
        // A third of the room above, two thirds below, as centring on a screen does.
        at = {std::floor(o.midX() - f.width() / 2), std::floor(o.minY() + (o.height() - f.height()) * 2 / 3)};
    } else {
        const Point pointer = mouseLocation();
        for (auto &s : Screen::screens())
            if (s->frame().contains(pointer)) screen = s;
        if (!screen) screen = Screen::mainScreen();
        const Rect vis = screen ? screen->visibleFrame() : Rect{0, 0, 1440, 875};
        at = {std::floor(vis.midX() - f.width() / 2), std::floor(vis.minY() + (vis.height() - f.height()) * 2 / 3)};
    }
    window.setFrame(window.constrainFrameRect({at, f.size}, screen.get()));
}

}  // namespace appkit
