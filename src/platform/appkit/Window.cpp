#include "platform/appkit/Window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>

#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/DialogKeyboard.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/GestureRecognizer.h"
#include "platform/appkit/LayoutEngine.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/MouseTracking.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/View.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace appkit {

namespace {
std::atomic<int> nextWindowNumber{1};
constexpr double kTitlebarHeight = 28;

// Brings view into sight through every scroll view it lies in, as it takes the keyboard or is
// typed into: what the keys change is never out of sight. Along an axis where the view already
// spans a clip view (a list or a text that is its scroll view's document) that clip stays where
// it is; a view longer than the clip shows its start.
void revealKeyboardView(const std::shared_ptr<View> &view) {
    if (!view || view->isHiddenOrHasHiddenAncestor()) return;
    // A scroll view's document (a text, a list) shows with its scroll view, border and all; what
    // of the document the scroll view shows is the document's own affair (a text shows its caret).
    const View *inner = view.get();
    if (auto scroll = view->enclosingScrollView(); scroll && scroll->documentView() == view) inner = scroll.get();
    Rect wanted = inner->bounds();
    if (wanted.isEmpty()) return;
    for (auto s = inner->superview(); s; s = s->superview()) {
        auto clip = std::dynamic_pointer_cast<ClipView>(s);
        if (!clip) continue;
        Rect r = inner->convertRectTo(wanted, clip.get());
        const Rect b = clip->bounds();
        if (r.minX() <= b.minX() && r.maxX() >= b.maxX()) {
            r.origin.x = b.minX();
            r.size.width = b.width();
        } else if (r.width() > b.width()) {
            r.size.width = b.width();
        }
        if (r.minY() <= b.minY() && r.maxY() >= b.maxY()) {
            r.origin.y = b.minY();
            r.size.height = b.height();
        } else if (r.height() > b.height()) {
            if (!clip->isFlipped()) r.origin.y = r.maxY() - b.height();
            r.size.height = b.height();
        }
        clip->scrollRectToVisible(r);
        wanted = r.intersection(clip->bounds());
        if (wanted.isEmpty()) return;
        inner = clip.get();
    }
}
}  // namespace

Window::Window(Rect contentRect, unsigned styleMask) : styleMask_(styleMask), number_(nextWindowNumber++) {
    frame_ = frameRectForContentRect(contentRect);
    // The Window menu's entries (Close is Command-W) reach the key window along the responder
    // chain; a window without that title-bar button (a sheet, a panel without a close box) beeps.
    auto withButton = [this](unsigned needed, std::function<void()> run) {
        return [this, needed, run](Object *) {
            if ((styleMask_ & (WindowStyle::Titled | needed)) != (WindowStyle::Titled | needed) || isSheet())
                Application::shared().beep();
            else
                run();
        };
    };
    registerAction("performClose:", withButton(WindowStyle::Closable, [this] { performClose(); }));
    registerAction("performMiniaturize:", withButton(WindowStyle::Miniaturizable, [this] { miniaturize(); }));
    registerAction("performZoom:", withButton(WindowStyle::Resizable, [this] { zoom(); }));
}

Window::~Window() { forgetMouseTracking(*this); }

LayoutEngine &Window::layoutEngine() {
    if (!layoutEngine_) layoutEngine_ = std::make_unique<LayoutEngine>();
    return *layoutEngine_;
}

void Window::layoutIfNeeded() {
    if (!contentView_) return;
    // A few passes at most: a layout() that adds views on every call must not loop.
    for (int pass = 0; pass < 3; ++pass) {
        const std::uint64_t added = viewsAdded_, changed = constraintsChanged_;
        layoutEngine().layoutWindow(*this);
        contentView_->layoutSubtreeCallbacks();
        if (viewsAdded_ == added && constraintsChanged_ == changed) break;
    }
}

std::shared_ptr<Window> Window::make(Rect contentRect, unsigned styleMask) {
    auto w = std::make_shared<Window>(contentRect, styleMask);
    w->registerWithApplication();
    return w;
}

std::shared_ptr<Panel> Panel::make(Rect contentRect, unsigned styleMask) {
    auto p = std::make_shared<Panel>(contentRect, styleMask);
    p->registerWithApplication();
    return p;
}

void Window::registerWithApplication() {
    if (registered_) return;
    auto self = sharedAs<Window>();
    if (!self) return;
    registered_ = true;
    Application::shared().registerWindow(self);
}

void Window::post(const char *notification) { foundation::NotificationCenter::defaultCenter().post(notification, this); }

void Window::setStyleMask(unsigned mask) {
    Rect content = contentRectForFrameRect(frame_);
    styleMask_ = mask;
    frame_ = frameRectForContentRect(content);
    propertyDidChange("styleMask");
}

void Window::setContentView(std::shared_ptr<View> view) {
    if (contentView_) {
        contentView_->setControllersAppeared(false);
        contentView_->viewWillMoveToWindow(nullptr);
        contentView_->setWindowRecursive(nullptr);
    }
    contentView_ = std::move(view);
    if (contentView_) {
        contentView_->removeFromSuperview();
        Rect c = contentRectForFrameRect(frame_);
        contentView_->setFrame({0, 0, c.width(), c.height()});
        auto self = sharedAs<Window>();
        contentView_->viewWillMoveToWindow(this);
        contentView_->setWindowRecursive(self);
        // As for any subtree entering a window (View::insertSubviewAt).
        if (!contentView_->appearance()) contentView_->notifyAppearanceChanged();
    }
    propertyDidChange("contentView");
    if (contentView_ && visible_) contentView_->setControllersAppeared(true);
}

void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
    // The old controller's view may no longer be the content view; it disappears all the same.
    if (contentViewController_ && visible_) contentViewController_->endAppearance();
    contentViewController_ = std::move(controller);
    if (contentViewController_) {
        auto v = contentViewController_->view();
        Size preferred = contentViewController_->preferredContentSize();
        Size size = preferred.width > 0 && preferred.height > 0 ? preferred : v->frame().size;
        if (size.width > 0 && size.height > 0) setContentSize(size);
        setContentView(v);  // appears with the content view when the window is shown
    } else {
        setContentView(nullptr);
    }
    propertyDidChange("contentViewController");
}

void Window::setWindowController(const std::shared_ptr<WindowController> &controller) {
    windowController_ = controller;
    propertyDidChange("windowController");
}

void Window::setToolbar(std::shared_ptr<Toolbar> toolbar) {
    // The content keeps its size and the top edge stays: the frame grows or shrinks below.
    Rect content = contentRectForFrameRect(frame_);
    double top = frame_.maxY();
    toolbar_ = std::move(toolbar);
    Rect f = frameRectForContentRect(content);
    f.origin.y = top - f.height();
    frame_ = f;
    propertyDidChange("toolbar");
    propertyDidChange("frame");
}

