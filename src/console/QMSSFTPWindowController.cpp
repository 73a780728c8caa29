// The SFTP browser's construction, connection start-up and host keys, view tree, status line,
// transfers area, language refresh, showing, closing and detaching.

#include "console/QMSSFTPWindowController.h"

#include <algorithm>
#include <cmath>

#include "console/QMSSFTPIcon.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "shell/QMSHostKeyOwnerText.h"
#include "shell/QMSSharedWidgets.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Error.h"
#include "tunnel/QMSSystemSSHJumpHosts.h"

using namespace appkit;
using foundation::Error;

namespace {

// Shown for an error that brings no description of its own. showError keeps it as the status key
// too, so this text follows a change of language.
constexpr const char *kOperationFailed = "SFTP operation failed.";
// Least height of the open transfers area, in points. The divider's limit keeps to it, and a
// smaller height is not remembered for the next expansion.
constexpr double kMinimumTransferHeight = 95;
// Least height of the file lists with their button row. It wins over the remembered transfers
// height when the area is expanded in a low window.
constexpr double kMinimumFileAreaHeight = 170;
// Holds for both file lists: in a split 952 points wide the divider between them can stand from
// 180 to 772.
constexpr double kMinimumPaneWidth = 180;


// The keys of the browser's fixed texts, so the key sweep finds those passed through helpers.
[[maybe_unused]] constexpr const char *kFixedTexts[] = {
    QMS_LOCALIZABLE("Local Files"), QMS_LOCALIZABLE("Remote Files"), QMS_LOCALIZABLE("Transfers"),
    QMS_LOCALIZABLE("Back"), QMS_LOCALIZABLE("Forward"), QMS_LOCALIZABLE("Up"), QMS_LOCALIZABLE("Refresh"),
    QMS_LOCALIZABLE("Upload"), QMS_LOCALIZABLE("Download"), QMS_LOCALIZABLE("New Folder"), QMS_LOCALIZABLE("Rename"),
    QMS_LOCALIZABLE("Delete"), QMS_LOCALIZABLE("Permissions"), QMS_LOCALIZABLE("Properties"),
    QMS_LOCALIZABLE("Hide Transfers"), QMS_LOCALIZABLE("Show Transfers"), QMS_LOCALIZABLE("Cancel"),
    QMS_LOCALIZABLE("Remove Pending"), QMS_LOCALIZABLE("Clear Completed"), QMS_LOCALIZABLE("Copy Path"),
    QMS_LOCALIZABLE("Name"), QMS_LOCALIZABLE("Size"), QMS_LOCALIZABLE("Direction"), QMS_LOCALIZABLE("Source Path"),
    QMS_LOCALIZABLE("Destination Path"), QMS_LOCALIZABLE("Progress"), QMS_LOCALIZABLE("Status"),
    QMS_LOCALIZABLE("Connecting..."), QMS_LOCALIZABLE("Connected"), QMS_LOCALIZABLE("Cancelled"),
    QMS_LOCALIZABLE("SFTP operation failed."), QMS_LOCALIZABLE("Host key changed"), QMS_LOCALIZABLE("Confirm host key"),
    QMS_LOCALIZABLE("Warning: The host key fingerprint of this server has changed. Please confirm the new host key "
                    "fingerprint below is valid:"),
    QMS_LOCALIZABLE("The authenticity of this host cannot be confirmed. Please confirm the host key fingerprint below "
                    "is valid:"),
};

// Sets the priority and hands the same constraint back, so that it can be written inside a list
// given to activate and has its priority before it takes effect.
std::shared_ptr<LayoutConstraint> withPriority(std::shared_ptr<LayoutConstraint> c, float priority) {
    c->setPriority(priority);
    return c;
}

// Without this the frames the views were created with would turn into constraints of their own and
// compete with the ones written by hand.
void useConstraints(const std::vector<std::shared_ptr<View>> &views) {
    for (auto &v : views) v->setTranslatesAutoresizingMaskIntoConstraints(false);
}

}  // namespace

// Gives "user@host:port" from the effective configuration, without "user@" when there is no user
// name. User "root", host "::1" and no port give "root@[::1]:22".
std::string QMSSFTPServerText(const QMSConnection::Pointer &connection) {
    if (!connection) return {};
    namespace Key = ConnectionConfigKey;
    std::string host = connection->effectiveSSHConfigForKey(Key::sshServer).stringValue();
    // A colon marks an IPv6 address, which needs brackets to keep it apart from the port; one
    // already in brackets is left alone. The first character is read only after a colon was found,
    // so an empty host is not touched.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const foundation::Value portValue = connection->effectiveSSHConfigForKey(Key::sshPort);
    // A port that is absent, zero or negative ends up as 22, the standard SSH port.
    std::int64_t port = portValue.isNull() ? 0 : portValue.integerValue(0);
    if (port <= 0) port = 22;
    const std::string user = connection->effectiveSSHConfigForKey(Key::sshUsername).stringValue();
    return (user.empty() ? std::string() : user + "@") + host + ":" + std::to_string(port);
}

// ---- Construction -------------------------------------------------------------------------

QMSSFTPWindowController::Pointer QMSSFTPWindowController::initWithConnection(const QMSConnection::Pointer &connection,
                                                                             bool embedded) {
    // Construction takes two steps because setUp hands out weak_from_this, which is empty until a
    // shared pointer owns the object.
    Pointer controller(new QMSSFTPWindowController());
    controller->setUp(connection, embedded);
    return controller;
}

QMSSFTPWindowController::~QMSSFTPWindowController() {
    // The observers go first, so no notification reaches a controller being torn down. The client
    // is closed here only when closeEmbedded has not done it already, or when setUp got as far as
    // making one.
    languageObserver_.reset();
    terminationObserver_.reset();
    if (!closed && client) client->close();
}

// The order matters: the client and the local path exist before the views are built, the views
// exist before the first listing and the handlers that update them, and the session starts last.
void QMSSFTPWindowController::setUp(const QMSConnection::Pointer &conn, bool isEmbedded) {
    window = Window::make({0, 0, 980, 650}, WindowStyle::Titled | WindowStyle::Closable | WindowStyle::Miniaturizable |
                                                WindowStyle::Resizable);
    // The controller holds the window through a shared pointer, so closing it must not release it
    // as well.
    window->setReleasedWhenClosed(false);
    connection = conn;
    embedded = isEmbedded;
    client = QMSSFTPClient::initWithConnection(conn);
    localPath = foundation::paths::home();
    localHistory = {localPath};
    window->setTitle(foundation::QMSFormat("SFTP - %@", conn ? conn->name() : std::string()));
    window->setMinSize({730, 480});
    window->setDelegate(weak_from_this());
    buildWindow();
    // The client and the notification centre keep these handlers. A strong reference in them would
    // keep the controller alive, and with the client it would form a cycle, since the controller
    // owns the client.
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    languageObserver_.emplace(foundation::NotificationCenter::defaultCenter().addObserver(
        QMSLanguageDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
            if (auto self = weak.lock()) self->languageDidChange();
        }));
    // Quitting the application ends the session the same way as closing the browser, including the
    // answers to waiting file promises.
    terminationObserver_.emplace(foundation::NotificationCenter::defaultCenter().addObserver(
        kApplicationWillTerminateNotification, nullptr, [weak](const foundation::Notification &) {
            if (auto self = weak.lock()) self->closeEmbedded();
        }));
    refreshLocal();
    client->setChangeHandler([weak] {
        if (auto self = weak.lock()) self->refreshTransfers();
    });
    client->setReadyHandler([weak](const std::optional<Error> &error) {
        if (auto self = weak.lock()) self->clientReady(error);
    });
    client->setEndHandler([weak](const std::optional<Error> &error) {
        if (auto self = weak.lock()) self->clientEnded(error);
    });
    // Starting comes after the three handlers are set, so the first ready or end notification has
    // somewhere to go.
    client->start();
}

