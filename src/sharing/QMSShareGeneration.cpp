// The share dialog's engine: the background generation of the shown share and the copy actions.

#include <algorithm>

#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "shell/QMSToast.h"
#include "sharing/QMSShareActions.h"
#include "sharing/QMSShareHooks.h"
#include "sharing/QMSSharePayload.h"
#include "sharing/QMSShareQRCode.h"
#include "sharing/QMSShareQRToken.h"
#include "sharing/QMSShareSummary.h"

using foundation::Data;
using foundation::OperationQueue;

namespace {
constexpr const char *kCopyQRCodeAction = "copyCurrentShareQRCode:";
constexpr const char *kCopyInformationAction = "copyCurrentShareInformation:";
constexpr ToastKind kToastError = 2, kToastSuccess = 3;
}  // namespace

// What the work reads: plain values and copies gathered on the main thread.
struct QMSShareActions::Generation {
    std::weak_ptr<QMSShareActions> owner;
    foundation::Dictionary payload;
    std::int64_t hours = 0;
    std::string password;
    std::weak_ptr<appkit::Panel> window;
    const appkit::Window *windowIdentity = nullptr;
    std::uint64_t revision = 0;
    int style = 0;
    std::string locale, timeZone, iconFolder;
    std::string validUntilFormat, createdFormat, capacityMessage, unableMessage;
    QMSShareCreationContext context;
    std::function<void()> willStart;
};

struct QMSShareActions::Outcome {
    enum class Kind { Success, Capacity, Failure } kind = Kind::Failure;
    std::optional<appkit::Bitmap> bitmap;
    Data png, tiff;
    std::string text, token, password, information, caption;
    foundation::Date expiry;
};

QMSShareCreationContext QMSShareActions::creationContext() const {
    QMSShareCreationContext context = creationContext_ ? *creationContext_ : QMSShareCreationContext::standard({});
    context.hooks = QMSShareStandardPayloadHooks(randomSource_);
    return context;
}

std::string QMSShareActions::interfaceLocale() const {
    return QMSShareLocaleForLanguage(QMSResolveLanguage(pane_->appLanguageSetting().value_or("auto")));
}

std::vector<std::shared_ptr<appkit::Button>> QMSShareActions::dialogButtons() const {
    std::vector<std::shared_ptr<appkit::Button>> buttons;
    auto panel = shareDialogWindow_.lock();
    auto content = panel ? panel->contentView() : nullptr;
    if (!content) return buttons;
    for (const auto &view : content->subviews())
        if (auto button = std::dynamic_pointer_cast<appkit::Button>(view)) buttons.push_back(button);
    return buttons;
}

void QMSShareActions::clearShownShare() {
    shareText_.clear();
    shareQRToken_.clear();
    shareExpirationDate_.reset();
    if (auto view = shareQRCodeView()) view->setImage(nullptr);
    if (auto field = shareCreatedField()) field->setString("");
    if (auto caption = shareValidityCaption()) caption->setStringValue("");
}