double Window::toolbarHeight() const {
    if (!toolbar_ || !toolbar_->isVisible() || !(styleMask_ & WindowStyle::Titled) || (styleMask_ & WindowStyle::FullScreen))
        return 0;
    return toolbar_->height();
}

Rect Window::clientRectForFrameRect(const Rect &frame) const {
    Rect c = contentRectForFrameRect(frame);
    if (!(styleMask_ & WindowStyle::FullSizeContentView))
        c.size.height = std::min(frame.height(), c.height() + toolbarHeight() + tabBarHeight());
    return c;
}

Rect Window::frameRectForClientRect(const Rect &client) const {
    Rect content = client;
    if (!(styleMask_ & WindowStyle::FullSizeContentView))
        content.size.height = std::max(0.0, client.height() - toolbarHeight() - tabBarHeight());
    return frameRectForContentRect(content);
}

std::shared_ptr<Responder> Window::nextResponder() const {
    if (auto wc = windowController()) return wc;
    return Responder::nextResponder();
}

double Window::frameTopInset() const {
    return (styleMask_ & WindowStyle::FullSizeContentView) ? 0 : titlebarHeight() + toolbarHeight() + tabBarHeight();
}

Rect Window::contentRectForFrameRect(const Rect &frame) const {
    const double t = frameTopInset();
    return {frame.minX(), frame.minY(), frame.width(), std::max(0.0, frame.height() - t)};
}

double Window::titlebarHeight() const {
    return (styleMask_ & WindowStyle::Titled) && !(styleMask_ & WindowStyle::FullScreen) ? kTitlebarHeight : 0;
}

Rect Window::contentLayoutRect() const {
    const double t = titlebarHeight() + toolbarHeight() + tabBarHeight();
    return {frame_.minX(), frame_.minY(), frame_.width(), std::max(0.0, frame_.height() - t)};
}

Rect Window::frameRectForContentRect(const Rect &content) const {
    const double t = frameTopInset();
    return {content.minX(), content.minY(), content.width(), content.height() + t};
}

void Window::setFrame(const Rect &requested, bool) {
    Rect f = requested;
    f.size.width = std::clamp(f.size.width, minSize().width, std::max(minSize().width, maxSize().width));
    f.size.height = std::clamp(f.size.height, minSize().height, std::max(minSize().height, maxSize().height));
    Rect content = contentRectForFrameRect(f);
    if (content.width() < contentMinSize().width) f.size.width += contentMinSize().width - content.width();
    if (content.height() < contentMinSize().height) f.size.height += contentMinSize().height - content.height();
    // A sheet that changes its size stays centred under its parent's title bar and toolbar.
    if (auto parent = sheetParent(); parent && f.size != frame_.size) f.origin = parent->sheetOriginFor(f.size);
    bool moved = f.origin != frame_.origin, resized = f.size != frame_.size;
    // An unchanged frame reports nothing: a display that keeps asking for a frame the window
    // refuses (a minimum larger than the screen) would otherwise hear of a change every time.
    if (!moved && !resized) return;
    frame_ = f;
    if (contentView_ && resized) {
        Rect c = contentRectForFrameRect(frame_);
        contentView_->setFrame({0, 0, c.width(), c.height()});
    }
    propertyDidChange("frame");
    if ((moved || resized) && !frameAutosaveName_.empty()) saveFrameUsingName(frameAutosaveName_);
    if (moved) {
        tellDelegate([&](WindowDelegate &d) { d.windowDidMove(*this); });
        post(kWindowDidMoveNotification);
    }
    if (resized) {
        tellDelegate([&](WindowDelegate &d) { d.windowDidResize(*this); });
        post(kWindowDidResizeNotification);
    }
}

void Window::resizeByUser(const std::vector<Size> &steps) {
    inLiveResize_ = true;
    for (Size asked : steps) {
        Size size = asked;
        if (auto d = delegate()) size = d->windowWillResize(*this, asked);
        setFrame({{frame_.minX(), frame_.maxY() - size.height}, size});
    }
    inLiveResize_ = false;
    tellDelegate([&](WindowDelegate &d) { d.windowDidEndLiveResize(*this); });
    post(kWindowDidEndLiveResizeNotification);
}

void Window::setContentSize(Size size) {
    Rect content = contentRectForFrameRect(frame_);
    // Keep the top edge where it is, as the framework does.
    double top = frame_.maxY();
    Rect f = frameRectForContentRect({content.origin, size});
    f.origin.y = top - f.height();
    setFrame(f);
}

void Window::center() {
    auto s = screen();
    Rect vis = s ? s->visibleFrame() : Rect{0, 0, 1440, 875};
    double x = std::floor(vis.midX() - frame_.width() / 2);
    // A little above the middle: a third of the free space above, two thirds below.
    double y = std::floor(vis.minY() + (vis.height() - frame_.height()) * 2 / 3);
    setFrame(constrainFrameRect({{x, y}, frame_.size}, s.get()));
}

void Window::setFrameTopLeftPoint(Point topLeft) {
    setFrame(constrainFrameRect({{topLeft.x, topLeft.y - frame_.height()}, frame_.size}));
}

Point Window::cascadeTopLeftFromPoint(Point topLeft) {
    constexpr double kCascadeStep = 22;
    if (topLeft.x != 0 || topLeft.y != 0) setFrameTopLeftPoint(topLeft);
    Point next{frame_.minX() + kCascadeStep, frame_.maxY() - kCascadeStep};
    if (auto s = screen()) {
        Rect vis = s->visibleFrame();
        if (next.x + frame_.width() > vis.maxX() || next.y - frame_.height() < vis.minY()) next = {vis.minX(), vis.maxY()};
    }
    return next;
}

Rect Window::constrainFrameRect(Rect f, const Screen *screen) const {
    std::shared_ptr<Screen> found;
    if (!screen) {
        found = Screen::forRect(f);
        screen = found.get();
    }
    if (!screen) return f;
    Rect vis = screen->visibleFrame();
    if (vis.isEmpty()) return f;
    // The smallest frame the window takes.
    Size contentMin = frameRectForContentRect({0, 0, contentMinSize().width, contentMinSize().height}).size;
    Size least{std::max({minSize().width, contentMin.width, 1.0}), std::max({minSize().height, contentMin.height, 1.0})};
    f.size.width = std::max(std::min(f.width(), vis.width()), least.width);
    f.size.height = std::max(std::min(f.height(), vis.height()), least.height);
    double top = f.maxY();
    f.origin.x = f.width() > vis.width() ? vis.minX() : std::clamp(f.minX(), vis.minX(), vis.maxX() - f.width());
    top = f.height() > vis.height() ? vis.maxY() : std::clamp(top, vis.minY() + f.height(), vis.maxY());
    f.origin.y = top - f.height();
    return f;
}

