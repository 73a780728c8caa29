// The share dialog: its views, consent, opening and closing, the menu item that opens it, and
// the registration of the pane's share actions.

#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "sharing/QMSShareActions.h"
#include "sharing/QMSShareHoursFormatter.h"
#include "sharing/QMSSharePayload.h"
#include "sharing/QMSShareSummary.h"

using namespace appkit;

namespace {

constexpr const char *kCloseAction = "closeShareDialog:";

std::shared_ptr<TextField> label(const std::string &text, Rect frame, double size, bool wrapping = false) {
    auto field = wrapping ? TextField::wrappingLabelWithString(text) : TextField::labelWithString(text);
    field->setFrame(frame);
    field->setFont(Font::systemFont(size));
    return field;
}

std::shared_ptr<Button> pushButton(const std::string &title, Rect frame, Action action) {
    auto button = Button::withTitle(title, std::move(action));
    button->setFrame(frame);
    button->setFont(Font::systemFont(12));
    return button;
}

// The consent text's attributes at a size: label colour, line spacing 2, paragraph spacing 4.
TextAttributes consentAttributes(double size) {
    ParagraphStyle style;
    style.lineSpacing = 2;
    style.paragraphSpacing = 4;
    TextAttributes attributes;
    attributes.font = Font::systemFont(size);
    attributes.foregroundColor = Color::labelColor();
    attributes.paragraphStyle = style;
    return attributes;
}

}  // namespace

double QMSShareConsentTextSize(const std::string &text) {
    double size = 13;
    while (size > 11) {
        TextLayout layout;
        layout.setText(AttributedString(text, consentAttributes(size)), Font::systemFont(size), Color::labelColor());
        layout.setWidth(280);
        if (layout.height() <= 272) break;
        size -= 0.5;
    }
    return size;
}

double QMSSharePasswordLabelSize(const std::string &title) {
    return TextMetrics::shared().lineWidth(title, Font::systemFont(12)) > 152 ? 11 : 12;
}

namespace {

// Centres the views of a row on the vertical middle of its last view; text fields take the
// height of their natural size.
void alignRow(const std::vector<std::shared_ptr<View>> &row) {
    const double middle = row.back()->frame().midY();
    for (const auto &view : row) {
        Rect frame = view->frame();
        if (auto field = std::dynamic_pointer_cast<TextField>(view)) frame.size.height = std::ceil(field->intrinsicContentSize().height);
        frame.origin.y = middle - frame.height() / 2;
        view->setFrame(frame);
    }
}

}  // namespace

Action QMSShareActions::shareAction(const char *name, void (QMSShareActions::*method)(Object *)) {
    std::weak_ptr<QMSShareActions> weakSelf = weak_from_this();
    return Action(name, [weakSelf, method](Object *sender) {
        if (auto self = weakSelf.lock()) ((*self).*method)(sender);
    });
}

void QMSShareActions::registerActions(Responder &responder) {
    const std::pair<const char *, void (QMSShareActions::*)(Object *)> actions[] = {
        {"contextGenerateShare:", &QMSShareActions::contextGenerateShare},
        {"contextQuickGenerateShare:", &QMSShareActions::contextQuickGenerateShare},
        {kCloseAction, &QMSShareActions::closeShareDialog},
        {"updateShareConsent:", &QMSShareActions::updateShareConsent},
        {"regenerateShare:", &QMSShareActions::regenerateShare},
        {"randomizeShareCode:", &QMSShareActions::randomizeShareCode},
        {"copyCurrentShareQRCode:", &QMSShareActions::copyCurrentShareQRCode},
        {"copyCurrentShareInformation:", &QMSShareActions::copyCurrentShareInformation},
    };
    for (const auto &[name, method] : actions) responder.registerAction(name, shareAction(name, method).handler);
}

