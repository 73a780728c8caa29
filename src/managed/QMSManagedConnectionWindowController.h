#pragma once
// The ticket entry window: the user types or pastes a ticket number (four groups of four digits),
// the ticket is registered with the ticket server, and the configuration it returns becomes the
// new managed connection's settings (config). The window runs as a sheet; it ends with response
// 1 after a successful registration and 0 on Cancel. Server errors show in a sheet over it, the
// fields keeping the ticket. One controller is reused: initWithConnection resets it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "editing/QMSNewConnectionSheetController.h"
#include "editing/QMSConnectionWindowController.h"
#include "managed/QMSManagedConnectionCommunicator.h"
#include "platform/appkit/ValueControls.h"

class QMSManagedConnectionWindowController : public QMSConnectionWindowController, public QMSNewConnectionSheetController {
public:
    // Makes and initialises the controller (use this, not the constructor).
    static std::shared_ptr<QMSManagedConnectionWindowController> make();

    // The base editor's initialisation, then the managed type and a new communicator.
    void initWithWindow() override;
    // The base's button layout; the ticket fields become allFields and requiredFields; the first
    // field is the window's initial first responder.
    void awakeFromNib() override;
    // Prepares for a new ticket: a fresh configuration, the default server when it names none,
    // Add disabled, spinner hidden, fields empty.
    void initWithConnection(const QMSConnection::Pointer &connection) override;

    // Every match of the ticket format in text, each as its four groups.
    static std::vector<std::array<std::string, 4>> ticketFormatMatches(const std::string &text);
    // Empties the required fields.
    void clearTextFields();
    // Assembles ticket from the fields; true when it holds the ticket format.
    bool checkValidTicketFormat();
    // Whether text (trimmed) is exactly one whole ticket; if so, fills the four fields.
    bool pastedTicketIsValid(const std::string &text);
    // The typing rules of a ticket field.
    void controlTextDidChange(appkit::TextField &field) override;
    // Ticket fields need no end-of-editing checks.
    void controlTextDidEndEditing(appkit::TextField &field, appkit::TextMovement movement) override {}
    // The Add button: registers the ticket. Add stays disabled until the server answered; an
    // answer that arrives after the sheet ended (Cancel) is dropped.
    void addConnection(appkit::Object *sender);
    // Whether a registration is under way.
    bool isRegistering() const { return registering_; }
    // Ends the sheet with response 1 and resets the window.
    void finishAddConnection();
    // Shows text in a sheet over the window.
    void showErrorSheet(const std::string &text);

    // Shows the window as a sheet on parent for a new ticket; completion gets the response and,
    // for 1, the configuration of the connection to create.
    void beginSheetForNewTicket(const std::shared_ptr<appkit::Window> &parent,
                                std::function<void(EditorResponse, const foundation::Dictionary &)> completion) override;

    ForwardKeys forwardKeys() const override { return {}; }

    std::string ticket;
    std::shared_ptr<QMSManagedConnectionCommunicator> communicator;
    std::shared_ptr<appkit::TextField> ticketSegment1, ticketSegment2, ticketSegment3, ticketSegment4;
    std::shared_ptr<appkit::ProgressIndicator> progressIndicator;
    std::shared_ptr<appkit::ImageView> okayImage;

protected:
    void buildEditorWindow() override;
    void setUpFieldLists() override;

private:
    bool registering_ = false;
    // Counts presentations and registrations, so a late answer knows it is stale.
    std::uint64_t registration_ = 0;
    std::array<std::shared_ptr<appkit::TextField>, 4> segments() const {
        return {ticketSegment1, ticketSegment2, ticketSegment3, ticketSegment4};
    }
};
