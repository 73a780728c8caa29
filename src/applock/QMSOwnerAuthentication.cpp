/*
 * Asks for the password of the account that runs the application and has PAM judge it. The sheet
 * and the check do not call each other: the sheet hands its text to a callback, and the check
 * takes a string and settings, so the caller joins the two. A check first settles account and
 * service, then opens one PAM transaction whose conversation callback answers prompts from an
 * object on the check's stack. The transaction is closed before its code is reduced to one of
 * three results.
 */
#include "applock/QMSOwnerAuthentication.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "applock/QMSAppSecurity.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/TextField.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Format.h"

namespace {

// Searched in this order, and only when the settings name no directory of their own.
constexpr const char *kSystemPAMDirectories[] = {"/etc/pam.d", "/usr/lib/pam.d"};

// Uses the real user id. getpwuid_r also returns 0 when there is no matching entry and leaves
// found null, so both are tested; the empty name that results makes the check Unavailable.
std::string currentAccountName() {
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_name;
}

bool serviceFileExists(const QMSOwnerPAMSettings &settings, const std::string &service) {
    std::error_code ec;
    // A configured directory replaces the system ones rather than adding to them. The error_code
    // overload keeps exists from throwing, so a directory that cannot be read counts as having no
    // file.
    if (!settings.configDirectory.empty()) return std::filesystem::exists(std::filesystem::path(settings.configDirectory) / service, ec);
    for (const char *dir : kSystemPAMDirectories)
        if (std::filesystem::exists(std::filesystem::path(dir) / service, ec)) return true;
    return false;
}

std::string serviceFor(const QMSOwnerPAMSettings &settings) {
    // A named service is returned without looking for its file; QMSOwnerPAMAvailable does that for
    // the name chosen here, "login" included.
    if (!settings.service.empty()) return settings.service;
    return serviceFileExists(settings, "tallowgate") ? "tallowgate" : "login";
}

struct Conversation {
    // Only a view: the caller's string must stay alive until pam_end has returned.
    std::string_view password;
    bool given = false;
};

void dropReplies(pam_response *replies, int count) {
    for (int i = 0; i < count; ++i)
        if (replies[i].resp) {
            // Each answer is wiped up to its terminator before it is freed, since one of them may
            // be the password.
            crypto::cleanse({reinterpret_cast<std::uint8_t *>(replies[i].resp), std::strlen(replies[i].resp)});
            std::free(replies[i].resp);
        }
    std::free(replies);
}

// The password goes to the first hidden-input prompt only; any other prompt gets an empty answer
// and information or error texts none.
int converse(int count, const pam_message **messages, pam_response **out, void *data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !out) return PAM_CONV_ERR;
    auto *conversation = static_cast<Conversation *>(data);
    // Zeroed memory leaves every unanswered entry with a null resp, so dropReplies can run on a
    // half-filled array.
    auto *replies = static_cast<pam_response *>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
        if (style == PAM_PROMPT_ECHO_OFF && !conversation->given) {
            // The view need not end in a NUL, hence the length. PAM releases answers with free, so
            // they must come from malloc-style allocation.
            replies[i].resp = strndup(conversation->password.data(), conversation->password.size());
            conversation->given = true;
        } else {
            replies[i].resp = strdup("");
        }
        if (!replies[i].resp) {
            // On an error PAM is handed no array, so the answers made so far are released here.
            dropReplies(replies, count);
            return PAM_BUF_ERR;
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

}  // namespace

bool QMSOwnerPAMAvailable(const QMSOwnerPAMSettings &settings) { return serviceFileExists(settings, serviceFor(settings)); }

QMSOwnerCheckResult QMSCheckOwnerPassword(std::string_view password, const QMSOwnerPAMSettings &settings) {
    // strndup stops at a NUL, so "abc", NUL, "xyz" would reach PAM as just "abc"; such input is
    // refused before any prompt.
    if (password.size() > kQMSOwnerPasswordMaxBytes || password.find('\0') != std::string_view::npos) return QMSOwnerCheckResult::Failed;
    if (!QMSOwnerPAMAvailable(settings)) return QMSOwnerCheckResult::Unavailable;
    const std::string user = settings.user.empty() ? currentAccountName() : settings.user;
    if (user.empty()) return QMSOwnerCheckResult::Unavailable;
    const std::string service = serviceFor(settings);
    Conversation conversation{password};
    const pam_conv conv{converse, &conversation};
    pam_handle_t *handle = nullptr;
    const int started = pam_start_confdir(service.c_str(), user.c_str(), &conv,
                                          settings.configDirectory.empty() ? nullptr : settings.configDirectory.c_str(), &handle);
    if (started != PAM_SUCCESS) {
        if (handle) pam_end(handle, started);
        return QMSOwnerCheckResult::Unavailable;
    }
    // The flag makes an account without a password fail instead of passing on an empty one.
    const int rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, rc);
    // Codes that speak about the user or the password mean Failed; anything else, such as a module
    // or system error, means that no verdict was reached.
    switch (rc) {
    case PAM_SUCCESS: return QMSOwnerCheckResult::Success;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
    case PAM_PERM_DENIED: return QMSOwnerCheckResult::Failed;
    default: return QMSOwnerCheckResult::Unavailable;
    }
}