void QMSShareActions::addShareActionsForConnection(const QMSConnection::Pointer &item, Menu &menu, bool enabled,
                                                   const std::shared_ptr<Responder> &target) {
    // The dialog, and beside it the one-hour share put on the clipboard without one.
    for (const auto &[title, action] : {std::pair{QMS_LOCALIZABLE("Generate Share QR Code"), "contextGenerateShare:"},
                                        std::pair{QMS_LOCALIZABLE("Copy One-Hour Share"), "contextQuickGenerateShare:"}}) {
        auto menuItem = MenuItem::make(QMSLocalizedString(title), Action(action), "");
        menuItem->setTarget(target);
        menuItem->setRepresentedObject(item);
        menuItem->setEnabled(enabled);
        menu.addItem(menuItem);
    }
}

void QMSShareActions::buildDialogViews(Panel &panel) {
    auto content = View::make({0, 0, 560, 696});
    panel.setContentView(content);
    auto information = label(QMSLocalizedString("The six-digit share password is required to restore this share. Anyone who "
                                                "receives both the QR code and password can use it. Credentials, private keys, "
                                                "scripts, and trusted host keys are excluded."),
                             {20, 626, 520, 58}, 12, true);
    information->setTextColor(Color::secondaryLabelColor());
    content->addSubview(information);

    auto qrView = std::make_shared<ImageView>(Rect{120, 278, 320, 320});
    qrView->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    qrView->setHidden(true);
    content->addSubview(qrView);

    auto progress = ProgressIndicator::make({268, 422, 24, 24});
    progress->setStyle(ProgressIndicatorStyle::Spinning);
    progress->setDisplayedWhenStopped(false);
    content->addSubview(progress);

    auto website = label(QMSShareProductWebsite(), {20, 598, 520, 20}, 12);
    website->setTextColor(Color::secondaryLabelColor());
    website->setAlignment(TextAlignment::Center);
    website->setHidden(true);
    content->addSubview(website);

    auto validity = label("", {20, 258, 520, 20}, 11, true);
    validity->setTextColor(Color::secondaryLabelColor());
    validity->setAlignment(TextAlignment::Center);
    validity->setHidden(true);
    content->addSubview(validity);

    auto scroll = ScrollView::make({20, 165, 520, 78});
    scroll->setBorderType(BorderType::BezelBorder);
    scroll->setHasVerticalScroller(true);
    scroll->setAutohidesScrollers(true);
    scroll->setScrollerStyle(ScrollerStyle::Overlay);
    auto created = TextView::make({0, 0, scroll->contentSize().width, scroll->contentSize().height});
    created->setEditable(false);
    created->setSelectable(true);
    created->setRichText(false);
    created->setFont(Font::systemFont(12));
    created->setTextColor(Color::secondaryLabelColor());
    created->setBackgroundColor(Color::textBackgroundColor());
    created->setTextContainerInset({8, 6});
    created->setAutoresizingMask(Autoresizing::WidthSizable);
    scroll->setDocumentView(created);
    content->addSubview(scroll);

    auto validityLabel = label(QMSLocalizedString("Validity"), {20, 129, 152, 20}, 12);
    content->addSubview(validityLabel);

    auto hours = TextField::make({178, 125, 80, 26});
    auto formatter = std::make_shared<QMSShareHoursFormatter>();
    formatter->allowsFloats = false;
    formatter->minimum = 1;
    formatter->maximum = 99;
    hours->setFormatter(formatter);
    hours->setIntegerValue(1);
    hours->setAlignment(TextAlignment::Center);
    hours->setEditable(true);
    hours->setAction(shareAction("regenerateShare:", &QMSShareActions::regenerateShare));
    content->addSubview(hours);

    auto stepper = Stepper::make({261, 126, 19, 25});
    stepper->setMinValue(1);
    stepper->setMaxValue(99);
    stepper->setValueWraps(false);
    stepper->setIntegerValue(1);
    stepper->setAction(shareAction("regenerateShare:", &QMSShareActions::regenerateShare));
    content->addSubview(stepper);

    auto hoursLabel = label(QMSLocalizedString("Hours"), {284, 129, 50, 20}, 12);
    content->addSubview(hoursLabel);
    auto regenerate = pushButton(QMSLocalizedString("Regenerate"), {340, 124, 200, 28},
                                 shareAction("regenerateShare:", &QMSShareActions::regenerateShare));
    content->addSubview(regenerate);

    const std::string passwordTitle = QMSLocalizedString("Share password");
    auto passwordLabel = label(passwordTitle, {20, 89, 152, 20}, QMSSharePasswordLabelSize(passwordTitle));
    content->addSubview(passwordLabel);

    auto code = TextField::make({178, 85, 80, 26});
    code->setEditable(false);
    code->setSelectable(true);
    code->setDrawsBackground(true);
    code->setBackgroundColor(Color::controlColor());
    code->setAlignment(TextAlignment::Center);
    code->setFont(Font::monospacedDigitSystemFont(15, FontWeight::Semibold));
    code->setToolTip(QMSLocalizedString("The share password is randomly generated and cannot be edited."));
    content->addSubview(code);
    auto random = pushButton(QMSLocalizedString("Random password"), {340, 84, 200, 28},
                             shareAction("randomizeShareCode:", &QMSShareActions::randomizeShareCode));
    content->addSubview(random);

    auto separator = std::make_shared<Box>(Rect{20, 59, 520, 1});
    separator->setBoxType(BoxType::Separator);
    content->addSubview(separator);

    auto copyCode = pushButton(QMSLocalizedString("Copy QR Code"), {20, 16, 166, 32},
                               shareAction("copyCurrentShareQRCode:", &QMSShareActions::copyCurrentShareQRCode));
    copyCode->setKeyEquivalent(Key::Return);
    content->addSubview(copyCode);
    content->addSubview(pushButton(QMSLocalizedString("Copy Share Text"), {197, 16, 166, 32},
                                   shareAction("copyCurrentShareInformation:", &QMSShareActions::copyCurrentShareInformation)));
    auto close = pushButton(QMSLocalizedString("Close"), {374, 16, 166, 32}, shareAction(kCloseAction, &QMSShareActions::closeShareDialog));
    close->setKeyEquivalent(Key::Escape);
    content->addSubview(close);

    auto overlay = std::make_shared<Box>(Rect{120, 254, 320, 368});
    overlay->setBoxType(BoxType::Custom);
    overlay->setBorderWidth(1);
    overlay->setBorderColor(Color::separatorColor());
    overlay->setFillColor(Color::controlBackgroundColor());
    overlay->setCornerRadius(8);
    overlay->setContentViewMargins({0, 0});
    const std::string consent = QMSLocalizedString(kQMSShareConsentText);
    const double consentSize = QMSShareConsentTextSize(consent);
    auto consentText = label("", {20, 76, 280, 272}, consentSize, true);
    consentText->setAttributedStringValue(AttributedString(consent, consentAttributes(consentSize)));
    overlay->contentView()->addSubview(consentText);
    auto checkbox = Button::checkbox(QMSLocalizedString("I understand and agree"),
                                     shareAction("updateShareConsent:", &QMSShareActions::updateShareConsent));
    checkbox->setFrame({20, 40, 280, 24});
    checkbox->setFont(Font::systemFont(13));
    checkbox->setState(ControlStateValue::Off);
    overlay->contentView()->addSubview(checkbox);
    content->addSubview(overlay);

    alignRow({validityLabel, hours, stepper, hoursLabel, regenerate});
    alignRow({passwordLabel, code, random});

    shareQRCodeView_ = qrView;
    shareProgressIndicator_ = progress;
    shareURLCaption_ = website;
    shareValidityCaption_ = validity;
    shareCreatedField_ = created;
    shareHoursField_ = hours;
    shareHoursStepper_ = stepper;
    shareCodeField_ = code;
    shareConsentOverlay_ = overlay;
    shareConsentButton_ = checkbox;
}