// ---- Connection start-up and host keys ----------------------------------------------------

void QMSSFTPWindowController::clientReady(const std::optional<Error> &error) {
    // Closing sets the flag before it stops the client, so a notification that still gets through
    // changes no status, shows no alert and starts no request.
    if (closed) return;
    // Records whether the session is up. clientEnded and operationSucceeded both depend on it: the
    // error of a failed start stays on the status line, and is not replaced by the end that
    // follows it.
    sessionReady_ = !error;
    if (error) {
        setRemoteLoading(false);
        // An unknown or a changed host key is a question for the user, not a final failure. Other
        // errors go straight to the status line.
        if (error->domain == QMSLibSSH2ErrorDomain &&
            (error->code == QMSSSHUnknownHostKeyErrorCode || error->code == QMSSSHChangedHostKeyErrorCode))
            confirmSFTPHostKey(*error);
        else
            showError(*error);
        return;
    }
    setLocalizedStatus("Connected");
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    // The browser opens in the directory the server reports for the session. The loading cover is
    // taken away here only on failure; on success it is left to the navigation that follows.
    client->currentDirectory([weak](const std::optional<std::string> &path, const std::optional<Error> &failure) {
        auto self = weak.lock();
        if (!self || self->closed) return;
        if (!path) {
            self->setRemoteLoading(false);
            self->showError(failure.value_or(Error()));
            return;
        }
        self->navigateRemote(*path, true);
    });
}

void QMSSFTPWindowController::clientEnded(const std::optional<Error> &error) {
    // The end is reported only for a session that was up. Clearing the flag at once also makes a
    // second end notification do nothing.
    if (closed || !sessionReady_) return;
    sessionReady_ = false;
    setRemoteLoading(false);
    Error shown = error.value_or(Error::make(QMSLibSSH2ErrorDomain, LibSSH2ErrorConnection, QMSLocalizedString(QMSSFTPConnectionClosedText)));
    // The end replaces the status line: partial files left on the server are named with it.
    std::string text = shown.localizedDescription();
    // Collects the partial files named in the tasks' errors into one message. The identifiers are
    // recorded as reported, and tasks without an error or without such a file are skipped.
    for (const auto &task : client->transfers()) {
        auto failure = task->error();
        if (!failure || !failure->userInfo.contains(QMSSFTPLeftPartialFileKey)) continue;
        reportedLeftoverTransferIDs.insert(task->identifier());
        text += " " + foundation::QMSFormat(QMSLocalizedString(QMSSFTPPartialFileLeftText),
                                            failure->userInfo.string(QMSSFTPLeftPartialFileKey));
    }
    // showError reads the text from this user-info key, so the extended message has to replace the
    // original there.
    shown.userInfo.set(foundation::kLocalizedDescriptionKey, text);
    showError(shown);
}

// Finds the host whose stored fingerprint has to change. A jump host named in the error comes
// first, then the host preset the connection is bound to, then the connection itself. The result
// can be null only for a jump host that is found nowhere, and the caller checks for that.
QMSConnection::Pointer QMSSFTPWindowController::hostKeyTrustTarget(const Error &error) const {
    const std::string jumpUUID = error.userInfo.string(QMSLibSSH2JumpHostUUIDKey);
    if (!jumpUUID.empty()) {
        // The jump host may sit in another branch than this connection, so the search begins at
        // the topmost parent and not at the connection.
        QMSConnection::Pointer top = connection;
        while (top && top->parent()) top = top->parent();
        if (auto found = top ? top->findConnectionWithUUID(jumpUUID) : nullptr) return found;
        // A jump host of a host from the ssh configuration is listed by that host only.
        return QMSSystemSSHJumpHostWithUUID(*connection, jumpUUID);
    }
    // Without a jump host the key belongs to the destination server. When a preset describes that
    // server, the confirmation goes to the preset, not to the connection bound to it.
    if (auto preset = connection->resolvedHostProfile()) return preset;
    return connection;
}

void QMSSFTPWindowController::confirmSFTPHostKey(const Error &error) {
    // One question at a time: the flag stays set while the alert is open and is cleared by
    // answerHostKey, or below when there is no host to ask about.
    if (presentingHostKeyConfirmation || closed) return;
    presentingHostKeyConfirmation = true;
    auto target = hostKeyTrustTarget(error);
    // With no host to store the fingerprint on, a "Trust" answer could not be kept, so the error
    // is shown instead of the question.
    if (!target) {
        presentingHostKeyConfirmation = false;
        showError(error);
        return;
    }
    const bool changed = error.code == QMSSSHChangedHostKeyErrorCode;
    auto alert = Alert::make();
    alert->setAlertStyle(changed ? AlertStyle::Warning : AlertStyle::Informational);
    alert->setMessageText(QMSLocalizedString(changed ? "Host key changed" : "Confirm host key"));
    // The error's description is the fingerprint itself, as answerHostKey stores it unchanged. It
    // goes under the question, separated by an empty line.
    std::string text = foundation::QMSFormat(
        "%@\n\n%@",
        QMSLocalizedString(changed ? "Warning: The host key fingerprint of this server has changed. Please confirm the new host key "
                    "fingerprint below is valid:"
                  : "The authenticity of this host cannot be confirmed. Please confirm the host key fingerprint below "
                    "is valid:"),
        error.localizedDescription());
    // Which host is asked about: with a route of jump hosts the key can be any hop's. The host
    // preset the connection is bound to is its own server, though its errors name it as well.
    const bool jumpHost = !error.userInfo.string(QMSLibSSH2JumpHostUUIDKey).empty() && target != connection->resolvedHostProfile();
    // The finished text has three parts with empty lines between them: which host is meant, the
    // question or warning, and the fingerprint.
    text = foundation::QMSFormat("%@\n\n%@", QMSHostKeyOwnerText(*target, jumpHost), text);
    alert->setInformativeText(text);
    // The order of the buttons counts: the first one is the answer that trusts the key, and both
    // ways of showing the alert compare the response with it.
    alert->addButtonWithTitle(QMSLocalizedString("Trust and Retry"));
    alert->addButtonWithTitle(QMSLocalizedString("Cancel"));
    // A sheet needs a visible window to hang from. An embedded browser that is in no window, or a
    // hidden one, gets an application-modal alert instead, and the answer is handled as soon as it
    // returns.
    auto shown = presentingWindow();
    if (shown && shown->isVisible()) {
        std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
        // The handler keeps copies of the error and of the target's pointer, so the answer applies
        // to the host that was asked about even if the tree has changed while the sheet was open.
        alert->beginSheetModal(shown, [weak, error, target](ModalResponse response) {
            if (auto self = weak.lock()) self->answerHostKey(response == Response::AlertFirstButton, error, target);
        });
    } else {
        answerHostKey(alert->runModal() == Response::AlertFirstButton, error, target);
    }
}