void QMSShowOwnerPasswordSheet(const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                               std::function<void(std::optional<std::string> password)> done) {
    using appkit::Button;
    using appkit::TextField;
    auto sheet = appkit::Panel::make({0, 0, 400, 168}, appkit::WindowStyle::Titled);
    sheet->setTitle(QMSLocalizedString("Verify Your Identity"));
    auto content = std::make_shared<appkit::View>(appkit::Rect{0, 0, 400, 168});
    sheet->setContentView(content);
    auto message = TextField::wrappingLabelWithString(reason);
    message->setFrame({20, 112, 360, 40});
    message->setFont(appkit::Font::boldSystemFont(13));
    auto account = TextField::wrappingLabelWithString(
        foundation::QMSFormat(QMSLocalizedString("Enter the password of the account \"%@\"."), currentAccountName()));
    account->setFrame({20, 84, 360, 20});
    auto field = appkit::SecureTextField::make({20, 52, 360, 24});
    auto cancel = Button::withTitle(QMSLocalizedString("Cancel"));
    cancel->setFrame({204, 12, 86, 28});
    cancel->setKeyEquivalent(appkit::Key::Escape);
    auto ok = Button::withTitle(QMSLocalizedString("OK"));
    ok->setFrame({294, 12, 86, 28});
    ok->setKeyEquivalent(appkit::Key::Return);
    for (const std::shared_ptr<appkit::View> &view : std::initializer_list<std::shared_ptr<appkit::View>>{message, account, field, cancel, ok})
        content->addSubview(view);

    // Called once, whichever way the sheet ends.
    auto answer = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    // The password is passed on as a copy (the receiver wipes it), never moved: see the OK action.
    auto finish = [answer](const std::optional<std::string> &password) {
        // The slot is emptied before the call, so a second finish, even one made from inside the
        // callback, does nothing.
        if (!*answer) return;
        auto call = std::move(*answer);
        *answer = nullptr;
        call(password);
    };
    // The actions are stored in buttons that the sheet itself holds, so strong pointers here would
    // keep the sheet alive in a cycle.
    std::weak_ptr<appkit::Window> weakParent = window;
    std::weak_ptr<appkit::Panel> weakSheet = sheet;
    std::weak_ptr<appkit::SecureTextField> weakField = field;
    ok->setAction("ok:", [weakParent, weakSheet, weakField, finish](appkit::Object *) {
        auto parent = weakParent.lock();
        auto panel = weakSheet.lock();
        auto secure = weakField.lock();
        if (!parent || !panel || !secure) return;
        // Text still in the field's editor is committed first, otherwise stringValue could miss
        // what was just typed.
        secure->validateEditing();
        std::string password = secure->stringValue();
        secure->abortEditing();
        secure->setStringValue("");
        // Answered before the sheet ends: its end answers "cancelled" to a call not yet made. A
        // copy, then wiped: a moved-from short string keeps its characters.
        finish(password);
        QMSAppSecurity::wipe(password);
        parent->endSheet(panel, appkit::Response::OK);
    });
    // Does not answer by itself: ending the sheet runs the handler given to beginSheet, which
    // answers with nothing.
    cancel->setAction("cancel:", [weakParent, weakSheet](appkit::Object *) {
        auto parent = weakParent.lock();
        auto panel = weakSheet.lock();
        if (parent && panel) parent->endSheet(panel, appkit::Response::Cancel);
    });
    // With no window, or when the sheet cannot be attached, done is called before this function
    // returns.
    if (!window || !window->beginSheet(sheet, [finish](appkit::ModalResponse) { finish(std::nullopt); })) {
        finish(std::nullopt);
        return;
    }
    sheet->makeFirstResponder(field);
}