std::shared_ptr<Screen> Window::screen() const { return Screen::forRect(frame_); }

Rect Window::convertRectToScreen(const Rect &r) const {
    Rect c = contentRectForFrameRect(frame_);
    return r.offsetBy(c.minX(), c.minY());
}

Rect Window::convertRectFromScreen(const Rect &r) const {
    Rect c = contentRectForFrameRect(frame_);
    return r.offsetBy(-c.minX(), -c.minY());
}

Point Window::convertPointToScreen(Point p) const { return convertRectToScreen({p, {0, 0}}).origin; }
Point Window::convertPointFromScreen(Point p) const { return convertRectFromScreen({p, {0, 0}}).origin; }

double Window::backingScaleFactor() const {
    auto s = screen();
    return s ? s->backingScaleFactor() : 1;
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow().get() == this; }
bool Window::isMainWindow() const { return Application::shared().mainWindow().get() == this; }
bool Window::canBecomeKeyWindow() const { return (styleMask_ & WindowStyle::Titled) != 0 || isSheet(); }
bool Window::canBecomeMainWindow() const { return (styleMask_ & WindowStyle::Titled) != 0 && !isSheet(); }

void Window::orderFront() {
    registerWithApplication();
    // A tab ordered front is the one its group shows: in place of the shown one, or when the
    // group is shown next.
    if (tabGroup_ && tabGroup_->selectedWindow().get() != this) {
        auto self = sharedAs<Window>();
        if (auto shown = tabGroup_->selectedWindow(); shown && shown->isVisible()) {
            tabGroup_->setSelectedWindow(self);
            return;
        } else if (shown) {
            setFrame(shown->frame());  // where the group was last shown
        }
        tabGroup_->selected_ = self;
    }
    bool wasVisible = visible_;
    visible_ = true;
    miniaturized_ = false;
    Application::shared().windowOrderedFront(*this);
    if (!wasVisible) {
        propertyDidChange("visible");
        // Every controller whose view is in the window appears, not just the content's.
        if (contentView_) contentView_->setControllersAppeared(true);
    }
    // A sheet still attached shows again with its window (both were hidden, as by the app lock):
    // else the window would wait for a sheet nobody can see, and refuse the next one.
    if (auto sheet = attachedSheet_; sheet && !sheet->isVisible()) {
        sheet->setFrameOrigin(sheetOriginFor(sheet->frame().size));
        sheet->orderFront();
    }
}

void Window::orderBack() {
    orderFront();
    Application::shared().windowOrderedOut(*this);
    visible_ = true;
}

void Window::orderOut() {
    if (!visible_) return;
    if (contentView_) contentView_->setControllersAppeared(false);
    visible_ = false;
    // The next showing starts at the initial first responder again, unless someone chooses
    // another before it.
    initialResponderChosen_ = false;
    responderChosen_ = false;
    Application::shared().windowOrderedOut(*this);
    propertyDidChange("visible");
}

void Window::makeKeyWindow() {
    // A window under a sheet passes the keyboard on to it.
    if (auto sheet = attachedSheet_; sheet && sheet->isVisible()) return sheet->makeKeyWindow();
    if (!canBecomeKeyWindow()) return;
    registerWithApplication();
    Application::shared().setKeyWindow(sharedAs<Window>());
    if (visible_) chooseInitialFirstResponder();
}

void Window::makeMainWindow() {
    if (!canBecomeMainWindow()) return;
    registerWithApplication();
    Application::shared().setMainWindow(sharedAs<Window>());
}

void Window::makeKeyAndOrderFront() {
    orderFront();
    makeKeyWindow();
    makeMainWindow();
    chooseInitialFirstResponder();
}

void Window::giveKeyboardBack() {
    auto view = keyboardAfterModal_.lock();
    keyboardAfterModal_.reset();
    if (!view || firstResponder_.lock() || view->window().get() != this || !view->canBecomeKeyView()) return;
    const bool same = view == lastFocusedView_.lock();
    const auto selection = lastFocusedSelection_;
    if (!makeFirstResponder(view)) return;
    // Typing goes on where it stopped: the text selected as before, not all of a field.
    if (auto text = std::dynamic_pointer_cast<TextView>(firstResponder_.lock()); text && same && selection)
        text->setSelectedRange({selection->first, selection->second});
}

void Window::keepKeyboardForModal() {
    auto view = focusedView();
    keyboardAfterModal_ = view ? view : lastFocusedView_.lock();
}

void Window::didChangeKey(bool key) {
    // Key again after a sheet or a modal window, with no view chosen meanwhile: the view that had
    // the keyboard before takes it back (still in this window and able to).
    if (key && visible_ && !closing_ && !attachedSheet_) giveKeyboardBack();
    propertyDidChange("keyWindow");
    if (key) {
        tellDelegate([&](WindowDelegate &d) { d.windowDidBecomeKey(*this); });
        post(kWindowDidBecomeKeyNotification);
    } else {
        tellDelegate([&](WindowDelegate &d) { d.windowDidResignKey(*this); });
        post(kWindowDidResignKeyNotification);
    }
}

void Window::didChangeMain(bool main) {
    propertyDidChange("mainWindow");
    if (main) {
        tellDelegate([&](WindowDelegate &d) { d.windowDidBecomeMain(*this); });
        post(kWindowDidBecomeMainNotification);
    } else {
        tellDelegate([&](WindowDelegate &d) { d.windowDidResignMain(*this); });
        post(kWindowDidResignMainNotification);
    }
}

bool Window::performClose() {
    if (auto d = delegate(); d && !d->windowShouldClose(*this)) {
        Application::shared().beep();
        return false;
    }
    close();
    return true;
}

void Window::close() {
    auto keep = sharedAs<Window>();  // the delegate may drop the last owner while we close
    // Ending its sheet gives the keyboard to no view of a window that closes.
    closing_ = true;
    if (attachedSheet_) endSheet(attachedSheet_, Response::Abort);
    tellDelegate([&](WindowDelegate &d) { d.windowWillClose(*this); });
    post(kWindowWillCloseNotification);
    // A tab goes from its group; the tab beside it is shown in its place.
    leaveTabGroup();
    orderOut();
    closing_ = false;
    Application::shared().windowClosed(*this);
}

