#include "platform/appkit/Alert.h"

#include "platform/appkit/Application.h"
#include "platform/foundation/Dispatch.h"

namespace appkit {

Alert::Alert()
    : suppression_(Button::checkbox("Do not show this message again")),
      window_(std::make_shared<Panel>(Rect{0, 0, 420, 150}, WindowStyle::Titled)) {}

std::shared_ptr<Button> Alert::addButtonWithTitle(const std::string &title) {
    auto b = Button::withTitle(title);
    ModalResponse code = Response::AlertFirstButton + ModalResponse(buttons_.size());
    b->setTag(code);
    if (buttons_.empty())
        b->setKeyEquivalent(Key::Return);
    else if (title == "Cancel")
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

ModalResponse Alert::cancelResponse() const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->keyEquivalent() == Key::Escape) return Response::AlertFirstButton + ModalResponse(i);
    return Response::Cancel;
}

ModalRequest Alert::request(bool asSheet) {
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
        // The responder drives the alert window itself (clicking a button ends it).
        code = Application::shared().runModalForWindow(window_);
    }
    window_->orderOut();
    lastResponse_ = code;
    return code;
}

void Alert::endWith(ModalResponse code) {
    lastResponse_ = code;
    if (auto parent = window_->sheetParent())
        parent->endSheet(window_, code);
    else if (Application::shared().modalWindow() == window_)
        Application::shared().stopModalWithCode(code);
}

void Alert::beginSheetModal(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion) {
    if (buttons_.empty()) addButtonWithTitle("OK");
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

}  // namespace appkit