void QMSSFTPWindowController::answerHostKey(bool trust, const Error &error, const QMSConnection::Pointer &target) {
    // Cleared before the other checks, so whichever way this method returns a later host key error
    // can ask again.
    presentingHostKeyConfirmation = false;
    if (closed) return;
    // A refusal stores nothing and starts no new session. The loading cover is already gone,
    // because clientReady removed it before asking.
    if (!trust) {
        setLocalizedStatus("Cancelled");
        return;
    }
    const std::string fingerprint = error.localizedDescription();
    // A jump host listed by a host of the ssh configuration is made anew from its listing at
    // every connect, so the listing keeps the confirmation; any other host keeps it itself.
    const std::string uuid = target->storedConfigForKey(ConnectionConfigKey::UUID).stringValue();
    // The call tells whether the uuid belonged to such a listed jump host. Only when it did not is
    // the fingerprint written into the target's own configuration, so it is kept in one place.
    if (!QMSSetSystemSSHJumpHostFingerprint(*connection, uuid, fingerprint))
        target->updateConnectionConfig(
            [&](foundation::Dictionary &config) { config.set(ConnectionConfigKey::hostKeyFingerPrint, fingerprint); });
    setLocalizedStatus("Connecting...");
    setRemoteLoading(true);
    // Comes after the fingerprint is stored, since the new session checks the host key again. Its
    // outcome arrives through clientReady like the first one, so a second unknown key on the route
    // leads to a second question.
    client->reconnect();
}

// ---- Status line --------------------------------------------------------------------------

void QMSSFTPWindowController::showError(const Error &error) {
    // Reads the raw entry, not localizedDescription(), so that a missing text shows up as empty
    // and the translated general message can take its place.
    std::string description = error.userInfo.string(foundation::kLocalizedDescriptionKey);
    // This case replaces whatever text the error has, because the remedy lies in the installed
    // library and not in the connection's settings.
    if (QMSConnectionProcess::isSecurityKeyUnsupportedError(error))
        description = QMSLocalizedString("The SFTP browser cannot sign in with a security key: the installed libssh2 is older "
                                         "than 1.11. The connection's forwards run through the OpenSSH client, which can.");
    if (description.empty()) {
        statusLocalizationKey = kOperationFailed;
        statusField->setStringValue(QMSLocalizedString(kOperationFailed));
    } else {
        // The text of an error is not a key that can be looked up, so the key is dropped and a
        // change of language leaves the line as it is.
        statusLocalizationKey.reset();
        statusField->setStringValue(description);
    }
    // Marks the line as replaceable: operationSucceeded puts "Connected" back only while this is
    // set. setLocalizedStatus clears it.
    statusShowsError = true;
    Application::shared().beep();
}

void QMSSFTPWindowController::setLocalizedStatus(const std::string &key) {
    // The key is kept beside the shown text so that languageDidChange can look it up again.
    statusLocalizationKey = key;
    statusShowsError = false;
    statusField->setStringValue(QMSLocalizedString(key));
}

// Removes the message of an earlier failed request once a later one has worked. A status line that
// shows no error is left untouched.
void QMSSFTPWindowController::operationSucceeded() {
    // A failure to connect stays until the session is up.
    if (closed || !statusShowsError || !sessionReady_) return;
    setLocalizedStatus("Connected");
}

// Uses the cover and the spinner made by filePane for the remote side, so the views must have been
// built before the first call.
void QMSSFTPWindowController::setRemoteLoading(bool loading) {
    remoteLoadingOverlay->setHidden(!loading);
    if (loading) remoteLoadingIndicator->startAnimation();
    else remoteLoadingIndicator->stopAnimation();
}

// ---- View building ------------------------------------------------------------------------

Action QMSSFTPWindowController::action(const char *name, ActionMethod method) {
    // The controls made here are held by the controller's own views, so a strong reference would
    // close a cycle. A click that comes after the controller is gone does nothing.
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    return Action(name, [weak, method](Object *sender) {
        if (auto self = weak.lock()) ((*self).*method)(sender);
    });
}

std::shared_ptr<Button> QMSSFTPWindowController::button(const std::string &key, const char *name, ActionMethod method) {
    auto b = Button::withTitle(QMSLocalizedString(key), action(name, method));
    // The English key doubles as the view's identifier. refreshLocalizedViewsInView reads it back
    // to translate the title, so an identifier that is not a key would end up as the title.
    b->setIdentifier(key);
    b->setBezelStyle(BezelStyle::Rounded);
    return b;
}

std::shared_ptr<Button> QMSSFTPWindowController::iconButton(const std::string &key, const std::string &symbol,
                                                            const std::string &fallback, const char *name,
                                                            ActionMethod method) {
    auto b = Button::withImage(QMSSFTPIcon(symbol, fallback), action(name, method));
    // Image-only also decides how a language change treats the button: its tool tip and
    // accessibility label are translated, and its title is left alone.
    b->setImagePosition(ImagePosition::ImageOnly);
    b->setIdentifier(key);
    b->setBezelStyle(BezelStyle::TexturedRounded);
    b->setToolTip(QMSLocalizedString(key));
    b->setAccessibilityLabel(QMSLocalizedString(key));
    // The fixed size below needs this, so callers leave icon buttons out of their own
    // useConstraints lists.
    b->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({b->widthAnchor().constraintEqualToConstant(30), b->heightAnchor().constraintEqualToConstant(28)});
    return b;
}

std::shared_ptr<TextField> QMSSFTPWindowController::sectionLabel(const std::string &key) {
    auto label = TextField::labelWithString(QMSLocalizedString(key));
    // As with the buttons, the key is kept as the identifier for the next change of language.
    label->setIdentifier(key);
    label->setFont(Font::systemFont(13, FontWeight::Semibold));
    return label;
}