void Window::miniaturize() {
    if (miniaturized_) return;
    miniaturized_ = true;
    propertyDidChange("miniaturized");
    tellDelegate([&](WindowDelegate &d) { d.windowDidMiniaturize(*this); });
    post(kWindowDidMiniaturizeNotification);
}

void Window::deminiaturize() {
    if (!miniaturized_) return;
    miniaturized_ = false;
    propertyDidChange("miniaturized");
    tellDelegate([&](WindowDelegate &d) { d.windowDidDeminiaturize(*this); });
}

void Window::zoom() {
    auto s = screen();
    Rect vis = s ? s->visibleFrame() : frame_;
    const Rect target = zoomed_ && userFrame_ ? *userFrame_ : vis;
    if (auto d = delegate(); d && !d->windowShouldZoom(*this, target)) return;
    if (!zoomed_) {
        userFrame_ = frame_;
        zoomed_ = true;
        setFrame(vis);
    } else {
        zoomed_ = false;
        if (userFrame_) setFrame(*userFrame_);
    }
    propertyDidChange("zoomed");
}

void Window::toggleFullScreen() {
    if (!isFullScreen() && (collectionBehavior() & CollectionBehavior::FullScreenNone)) return;
    changeFullScreen(!isFullScreen(), true);
}

bool Window::fullScreenChangedByWindowManager(bool fullScreen) {
    if (fullScreen == isFullScreen() || (fullScreen && (collectionBehavior() & CollectionBehavior::FullScreenNone))) return false;
    changeFullScreen(fullScreen, false);
    return true;
}

void Window::changeFullScreen(bool fullScreen, bool coverScreen) {
    if (fullScreen) {
        tellDelegate([&](WindowDelegate &d) { d.windowWillEnterFullScreen(*this); });
        post(kWindowWillEnterFullScreenNotification);
        userFrame_ = frame_;
        styleMask_ |= WindowStyle::FullScreen;
        if (coverScreen) {
            auto s = screen();
            setFrame(s ? s->frame() : frame_);
        }
        propertyDidChange("styleMask");
        tellDelegate([&](WindowDelegate &d) { d.windowDidEnterFullScreen(*this); });
        post(kWindowDidEnterFullScreenNotification);
    } else {
        tellDelegate([&](WindowDelegate &d) { d.windowWillExitFullScreen(*this); });
        styleMask_ &= ~WindowStyle::FullScreen;
        // Back where it was (the window manager puts it back there too).
        if (userFrame_) setFrame(*userFrame_);
        propertyDidChange("styleMask");
        tellDelegate([&](WindowDelegate &d) { d.windowDidExitFullScreen(*this); });
        post(kWindowDidExitFullScreenNotification);
    }
}

std::shared_ptr<Responder> Window::firstResponder() const {
    if (auto r = firstResponder_.lock()) return r;
    return const_cast<Window *>(this)->sharedAs<Responder>();
}

bool Window::makeFirstResponder(std::shared_ptr<Responder> responder) {
    auto current = firstResponder_.lock();
    responderChosen_ = true;
    if (current == responder) return true;
    // Focusing the field that the field editor already edits changes nothing.
    if (auto editor = std::dynamic_pointer_cast<FieldEditor>(current);
        editor && responder && editor->editedField() == responder)
        return true;
    // What had the keyboard, and its selection, as the view leaves (a field's editor lets go of
    // the field when it resigns).
    const auto focused = focusedView();
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    if (auto text = std::dynamic_pointer_cast<TextView>(current)) selection = std::make_pair(text->selectedRange().location, text->selectedRange().length);
    if (current && !current->resignFirstResponder()) return false;
    if (focused) {
        lastFocusedView_ = focused;
        lastFocusedSelection_ = selection;
    }
    firstResponder_.reset();
    if (responder && responder.get() != this) {
        if (!responder->acceptsFirstResponder() || !responder->becomeFirstResponder()) {
            propertyDidChange("firstResponder");
            return false;
        }
        firstResponder_ = responder;
        // An editable or selectable field is edited through the window's field editor, which
        // takes its place as first responder.
        if (auto field = std::dynamic_pointer_cast<TextField>(responder)) {
            auto editor = fieldEditor(true);
            editor->attach(field, sharedAs<Window>());
            firstResponder_ = editor;
        }
        revealKeyboardView(focusedView());
    }
    propertyDidChange("firstResponder");
    return true;
}

std::shared_ptr<FieldEditor> Window::fieldEditor(bool create) {
    if (!fieldEditor_ && create) fieldEditor_ = std::make_shared<FieldEditor>();
    return fieldEditor_;
}

std::shared_ptr<View> Window::focusedView() const {
    auto current = firstResponder_.lock();
    if (auto editor = std::dynamic_pointer_cast<FieldEditor>(current)) {
        if (auto field = editor->editedField()) return field;
        return nullptr;
    }
    return std::dynamic_pointer_cast<View>(current);
}

namespace {
void collectKeyViews(const std::shared_ptr<View> &v, std::vector<std::shared_ptr<View>> &out) {
    if (!v || v->isHidden()) return;
    if (v->canBecomeKeyView()) out.push_back(v);
    for (auto &s : v->subviews()) collectKeyViews(s, out);
}
// Reading order in window coordinates: top first, then left first.
bool readsBefore(const std::shared_ptr<View> &a, const std::shared_ptr<View> &b) {
    Rect ra = a->convertRectTo(a->bounds(), nullptr), rb = b->convertRectTo(b->bounds(), nullptr);
    if (std::abs(ra.maxY() - rb.maxY()) > 0.5) return ra.maxY() > rb.maxY();
    return ra.minX() < rb.minX();
}
std::vector<std::shared_ptr<View>> keyViewsInReadingOrder(const std::shared_ptr<View> &content) {
    std::vector<std::shared_ptr<View>> views;
    collectKeyViews(content, views);
    std::stable_sort(views.begin(), views.end(), readsBefore);
    return views;
}
}  // namespace

void Window::recalculateKeyViewLoop() {
    // Reading order in window coordinates: top first, then left first.
    auto views = keyViewsInReadingOrder(contentView_);
    for (size_t i = 0; i < views.size(); ++i) views[i]->setNextKeyView(views[(i + 1) % views.size()]);
}


