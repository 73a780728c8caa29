// The security section's one-time codes: binding an authenticator (otpauth URI, QR code, the
// recommended app), unbinding, and showing and saving the recovery codes.

#include <cmath>
#include <ctime>

#include "applock/QMSAppSecurity.h"
#include "applock/QMSSecuritySection.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/system/ComputerName.h"
#include "platform/system/QRCodeGenerator.h"
#include "platform/system/Workspace.h"

using appkit::Button;
using appkit::Rect;
using appkit::TextField;

namespace {

// A code 29 modules wide becomes a 145 x 145 pixel bitmap. Whole pixels per module keep the module
// edges sharp before the image view scales the result.
constexpr int kModulePixels = 5;

std::string joined(const std::vector<std::string> &codes) {
    std::string text;
    // The line break goes in front of a code once text holds something, so two codes "a" and "b"
    // give "a", a break and "b", with no break at the end. An empty list gives an empty string.
    for (const auto &code : codes) text += (text.empty() ? "" : "\n") + code;
    return text;
}

}  // namespace

// ---- otpauth URI and QR code -----------------------------------------------------------------------

std::string QMSSecuritySection::otpAuthLabel() {
    // Each fallback is tried when the one before gave an empty string, so the label has some
    // machine name after the "@", in the last case "Mac".
    std::string name = sys::ComputerName::current();
    if (name.empty()) name = sys::ComputerName::hostName();
    if (name.empty()) name = "Mac";
    return "Tallowgate @ " + name;
}

std::string QMSSecuritySection::otpAuthURI(const std::string &base32Secret) {
    // The label contains spaces, an "@" and whatever the user called the computer, so it is
    // escaped before it enters the path; the Base32 secret goes in as it is. An authenticator
    // computes its codes from the algorithm, digits and period given here, so they have to agree
    // with the check made when a code is entered.
    return foundation::QMSFormat("otpauth://totp/Tallowgate:%@?secret=%@&issuer=Tallowgate&algorithm=SHA1&digits=6&period=30",
                                 foundation::escapedPathSegment(otpAuthLabel()), base32Secret);
}

// Encodes the URI's bytes as a QR code and paints it module by module. An empty result means that
// the code or its canvas could not be made; bindOTP then still shows the secret as text for typing
// in.
std::optional<appkit::Bitmap> QMSSecuritySection::otpQRBitmap(const std::string &uri) {
    const foundation::Data bytes(uri.begin(), uri.end());
    auto code = sys::QRCodeGenerate(bytes, sys::QRCorrectionLevel::M);
    if (!code) return std::nullopt;
    const int side = code->width * kModulePixels;
    appkit::CairoGraphicsContext canvas(side, side);
    // A canvas that did not get the requested width is treated as failed, before anything is
    // drawn.
    if (canvas.width() != side) return std::nullopt;
    // Device space: origin at the top left, as the modules are numbered.
    canvas.setFillColor(appkit::Color::deviceRGB(1, 1, 1));
    // White covers the whole square first, so the loop below has to paint just the dark modules.
    canvas.fillRect(Rect{0, 0, double(side), double(side)});
    canvas.setFillColor(appkit::Color::deviceRGB(0, 0, 0));
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->dark(x, y))
                canvas.fillRect(Rect{double(x * kModulePixels), double(y * kModulePixels), double(kModulePixels), double(kModulePixels)});
    return appkit::Bitmap::fromContext(canvas);
}

// Builds the suggested name from the local time, with the fraction of a second dropped. Two calls
// within the same second give the same name.
std::string QMSSecuritySection::recoveryCodesFileName(double wallTime) {
    const std::time_t seconds = static_cast<std::time_t>(wallTime);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The stamp is eight date digits, an underscore and six time digits: 15 characters and the
    // terminator, well within 32.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return foundation::QMSFormat("TALLOWGATE_OTP_RECOVERY_%@.txt", std::string(stamp));
}

void QMSSecuritySection::open2FASAuthenticatorWebsite() {
    // If the address does not parse, the click does nothing.
    if (auto url = foundation::URL::parse(QMSRecommendedAuthenticatorURL)) sys::Workspace::openURL(*url);
}

// ---- Binding and unbinding -------------------------------------------------------------------------------