void QMSShareActions::regenerateShare(appkit::Object *sender) {
    if (!shareAcknowledged_) return;
    auto field = shareHoursField();
    auto stepper = shareHoursStepper();
    if (field && stepper && sender == static_cast<appkit::Object *>(stepper.get())) field->setIntegerValue(stepper->integerValue());
    const std::int64_t hours = field ? field->integerValue() : std::max<std::int64_t>(shareValidityHours_, 1);
    if (hours < 1 || hours > 99) {
        appkit::Application::shared().beep();
        if (field && stepper) field->setIntegerValue(stepper->integerValue());
        return;
    }
    if (stepper) stepper->setIntegerValue(long(hours));
    if (!sender && !shareCode_.empty() && hours == shareValidityHours_) {
        if (shareGenerating_) return;
        if (auto view = shareQRCodeView(); view && view->image()) return;
    }
    std::string code = shareCode_;
    if (code.empty()) {
        auto drawn = QMSShareRandomCode(std::nullopt, randomSource_);
        if (!drawn) {
            appkit::Application::shared().beep();
            return;
        }
        code = std::move(*drawn);
    }
    cancelShareGeneration();

    shareCode_ = code;
    if (auto codeField = shareCodeField()) codeField->setStringValue(code);
    shareValidityHours_ = hours;
    clearShownShare();
    shareGenerating_ = true;
    if (auto progress = shareProgressIndicator()) progress->startAnimation();
    if (!shareWorkQueue_)
        shareWorkQueue_ = std::make_shared<OperationQueue>(kQMSShareGenerationQueueName, 1, foundation::QoS::UserInitiated);

    auto job = std::make_shared<Generation>();
    job->owner = weak_from_this();
    job->payload = sharePayload_.value_or(foundation::Dictionary{});
    job->hours = hours;
    job->password = code;
    job->window = shareDialogWindow_;
    job->windowIdentity = shareDialogWindow_.lock().get();
    job->revision = shareGenerationRevision_;
    job->style = QMSShareQRStyleForType(job->payload[SharePayloadKey::type].integerValue());
    job->locale = interfaceLocale();
    job->timeZone = timeZone_;
    job->iconFolder = iconResourceFolder_;
    job->validUntilFormat = QMSLocalizedString("Valid until %@");
    job->createdFormat = QMSLocalizedString("Created: %@");
    job->capacityMessage = QMSLocalizedString(kQMSShareCapacityMessage);
    job->unableMessage = QMSLocalizedString(kQMSShareUnableMessage);
    job->context = creationContext();
    job->willStart = generationWillStart_;
    shareGenerationOperation_ = shareWorkQueue_->addOperation([job](const OperationQueue::Operation &operation) {
        if (job->willStart) job->willStart();
        if (operation.isCancelled()) return;
        std::shared_ptr<Outcome> outcome = generate(*job, operation);
        if (!outcome || operation.isCancelled()) return;
        foundation::DispatchQueue::main().async([job, outcome, operation] {
            auto self = job->owner.lock();
            if (!self || operation.isCancelled() || self->shareGenerationRevision_ != job->revision ||
                self->shareDialogWindow_.lock().get() != job->windowIdentity || !self->shareAcknowledged_)
                return;
            self->finishGeneration(*job, *outcome);
        });
    });
}

std::shared_ptr<QMSShareActions::Outcome> QMSShareActions::generate(const Generation &job,
                                                                    const OperationQueue::Operation &operation) {
    auto outcome = std::make_shared<Outcome>();
    auto created = QMSCreateShareTextWithHours(job.payload, job.hours, job.password, job.context);
    if (operation.isCancelled()) return nullptr;
    std::optional<std::string> token;
    if (created && !created->packet.empty()) token = QMSShareQRToken(created->packet);
    if (token) {
        auto message = QMSShareQRMessage(*token);
        if (message && message->size() > kQMSShareMaximumQRMessageBytes) {
            outcome->kind = Outcome::Kind::Capacity;
            return outcome;
        }
    }
    if (!created) {
        const std::size_t jsonLength = foundation::toJSON(foundation::Value(job.payload)).size();
        outcome->kind = jsonLength > kQMSShareMaximumPayloadJSONBytes ? Outcome::Kind::Capacity : Outcome::Kind::Failure;
        return outcome;
    }
    auto icon = QMSShareQRApplicationIcon(job.iconFolder);
    auto bitmap = QMSShareQRCodePremiumWithIconCancellable(token.value_or(""), icon ? &*icon : nullptr, job.style,
                                                           [&operation] { return operation.isCancelled(); });
    if (operation.isCancelled()) return nullptr;
    if (!bitmap) return outcome;

    auto summary = QMSShareCopySummaryWithHours(created->text, created->password, job.hours, created->expiry, job.locale, job.timeZone);
    if (!summary) return outcome;
    outcome->information = QMSShareInformationText(*summary, job.createdFormat, created->expiry, job.hours, job.locale, job.timeZone);
    outcome->caption = foundation::QMSFormat(job.validUntilFormat, QMSShareValidityStamp(created->expiry, job.timeZone));
    auto captioned = QMSShareQRCodeAddCaptions(*bitmap, QMSShareProductWebsite(), outcome->caption);
    auto png = captioned ? captioned->pngData() : std::nullopt;
    auto tiff = captioned ? captioned->tiffData() : std::nullopt;
    if (!png || !tiff) return outcome;
    outcome->kind = Outcome::Kind::Success;
    outcome->bitmap = std::move(bitmap);
    outcome->png = std::move(*png);
    outcome->tiff = std::move(*tiff);
    outcome->text = created->text;
    outcome->token = *token;
    outcome->password = created->password;
    outcome->expiry = created->expiry;
    return outcome;
}