void Window::chooseInitialFirstResponder() {
    if (initialResponderChosen_) return;
    initialResponderChosen_ = true;
    // Someone chose for this showing; what was left from an earlier showing gives way.
    if (responderChosen_) return;
    if (firstResponder_.lock() && !makeFirstResponder(nullptr)) return;
    if (auto initial = initialFirstResponder().lock(); initial && initial->window().get() == this &&
                                                        initial->canBecomeKeyView() && makeFirstResponder(initial))
        return;
    // The key-view loop from its first link in reading order, following explicit links, then the
    // key views in reading order. A label that can only be selected, or a button (a dialog's,
    // which Tab reaches), takes the keyboard only when nothing else can: the field to type in
    // comes first, even below a selectable text or a check box (an alert's message and option
    // above its name field).
    auto views = keyViewsInReadingOrder(contentView_);
    if (views.empty()) return;
    auto onlySelectable = [](const std::shared_ptr<View> &view) {
        if (std::dynamic_pointer_cast<Button>(view)) return true;
        auto field = std::dynamic_pointer_cast<TextField>(view);
        return field && !field->isEditable();
    };
    for (bool labelsToo : {false, true}) {
        auto takes = [&](const std::shared_ptr<View> &v) {
            return (labelsToo || !onlySelectable(v)) && v->canBecomeKeyView() && makeFirstResponder(v);
        };
        std::shared_ptr<View> v = views.front();
        for (int guard = 0; v && guard < 1000; ++guard) {
            if (takes(v)) return;
            v = v->nextKeyView();
            if (v == views.front()) break;
        }
        for (auto &candidate : views)
            if (takes(candidate)) return;
    }
    for (auto &candidate : views)
        if (makeFirstResponder(candidate)) return;
}

bool Window::selectNextKeyView() {
    auto start = focusedView();
    if (!start) {
        if (auto initial = initialFirstResponder().lock()) return makeFirstResponder(initial);
        auto views = keyViewsInReadingOrder(contentView_);
        if (views.empty()) return false;
        return makeFirstResponder(views.front());
    }
    return selectKeyViewFollowing(start);
}

bool Window::selectPreviousKeyView() {
    auto current = focusedView();
    if (!current) return selectNextKeyView();
    return selectKeyViewPreceding(current);
}

namespace {
// The key views after (or before) start: first along its explicit nextKeyView links (or the views
// linking to it, backwards); where those links run out, on in reading order from the last view
// they reached, so a chain that ends early (or passes only views that cannot take the focus)
// still lets Tab move on. start itself comes last.
std::vector<std::shared_ptr<View>> keyViewCandidates(const std::shared_ptr<View> &content, const std::shared_ptr<View> &start,
                                                     bool forward) {
    std::vector<std::shared_ptr<View>> out;
    auto seen = [&](const std::shared_ptr<View> &v) { return v == start || std::find(out.begin(), out.end(), v) != out.end(); };
    std::shared_ptr<View> last = start;
    for (auto v = forward ? start->nextKeyView() : start->previousKeyView(); v && !seen(v) && out.size() < 1000;
         v = forward ? v->nextKeyView() : v->previousKeyView()) {
        out.push_back(v);
        last = v;
    }
    auto views = keyViewsInReadingOrder(content);
    // Where last stands in reading order (it may be a view that takes no focus, not in the list).
    const size_t n = views.size(), after = size_t(std::find_if(views.begin(), views.end(), [&](auto &v) {
                                                      return v == last || readsBefore(last, v);
                                                  }) - views.begin());
    const bool listed = after < n && views[after] == last;
    for (size_t i = 0; i < n; ++i) {
        // Forward: from the view after last round to it; backward: from the view before it.
        size_t k = forward ? (after + (listed ? 1 : 0) + i) % n : (after + n - 1 - i) % n;
        if (!seen(views[k])) out.push_back(views[k]);
    }
    return out;
}
}  // namespace

bool Window::selectKeyViewFollowing(const std::shared_ptr<View> &start) {
    if (!start) return false;
    for (auto &c : keyViewCandidates(contentView_, start, true))
        if (c->canBecomeKeyView() && c->window().get() == this && makeFirstResponder(c)) return true;
    return false;
}

bool Window::selectKeyViewPreceding(const std::shared_ptr<View> &start) {
    if (!start) return false;
    for (auto &c : keyViewCandidates(contentView_, start, false))
        if (c->canBecomeKeyView() && c->window().get() == this && makeFirstResponder(c)) return true;
    return false;
}

namespace {
// Return or Enter without Command, Option or Control: the default button's key.
bool isPlainReturn(const Event &event) {
    return (event.characters == Key::Return || event.characters == Key::Enter) &&
           (event.modifiers() & (Modifier::Command | Modifier::Option | Modifier::Control)) == 0;
}
}  // namespace

namespace {
// A middle click on hit: the editable field or text view it landed in takes the keyboard and the
// selection pasteboard's text at the point clicked.
void pasteSelection(Window &window, const std::shared_ptr<View> &hit, const Event &event) {
    // Read first: focusing a field selects its text, which then stands in the selection.
    const std::string pasted = Pasteboard::selection()->stringForType(kPasteboardTypeString).value_or("");
    if (pasted.empty()) return;
    for (auto v = hit; v; v = v->superview()) {
        if (auto editor = std::dynamic_pointer_cast<FieldEditor>(v)) {
            editor->pasteAt(event, pasted);
            return;
        }
        if (auto field = std::dynamic_pointer_cast<TextField>(v)) {
            if (!field->isEditable() || !field->isEnabled() || !window.makeFirstResponder(field)) return;
            if (auto editor = window.fieldEditor(false); editor && editor->editedField() == field) editor->pasteAt(event, pasted);
            return;
        }
        if (auto text = std::dynamic_pointer_cast<TextView>(v)) {
            if (text->isEditable() && window.makeFirstResponder(text)) text->pasteAt(event, pasted);
            return;
        }
    }
}
}  // namespace

