/*
 * Runs the sheet in which a ticket number is typed or pasted and turned into the configuration of
 * a new managed connection. The four fields are joined into one ticket, whose format decides
 * whether Add is enabled; Add registers it through the communicator, and the reply is laid over
 * the default config before the sheet ends. The completion given to beginSheetForNewTicket then
 * receives that config. initWithConnection has to run before each use, as it resets the state;
 * registering_ blocks a second submission, and registration_ numbers the requests so that late
 * replies are dropped.
 */
#include "managed/QMSManagedConnectionWindowController.h"

#include "connections/QMSConnectionViewController.h"
#include "model/QMSConnections.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSConfirmationDialogs.h"

using namespace appkit;
using foundation::Dictionary;
namespace Keys = ConnectionConfigKey;

namespace {

constexpr const char *kTicketPattern = "([0-9]{4})-([0-9]{4})-([0-9]{4})-([0-9]{4})";
// Four groups of four digits and three dashes: 16 + 3 = 19. The pattern is not anchored, so this
// length is what makes a match cover the whole pasted text.
constexpr std::size_t kTicketLength = 19;

// The text of a field, as edited when it is being edited.
std::string textOf(TextField &field) {
    if (auto editor = field.currentEditor()) return editor->string();
    return field.stringValue();
}

// While a field is being edited its editor holds the text, and textOf prefers that one; setting
// only the field would leave the old text in effect.
void setTextOf(TextField &field, const std::string &text) {
    field.setStringValue(text);
    if (auto editor = field.currentEditor()) editor->setString(text);
}

}  // namespace

std::shared_ptr<QMSManagedConnectionWindowController> QMSManagedConnectionWindowController::make() {
    return QMSConnectionWindowController::make<QMSManagedConnectionWindowController>();
}

void QMSManagedConnectionWindowController::initWithWindow() {
    QMSConnectionWindowController::initWithWindow();
    // initWithConnection uses this type to choose the default config.
    type = ConnectionTypeManaged;
    communicator = QMSManagedConnectionCommunicator::init();
}

void QMSManagedConnectionWindowController::buildEditorWindow() {
    auto window = Window::make({0, 0, 420, 170}, WindowStyle::Titled);
    window->setTitle(QMSLocalizedString("New Managed Connection"));
    auto content = View::make({0, 0, 420, 170});
    window->setContentView(content);
    setWindow(window);

    auto heading = TextField::labelWithString(QMSLocalizedString("Enter the ticket number you received:"));
    heading->setFrame({20, 120, 380, 20});
    content->addSubview(heading);

    std::weak_ptr<QMSConnectionWindowController> weakEditor = sharedAs<QMSConnectionWindowController>();
    std::array<std::shared_ptr<TextField>, 4> fields;
    // Groups start every 82 points, at 20, 102, 184 and 266, and are 64 wide. The first ends at
    // 84, its dash takes 86 to 100, and the next group follows at 102.
    for (int i = 0; i < 4; ++i) {
        fields[i] = TextField::make({20.0 + i * 82, 82, 64, 24});
        fields[i]->setAlignment(TextAlignment::Center);
        fields[i]->setPlaceholderString("0000");
        // Edits reach controlTextDidChange through this delegate.
        fields[i]->setDelegate(std::weak_ptr<TextFieldDelegate>(sharedAs<QMSConnectionWindowController>()));
        fields[i]->setAccessibilityLabel(foundation::QMSFormat("Ticket group %d", i + 1));
        content->addSubview(fields[i]);
        if (i < 3) {
            auto dash = TextField::labelWithString("-");
            dash->setFrame({86.0 + i * 82, 84, 14, 20});
            dash->setAlignment(TextAlignment::Center);
            content->addSubview(dash);
        }
    }
    // controlTextDidChange follows this chain to move on when a group is full. The fourth field is
    // given no successor here.
    for (int i = 0; i < 3; ++i) fields[i]->setNextKeyView(fields[i + 1]);
    ticketSegment1 = fields[0];
    ticketSegment2 = fields[1];
    ticketSegment3 = fields[2];
    ticketSegment4 = fields[3];

    progressIndicator = ProgressIndicator::make({354, 84, 20, 20});
    progressIndicator->setStyle(ProgressIndicatorStyle::Spinning);
    progressIndicator->setDisplayedWhenStopped(false);
    content->addSubview(progressIndicator);
    okayImage = ImageView::withImage(QMSSymbolImage("ticket", "NSInfo"));
    okayImage->setFrame({380, 84, 20, 20});
    content->addSubview(okayImage);

    // The button actions hold the controller weakly: it owns the buttons, so a strong capture
    // would be a cycle that keeps it alive for good.
    std::weak_ptr<QMSManagedConnectionWindowController> weak = sharedAs<QMSManagedConnectionWindowController>();
    cancelButton = Button::withTitle(QMSLocalizedString("Cancel"), Action("cancelWindow:", [weak](Object *sender) {
                                         if (auto self = weak.lock()) self->cancelWindow(sender);
                                     }));
    cancelButton->setFrame({220, 16, 90, 28});
    cancelButton->setKeyEquivalent("\x1b");
    addButton = Button::withTitle(QMSLocalizedString("Add"), Action("addConnection:", [weak](Object *sender) {
                                      if (auto self = weak.lock()) self->addConnection(sender);
                                  }));
    addButton->setFrame({314, 16, 90, 28});
    addButton->setKeyEquivalent("\r");
    content->addSubview(cancelButton);
    content->addSubview(addButton);
}

