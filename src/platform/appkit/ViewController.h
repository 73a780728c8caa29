#pragma once
// View controllers (lazy view loading, appear/disappear hooks, children) and window controllers.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Event.h"
#include "platform/appkit/Geometry.h"
#include "platform/appkit/Window.h"

namespace appkit {

class View;

class ViewController : public Responder {
public:
    ViewController() = default;
    ~ViewController() override;

    // The view, loaded on first use (loadView, then viewDidLoad).
    std::shared_ptr<View> view();
    std::shared_ptr<View> viewIfLoaded() const { return view_; }
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<View> view);
    // Creates the view; the default makes a plain 480x270 view.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}
    virtual void viewDidDisappear() {}
    virtual void viewWillLayout() {}
    virtual void viewDidLayout() {}
    // Runs the appear hooks once (no-op while already appeared); children whose views are in a
    // shown window follow. The toolkit calls it when the view enters a shown window's tree, by
    // hand or as a content view, or when the window holding it is shown: owners don't.
    void beginAppearance();
    // Runs the disappear hooks once (no-op while not appeared); children follow. The toolkit
    // calls it when the view leaves the window's tree (the view still in place) or the window
    // hides or closes.
    void endAppearance();
    bool isAppeared() const { return appeared_; }

    APPKIT_PROPERTY(std::string, title, setTitle)
    APPKIT_PROPERTY(std::any, representedObject, setRepresentedObject)
    APPKIT_PROPERTY(Size, preferredContentSize, setPreferredContentSize)
public:
    const std::vector<std::shared_ptr<ViewController>> &children() const { return children_; }
    void addChild(std::shared_ptr<ViewController> child);
    void insertChild(std::shared_ptr<ViewController> child, size_t index);
    void removeChildAt(size_t index);
    void removeFromParent();
    std::shared_ptr<ViewController> parent() const { return parent_.lock(); }
    std::shared_ptr<Responder> nextResponder() const override;

    // Presents controller's view in a sheet on this view's window.
    void presentAsSheet(const std::shared_ptr<ViewController> &controller);
    // Ends the sheet or window this controller was presented in.
    void dismiss();
    // The window presenting this controller's view, if any.
    std::shared_ptr<Window> presentedWindow() const { return presentedIn_.lock(); }

private:
    std::shared_ptr<View> view_;
    std::vector<std::shared_ptr<ViewController>> children_;
    std::weak_ptr<ViewController> parent_;
    std::weak_ptr<Window> presentedIn_;
    bool appeared_ = false, loading_ = false;
};

class WindowController : public Responder {
public:
    explicit WindowController(std::shared_ptr<Window> window = nullptr);
    ~WindowController() override;

    // The window, loaded on first use (loadWindow, then windowDidLoad).
    std::shared_ptr<Window> window();
    void setWindow(std::shared_ptr<Window> window);
    bool isWindowLoaded() const { return window_ != nullptr; }
    // Creates the window; the default makes a standard 480x270 window.
    virtual void loadWindow();
    virtual void windowDidLoad() {}
    // Brings the window to the front and makes it key.
    virtual void showWindow();
    void close();
    std::shared_ptr<ViewController> contentViewController() { return window()->contentViewController(); }
    void setContentViewController(std::shared_ptr<ViewController> vc) { window()->setContentViewController(std::move(vc)); }
    APPKIT_PROPERTY(std::string, windowFrameAutosaveName, setWindowFrameAutosaveName)
public:
    std::shared_ptr<Responder> nextResponder() const override;

private:
    std::shared_ptr<Window> window_;
    bool loading_ = false;
};

}  // namespace appkit