void QMSSecuritySection::toggleOTP() {
    // Both forms may ask for the current master password, so without one there is nothing to bind
    // or unbind. The same exit keeps a second form from opening over one that is up. The controls
    // are refreshed because neither path changed the setting.
    if (activeSecurityAlert_ || !QMSAppSecurity::hasMasterPassword()) {
        refreshSecurityControls();
        return;
    }
    if (QMSAppSecurity::isOTPEnabled())
        unbindOTP();
    else
        bindOTP();
}

// Makes a secret, shows it as QR code and text, and hands it to the enable call once the user has
// typed a code computed from it. Cancelling therefore makes no enable call. With biometrics
// available the form has no password field and the result arrives later through a callback;
// without them the password and code are checked at once.
void QMSSecuritySection::bindOTP() {
    auto secret = QMSAppSecurity::newOTPSecret();
    if (!secret) {
        securityMessage(QMSLocalizedString("Could not create an OTP secret."), true);
        refreshSecurityControls();
        return;
    }
    const std::string base32 = QMSAppSecurity::base32StringForOTPSecret(*secret);
    // The bitmap may be missing; the image view then gets a null image and the text label below
    // carries the secret alone.
    bindingQR_ = otpQRBitmap(otpAuthURI(base32));
    bindingSecret_ = base32;
    // Read once and captured by the validation, so the fields on the form and the check that reads
    // them cannot disagree if availability changes while the form is up.
    const bool touchID = QMSAppSecurity::isBiometricAvailable();

    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("Bind OTP Authenticator"));
    alert->setInformativeText(QMSLocalizedString("Scan the code with an authenticator, then enter its current six-digit code."));
    auto bind = alert->addButtonWithTitle(QMSLocalizedString("Bind"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    // The extra 55 points make room for the password field, which sits at 99, 55 above the code
    // field at 44. The QR code and secret hang from the top, so they move up with the height: the
    // secret is at 120 without the password field and at 175 with it.
    const double height = touchID ? 288 : 343;
    auto accessory = std::make_shared<appkit::View>(Rect{0, 0, 340, height});
    auto qr = appkit::ImageView::withImage(bindingQR_ ? bindingQR_->image() : nullptr);
    qr->setFrame({100, height - 140, 140, 140});
    qr->setImageScaling(appkit::ImageScaling::ProportionallyUpOrDown);
    qr->setAccessibilityLabel(QMSLocalizedString("Bind OTP Authenticator"));
    auto secretLabel = TextField::labelWithString(base32);
    secretLabel->setFrame({0, height - 168, 340, 24});
    secretLabel->setAlignment(appkit::TextAlignment::Center);
    secretLabel->setSelectable(true);
    secretLabel->setEditable(false);
    accessory->addSubview(qr);
    accessory->addSubview(secretLabel);
    // Stays null when biometrics are used; the validation touches it just on the other path.
    std::shared_ptr<appkit::SecureTextField> password;
    if (!touchID) password = securityPasswordFieldWithLabel(QMSLocalizedString("Current Master Password"), *accessory, 99);
    auto code = securityCodeFieldWithLabel(QMSLocalizedString("OTP Code"), *accessory, 44);

    // The recommended app: a link and its logo, centred together.
    const std::string recommended = QMSLocalizedString("Recommended");
    const appkit::Font linkFont = appkit::Font::systemFont(13);
    const double linkWidth = std::ceil(appkit::TextMetrics::shared().lineWidth(recommended, linkFont)) + 4;
    // Centres link, gap of 8 and logo of 118 in the 340 wide form. A text 80.3 wide gives
    // linkWidth 85, so left is floor((340 - 211) / 2) = 64, the logo starts at 157 and ends at
    // 275.
    const double left = std::floor((340 - (linkWidth + 8 + 118)) / 2);
    auto link = Button::withTitle(recommended);
    link->setBordered(false);
    appkit::TextAttributes linkStyle;
    linkStyle.font = linkFont;
    linkStyle.foregroundColor = appkit::Color::linkColor();
    linkStyle.underlineStyle = 1;
    link->setAttributedTitle(appkit::AttributedString(recommended, linkStyle));
    link->setFrame({left, 0, linkWidth, 36});
    auto logo = appkit::ImageView::withImage(appkit::Image::named("2fas_auth_logo"));
    logo->setFrame({left + linkWidth + 8, 1.5, 118, 33});
    // An untitled, borderless button laid over the logo makes the picture clickable. It is added
    // after the logo so that it lies on top, and it needs the accessibility label because it has
    // no title.
    recommendedLogoButton_ = Button::withTitle("");
    recommendedLogoButton_->setBordered(false);
    recommendedLogoButton_->setFrame(logo->frame());
    recommendedLogoButton_->setAccessibilityLabel(recommended);
    for (const auto &button : {link, recommendedLogoButton_}) {
        button->setToolTip(QMSRecommendedAuthenticatorURL);
        button->setAction(action("open2FASAuthenticatorWebsite:", [](QMSSecuritySection &s) { s.open2FASAuthenticatorWebsite(); }));
    }
    accessory->addSubview(link);
    accessory->addSubview(logo);
    accessory->addSubview(recommendedLogoButton_);
    alert->setAccessoryView(accessory);

    // Shared by pointer because the validation, the biometric reply and the completion are
    // separate closures: the first two write the recovery codes and the completion reads them.
    auto codes = std::make_shared<std::vector<std::string>>();
    auto pending = std::make_shared<bool>(false);
    // The closures can outlive this call, so they hold the section and the alert weakly and lock
    // them before use, rather than keeping them alive.
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    std::weak_ptr<appkit::Alert> weakAlert = alert;
    const foundation::Data secretBytes = *secret;
    // Returns true to accept the form and false to keep it open. The biometric path returns false
    // even when all goes well so far, since its answer is not known yet; the reply ends the alert
    // itself.
    auto validation = [weak, weakAlert, touchID, secretBytes, code, password, bind, codes, pending]() -> bool {
        auto self = weak.lock();
        if (!self) return false;
        // Spaces or line breaks pasted around the code are dropped; the password below is passed
        // as typed, since spaces may belong to it.
        const std::string typed = foundation::text::trim(code->stringValue());
        if (!touchID) {
            auto result = QMSAppSecurity::enableOTPWithSecretCodePassword(secretBytes, typed, password->stringValue());
            if (!result) {
                self->securityMessage(QMSLocalizedString("Master password or verification code is incorrect."), true);
                return false;
            }
            *codes = *result;
            return true;
        }
        // A second confirmation while a biometric request is running is ignored, so that one form
        // does not start two requests.
        if (*pending) return false;
        *pending = true;
        bind->setEnabled(false);
        QMSAppSecurity::enableOTPWithSecretCodeWithBiometricsReason(
            secretBytes, typed, QMSLocalizedString("Bind OTP Authenticator"),
            [weak, weakAlert, bind, codes, pending](std::optional<std::vector<std::string>> result, std::optional<foundation::Error> error) {
                *pending = false;
                // By the time the reply comes the section or alert may be gone, or another alert
                // may have taken its place. The checks keep the reply from acting on a form that
                // is no longer showing.
                auto self = weak.lock();
                auto alert = weakAlert.lock();
                if (!self || !alert || self->activeSecurityAlert_ != alert || !alert->window()->isVisible()) return;
                bind->setEnabled(true);
                if (result) {
                    *codes = *result;
                    // Ends the alert as if its first button, Bind, had been pressed. The codes are
                    // stored before this, because the completion reads them.
                    alert->endWith(appkit::Response::AlertFirstButton);
                } else if (!QMSAppLockController::isAuthenticationCancellation(error)) {
                    // Cancelling the biometric prompt is the user's own choice and shows no error;
                    // the button is enabled again either way for another try.
                    self->securityMessage(QMSLocalizedString("Verification failed. Please try again."), true);
                }
            });
        return false;
    };
    // Announces the change first, then shows the codes the validation stored.
    auto completion = [weak, codes] {
        auto self = weak.lock();
        if (!self) return;
        self->postSecurityChange();
        self->presentOTPRecoveryCodes(joined(*codes));
    };
    // The cast names View as the type of the conditional, to which the code field's pointer
    // converts as well.
    presentSecurityAlert(alert, password ? std::static_pointer_cast<appkit::View>(password) : code, validation, completion);
}

// Asks for the master password and a code on every machine, with no biometric path, so the
// validation gets its answer at once and can return it directly.
void QMSSecuritySection::unbindOTP() {
    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("Disable OTP Authentication"));
    alert->addButtonWithTitle(QMSLocalizedString("Disable"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    auto accessory = std::make_shared<appkit::View>(Rect{0, 0, 340, 110});
    auto password = securityPasswordFieldWithLabel(QMSLocalizedString("Current Master Password"), *accessory, 55);
    auto code = securityCodeFieldWithLabel(QMSLocalizedString("Verification or Recovery Code"), *accessory, 0);
    alert->setAccessoryView(accessory);
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    auto validation = [weak, password, code]() -> bool {
        auto self = weak.lock();
        if (!self) return false;
        if (QMSAppSecurity::disableOTPWithPassword(password->stringValue(), foundation::text::trim(code->stringValue()))) return true;
        // One message covers both fields, so it does not tell which of the two was wrong. The form
        // stays open for another try.
        self->securityMessage(QMSLocalizedString("Master password or verification code is incorrect."), true);
        return false;
    };
    auto completion = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->postSecurityChange();
        self->securityMessage(QMSLocalizedString("OTP authentication disabled."), false);
    };
    presentSecurityAlert(alert, password, validation, completion);
}

// ---- Recovery codes ------------------------------------------------------------------------------------------

void QMSSecuritySection::presentOTPRecoveryCodes(const std::string &codes) {
    auto window = paneWindow();
    if (!window) return;
    auto alert = appkit::Alert::make();
    alert->setMessageText(QMSLocalizedString("Save Recovery Codes"));
    alert->setInformativeText(QMSLocalizedString("Each recovery code works once. Store them separately from this computer."));
    auto text = appkit::TextView::make({0, 0, 320, 170});
    text->setString(codes);
    // Read-only but selectable, so the codes can be copied without being altered.
    text->setEditable(false);
    text->setSelectable(true);
    text->setDrawsBackground(false);
    text->setFont(appkit::Font::monospacedSystemFont(13));
    alert->setAccessoryView(text);
    alert->addButtonWithTitle(QMSLocalizedString("Save to File..."));
    alert->addButtonWithTitle(QMSLocalizedString("Done"));
    recoveryCodesAlert_ = alert;
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    alert->beginSheetModal(window, [weak, alert, codes](appkit::ModalResponse response) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared just when it still refers to this alert, so a newer one is not forgotten. It
        // happens before saving, which may present the codes again and set the member anew.
        if (self->recoveryCodesAlert_ == alert) self->recoveryCodesAlert_ = nullptr;
        // Save to File was added first and so answers as the first button; any other response
        // counts as Done.
        if (response == appkit::Response::AlertFirstButton)
            self->saveRecoveryCodes(codes);
        else
            self->securityMessage(QMSLocalizedString("OTP authentication enabled."), false);
    });
}