// Lists that are already filled are kept, so calling this again does no harm. The order matters,
// because the ticket is joined from requiredFields from first to last.
void QMSManagedConnectionWindowController::setUpFieldLists() {
    if (allFields.empty()) allFields = {ticketSegment1, ticketSegment2, ticketSegment3, ticketSegment4};
    if (requiredFields.empty()) requiredFields = allFields;
}

void QMSManagedConnectionWindowController::awakeFromNib() {
    QMSLayoutActionButtonPair(cancelButton, addButton);
    setSubmissionEnabled(false);
    window()->setInitialFirstResponder(ticketSegment1);
}

std::vector<std::array<std::string, 4>> QMSManagedConnectionWindowController::ticketFormatMatches(const std::string &text) {
    // Compiled once, on first use. Taking the value unchecked relies on the constant pattern being
    // valid.
    static const foundation::Regex expression = foundation::Regex::compile(kTicketPattern, foundation::RegexCaseInsensitive).value();
    std::vector<std::array<std::string, 4>> found;
    for (const auto &match : expression.allMatches(text)) {
        std::array<std::string, 4> groups;
        // Group 0 is the whole match, so the digit groups start at 1: "1234-5678-9012-3456" gives
        // 1234, 5678, 9012 and 3456.
        for (int i = 0; i < 4; ++i) groups[i] = match.group(text, i + 1);
        found.push_back(groups);
    }
    return found;
}

void QMSManagedConnectionWindowController::clearTextFields() {
    // Only the fields are emptied; ticket keeps its value until checkValidTicketFormat rebuilds
    // it.
    for (auto &field : requiredFields) setTextOf(*field, "");
}

// Also rebuilds ticket, which addConnection sends afterwards. Each group is followed by a dash and
// the last one is removed, so four empty fields give "---", which does not match. The empty test
// protects pop_back when there are no required fields.
bool QMSManagedConnectionWindowController::checkValidTicketFormat() {
    ticket.clear();
    for (auto &field : requiredFields) ticket += textOf(*field) + "-";
    if (!ticket.empty()) ticket.pop_back();
    return !ticketFormatMatches(ticket).empty();
}

// Overwrites ticket even when it refuses the text, but writes the fields only after every test has
// passed.
bool QMSManagedConnectionWindowController::pastedTicketIsValid(const std::string &text) {
    ticket = foundation::text::trim(text, true);
    if (ticket.size() != kTicketLength) return false;
    const auto matches = ticketFormatMatches(ticket);
    if (matches.size() != 1) return false;
    for (std::size_t i = 0; i < 4 && i < requiredFields.size(); ++i) setTextOf(*requiredFields[i], matches[0][i]);
    return true;
}

void QMSManagedConnectionWindowController::controlTextDidChange(TextField &field) {
    std::string text = textOf(field);
    // Only the last character is tested: "12a" empties the field, while the dashes inside a pasted
    // ticket get through to the paste test below.
    if (!text.empty() && !(text.back() >= '0' && text.back() <= '9')) {
        setTextOf(field, "");
        text.clear();
    }
    if (text.size() == 4) {
        if (auto next = field.nextKeyView(); next && field.window()) field.window()->makeFirstResponder(next);
    } else if (text.size() >= 5) {
        // Five or more characters are accepted only as a complete ticket, which is then spread
        // over the four fields. A fifth digit in a group therefore clears that group.
        if (pastedTicketIsValid(text)) {
            if (auto editor = field.currentEditor()) editor->setSelectedRange({0, 4});
        } else {
            setTextOf(field, "");
        }
    }
    // Runs after every edit, since the fields may have changed above and a refused paste has
    // overwritten ticket. During a registration Add stays disabled.
    setSubmissionEnabled(!registering_ && checkValidTicketFormat());
}