void QMSShareActions::setDialogControlsEnabled(bool enabled) {
    for (const auto &button : dialogButtons())
        if (button->action().name != kCloseAction) button->setEnabled(enabled);
    for (const std::shared_ptr<Control> &control :
         std::initializer_list<std::shared_ptr<Control>>{shareHoursField(), shareHoursStepper(), shareCodeField()})
        if (control) control->setEnabled(enabled);
}

std::shared_ptr<Panel> QMSShareActions::makeShareDialog(const foundation::Dictionary &payload) {
    auto panel = Panel::make({0, 0, 560, 696}, WindowStyle::Titled | WindowStyle::Closable);
    panel->setTitle(foundation::QMSFormat(QMSLocalizedString("Generate %@ Share QR Code"),
                                          QMSShareTypeName(payload[SharePayloadKey::type].integerValue())));
    panel->setReleasedWhenClosed(false);
    shareDialogWindow_ = panel;
    shareAcknowledged_ = false;
    buildDialogViews(*panel);
    setDialogControlsEnabled(false);
    sharePayload_ = payload;
    return panel;
}

void QMSShareActions::runShareDialog(const std::shared_ptr<Panel> &panel) {
    panel->center();
    auto &application = Application::shared();
    foundation::ObserverToken observer = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowWillCloseNotification, panel.get(), foundation::DispatchQueue::main(),
        [](const foundation::Notification &) { Application::shared().stopModal(); });
    application.runModalForWindow(panel);
    observer = {};
    cancelShareGeneration();
    panel->orderOut();
    sharePayload_.reset();
    shareText_.clear();
    shareQRToken_.clear();
    shareCode_.clear();
    shareExpirationDate_.reset();
    shareValidityHours_ = 0;
    shareAcknowledged_ = false;
    shareConsentOverlay_.reset();
    shareConsentButton_.reset();
    shareDialogWindow_.reset();
}