void Window::sendEvent(const Event &event) {
    // While a drag runs, the pointer and Escape belong to it.
    if (auto drag = DraggingSession::current()) {
        const Point screen = convertPointToScreen(event.locationInWindow);
        if (event.type == EventType::LeftMouseDragged || event.type == EventType::MouseMoved) {
            drag->movedTo(screen);
            return;
        }
        if (event.type == EventType::LeftMouseUp) {
            mouseDownView_.reset();
            drag->endAt(screen);
            return;
        }
        if (event.type == EventType::KeyDown && event.characters == Key::Escape) {
            drag->cancel();
            return;
        }
    }
    switch (event.type) {
    case EventType::KeyDown: {
        auto fr = firstResponder();
        // Return goes to a field being edited first: a token field or an open combo box list
        // keeps it, a plain field sends its action and leaves the key to the default button.
        if (auto editor = std::dynamic_pointer_cast<FieldEditor>(fr); editor && editor->editedField() && isPlainReturn(event)) {
            auto keep = sharedAs<Window>();
            revealKeyboardView(focusedView());
            editor->takeReturnForDefaultButton();
            editor->keyDown(event);
            if (editor->takeReturnForDefaultButton()) performKeyEquivalent(event);
            return;
        }
        // An editable text view takes Return as a new line before the default button sees it;
        // Ctrl-Return there is the default button's.
        if (auto text = std::dynamic_pointer_cast<TextView>(fr); text && !text->isFieldEditor() && text->isEditable()) {
            if (isPlainReturn(event)) {
                revealKeyboardView(text);
                text->keyDown(event);
                return;
            }
            if ((event.characters == Key::Return || event.characters == Key::Enter) &&
                (event.modifiers() & (Modifier::Command | Modifier::Option | Modifier::Control)) == Modifier::Command) {
                if (auto b = std::dynamic_pointer_cast<Button>(defaultButton().lock());
                    b && b->isEnabled() && !b->isHiddenOrHasHiddenAncestor() && b->window().get() == this) {
                    b->performClick();
                    return;
                }
            }
        }
        if (performKeyEquivalent(event)) return;
        // The menu key (its function-key character) opens the context menu of the view with the
        // keyboard, as a right click on its selected row (a list) or its middle does.
        if (event.characters == "\xEF\x9C\xB5" && contentView_) {
            if (auto view = std::dynamic_pointer_cast<View>(fr); view && view->window().get() == this) {
                Rect where = view->visibleRect();
                if (auto table = std::dynamic_pointer_cast<TableView>(view); table && table->selectedRow() >= 0)
                    where = table->rectOfRow(table->selectedRow()).intersection(view->visibleRect());
                if (where.isEmpty()) where = view->visibleRect();
                Event right = Event::mouse(EventType::RightMouseDown, view->convertPointTo({where.midX(), where.midY()}, nullptr),
                                           sharedAs<Window>(), 1, event.modifierFlags);
                right.buttonNumber = 1;
                sendEvent(right);
                return;
            }
        }
        if (event.characters == Key::Tab && fr.get() == this) {
            selectNextKeyView();
            return;
        }
        // A key for the view with the keyboard shows that view first.
        revealKeyboardView(focusedView());
        fr->keyDown(event);
        return;
    }
    case EventType::KeyUp: firstResponder()->keyUp(event); return;
    case EventType::FlagsChanged: firstResponder()->flagsChanged(event); return;
    default: break;
    }
    if (event.type == EventType::MouseMoved) dispatchMouseTracking(*this, event);
    // The pointer came into the window or left it as a whole (to another window, a menu that
    // grabbed it, a modal window over this one, or back when that closed): the areas are
    // compared with where it is now, every one left when it has gone.
    if (event.type == EventType::MouseEntered || event.type == EventType::MouseExited) {
        if (event.type == EventType::MouseEntered) dispatchMouseTracking(*this, event);
        else leaveMouseTracking(*this, event);
        return;
    }
    if (sendToTabStrip(event) || sendToToolbar(event) || sendToTitlebar(event)) return;
    // Recognisers over the pointer see a release first; the views still get it.
    if (event.type == EventType::LeftMouseUp && contentView_) {
        auto under = contentView_->hitTest(event.locationInWindow);
        bool taken = under && GestureRecognizer::deliverMouseUp(*under, event);
        // A pan pressed on one view ends wherever the button comes up.
        if (auto pressed = mouseDownView_.lock(); !taken && pressed && pressed != under && pressed->window().get() == this)
            GestureRecognizer::deliverMouseUpAwayFromView(*pressed, event);
    }
    // Drags and the release belong to the view that took the press, wherever the pointer is.
    if (event.type == EventType::LeftMouseDragged || event.type == EventType::LeftMouseUp) {
        if (auto pressed = mouseDownView_.lock(); pressed && pressed->window().get() == this) {
            if (event.type == EventType::LeftMouseUp) {
                mouseDownView_.reset();
                pressed->mouseUp(event);
            } else {
                GestureRecognizer::deliverMouseDragged(*pressed, event);
                pressed->mouseDragged(event);
            }
            return;
        }
    }
    if (!contentView_) return;
    auto hit = contentView_->hitTest(event.locationInWindow);
    if (!hit) return;
    switch (event.type) {
    case EventType::LeftMouseDown:
        if (hit->acceptsFirstResponder()) {
            makeFirstResponder(hit);
        } else if (auto focused = focusedView(); focused && focused->window().get() == this && focused->visibleRect().isEmpty()) {
            // A click on what takes no keyboard (a disabled field) leaves none with a view scrolled
            // out of sight: the keys the user aims here must not change what they cannot see.
            makeFirstResponder(nullptr);
        }
        mouseDownView_ = hit;
        GestureRecognizer::deliverMouseDown(*hit, event);
        hit->mouseDown(event);
        break;
    case EventType::LeftMouseUp: hit->mouseUp(event); break;
    case EventType::LeftMouseDragged: hit->mouseDragged(event); break;
    case EventType::MouseMoved: hit->mouseMoved(event); break;
    case EventType::ScrollWheel: hit->scrollWheel(event); break;
    case EventType::OtherMouseDown:
        // The middle button pastes the selection where it clicks an editable text, as X11's do.
        if (event.buttonNumber == 2) pasteSelection(*this, hit, event);
        break;
    case EventType::RightMouseDown: {
        std::shared_ptr<Menu> menu;
        std::shared_ptr<View> owner;
        for (auto v = hit; v && !menu; v = v->superview())
            if ((menu = v->menuForEvent(event))) owner = v;
        if (menu) {
            menu->popUpContextMenu(event, hit);
            owner->contextMenuDidClose();
        } else {
            hit->rightMouseDown(event);
        }
        break;
    }
    default: break;
    }
}

bool Window::sendToToolbar(const Event &event) {
    const bool down = event.type == EventType::LeftMouseDown, up = event.type == EventType::LeftMouseUp;
    if (!down && !up && event.type != EventType::LeftMouseDragged) return false;
    const double band = toolbarHeight();
    const double contentHeight = contentRectForFrameRect(frame_).height();
    // The band lies above the content and the tab strip: window y from the content's top to the
    // band's top.
    Point inBand{event.locationInWindow.x, contentHeight + tabBarHeight() + band - event.locationInWindow.y};
    const bool inside = band > 0 && inBand.y >= 0 && inBand.y < band;
    if (down && inside) {
        toolbarTracking_ = true;
        // An item that holds a view takes the press in that view; else the band tracks it.
        if (!toolbar_->sendToItemView(event, inBand, frame_.width())) toolbar_->mouseDown(inBand, frame_.width());
        return true;
    }
    if (!toolbarTracking_) return false;
    if (toolbar_ && toolbar_->sendToItemView(event, inBand, frame_.width())) {
        if (up) toolbarTracking_ = false;
        return true;
    }
    if (up) {
        toolbarTracking_ = false;
        if (toolbar_) toolbar_->mouseUp(inBand, frame_.width(), this);
    }
    return true;
}