// The argument is ignored. window() is called before any control is touched, because the controls
// exist only once buildEditorWindow has run.
void QMSManagedConnectionWindowController::initWithConnection(const QMSConnection::Pointer &) {
    // A ticket window always makes a new connection: the base's forward fields do not exist here.
    window();
    connection.reset();
    isConnectionEdit = false;
    config = QMSConnection::defaultConfigForType(type);
    addButton->setTitle(QMSLocalizedString("Add"));
    QMSLayoutActionButtonPair(cancelButton, addButton);
    if (auto pane = connectionController.lock()) {
        if (auto owner = pane->prefsController()) appConfig = owner->appConfig();
        if (auto tree = pane->rootContents())
            communicator->setUUIDInUseCheck([weakTree = std::weak_ptr<QMSConnections>(tree)](const std::string &uuid) {
                // The tree is held weakly; once it is gone, a UUID counts as unused.
                auto t = weakTree.lock();
                return t && t->findConnectionWithUUID(uuid) != nullptr;
            });
    }
    if (appConfig) {
        const auto instance = appConfig->configForKey("instanceUUID");
        if (instance.isString() && !instance.asString()->empty()) config.set("lastRevisionBy", instance);
    }
    if (!config.contains(Keys::managedConnectionServer) && appConfig)
        communicator->setTicketServer(appConfig->configForKey("defaultManagedConnectionServer").stringValue());
    registering_ = false;
    // Makes a reply still under way stale: if it was asked for as number 1, the counter is now 2
    // and addConnection's completion ignores it.
    ++registration_;
    setSubmissionEnabled(false);
    progressIndicator->stopAnimation();
    progressIndicator->setHidden(true);
    clearTextFields();
}

void QMSManagedConnectionWindowController::addConnection(Object *) {
    // Taking the focus away ends editing, so the text being typed is committed to its field before
    // the ticket is read.
    if (auto w = window()) w->makeFirstResponder(nullptr);
    if (registering_ || !checkValidTicketFormat()) return;
    // Return is Add's key: a second press must not register the ticket twice.
    registering_ = true;
    setSubmissionEnabled(false);
    progressIndicator->setHidden(false);
    progressIndicator->startAnimation();
    std::weak_ptr<QMSManagedConnectionWindowController> weak = sharedAs<QMSManagedConnectionWindowController>();
    const std::uint64_t registration = ++registration_;
    communicator->getConnectionConfigForTicket(ticket, [weak, registration](std::optional<Dictionary> reply, std::string error) {
        auto self = weak.lock();
        // A stale reply must leave before registering_ is cleared, since the flag may by now
        // belong to a newer request.
        if (!self || registration != self->registration_) return;
        self->registering_ = false;
        if (!self->myParent()) {
            // The sheet ended while the server answered: nothing is shown on a closed window.
            self->progressIndicator->stopAnimation();
            self->progressIndicator->setHidden(true);
            return;
        }
        if (!reply) {
            // The fields are left as typed, so the same ticket can be sent again without retyping.
            self->setSubmissionEnabled(self->checkValidTicketFormat());
            self->showErrorSheet(error);
            return;
        }
        for (const auto &key : reply->keys()) self->config.set(key, (*reply)[key]);
        // Set after the copy, so the communicator's server wins over one named in the reply.
        self->config.set(Keys::managedConnectionServer, self->communicator->ticketServer());
        self->finishAddConnection();
    });
}

void QMSManagedConnectionWindowController::finishAddConnection() {
    // config is not reset here, because the sheet's handler still passes it to the completion.
    completePresentationWithResponse(EditorResponseStore);
    clearTextFields();
    progressIndicator->stopAnimation();
    progressIndicator->setHidden(true);
    connection.reset();
}

void QMSManagedConnectionWindowController::showErrorSheet(const std::string &text) {
    progressIndicator->stopAnimation();
    progressIndicator->setHidden(true);
    confirmSheet = QMSConfirmationSheet::make();
    confirmSheet->setConfirmationText(text);
    confirmSheet->setCancelButtonHidden(true);
    if (auto image = QMSSymbolImage("exclamationmark.triangle.fill", "NSCaution")) {
        image->setTemplate(true);
        confirmSheet->subImage()->setImage(image);
    }
    confirmSheet->subImage()->setHidden(false);
    confirmSheet->moveStuff();
    auto own = window();
    confirmSheet->setParent(own);
    std::weak_ptr<QMSManagedConnectionWindowController> weak = sharedAs<QMSManagedConnectionWindowController>();
    // confirmSheet keeps the sheet object alive while it is shown, and the handler releases it
    // once the sheet has ended.
    own->beginSheet(confirmSheet->window(), [weak](ModalResponse) {
        if (auto self = weak.lock()) self->confirmSheet.reset();
    });
}

void QMSManagedConnectionWindowController::beginSheetForNewTicket(
    const std::shared_ptr<Window> &parent, std::function<void(EditorResponse, const Dictionary &)> completion) {
    initWithConnection(nullptr);
    std::weak_ptr<QMSManagedConnectionWindowController> weak = sharedAs<QMSManagedConnectionWindowController>();
    // Any response but the store one is reported as discard. config is passed either way, so the
    // receiver must test the response first. If the controller is gone by then the completion is
    // not called, so the caller has to keep it alive while the sheet is open.
    parent->beginSheet(window(), [weak, completion](ModalResponse response) {
        auto self = weak.lock();
        if (self && completion) completion(response == EditorResponseStore ? EditorResponseStore : EditorResponseDiscard, self->config);
    });
    // A window used before may still have its focus in another group, so typing is sent back to
    // the first.
    window()->makeFirstResponder(ticketSegment1);
}