// Makes both kinds of table. Two keys mean a file list and more mean the transfers table, which is
// what the width of "Name" and the resizing style are chosen by.
std::shared_ptr<QMSSFTPTableView> QMSSFTPWindowController::tableWithColumns(const std::vector<std::string> &keys) {
    auto table = std::make_shared<QMSSFTPTableView>(Rect{0, 0, 400, 200});
    table->setRowHeight(25);
    table->setUsesAlternatingRowBackgroundColors(true);
    table->setAllowsMultipleSelection(true);
    table->setDelegate(weak_from_this());
    table->setDataSource(weak_from_this());
    for (const auto &key : keys) {
        const bool paths = key == "Source Path" || key == "Destination Path";
        // Starting widths in points: "Name" gets 260 in a file list and 170 among the transfers,
        // "Size" 90, a path 225 and other columns 105. The six transfer columns thus start at 170
        // + 105 + 225 + 225 + 105 + 105 = 935.
        const double width = key == "Name" ? (keys.size() == 2 ? 260 : 170) : key == "Size" ? 90 : paths ? 225 : 105;
        auto column = TableColumn::make(key, width);
        // For the path columns this minimum is also the limit to which
        // fitTransferColumnsToTheirTexts may shrink them.
        column->setMinWidth(paths ? 150 : 65);
        column->setWidth(width);
        // The key is both the column's identifier and the source of its title. Cell texts are
        // asked for by the same identifier, so it must stay the English key in every language.
        column->setTitle(QMSLocalizedString(key));
        table->addTableColumn(column);
    }
    // A file list gives a change of width to its name column. The transfers table keeps its column
    // widths, so that table scrolls sideways when they do not fit.
    table->setColumnAutoresizingStyle(keys.size() == 2 ? TableViewColumnAutoresizingStyle::FirstColumnOnly
                                                       : TableViewColumnAutoresizingStyle::None);
    // The table follows its scroll view's width, so a narrower browser narrows the name column
    // before the others are pushed out of sight.
    table->setAutoresizingMask(Autoresizing::WidthSizable);
    return table;
}

// Wraps a table in a scroll view and lays the rounded frame over it, both filling a container.
// Callers place the returned container, not the scroll view.
std::shared_ptr<View> QMSSFTPWindowController::scrollForTable(const std::shared_ptr<QMSSFTPTableView> &table) {
    auto scroll = ScrollView::make({0, 0, 400, 200});
    scroll->setDocumentView(table);
    // The table starts as wide as the visible part, which is the width its resizing mask works
    // from afterwards.
    table->setFrameSize({scroll->contentView()->bounds().width(), table->frame().height()});
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(true);
    scroll->setAutohidesScrollers(false);
    scroll->setScrollerStyle(ScrollerStyle::Legacy);
    scroll->setBorderType(BorderType::BezelBorder);
    // The thin scroller is looked up by name. When no such class is registered, the standard
    // scrollers stay in place.
    if (auto thin = scrollerClassNamed(QMSThinScrollerClassName)) {
        scroll->setVerticalScroller(thin());
        scroll->setHorizontalScroller(thin());
    }
    auto container = std::make_shared<View>(Rect{0, 0, 400, 200});
    auto border = std::make_shared<QMSSFTPTableBorderView>(Rect{0, 0, 400, 200});
    border->scrollView = scroll;
    container->addSubview(scroll);
    // Added after the scroll view so that it is drawn on top. It lets clicks through, so the table
    // beneath still works as if it were not there.
    container->addSubview(border);
    useConstraints({scroll, border});
    for (auto &v : std::vector<std::shared_ptr<View>>{scroll, border})
        LayoutConstraint::activate({v->leadingAnchor().constraintEqualTo(container->leadingAnchor()),
                                    v->trailingAnchor().constraintEqualTo(container->trailingAnchor()),
                                    v->topAnchor().constraintEqualTo(container->topAnchor()),
                                    v->bottomAnchor().constraintEqualTo(container->bottomAnchor())});
    return container;
}

std::shared_ptr<StackView> QMSSFTPWindowController::row(std::vector<std::shared_ptr<View>> views) {
    auto stack = StackView::make(std::move(views));
    stack->setOrientation(UserInterfaceLayoutOrientation::Horizontal);
    stack->setAlignment(LayoutAttribute::CenterY);
    stack->setSpacing(6);
    return stack;
}

std::shared_ptr<View> QMSSFTPWindowController::pathBarForLocal(bool local) {
    auto bar = std::make_shared<View>(Rect{0, 0, 400, 28});
    auto scroll = ScrollView::make({0, 0, 360, 28});
    // The bar has no background, border or scrollers of its own. It starts empty:
    // updatePathBarForLocal supplies the contents and scrolls them by code.
    scroll->setDrawsBackground(false);
    scroll->setBorderType(BorderType::NoBorder);
    scroll->setHasVerticalScroller(false);
    scroll->setHasHorizontalScroller(false);
    (local ? localPathScroll : remotePathScroll) = scroll;
    auto copy = iconButton("Copy Path", "doc.on.doc", kImageNameMultipleDocuments, "copyCurrentPath:",
                           &QMSSFTPWindowController::copyCurrentPath);
    // The tag tells the sides apart, 0 for local and 1 for remote. copyCurrentPath reads it, since
    // both buttons share that method.
    copy->setTag(local ? 0 : 1);
    bar->addSubview(scroll);
    bar->addSubview(copy);
    // The copy button is missing from this list because iconButton has already prepared it.
    useConstraints({bar, scroll});
    LayoutConstraint::activate({bar->heightAnchor().constraintEqualToConstant(28),
                                scroll->leadingAnchor().constraintEqualTo(bar->leadingAnchor()),
                                scroll->topAnchor().constraintEqualTo(bar->topAnchor()),
                                scroll->bottomAnchor().constraintEqualTo(bar->bottomAnchor()),
                                scroll->trailingAnchor().constraintEqualTo(copy->leadingAnchor(), -4),
                                copy->trailingAnchor().constraintEqualTo(bar->trailingAnchor()),
                                copy->centerYAnchor().constraintEqualTo(bar->centerYAnchor())});
    return bar;
}