void QMSShareActions::finishGeneration(const Generation &job, const Outcome &outcome) {
    shareGenerationOperation_.reset();
    shareGenerating_ = false;
    if (auto progress = shareProgressIndicator()) progress->stopAnimation();
    if (outcome.kind != Outcome::Kind::Success) {
        QMSToastShow(job.window.lock(), kToastError,
                     outcome.kind == Outcome::Kind::Capacity ? job.capacityMessage : job.unableMessage);
        return;
    }
    if (auto view = shareQRCodeView()) view->setImage(outcome.bitmap->image());
    shareText_ = outcome.text;
    shareQRToken_ = outcome.token;
    shareCode_ = outcome.password;
    shareExpirationDate_ = outcome.expiry;
    if (auto field = shareCreatedField()) field->setString(outcome.information);
    if (auto caption = shareValidityCaption()) caption->setStringValue(outcome.caption);
    shareQRCodePNG_ = outcome.png;
    shareQRCodeTIFF_ = outcome.tiff;
    setShareCopyEnabled(true);
}

void QMSShareActions::cancelShareGeneration() {
    ++shareGenerationRevision_;
    if (shareGenerationOperation_) shareGenerationOperation_->cancel();
    if (shareWorkQueue_) shareWorkQueue_->cancelAllOperations();
    shareGenerationOperation_.reset();
    shareGenerating_ = false;
    shareQRCodePNG_.clear();
    shareQRCodeTIFF_.clear();
    if (auto progress = shareProgressIndicator()) progress->stopAnimation();
    setShareCopyEnabled(false);
}

void QMSShareActions::setShareCopyEnabled(bool flag) {
    for (const auto &button : dialogButtons()) {
        const std::string &action = button->action().name;
        if (action == kCopyQRCodeAction || action == kCopyInformationAction) button->setEnabled(flag && shareAcknowledged_);
    }
}

bool QMSShareActions::prepareCurrentShareForCopy() {
    if (!shareAcknowledged_ || shareGenerating_) return false;
    if (auto panel = shareDialogWindow(); panel && !panel->endEditing()) {
        appkit::Application::shared().beep();
        return false;
    }
    if (!QMSShareNontrivialCode(shareCode_)) {
        appkit::Application::shared().beep();
        return false;
    }
    regenerateShare(nullptr);
    auto view = shareQRCodeView();
    return view && view->image() && !shareQRToken_.empty();
}

void QMSShareActions::copyCurrentShareQRCode(appkit::Object *) {
    if (!prepareCurrentShareForCopy()) return;
    appkit::PasteboardItem item;
    const bool pngTaken = !shareQRCodePNG_.empty() && item.setData(shareQRCodePNG_, appkit::kPasteboardTypePNG);
    const bool tiffTaken = !shareQRCodeTIFF_.empty() && item.setData(shareQRCodeTIFF_, appkit::kPasteboardTypeTIFF);
    bool written = false;
    if (pngTaken && tiffTaken) {
        auto board = appkit::Pasteboard::general();
        board->clearContents();
        written = board->writeObjects({item});
    }
    QMSToastShow(shareDialogWindow(), written ? kToastSuccess : kToastError,
                 written ? QMSLocalizedString("Copy complete") : QMSLocalizedString(kQMSShareCopyFailedMessage));
}

void QMSShareActions::copyCurrentShareInformation(appkit::Object *) {
    if (!prepareCurrentShareForCopy()) return;
    auto field = shareCreatedField();
    const std::string information = field ? field->string() : std::string();
    if (information.empty()) return;
    auto board = appkit::Pasteboard::general();
    board->clearContents();
    const bool written = board->setString(information);
    QMSToastShow(shareDialogWindow(), written ? kToastSuccess : kToastError,
                 written ? QMSLocalizedString("Copy complete") : QMSLocalizedString(kQMSShareCopyFailedMessage));
}
