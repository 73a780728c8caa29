#pragma once
// User notifications through a desktop notification server (org.freedesktop.Notifications on
// the session bus). A server on the bus counts as authorised, none as denied; there is nothing
// to ask the user. Notifications go out as Notify("Tallowgate", 0, "", title, body, [], {}, -1);
// when the server renders markup in bodies ("body-markup" among its capabilities) &, < and >
// are escaped, so a connection name shows as written. Every answer, and every action and close
// the server reports, arrives on the centre's own queue. The bus work runs on DBusThread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/UserNotificationCenter.h"

namespace sys {

class DBusUserNotificationCenter : public UserNotificationCenter {
public:
    using ActionHandler = std::function<void(const std::string &identifier, const std::string &actionKey)>;

    // Connects to the bus at address (the session bus when empty) without waiting for it: requests
    // wait for the connection on the bus thread, and a bus that cannot be reached makes them fail
    // (denied, not delivered). nullptr, with the reason in *error, when there is no bus address or
    // its socket does not exist.
    static std::shared_ptr<DBusUserNotificationCenter> create(const std::string &address = {},
                                                              std::string *error = nullptr);
    ~DBusUserNotificationCenter() override;

    void getNotificationSettings(SettingsHandler handler) override;
    void requestAuthorization(bool alert, bool sound, AuthorizationHandler handler) override;
    void addNotificationRequest(const NotificationRequest &request, DeliveryHandler handler) override;

    // Called on the centre's queue when the user chose an action of a notification shown here
    // ("default" is a click on the notification itself), with the request's identifier.
    void setActionHandler(ActionHandler handler);
    // Identifiers of the notifications shown here that the server has not closed yet.
    std::vector<std::string> shownIdentifiers() const;

    // text with &, < and > replaced by their entities.
    static std::string escapeMarkup(std::string_view text);

    struct State;

private:
    // Asks the server for its capabilities, then calls done on the centre's queue with whether
    // one answered.
    void whenServerProbed(std::function<void(bool present)> done);
    explicit DBusUserNotificationCenter(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace sys