// Splits a path into the texts of its buttons, with the root as a component of its own. Doubled
// and trailing slashes add nothing: "/usr//lib/" gives "/", "usr" and "lib", and an empty path
// gives an empty list.
std::vector<std::string> QMSSFTPWindowController::pathComponents(const std::string &path) {
    std::vector<std::string> parts;
    if (!path.empty() && path.front() == '/') parts.push_back("/");
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        // The end of the text counts as a slash, so the last component needs no special case. The
        // start then moves one past the end, which stops the loop.
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

void QMSSFTPWindowController::updatePathBarForLocal(bool local) {
    auto scroll = local ? localPathScroll : remotePathScroll;
    const std::string &path = local ? localPath : remotePath;
    // The remote path can still be empty while the first session is being made; the bar then stays
    // as it was.
    if (!scroll || path.empty()) return;
    auto document = std::make_shared<View>(Rect{0, 0, 1, 26});
    const Font font = Font::systemFont(11);
    const auto parts = pathComponents(path);
    double x = 0;
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Builds the full path up to this button without doubling the slash after the root. For
        // "/usr/lib" the three values are "/", "/usr" and "/usr/lib".
        prefix = parts[i] == "/" ? "/" : (prefix.empty() || prefix == "/" ? prefix + parts[i] : prefix + "/" + parts[i]);
        auto segment = Button::withTitle(parts[i], action("openPathComponent:", &QMSSFTPWindowController::openPathComponent));
        // Here the identifier is a path and not a text key. openPathComponent navigates to it, and
        // the language refresh must leave these buttons out.
        segment->setIdentifier(prefix);
        segment->setToolTip(prefix);
        segment->setTag(local ? 0 : 1);
        segment->setBezelStyle(BezelStyle::TexturedRounded);
        segment->setFont(font);
        segment->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
        // The text's width rounded up plus 20 points, kept between 32 and 170. A text 10.2 wide
        // would give 31 and becomes 32; one 200 wide stops at 170 and is cut in the middle.
        const double width = std::clamp(std::ceil(TextMetrics::shared().lineWidth(parts[i], font)) + 20, 32.0, 170.0);
        segment->setFrame({x, 2, width, 22});
        document->addSubview(segment);
        x += width;
        // A chevron stands only between two components. It takes 16 points: a gap of 3, the
        // 10-point image and another gap of 3.
        if (i + 1 < parts.size()) {
            auto chevron = ImageView::withImage(QMSSFTPIcon("chevron.right", kImageNameGoForwardTemplate));
            chevron->setFrame({x + 3, 7, 10, 12});
            chevron->setContentTintColor(Color::tertiaryLabelColor());
            document->addSubview(chevron);
            x += 16;
        }
    }
    document->setFrameSize({std::max(x, 1.0), 26});
    scroll->setDocumentView(document);
    // Scrolls to the right end, so the deepest folder is in view when the path is too long for the
    // bar. A path that fits stays at 0.
    scroll->scrollToPoint({std::max(0.0, x - scroll->contentSize().width), 0});
}

// Widens columns whose title or cell texts would be cut and narrows none but the path columns.
// Widths gained stay, so a shorter text later does not make a column jump back.
void QMSSFTPWindowController::fitTransferColumnsToTheirTexts() {
    if (!transferTable) return;
    // A cell's label is inset 6 points from each side, after the 16-point icon and a 6-point gap
    // in the name column; the plain header draws its title 6 points in from each side.
    static const Font labelFont = TextField::labelWithString("")->font();
    auto &metrics = TextMetrics::shared();
    const int rows = numberOfRows(*transferTable);
    for (const auto &column : transferTable->tableColumns()) {
        const std::string &id = column->identifier();
        // The title sets the least width for each column, the path columns included. Their cell
        // texts are not measured, because long paths are allowed to be cut.
        double needed = std::ceil(metrics.lineWidth(column->title(), column->headerCell()->font())) + 12;
        if (id == "Name" || id == "Direction" || id == "Progress" || id == "Status") {
            // The name column adds 22 points to the insets for its icon, 16 for the image and 6
            // for the gap.
            const double insets = 12 + 2 * ControlMetrics::LabelPadding + (id == "Name" ? 22 : 0);
            for (int row = 0; row < rows; ++row)
                needed = std::max(needed, std::ceil(metrics.lineWidth(objectValueFor(*transferTable, id, row), labelFont)) + insets);
        }
        double grow = needed - column->width();
        if (grow <= 0) continue;
        // The room comes from the path columns first (down to their minimum: a path is cut at
        // its end anyway), then the table grows and scrolls sideways.
        for (const char *giver : {"Destination Path", "Source Path"}) {
            auto paths = transferTable->tableColumnWithIdentifier(giver);
            if (!paths || paths == column || grow <= 0) continue;
            // A path column gives no more than it has above its minimum. If 80 points are missing
            // and both stand at 225 with a minimum of 150, the destination gives 75 and the source
            // the other 5.
            const double taken = std::min(grow, paths->width() - paths->minWidth());
            if (taken <= 0) continue;
            paths->setWidth(paths->width() - taken);
            grow -= taken;
        }
        // The full width is set even if the path columns could not cover it; what remains of the
        // growth makes the table wider.
        column->setWidth(needed);
    }
}