void QMSSecuritySection::saveRecoveryCodes(const std::string &codes) {
    auto window = paneWindow();
    if (!window) return;
    auto panel = appkit::SavePanel::savePanel();
    panel->setAllowedContentTypes({"public.plain-text"});
    panel->setAllowedFileTypes({"txt"});
    panel->setAllowsOtherFileTypes(false);
    panel->setCanCreateDirectories(true);
    panel->setNameFieldStringValue(recoveryCodesFileName(foundation::wallTime()));
    std::weak_ptr<QMSSecuritySection> weak = weak_from_this();
    panel->beginSheetModal(window, [weak, panel, codes](appkit::ModalResponse response) {
        auto self = weak.lock();
        if (!self) return;
        const std::string path = panel->URL();
        // Cancelling the panel, or getting no path from it, returns to the codes, so the user does
        // not lose sight of them by backing out.
        if (response != appkit::Response::OK || path.empty()) {
            self->presentOTPRecoveryCodes(codes);
            return;
        }
        // The mode is set before the file gets its name: a file that cannot be made private
        // never appears under path.
        if (!foundation::writeFileAtomically(path, std::string_view(codes), 0600)) {
            // The message is given before the codes are shown again, where the user can choose
            // another place or copy them by hand.
            self->securityMessage(QMSLocalizedString("Could not save recovery codes."), true);
            self->presentOTPRecoveryCodes(codes);
            return;
        }
        self->securityMessage(QMSLocalizedString("OTP authentication enabled."), false);
    });
}