std::shared_ptr<Button> Window::standardWindowButton(WindowButton which) {
    if (!(styleMask_ & WindowStyle::Titled)) return nullptr;
    auto &button = windowButtons_[int(which)];
    if (!button) {
        // Three 14-point circles at the left of the title bar, 20 points apart.
        constexpr double side = 14, firstX = 8, step = 20;
        button = std::make_shared<Button>(Rect{firstX + step * int(which), 0, side, side});
        button->setBordered(false);
        std::weak_ptr<Window> weak = sharedAs<Window>();
        button->setAction("performWindowButton:", [weak, which](Object *) {
            auto self = weak.lock();
            if (!self) return;
            if (which == WindowButton::Close) self->performClose();
            else if (which == WindowButton::Miniaturize) self->miniaturize();
            else self->zoom();
        });
    }
    // The buttons sit centred in the title bar, the top of the frame (above the content and the
    // toolbar, or over a content view that extends under it).
    Rect f = button->frame();
    f.origin.y = frame_.height() - titlebarHeight() + (titlebarHeight() - f.height()) / 2;
    button->setFrame(f);
    return button;
}

std::shared_ptr<Button> Window::standardWindowButtonAt(Point p) {
    if (titlebarHeight() <= 0 || p.y < frame_.height() - titlebarHeight()) return nullptr;
    // The buttons the title bar shows: those of the style, and any a caller asked for.
    constexpr unsigned shownBy[3] = {WindowStyle::Closable, WindowStyle::Miniaturizable, WindowStyle::Resizable};
    for (int i = 0; i < 3; ++i) {
        if (!windowButtons_[i] && !(styleMask_ & shownBy[i])) continue;
        auto button = standardWindowButton(WindowButton(i));
        if (button && !button->isHidden() && button->frame().contains(p)) return button;
    }
    return nullptr;
}

bool Window::sendToTitlebar(const Event &event) {
    if (event.type != EventType::LeftMouseDown || titlebarHeight() <= 0) return false;
    if (event.locationInWindow.y < frame_.height() - titlebarHeight()) return false;
    if (auto button = standardWindowButtonAt(event.locationInWindow)) {
        if (event.clickCount == 1) button->performClick();
        return true;
    }
    // Under a content view that extends under the title bar, the rest of the bar is the content's.
    if (styleMask_ & WindowStyle::FullSizeContentView) return false;
    if (event.clickCount == 2) zoom();
    return true;
}

bool Window::performKeyEquivalent(const Event &event) {
    if (event.type != EventType::KeyDown) return false;
    if (!attachedSheet_ && performTabSwitchKey(event)) return true;
    if (isPlainReturn(event)) {
        if (auto b = std::dynamic_pointer_cast<Button>(defaultButton().lock());
            b && b->isEnabled() && !b->isHiddenOrHasHiddenAncestor() && b->window().get() == this) {
            b->performClick();
            return true;
        }
    }
    if (attachedSheet_) return attachedSheet_->performKeyEquivalent(event);
    return contentView_ && contentView_->performKeyEquivalent(event);
}

namespace {
bool performContextMenuKeyEquivalent(Window &window, const Event &event, const std::shared_ptr<View> &lastFocused);
}

void Window::keyDown(const Event &event) {
    if (event.characters == Key::Escape &&
        (event.modifiers() & (Modifier::Command | Modifier::Option | Modifier::Control)) == 0 && cancelOperation())
        return;
    // A Command key nothing took runs the matching item of the key view's context menu, so the
    // keys those menus show work from the keyboard.
    if ((event.modifiers() & Modifier::Command) && performContextMenuKeyEquivalent(*this, event, lastFocusedView_.lock())) return;
    // Tab that no view took (a list, a segmented control) moves on along the key-view loop.
    const unsigned plain = Modifier::Command | Modifier::Option | Modifier::Control;
    if ((event.characters == Key::Tab || event.characters == "\x19") && !(event.modifiers() & plain)) {
        if (event.characters == "\x19" || (event.modifiers() & Modifier::Shift))
            selectPreviousKeyView();
        else
            selectNextKeyView();
        return;
    }
    Responder::keyDown(event);
}

namespace {
// The menu v shows for a right click on its selected row (a table) or its middle, or nullptr.
std::shared_ptr<Menu> contextMenuOf(Window &window, View &v) {
    Rect anchor = v.bounds();
    if (auto *table = dynamic_cast<TableView *>(&v); table && table->selectedRow() >= 0) anchor = table->rectOfRow(table->selectedRow());
    Point at = v.convertPointTo({anchor.midX(), anchor.midY()}, nullptr);
    return v.menuForEvent(Event::mouse(EventType::RightMouseDown, at, window.sharedAs<Window>()));
}

// The shown tables of the tree under v with a selected row, in tree order (a table inside such a
// table's rows comes after it).
void collectSelectingTables(const std::shared_ptr<View> &v, std::vector<std::shared_ptr<TableView>> &tables) {
    if (!v || v->isHidden()) return;
    if (auto table = std::dynamic_pointer_cast<TableView>(v); table && table->selectedRow() >= 0) tables.push_back(table);
    for (auto &sub : v->subviews()) collectSelectingTables(sub, tables);
}

// The innermost view around the key view whose menuForEvent gives a menu decides, asked as for a
// right click on its selected row (a table) or its middle: its item with the key runs.
bool performContextMenuKeyEquivalent(Window &window, const Event &event, const std::shared_ptr<View> &lastFocused) {
    for (auto v = window.focusedView(); v && v->window().get() == &window; v = v->superview()) {
        auto menu = contextMenuOf(window, *v);
        if (!menu) continue;
        bool done = menu->performKeyEquivalent(event);
        v->contextMenuDidClose();
        return done;
    }
    // With no view that has a menu in the keyboard's way (nothing focused, or a button), the
    // window's lists with a selection are the ones their menus' keys act on: the list that last
    // had the keyboard first, then the others in order, until a menu has an item with the key (a
    // list beside, such as a log list that keeps its newest line selected, must not swallow the
    // keys of the list the user chose from). A text being typed in keeps its keys.
    if (std::dynamic_pointer_cast<TextView>(window.firstResponder())) return false;
    std::vector<std::shared_ptr<TableView>> tables;
    collectSelectingTables(window.contentView(), tables);
    if (auto it = std::find(tables.begin(), tables.end(), std::dynamic_pointer_cast<TableView>(lastFocused)); it != tables.end())
        std::rotate(tables.begin(), it, it + 1);
    for (const auto &table : tables) {
        auto menu = contextMenuOf(window, *table);
        if (!menu) continue;
        bool done = menu->performKeyEquivalent(event);
        table->contextMenuDidClose();
        if (done) return true;
    }
    return false;
}
}  // namespace