// Builds one side of the browser. The layout is shared, while the flag picks the titles, the
// action methods and the members that keep the table, menu and path bar.
std::shared_ptr<View> QMSSFTPWindowController::filePane(bool local) {
    auto pane = std::make_shared<View>(Rect{0, 0, 474, 430});
    auto label = sectionLabel(local ? "Local Files" : "Remote Files");
    std::vector<std::shared_ptr<View>> nav;
    // One navigation button with its action name and method for either side, so both sides get the
    // same buttons in the same order.
    struct Item {
        const char *key, *symbol, *fallback, *localName, *remoteName;
        ActionMethod localMethod, remoteMethod;
    };
    const Item items[] = {
        {"Back", "chevron.left", kImageNameGoBackTemplate, "localBack:", "remoteBack:", &QMSSFTPWindowController::localBack,
         &QMSSFTPWindowController::remoteBack},
        {"Forward", "chevron.right", kImageNameGoForwardTemplate, "localForward:", "remoteForward:",
         &QMSSFTPWindowController::localForward, &QMSSFTPWindowController::remoteForward},
        {"Up", "arrow.up", kImageNameGoBackTemplate, "localUp:", "remoteUp:", &QMSSFTPWindowController::localUp,
         &QMSSFTPWindowController::remoteUp},
        {"Refresh", "arrow.clockwise", kImageNameRefreshTemplate, "refreshLocalAction:", "refreshRemoteAction:",
         &QMSSFTPWindowController::refreshLocalAction, &QMSSFTPWindowController::refreshRemoteAction},
    };
    for (const auto &item : items)
        nav.push_back(iconButton(item.key, item.symbol, item.fallback, local ? item.localName : item.remoteName,
                                 local ? item.localMethod : item.remoteMethod));
    auto navigation = row(nav);
    auto bar = pathBarForLocal(local);
    auto table = tableWithColumns({"Name", "Size"});
    (local ? localTable : remoteTable) = table;
    table->setDoubleAction(local ? action("openSelectedLocal:", &QMSSFTPWindowController::openSelectedLocal)
                                 : action("openSelectedRemote:", &QMSSFTPWindowController::openSelectedRemote));
    // Copy is the one operation offered, first for drags that stay inside the application and then
    // for drags to others, so a drop elsewhere cannot ask for a move of the source.
    table->setDraggingSourceOperationMask(DragOperation::Copy, true);
    table->setDraggingSourceOperationMask(DragOperation::Copy, false);
    // Drops: files onto the remote side (uploads), promised files onto the local side.
    table->registerForDraggedTypes(local ? FilePromiseReceiver::readableDraggedTypes()
                                         : std::vector<std::string>{kPasteboardTypeFileURL});
    auto menu = Menu::make();
    // The menu is created empty and has the controller as its delegate, which is where its items
    // have to come from.
    menu->setDelegate(weak_from_this());
    table->setMenu(menu);
    (local ? localContextMenu : remoteContextMenu) = menu;
    auto container = scrollForTable(table);
    for (auto &v : std::vector<std::shared_ptr<View>>{label, navigation, bar, container}) pane->addSubview(v);
    useConstraints({label, navigation, bar, container});
    // The table's top is the one constraint here below required priority. When the pane is too low
    // for everything, that one can give way without conflicting with the others.
    LayoutConstraint::activate({
        label->leadingAnchor().constraintEqualTo(pane->leadingAnchor()),
        label->topAnchor().constraintEqualTo(pane->topAnchor(), 2),
        navigation->trailingAnchor().constraintEqualTo(pane->trailingAnchor()),
        navigation->centerYAnchor().constraintEqualTo(label->centerYAnchor()),
        navigation->leadingAnchor().constraintGreaterThanOrEqualTo(label->trailingAnchor(), 8),
        bar->leadingAnchor().constraintEqualTo(pane->leadingAnchor()),
        bar->trailingAnchor().constraintEqualTo(pane->trailingAnchor()),
        bar->topAnchor().constraintEqualTo(navigation->bottomAnchor(), 7),
        container->leadingAnchor().constraintEqualTo(pane->leadingAnchor()),
        container->trailingAnchor().constraintEqualTo(pane->trailingAnchor()),
        withPriority(container->topAnchor().constraintEqualTo(bar->bottomAnchor(), 8), LayoutPriority::DefaultHigh),
        container->bottomAnchor().constraintEqualTo(pane->bottomAnchor()),
    });
    // Only the remote side has something to wait for. The cover is added after the table's
    // container so that it lies above it.
    if (!local) {
        remoteLoadingOverlay = std::make_shared<QMSSFTPLoadingOverlayView>(Rect{0, 0, 400, 200});
        remoteLoadingIndicator = ProgressIndicator::make({0, 0, 28, 28});
        remoteLoadingIndicator->setStyle(ProgressIndicatorStyle::Spinning);
        remoteLoadingIndicator->setControlSize(ControlSize::Regular);
        remoteLoadingIndicator->setDisplayedWhenStopped(false);
        auto connecting = TextField::labelWithString(QMSLocalizedString("Connecting..."));
        // The text is not a member of the controller, so this identifier is how a change of
        // language reaches it.
        connecting->setIdentifier("Connecting...");
        connecting->setFont(Font::systemFont(12));
        connecting->setTextColor(Color::secondaryLabelColor());
        auto stack = StackView::make({remoteLoadingIndicator, connecting});
        stack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
        stack->setAlignment(LayoutAttribute::CenterX);
        stack->setSpacing(10);
        remoteLoadingOverlay->addSubview(stack);
        pane->addSubview(remoteLoadingOverlay);
        useConstraints({remoteLoadingOverlay, stack, remoteLoadingIndicator});
        // The cover is inset by 1 point on each side, which keeps the frame's line around the
        // table visible while loading.
        LayoutConstraint::activate({
            remoteLoadingOverlay->leadingAnchor().constraintEqualTo(container->leadingAnchor(), 1),
            remoteLoadingOverlay->trailingAnchor().constraintEqualTo(container->trailingAnchor(), -1),
            remoteLoadingOverlay->topAnchor().constraintEqualTo(container->topAnchor(), 1),
            remoteLoadingOverlay->bottomAnchor().constraintEqualTo(container->bottomAnchor(), -1),
            remoteLoadingIndicator->widthAnchor().constraintEqualToConstant(28),
            remoteLoadingIndicator->heightAnchor().constraintEqualToConstant(28),
            stack->centerXAnchor().constraintEqualTo(remoteLoadingOverlay->centerXAnchor()),
            stack->centerYAnchor().constraintEqualTo(remoteLoadingOverlay->centerYAnchor()),
        });
    }
    return pane;
}

std::shared_ptr<View> QMSSFTPWindowController::transfersArea() {
    auto area = std::make_shared<View>(Rect{0, 0, 952, 164});
    auto label = sectionLabel("Transfers");
    auto buttons = row({button("Cancel", "cancelTransfer:", &QMSSFTPWindowController::cancelTransfer),
                        button("Remove Pending", "removePending:", &QMSSFTPWindowController::removePending),
                        button("Clear Completed", "clearCompleted:", &QMSSFTPWindowController::clearCompleted)});
    transferTable = tableWithColumns({"Name", "Direction", "Source Path", "Destination Path", "Progress", "Status"});
    auto container = scrollForTable(transferTable);
    statusField = TextField::labelWithString(QMSLocalizedString("Connecting..."));
    // The key is stored by hand because setLocalizedStatus is not used for the first text.
    statusLocalizationKey = "Connecting...";
    statusField->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    // Views and constraints are kept in members so that toggleTransfers can switch the whole area
    // off and on. The status line is one of them, so it is hidden together with the table.
    transferAreaViews = {label, buttons, container, statusField};
    for (auto &v : transferAreaViews) area->addSubview(v);
    useConstraints(transferAreaViews);
    transferAreaConstraints = {
        label->leadingAnchor().constraintEqualTo(area->leadingAnchor()),
        label->topAnchor().constraintEqualTo(area->topAnchor(), 7),
        buttons->trailingAnchor().constraintEqualTo(area->trailingAnchor()),
        buttons->centerYAnchor().constraintEqualTo(label->centerYAnchor()),
        buttons->leadingAnchor().constraintGreaterThanOrEqualTo(label->trailingAnchor(), 8),
        container->leadingAnchor().constraintEqualTo(area->leadingAnchor()),
        container->trailingAnchor().constraintEqualTo(area->trailingAnchor()),
        container->topAnchor().constraintEqualTo(buttons->bottomAnchor(), 7),
        statusField->leadingAnchor().constraintEqualTo(area->leadingAnchor()),
        statusField->trailingAnchor().constraintEqualTo(area->trailingAnchor()),
        statusField->topAnchor().constraintEqualTo(container->bottomAnchor(), 8),
        statusField->bottomAnchor().constraintEqualTo(area->bottomAnchor(), -2),
    };
    LayoutConstraint::activate(transferAreaConstraints);
    return area;
}