std::optional<foundation::Dictionary> QMSShareActions::sharePayloadForSender(Object *sender) {
    auto *item = dynamic_cast<MenuItem *>(sender);
    if (!item) return std::nullopt;
    if (auto *connection = std::any_cast<QMSConnection::Pointer>(&item->representedObject()))
        return sharePayloadForConnection(*connection);
    if (auto *proxyID = std::any_cast<std::string>(&item->representedObject())) return sharePayloadForConnection(*proxyID);
    return std::nullopt;
}

void QMSShareActions::contextGenerateShare(Object *sender) {
    std::optional<foundation::Dictionary> payload = sharePayloadForSender(sender);
    if (!payload) {
        auto alert = Alert::make();
        alert->setMessageText(QMSLocalizedString(kQMSShareUnableMessage));
        alert->setInformativeText(shareGenerationProblem_.empty()
                                      ? QMSLocalizedString("Check the connection address and ports, then try again.")
                                      : shareGenerationProblem_);
        alert->addButtonWithTitle(QMSLocalizedString("OK"));
        alert->runModal();
        return;
    }
    runShareDialog(makeShareDialog(*payload));
}

void QMSShareActions::updateShareConsent(Object *) {
    auto checkbox = shareConsentButton();
    auto panel = shareDialogWindow();
    shareAcknowledged_ = checkbox && checkbox->isOn();
    if (shareAcknowledged_ && panel) panel->makeFirstResponder(nullptr);
    if (auto overlay = shareConsentOverlay()) overlay->setHidden(shareAcknowledged_);
    for (const std::shared_ptr<View> &view :
         std::initializer_list<std::shared_ptr<View>>{shareURLCaption(), shareValidityCaption(), shareQRCodeView()})
        if (view) view->setHidden(!shareAcknowledged_);
    setDialogControlsEnabled(shareAcknowledged_);
    if (!shareAcknowledged_) {
        cancelShareGeneration();
        shareCode_.clear();
        clearShownShare();
        if (auto code = shareCodeField()) code->setStringValue("");
        return;
    }
    regenerateShare(nullptr);
}

void QMSShareActions::closeShareDialog(Object *) {
    cancelShareGeneration();
    Application::shared().stopModal();
    if (auto panel = shareDialogWindow()) panel->orderOut();
}
