// The authentication sequence of one hop: identity files (key files and security keys), the
// password, keyboard-interactive (at most three rounds) and, for SFTP transports, a typed
// password; then the one error code that tells the user what went wrong.

#include "tunnel/QMSLibSSH2Authentication.h"

#include <unistd.h>

#include <sstream>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Format.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSessionActivity.h"
#include "tunnel/QMSSSHIdentityFile.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Key = ConnectionConfigKey;
using foundation::Error;
using foundation::QMSFormat;
using foundation::Expected;

#if LIBSSH2_VERSION_NUM >= 0x010b00
namespace {
// Hands libssh2's signing request to QMSSecurityKeySign. The abstract pointer here is the one
// passed to libssh2_userauth_publickey_sk, which leads to the transport; it is not the session's
// own abstract, which holds the prompter.
LIBSSH2_USERAUTH_SK_SIGN_FUNC(QMSLibSSH2SecurityKeyCallback) {
    (void)session;
    auto *transport = abstract ? static_cast<QMSLibSSH2Transport *>(*abstract) : nullptr;
    if (!sig_info) return LIBSSH2_ERROR_INVAL;
    QMSSecurityKeySignatureInfo info;
    int rc = QMSSecurityKeySign(transport, &info, data, data_len, algorithm, flags, application, key_handle, handle_len);
    // On success only pointers and lengths of the two signature parts are passed on, so their
    // buffers must stay alive after this function returns. On failure sig_info is left untouched.
    if (rc == 0) {
        sig_info->flags = info.flags;
        sig_info->counter = info.counter;
        sig_info->sig_r = info.sigR;
        sig_info->sig_r_len = info.sigRLength;
        sig_info->sig_s = info.sigS;
        sig_info->sig_s_len = info.sigSLength;
    }
    return rc;
}
}  // namespace
#endif

// Decided when compiling, from the version in the libssh2 headers: 0x010b00 is 1.11.0.
bool QMSLibSSH2SupportsSecurityKeys() {
#if LIBSSH2_VERSION_NUM >= 0x010b00
    return true;
#else
    return false;
#endif
}

std::optional<std::string> QMSSSHServerMethods(LIBSSH2_SESSION *session, const std::string &userName) {
#if defined(__SANITIZE_ADDRESS__)
    // libssh2 1.10 keeps the server's list in the session and orphans the one kept by the call
    // before; it frees only the last. The sign-in asks again after each rejected attempt, so
    // each of those leaks 59-75 bytes inside the library, and the list belongs to the session:
    // callers may not free it. Leak checks skip what this call allocates. (A suppression would
    // have to find this function in the allocation's stack, but libssh2 has no frame pointers:
    // that needs the slow unwinder on every allocation of the process.)
    __lsan::ScopedDisabler libraryLeak;
#endif
    // To get the list, libssh2 sends a "none" sign-in request. A server that accepts it leaves the
    // session signed in and the list null, so a missing list is not always a failure.
    const char *list = libssh2_userauth_list(session, userName.c_str(), unsigned(userName.size()));
    if (!list) return std::nullopt;
    // Copied because the session owns the text and the next call replaces it.
    return std::string(list);
}

// An unknown or empty list counts as "available", so a missing answer does not block an attempt.
// Items are compared whole: in "publickey,keyboard-interactive" the method "keyboard" is not
// found.
bool QMSSSHMethodAvailable(const std::optional<std::string> &methods, const std::string &method) {
    if (!methods || methods->empty()) return true;
    std::stringstream items(*methods);
    for (std::string item; std::getline(items, item, ',');)
        if (item == method) return true;
    return false;
}