bool Window::cancelOperation() {
    static const std::string kAction = "cancelOperation:";
    int guard = 0;
    for (auto r = firstResponder(); r && guard < 1000; r = r->nextResponder(), ++guard)
        if (r->tryToPerform(kAction, this)) return true;
    auto d = std::dynamic_pointer_cast<Responder>(delegate());
    return d && d->tryToPerform(kAction, this);
}

bool Window::attachSheet(std::shared_ptr<Window> sheet, std::function<void(ModalResponse)> completion) {
    if (!sheet) return false;
    if (attachedSheet_) {
        log("refused a sheet on window \"" + title() + "\": it already has one");
        return false;
    }
    if (sheet.get() == this || sheet->isSheet()) {
        log("refused a sheet that is already attached elsewhere");
        return false;
    }
    keepKeyboardForModal();
    letDialogButtonsTakeKeyboard(*sheet);
    attachedSheet_ = sheet;
    sheet->sheetParent_ = sharedAs<Window>();
    sheetCompletion_ = std::move(completion);
    sheet->setFrameOrigin(sheetOriginFor(sheet->frame().size));
    sheet->orderFront();
    sheet->makeKeyWindow();
    propertyDidChange("attachedSheet");
    return true;
}

Point Window::sheetOriginFor(Size size) const {
    return {std::floor(frame_.midX() - size.width / 2), contentLayoutRect().maxY() - size.height};
}

bool Window::beginSheet(std::shared_ptr<Window> sheet, std::function<void(ModalResponse)> completion) {
    if (!attachSheet(sheet, std::move(completion))) return false;
    if (!Application::shared().modalResponder()) return true;
    std::weak_ptr<Window> weakSelf = sharedAs<Window>();
    std::weak_ptr<Window> weakSheet = sheet;
    foundation::DispatchQueue::main().async([weakSelf, weakSheet] {
        auto self = weakSelf.lock();
        auto s = weakSheet.lock();
        auto responder = Application::shared().modalResponder();
        if (!self || !s || self->attachedSheet_ != s || !responder) return;
        ModalRequest req;
        req.kind = ModalKind::Sheet;
        req.asSheet = true;
        req.window = s.get();
        req.parent = self.get();
        req.messageText = s->title();
        if (auto answer = responder->answer(req)) self->endSheet(s, answer->response);
    });
    return true;
}

void Window::endSheet(const std::shared_ptr<Window> &ending, ModalResponse returnCode) {
    // Held here: the caller's pointer may be attachedSheet_ itself, emptied below.
    const std::shared_ptr<Window> sheet = ending;
    if (!sheet || attachedSheet_ != sheet) return;
    auto keep = sharedAs<Window>();
    attachedSheet_.reset();
    sheet->sheetParent_.reset();
    sheet->orderOut();
    auto completion = std::move(sheetCompletion_);
    sheetCompletion_ = nullptr;
    propertyDidChange("attachedSheet");
    if (visible_ && !closing_) {
        makeKeyWindow();
        // Already key (the sheet's leaving made it so before its end was known here).
        if (isKeyWindow()) giveKeyboardBack();
    }
    tellDelegate([&](WindowDelegate &d) { d.windowDidEndSheet(*this); });
    post(kWindowDidEndSheetNotification);
    if (completion) completion(returnCode);
}

bool Window::setFrameAutosaveName(std::string name) {
    frameAutosaveName_ = std::move(name);
    propertyDidChange("frameAutosaveName");
    if (frameAutosaveName_.empty()) return false;
    if (setFrameUsingName(frameAutosaveName_)) return true;
    saveFrameUsingName(frameAutosaveName_);
    return false;
}

bool Window::setFrameUsingName(const std::string &name) {
    std::string saved = foundation::UserDefaults::standard().string("NSWindow Frame " + name);
    double x, y, w, h;
    char extra;
    if (saved.empty() || std::sscanf(saved.c_str(), "%lf %lf %lf %lf%c", &x, &y, &w, &h, &extra) < 4 || w <= 0 || h <= 0)
        return false;
    // A frame saved on a larger or another screen still opens on this one.
    setFrame(constrainFrameRect({x, y, w, h}));
    return true;
}

void Window::saveFrameUsingName(const std::string &name) const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%g %g %g %g", frame_.minX(), frame_.minY(), frame_.width(), frame_.height());
    foundation::UserDefaults::standard().set("NSWindow Frame " + name, foundation::Value(std::string(buf)));
}

void Window::setAppearance(std::optional<Appearance> appearance) {
    Appearance before = effectiveAppearance();
    appearance_ = std::move(appearance);
    propertyDidChange("appearance");
    if (effectiveAppearance() != before) notifyAppearanceChanged();
}

Appearance Window::effectiveAppearance() const {
    if (appearance_) return *appearance_;
    return Application::shared().effectiveAppearance();
}

void Window::notifyAppearanceChanged() {
    if (contentView_ && !contentView_->appearance()) contentView_->notifyAppearanceChanged();
    if (attachedSheet_ && !attachedSheet_->appearance_) attachedSheet_->notifyAppearanceChanged();
}

void letDialogButtonsTakeKeyboard(Window &dialog) {
    std::shared_ptr<Button> returnButton;
    bool typing = false;
    std::function<void(const std::shared_ptr<View> &)> visit = [&](const std::shared_ptr<View> &v) {
        if (!v) return;
        if (auto button = std::dynamic_pointer_cast<Button>(v); button && !std::dynamic_pointer_cast<PopUpButton>(v)) {
            const auto type = button->buttonType();
            if (button->isBordered() || type == ButtonType::Switch || type == ButtonType::Radio) button->setTakesKeyboardFocus(true);
            if (!returnButton && button->keyEquivalent() == Key::Return && !button->isHidden()) returnButton = button;
        }
        if (auto field = std::dynamic_pointer_cast<TextField>(v); field && field->isEditable() && !field->isHidden()) typing = true;
        if (auto text = std::dynamic_pointer_cast<TextView>(v); text && text->isEditable() && !text->isHidden()) typing = true;
        for (auto &s : v->subviews()) visit(s);
    };
    visit(dialog.contentView());
    if (returnButton && !typing && !dialog.initialFirstResponder().lock()) dialog.setInitialFirstResponder(returnButton);
}

}  // namespace appkit