// Builds the view tree from the inside out: the two file panes side by side, the button row
// beneath them, then the transfers area under both. It works the same for either home of the
// browser; just the last step differs.
void QMSSFTPWindowController::buildWindow() {
    auto root = std::make_shared<View>(Rect{0, 0, 980, 650});
    auto local = filePane(true);
    auto remote = filePane(false);
    fileSplitView = std::make_shared<SplitView>(Rect{0, 0, 952, 430});
    fileSplitView->setVertical(true);
    fileSplitView->setDividerStyle(SplitViewDividerStyle::Thin);
    // The frames give the split its first proportions: 474 for the local side, 1 for the thin
    // divider and 477 for the remote side make 952.
    local->setFrame({0, 0, 474, 430});
    remote->setFrame({475, 0, 477, 430});
    // The two lists share what the browser gains or loses in width.
    local->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MaxXMargin | Autoresizing::HeightSizable);
    remote->setAutoresizingMask(Autoresizing::MinXMargin | Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    fileSplitView->addSubview(local);
    fileSplitView->addSubview(remote);

    auto fileArea = std::make_shared<View>(Rect{0, 0, 952, 458});
    auto left = row({button("Upload", "uploadSelected:", &QMSSFTPWindowController::uploadSelected),
                     button("Download", "downloadSelected:", &QMSSFTPWindowController::downloadSelected)});
    auto right = row({
        iconButton("New Folder", "folder.badge.plus", kImageNameFolder, "createRemoteFolder:",
                   &QMSSFTPWindowController::createRemoteFolder),
        iconButton("Rename", "pencil", kImageNameActionTemplate, "renameRemote:", &QMSSFTPWindowController::renameRemote),
        iconButton("Delete", "trash", kImageNameTrashEmpty, "deleteRemote:", &QMSSFTPWindowController::deleteRemote),
        iconButton("Permissions", "lock.shield", kImageNameLockLockedTemplate, "chmodRemote:",
                   &QMSSFTPWindowController::chmodRemote),
        iconButton("Properties", "info.circle", kImageNameInfo, "showRemoteProperties:",
                   &QMSSFTPWindowController::showRemoteProperties),
    });
    transfersToggleButton = iconButton("Hide Transfers", "chevron.up", kImageNameGoBackTemplate, "toggleTransfers:",
                                       &QMSSFTPWindowController::toggleTransfers);
    for (auto &v : std::vector<std::shared_ptr<View>>{fileSplitView, left, right, transfersToggleButton})
        fileArea->addSubview(v);
    useConstraints({fileSplitView, left, right});
    // The toggle is centred at a lower priority than its distances to the two button groups, so in
    // a narrow window it moves off centre before it would cover a button.
    LayoutConstraint::activate({
        fileSplitView->leadingAnchor().constraintEqualTo(fileArea->leadingAnchor()),
        fileSplitView->trailingAnchor().constraintEqualTo(fileArea->trailingAnchor()),
        fileSplitView->topAnchor().constraintEqualTo(fileArea->topAnchor()),
        fileSplitView->bottomAnchor().constraintEqualTo(left->topAnchor(), -10),
        left->leadingAnchor().constraintEqualTo(fileArea->leadingAnchor()),
        left->bottomAnchor().constraintEqualTo(fileArea->bottomAnchor(), -6),
        right->trailingAnchor().constraintEqualTo(fileArea->trailingAnchor()),
        right->centerYAnchor().constraintEqualTo(left->centerYAnchor()),
        withPriority(transfersToggleButton->centerXAnchor().constraintEqualTo(fileArea->centerXAnchor()),
                     LayoutPriority::DefaultHigh),
        transfersToggleButton->leadingAnchor().constraintGreaterThanOrEqualTo(left->trailingAnchor(), 6),
        transfersToggleButton->trailingAnchor().constraintLessThanOrEqualTo(right->leadingAnchor(), -6),
        transfersToggleButton->centerYAnchor().constraintEqualTo(left->centerYAnchor()),
    });

    transferAreaView = transfersArea();
    // The window's 980 x 650 less 14 points on each edge gives 952 x 622. The height is shared as
    // 457 for the files, 1 for the divider and 164 for the transfers.
    contentSplitView = std::make_shared<SplitView>(Rect{14, 14, 952, 622});
    contentSplitView->setVertical(false);
    contentSplitView->setDividerStyle(SplitViewDividerStyle::Thin);
    fileArea->setFrame({0, 0, 952, 457});
    transferAreaView->setFrame({0, 458, 952, 164});
    contentSplitView->addSubview(fileArea);
    contentSplitView->addSubview(transferAreaView);
    root->addSubview(contentSplitView);
    useConstraints({contentSplitView});
    LayoutConstraint::activate({contentSplitView->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 14),
                                contentSplitView->trailingAnchor().constraintEqualTo(root->trailingAnchor(), -14),
                                contentSplitView->topAnchor().constraintEqualTo(root->topAnchor(), 14),
                                contentSplitView->bottomAnchor().constraintEqualTo(root->bottomAnchor(), -14)});
    configureSplitViews();
    // An embedded browser leaves its window without content and offers the tree through
    // embeddedView. detachEmbeddedAtPoint later moves the same tree into the window.
    if (embedded) embeddedView = root;
    else window->setContentView(root);
    // Needs the cover made with the remote pane, so it comes after the panes are built. It stays
    // up until the session's first answer.
    setRemoteLoading(true);
    // Matches the height the area was given above, so an expansion has a sensible value before any
    // resize has been recorded.
    expandedTransferHeight = 164;
    updatePathBarForLocal(true);
}

// Sets the limits of both dividers. The handlers that need the controller hold it weakly, because
// it owns the split views that keep them.
void QMSSFTPWindowController::configureSplitViews() {
    fileSplitView->constrainMinCoordinate = [](SplitView &, double proposed, int) {
        return std::max(proposed, kMinimumPaneWidth);
    };
    fileSplitView->constrainMaxCoordinate = [](SplitView &split, double proposed, int) {
        return std::min(proposed, split.bounds().width() - kMinimumPaneWidth);
    };
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    contentSplitView->constrainMinCoordinate = [](SplitView &, double proposed, int) {
        return std::max(proposed, kMinimumFileAreaHeight);
    };
    contentSplitView->constrainMaxCoordinate = [weak](SplitView &split, double proposed, int) {
        auto self = weak.lock();
        // While the area is being collapsed the lower limit is lifted; otherwise the divider would
        // stop 95 points above the bottom, at 527 in a split 622 high.
        if (self && self->transfersCollapsed) return proposed;
        return std::min(proposed, split.bounds().height() - kMinimumTransferHeight);
    };
    contentSplitView->canCollapseSubview = [](SplitView &split, View &pane) {
        // Only the last pane, the transfers area, may collapse. The file lists keep their least
        // height.
        return !split.subviews().empty() && split.subviews().back().get() == &pane;
    };
    contentSplitView->onDidResizeSubviews = [weak](SplitView &) {
        auto self = weak.lock();
        // The handler can run before the toggle button exists and while the area is collapsed.
        // Neither height is one the user chose, so neither is remembered.
        if (!self || !self->transfersToggleButton || self->transfersCollapsed) return;
        const double height = self->transferAreaView->frame().height();
        if (height >= kMinimumTransferHeight) self->expandedTransferHeight = height;
    };
}

// ---- Transfers area -----------------------------------------------------------------------

void QMSSFTPWindowController::toggleTransfers(Object *) {
    const double height = contentSplitView->bounds().height();
    if (!transfersCollapsed) {
        expandedTransferHeight = std::max(transferAreaView->frame().height(), kMinimumTransferHeight);
        // The constraints chain label, table and status line from top to bottom and would hold the
        // area open, so they are switched off before the divider moves.
        LayoutConstraint::deactivate(transferAreaConstraints);
        for (auto &v : transferAreaViews) v->setHidden(true);
        // Set before the divider moves: the flag lifts the divider's limit and stops the resize
        // handler from recording the shrinking height.
        transfersCollapsed = true;
        contentSplitView->setPosition(height, 0);
    } else {
        transfersCollapsed = false;
        // A split of 622 with 164 remembered and a divider of 1 puts the divider back at 457. In
        // one 300 high the result of 135 is raised to 170, and the transfers area gets what is
        // left.
        contentSplitView->setPosition(
            std::max(height - expandedTransferHeight - contentSplitView->dividerThickness(), kMinimumFileAreaHeight), 0);
        // The area has its height back by now, so the views and their constraints return to a
        // space that can hold them.
        for (auto &v : transferAreaViews) v->setHidden(false);
        LayoutConstraint::activate(transferAreaConstraints);
    }
    updateTransfersToggle();
}