namespace {

// Each line-break character becomes one space, so "a\r\nb" turns into "a", two spaces and "b".
// This keeps names from breaking the line layout of the prompt's heading.
std::string singleLine(std::string text) {
    for (char &c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// Builds a list with a single prompt whose input is not echoed, for passphrases and passwords.
foundation::Array onePrompt(const char *text) {
    foundation::Dictionary prompt;
    prompt.set(QMSSSHAuthenticationPromptTextKey, QMSLocalizedString(text));
    prompt.set(QMSSSHAuthenticationPromptEchoKey, false);
    return foundation::Array{foundation::Value(prompt)};
}

bool readable(const std::string &path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

std::string fileName(const std::string &path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The final 0 tells libssh2 to keep ownership of the message; it is copied here and must not be
// freed.
std::string lastErrorText(LIBSSH2_SESSION *session) {
    char *message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    return message && length > 0 ? std::string(message, size_t(length)) : std::string();
}

}  // namespace

// Runs the stages in order and returns as soon as libssh2 reports the session as signed in, which
// is asked directly instead of trusting an attempt's return code. Until then code and text hold
// the failure to report; later stages may replace them. The owner is either the transport's own
// connection or a jump host, and that decides where settings come from and how the error is
// marked.
Expected<void> QMSLibSSH2Transport::authenticateSession(LIBSSH2_SESSION *session, const QMSConnection::Pointer &owner) {
    auto connection = this->connection();
    const bool ownerIsTransport = owner == connection;
    auto value = [&](const char *key) {
        return (ownerIsTransport ? owner->effectiveSSHConfigForKey(key) : owner->configForKey(key)).stringValue();
    };
    auto flag = [&](const char *key) {
        return (ownerIsTransport ? owner->effectiveSSHConfigForKey(key) : owner->configForKey(key)).boolValue();
    };
    const std::string user = value(Key::sshUsername);
    const std::optional<std::string> runtime = owner->runtimeSSHPassword();
    // A runtime password replaces the stored one whenever it is set, even if it is empty.
    const std::string password = runtime ? *runtime : value(Key::sshPassword);
    const bool identityWanted = flag(Key::useCustomIdentity);
    std::vector<std::string> identities = QMSConnectionIdentityFiles(*owner, ownerIsTransport);
    const std::string server = value(Key::sshServer);
    std::string endpoint;
    if (!server.empty()) {
        const foundation::Value storedPort =
            ownerIsTransport ? owner->effectiveSSHConfigForKey(Key::sshPort) : owner->configForKey(Key::sshPort);
        std::string port = QMSLibSSH2SettingText(storedPort);
        if (port.empty()) port = "22";
        // An address with colons gets brackets so the port stays readable: server "::1" without a
        // port gives "[::1]:22". Without a server the endpoint stays empty.
        endpoint = QMSFormat("%@:%@", server.find(':') != std::string::npos ? "[" + server + "]" : server, port);
    }
    std::string ownName = connection ? connection->name() : std::string();
    if (ownName.empty()) ownName = server;
    std::string ownerName = owner->name();
    if (ownerName.empty()) ownerName = server;

    // Preparation.
    const std::string logContext = owner->logContext();
    prompter_.setLogContext(logContext);
    // The transport's own connection gets one line; a jump host gets a second line under the
    // connection's name, so the user can tell which host is asking.
    prompter_.setDisplayContext(
        ownerIsTransport ? QMSFormat("%@ · %@", singleLine(ownName), singleLine(endpoint))
                         : QMSFormat("%@\n%@: %@ · %@", singleLine(ownName), QMSLocalizedString("Jump host"),
                                     singleLine(ownerName), singleLine(endpoint)));
    // The prompter is a member shared by successive sign-ins, so the round count and timeout mark
    // of an earlier hop must be cleared.
    prompter_.setKeyboardInteractiveRound(0);
    prompter_.setAuthenticationTimedOut(false);
    *libssh2_session_abstract(session) = &prompter_;

    // Asked before any attempt, since the answer decides which stages run. The request itself can
    // complete the sign-in, which is why the session is tested right after the log line.
    std::optional<std::string> methods = QMSSSHServerMethods(session, user);
    QMS_LOG_INFO("%@ event=authentication_begin identity_configured=%d password_available=%d", logContext,
                 int(identityWanted), int(!password.empty()));
    if (libssh2_userauth_authenticated(session)) return {};

    // The general failure, kept if no stage finds a more exact reason.
    long code = LibSSH2ErrorAuthentication;
    std::string text = QMSAuthenticationFailedText;
    const bool publickeyOffered = QMSSSHMethodAvailable(methods, "publickey");
    if (!publickeyOffered) identities.clear();
    // Identities count as usable only if the server takes public keys. If it offers nothing else
    // and no identity is set up, this stays false and the result is the "no supported method"
    // error.
    bool usableMethodOffered = !identities.empty();
    bool keyboardInteractiveTried = false;
    auto timedOut = [&] { return prompter_.authenticationTimedOut(); };
    // Read anew at each use, because a stop can be requested while a prompt or a network call is
    // blocking.
    auto stopping = [&] { return stopRequested_.load(); };
    // The server may change its list after each attempt, so stages refresh it before the next
    // decision.
    auto refresh = [&] { methods = QMSSSHServerMethods(session, user); };
    // Once the server has closed the connection (after too many failures) no method is left to try.
    auto offered = [&](const char *method) {
        return QMSSSHMethodAvailable(methods, method) && !tunnel::serverDisconnectDescription(session);
    };
    auto askPassphrase = [&]() -> std::optional<std::vector<std::string>> {
        return prompter_.requestAuthenticationInput("", QMSLocalizedString(QMSPassphraseInstructionText),
                                                    onePrompt(QMSPassphrasePromptText));
    };

    // Identities.
    for (const std::string &path : identities) {
        // Tested for each identity, as every refused key brings the server closer to its failure
        // limit.
        if (stopping() || timedOut() || !offered("publickey")) break;
        if (QMSSSHIdentityUsesSecurityKey(path)) {
            // Passed over without recording an error, so the remaining identities and stages
            // decide the outcome.
            if (secondaryWorker_) continue;
            // An unreadable file and an empty one are treated alike.
            const std::string bytes = foundation::readFile(path).valueOr("");
            if (bytes.empty()) {
                if (!stopping()) {
                    // Only noted: the loop goes on, and this error is reported only if nothing
                    // later succeeds or replaces it.
                    code = LibSSH2ErrorSecurityKey;
                    text = QMSSecurityKeyLoadFailedText;
                }
                continue;
            }
            if (stopping()) break;
#if LIBSSH2_VERSION_NUM >= 0x010b00
            const bool encrypted = QMSSSHPrivateKeyIsEncrypted(path);
            std::string passphrase;
            if (encrypted) {
                // The password doubles as the first passphrase for an encrypted key; the user is
                // asked straight away only when there is none.
                if (!password.empty()) {
                    passphrase = password;
                } else if (auto answer = askPassphrase(); answer && !answer->empty()) {
                    passphrase = answer->front();
                }
            }
            // Clears the error of an earlier key, so that the text chosen below belongs to this
            // attempt.
            setCurrentFIDO2Error(std::nullopt);
            // libssh2 wants the address of a pointer, so this local must live until the attempts
            // below are done.
            void *context = this;
            auto attempt = [&](const std::string &phrase) {
                // No public key is given; libssh2 takes it from the private key data. An empty
                // passphrase is passed as null.
                return libssh2_userauth_publickey_sk(session, user.c_str(), user.size(), nullptr, 0, bytes.c_str(),
                                                     bytes.size(), phrase.empty() ? nullptr : phrase.c_str(),
                                                     QMSLibSSH2SecurityKeyCallback, &context);
            };
            int rc = attempt(passphrase);
            // A file error after using the password means that it did not unlock the key, so the
            // user is asked once. There are at most two attempts per key.
            if (encrypted && rc == LIBSSH2_ERROR_FILE && !password.empty() && !stopping()) {
                auto answer = askPassphrase();
                if (!stopping() && answer && !answer->empty()) rc = attempt(answer->front());
            }
            QMS_LOG_INFO("%@ event=authentication_attempt method=security_key result=%d", logContext, rc);
            if (libssh2_userauth_authenticated(session)) {
                QMS_LOG_INFO("%@ event=authentication_success method=security_key", logContext);
                return {};
            }
            code = LibSSH2ErrorSecurityKey;
            // An error from the security key itself is more exact than libssh2's code, so it comes
            // first.
            if (auto fidoError = currentFIDO2Error()) text = fidoError->localizedDescription();
            else text = rc == LIBSSH2_ERROR_FILE ? QMSSecurityKeyLoadFailedText : QMSSecurityKeyRejectedText;
            refresh();
#else
            // This libssh2 has no security-key sign-in; say so rather than fail obscurely.
            code = LibSSH2ErrorSecurityKey;
            text = QMSSecurityKeyLibSSH2TooOldText;
            QMS_LOG_WARN("%@ event=authentication_attempt method=security_key result=unsupported_libssh2", logContext);
#endif
            continue;
        }

        const bool encrypted = QMSSSHPrivateKeyIsEncrypted(path);
        const std::string publicPath = path + ".pub";
        // Without a readable public file, null is passed below and libssh2 derives the public half
        // from the private key.
        const bool publicReadable = readable(publicPath);
        std::string passphrase;
        if (encrypted) {
            if (!password.empty()) {
                passphrase = password;
            } else if (auto answer = askPassphrase(); answer && answer->size() == 1) {
                passphrase = answer->front();
            }
        }
        // The passphrase prompt may have waited a long time, so both conditions are tested again
        // before anything is sent.
        if (stopping() || timedOut()) break;
        auto attempt = [&](const std::string &phrase) {
            int rc = libssh2_userauth_publickey_fromfile_ex(session, user.c_str(), unsigned(user.size()),
                                                            publicReadable ? publicPath.c_str() : nullptr,
                                                            path.c_str(), phrase.empty() ? nullptr : phrase.c_str());
            // With the public half given, libssh2 only opens the private file to sign, after the
            // server accepted the key, and reports a key it cannot unlock as an unverified
            // signature. For an encrypted key that is the file error: the passphrase was wrong.
            if (rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED && encrypted) rc = LIBSSH2_ERROR_FILE;
            return rc;
        };
        int rc = attempt(passphrase);
        QMS_LOG_INFO("%@ event=authentication_attempt method=publickey result=%d", logContext, rc);
        // Same single retry as for security keys: only when the password was used as the
        // passphrase and failed to unlock the file.
        if (encrypted && !password.empty() && rc == LIBSSH2_ERROR_FILE) {
            auto answer = askPassphrase();
            if (answer && answer->size() == 1 && !stopping()) {
                rc = attempt(answer->front());
                QMS_LOG_INFO("%@ event=authentication_retry method=publickey result=%d", logContext, rc);
            }
        }
        if (libssh2_userauth_authenticated(session)) {
            // Set only for the transport's own connection; a jump host's sign-in leaves the flag
            // as it was.
            if (ownerIsTransport && (!encrypted || !password.empty())) automaticAuthentication_.store(true);
            QMS_LOG_INFO("%@ event=authentication_success method=publickey", logContext);
            return {};
        }
        // Only a key that could not be loaded or unlocked changes the error. A key that the server
        // merely refused leaves the earlier code in place.
        if (rc == LIBSSH2_ERROR_FILE) {
            // Logs the bare file name, not the folder it lies in.
            QMS_LOG_WARN("%@ event=identity_load_failed key=%@ private_readable=%d public_readable=%d detail=%@",
                         logContext, fileName(path), int(readable(path)), int(publicReadable), lastErrorText(session));
            code = LibSSH2ErrorPrivateKey;
            text = encrypted ? QMSPrivateKeyUnlockFailedText : QMSPrivateKeyLoadFailedText;
        }
        refresh();
    }

    // Password.
    if (!stopping() && !timedOut() && offered("password")) {
        // Counts as usable even with no password to send. If a server offers only this and none is
        // stored, the result outside SFTP is the general authentication failure, not "no supported
        // method".
        usableMethodOffered = true;
        if (!password.empty()) {
            int rc = libssh2_userauth_password_ex(session, user.c_str(), unsigned(user.size()), password.c_str(),
                                                  unsigned(password.size()), nullptr);
            QMS_LOG_INFO("%@ event=authentication_attempt method=password result=%d", logContext, rc);
            if (libssh2_userauth_authenticated(session)) {
                if (ownerIsTransport) automaticAuthentication_.store(true);
                QMS_LOG_INFO("%@ event=authentication_success method=password", logContext);
                return {};
            }
            refresh();
        }
    }

    // Keyboard-interactive.
    if (!stopping() && !timedOut() && offered("keyboard-interactive")) {
        // Remembered for the result: a refused interactive sign-in replaces an earlier key error.
        keyboardInteractiveTried = true;
        usableMethodOffered = true;
        for (unsigned long round = 0; round < 3; ++round) {
            // A round after the first asks again because the answers before were refused.
            prompter_.setLastAnswerRefused(round > 0);
            // The callback takes no argument of its own; libssh2 passes it the session's abstract
            // pointer, which was set to the prompter above. One round may hold several prompts.
            int rc = libssh2_userauth_keyboard_interactive_ex(session, user.c_str(), unsigned(user.size()),
                                                              QMSLibSSH2KeyboardInteractiveCallback);
            QMS_LOG_INFO("%@ event=authentication_attempt method=keyboard_interactive retry=%lu result=%d", logContext,
                         round, rc);
            if (libssh2_userauth_authenticated(session)) {
                QMS_LOG_INFO("%@ event=authentication_success method=keyboard_interactive", logContext);
                return {};
            }
            // Tested before the refresh, so a timed-out sign-in sends no further request to the
            // server.
            if (timedOut()) break;
            refresh();
            if (!offered("keyboard-interactive") || stopping()) break;
        }
    }

    // Typed password (SFTP only).
    if (mode_ == TransportModeSFTP && !stopping() && !timedOut() && offered("password")) {
        // The typed password is kept on the resolved host preset if the transport's own connection
        // has one, otherwise on the owner.
        QMSConnection::Pointer home = owner;
        if (ownerIsTransport)
            if (auto preset = owner->resolvedHostProfile()) home = preset;
        // Counts from 1, unlike the interactive rounds: 1 is the first prompt and 2 the only
        // repeat, shown as a refused answer.
        for (unsigned long retry = 1; retry <= 2; ++retry) {
            if (stopping()) break;
            prompter_.setLastAnswerRefused(retry > 1);
            auto answer = prompter_.requestAuthenticationInput("", QMSLocalizedString(QMSSFTPPasswordInstructionText),
                                                               onePrompt(QMSSFTPPasswordPromptText));
            // A missing or empty answer ends the stage without sending anything to the server.
            if (!answer || answer->empty() || answer->front().empty() || stopping()) break;
            const std::string typed = answer->front();
            home->setRuntimeSSHPassword(typed);
            int rc = libssh2_userauth_password_ex(session, user.c_str(), unsigned(user.size()), typed.c_str(),
                                                  unsigned(typed.size()), nullptr);
            QMS_LOG_INFO("%@ event=authentication_attempt method=password prompted=yes retry=%lu result=%d",
                         logContext, retry, rc);
            if (libssh2_userauth_authenticated(session)) {
                QMS_LOG_INFO("%@ event=authentication_success method=password", logContext);
                return {};
            }
            refresh();
            // Stops asking once the server has withdrawn the method or closed the connection.
            if (!offered("password")) break;
        }
    }

    // Result.
    prompter_.setLastAnswerRefused(false);
    // A stop is reported as a cancellation, not a failure, but a timeout takes precedence when
    // both are set.
    if (stopping() && !timedOut()) {
        QMS_LOG_INFO("%@ event=authentication_cancelled", logContext);
        return cancellation();
    }
    // The order sets the priority: timeout, then no usable method, then refused interactive
    // answers. Otherwise the code from the identity stage stands. A key that stays locked followed
    // by refused interactive answers is therefore reported as the interactive error.
    if (timedOut()) {
        code = LibSSH2ErrorAuthenticationTimeout;
        text = QMSAuthenticationTimedOutText;
    } else if (!usableMethodOffered) {
        code = LibSSH2ErrorNoAuthenticationMethod;
        text = QMSNoSupportedMethodText;
    } else if (keyboardInteractiveTried) {
        code = LibSSH2ErrorInteractiveRejected;
        text = QMSInteractiveRejectedText;
    }
    QMS_LOG_WARN("%@ event=authentication_failed code=%ld", logContext, code);
    // A server that ends the sign-in itself ("Too many authentication failures") says why.
    Error error = QMSLibSSH2ErrorWithCode(code, QMSTextWithServerDisconnect(QMSLocalizedString(text), session));
    // Names the jump host by UUID and name, so the caller can tell which hop failed; for the
    // transport's own connection neither is set.
    if (!ownerIsTransport) {
        error.userInfo.set(QMSLibSSH2JumpHostUUIDKey, owner->storedConfigForKey(Key::UUID).stringValue());
        error.userInfo.set(QMSLibSSH2JumpHostConnectionKey, owner->name());
    }
    return error;
}
