/*
 * Builds a controller's view or window on first request and keeps the links between controllers,
 * views, windows and parents in step. Both lazy getters run an overridable load hook, which ends
 * in the setter that stores the object and points it back at the controller, and then the did-load
 * hook. The appear and disappear calls work down the child tree, with a flag in each controller
 * against repeats. Parents own their children while the links back are weak and come from
 * sharedAs, so a controller should have an owner before it is linked.
 */
#include "platform/appkit/ViewController.h"

#include <algorithm>

#include "platform/appkit/Application.h"
#include "platform/appkit/View.h"

namespace appkit {

ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() {
    // The flag stops recursion: a loadView that itself calls view() gets the current view_, null
    // until setView has run, instead of loading again.
    if (!view_ && !loading_) {
        loading_ = true;
        loadView();
        // An override of loadView that sets no view still ends up with the default one.
        if (!view_) setView(std::make_shared<View>(Rect{0, 0, 480, 270}));
        loading_ = false;
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() { setView(std::make_shared<View>(Rect{0, 0, 480, 270})); }

void ViewController::setView(std::shared_ptr<View> view) {
    // The old view must lose its link first, or it would go on naming this controller; setting the
    // same view again simply relinks it below.
    if (view_) view_->viewController_.reset();
    view_ = std::move(view);
    if (view_) view_->viewController_ = sharedAs<ViewController>();
    propertyDidChange("view");
}

void ViewController::beginAppearance() {
    if (appeared_) return;
    view();
    viewWillAppear();
    appeared_ = true;
    viewDidAppear();
    // Children whose views are in a shown window follow (the others appear with their views).
    auto children = children_;
    // Walks a copy, since a child's hooks may add or remove children.
    for (auto &c : children)
        if (c->view_)
            if (auto w = c->view_->window(); w && w->isVisible()) c->beginAppearance();
}

void ViewController::endAppearance() {
    if (!appeared_) return;
    viewWillDisappear();
    appeared_ = false;
    viewDidDisappear();
    auto children = children_;
    // A child that never appeared returns at once, so no window test is needed here.
    for (auto &c : children) c->endAppearance();
}

void ViewController::addChild(std::shared_ptr<ViewController> child) { insertChild(std::move(child), children_.size()); }

void ViewController::insertChild(std::shared_ptr<ViewController> child, size_t index) {
    if (!child) return;
    child->removeFromParent();
    child->parent_ = sharedAs<ViewController>();
    // The index counts positions after the removal above. With children A, B, C, addChild(A)
    // passes 3, the removal leaves two, and the clamp to 2 gives B, C, A.
    children_.insert(children_.begin() + long(std::min(index, children_.size())), child);
    propertyDidChange("children");
}

void ViewController::removeChildAt(size_t index) {
    if (index >= children_.size()) return;
    // Comes before the erase, which may destroy the child and shifts the later ones down.
    children_[index]->parent_.reset();
    children_.erase(children_.begin() + long(index));
    propertyDidChange("children");
}

void ViewController::removeFromParent() {
    auto p = parent();
    if (!p) return;
    auto it = std::find_if(p->children_.begin(), p->children_.end(), [this](auto &c) { return c.get() == this; });
    if (it != p->children_.end()) p->removeChildAt(size_t(it - p->children_.begin()));
}

std::shared_ptr<Responder> ViewController::nextResponder() const {
    if (view_)
        if (auto s = view_->superview()) return s;
    if (view_)
        if (auto w = view_->window()) return w;
    return Responder::nextResponder();
}

void ViewController::presentAsSheet(const std::shared_ptr<ViewController> &controller) {
    auto host = view()->window();
    if (!host || !controller) {
        log("presentAsSheet: the presenting view is not in a window");
        return;
    }
    // Loaded before the size is read, so that viewDidLoad can still set the preferred size. If
    // either side is not positive the view's frame replaces both: 600x0 with the default view
    // gives 480x270.
    auto v = controller->view();
    Size size = controller->preferredContentSize();
    if (size.width <= 0 || size.height <= 0) size = v->frame().size;
    auto sheet = Window::make({0, 0, size.width, size.height}, WindowStyle::Titled | WindowStyle::DocModalWindow);
    sheet->setContentViewController(controller);
    controller->presentedIn_ = sheet;
    host->beginSheet(sheet, {});
}

void ViewController::dismiss() {
    auto w = presentedIn_.lock();
    if (!w) return;
    if (auto parentWindow = w->sheetParent())
        parentWindow->endSheet(w, Response::Cancel);
    else
        w->close();
    presentedIn_.reset();
}

// --- WindowController

WindowController::WindowController(std::shared_ptr<Window> window) : window_(std::move(window)) {}
WindowController::~WindowController() = default;

std::shared_ptr<Window> WindowController::window() {
    if (!window_ && !loading_) {
        loading_ = true;
        loadWindow();
        if (!window_) setWindow(Window::make());
        loading_ = false;
        windowDidLoad();
    }
    // A window given to the constructor is linked back once this controller has an owner.
    if (window_ && window_->windowController().get() != this)
        if (auto self = sharedAs<WindowController>()) window_->setWindowController(self);
    return window_;
}

void WindowController::loadWindow() { setWindow(Window::make()); }

void WindowController::setWindow(std::shared_ptr<Window> window) {
    window_ = std::move(window);
    if (window_) window_->setWindowController(sharedAs<WindowController>());
    propertyDidChange("window");
}

void WindowController::showWindow() {
    auto w = window();
    // The controller's autosave name applies to its window the first time it shows.
    if (!windowFrameAutosaveName().empty() && w->frameAutosaveName() != windowFrameAutosaveName())
        w->setFrameAutosaveName(windowFrameAutosaveName());
    w->makeKeyAndOrderFront();
}

void WindowController::close() {
    // Uses the field, not window(), so closing never loads a window just to close it.
    if (window_) window_->close();
}

std::shared_ptr<Responder> WindowController::nextResponder() const {
    if (auto n = Responder::nextResponder()) return n;
    return nullptr;
}

}  // namespace appkit