void QMSSFTPWindowController::updateTransfersToggle() {
    // The text names what the next click does, not the present state.
    const std::string key = transfersCollapsed ? "Show Transfers" : "Hide Transfers";
    transfersToggleButton->setToolTip(QMSLocalizedString(key));
    transfersToggleButton->setAccessibilityLabel(QMSLocalizedString(key));
    transfersToggleButton->setImage(QMSSFTPIcon(transfersCollapsed ? "chevron.down" : "chevron.up", kImageNameGoBackTemplate));
}

// ---- Language -----------------------------------------------------------------------------

void QMSSFTPWindowController::refreshLocalizedViewsInView(View &view) {
    // The buttons of a path bar lie directly in its document view and have a path as identifier.
    // Treating that path as a text key would change their titles.
    const bool segment = (localPathScroll && view.superview() == localPathScroll->documentView()) ||
                         (remotePathScroll && view.superview() == remotePathScroll->documentView());
    if (!view.identifier().empty() && !segment) {
        if (auto *b = dynamic_cast<Button *>(&view)) {
            if (b->imagePosition() == ImagePosition::ImageOnly) {
                b->setToolTip(QMSLocalizedString(b->identifier()));
                b->setAccessibilityLabel(QMSLocalizedString(b->identifier()));
            } else {
                b->setTitle(QMSLocalizedString(b->identifier()));
            }
        } else if (auto *field = dynamic_cast<TextField *>(&view)) {
            field->setStringValue(QMSLocalizedString(field->identifier()));
        }
    }
    // Walks the whole tree, so views inside containers are reached too. Those without an
    // identifier are passed over but their subviews are still visited.
    for (auto &sub : view.subviews()) refreshLocalizedViewsInView(*sub);
}

void QMSSFTPWindowController::languageDidChange() {
    auto root = rootView();
    if (!root) return;
    refreshLocalizedViewsInView(*root);
    // The status line has no identifier, so the tree walk skips it. With no key stored it is
    // showing an error's own text, which stays.
    if (statusLocalizationKey) statusField->setStringValue(QMSLocalizedString(*statusLocalizationKey));
    for (auto &table : {localTable, remoteTable, transferTable}) {
        for (auto &column : table->tableColumns()) column->setTitle(QMSLocalizedString(column->identifier()));
        // Cells ask for their texts again, so those that are translated appear in the new
        // language.
        table->reloadData();
    }
    // Runs after the titles have changed, since it measures them together with the cell texts.
    fitTransferColumnsToTheirTexts();
    // The toggle's identifier stays "Hide Transfers", so the tree walk has just given it that text
    // even if the area is collapsed. This call sets the right one.
    updateTransfersToggle();
}

// ---- Showing, closing, detaching ----------------------------------------------------------

std::shared_ptr<Window> QMSSFTPWindowController::presentingWindow() const {
    // An embedded browser uses the window its view is in at the moment, which can be null. Callers
    // must be ready for that, as confirmSFTPHostKey is.
    return embedded ? (embeddedView ? embeddedView->window() : nullptr) : window;
}

std::shared_ptr<View> QMSSFTPWindowController::rootView() const {
    return embedded ? embeddedView : window->contentView();
}

void QMSSFTPWindowController::showWindow() {
    // Read before the window is ordered front, which makes it visible. A window already open keeps
    // its place, and one that was hidden is centred.
    const bool wasVisible = window->isVisible();
    window->orderFront();
    Application::shared().activate(true);
    if (!wasVisible) window->center();
    window->makeKeyAndOrderFront();
}

// Closing the browser's window ends its session for good; it does not merely hide it.
void QMSSFTPWindowController::windowWillClose(Window &) { closeEmbedded(); }

// The single way to end the browser, for an embedded one as well as for a window. The first call
// does the work and later ones return at once, so closing and quitting may both call it.
void QMSSFTPWindowController::closeEmbedded() {
    if (closed) return;
    // Set before the client is closed, so handlers that run from here on see a closed browser and
    // return.
    closed = true;
    setRemoteLoading(false);
    client->close();
    // The promises are moved out before they are answered, so a completion that changes the member
    // does not disturb the loop. Each gets the user-cancelled error, since no transfer will fulfil
    // it now.
    auto waiting = std::move(filePromises);
    filePromises.clear();
    for (auto &[id, completion] : waiting) completion(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
}

// Turns an embedded browser into one with its own window. The view tree is moved, not rebuilt, so
// the session, the lists and the transfers carry on.
void QMSSFTPWindowController::detachEmbeddedAtPoint(Point p) {
    if (!embedded || closed) return;
    embedded = false;
    // This reference keeps the tree alive between leaving its old parent and being taken over by
    // the window.
    auto root = embeddedView;
    root->removeFromSuperview();
    window->setContentView(root);
    embeddedView.reset();
    const Size size = window->frame().size;
    // Puts the left edge 160 points left of the given point and the top edge 28 points above it,
    // so the point lies near the top of the window.
    double x = p.x - 160, y = p.y - size.height + 28;
    for (auto &screen : Screen::screens()) {
        if (!screen->frame().contains(p)) continue;
        const Rect v = screen->visibleFrame();
        // Keeps the window within the visible part of the screen that holds the point. A left edge
        // of 840 for a window 980 wide on a screen 1440 wide is pulled back to 460. One wider than
        // the screen starts at its left edge. A point on no screen leaves the position as
        // computed.
        x = std::min(std::max(x, v.minX()), std::max(v.minX(), v.maxX() - size.width));
        y = std::min(std::max(y, v.minY()), std::max(v.minY(), v.maxY() - size.height));
        break;
    }
    window->setFrame({x, y, size.width, size.height}, false);
    Application::shared().activate(true);
    window->makeKeyAndOrderFront();
}

// ---- Path bar actions ---------------------------------------------------------------------

void QMSSFTPWindowController::openPathComponent(Object *sender) {
    auto *segment = dynamic_cast<View *>(sender);
    if (!segment) return;
    // The tag names the side and the identifier holds the full path, both set by
    // updatePathBarForLocal.
    if (segment->tag() == 0) navigateLocal(segment->identifier(), true);
    else navigateRemote(segment->identifier(), true);
}

void QMSSFTPWindowController::copyCurrentPath(Object *sender) {
    auto *b = dynamic_cast<View *>(sender);
    // A sender that is not a view, or one without the remote tag, means the local path.
    copyPathString(b && b->tag() == 1 ? remotePath : localPath);
}
