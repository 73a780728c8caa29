#pragma once
// One command of the management-server client, waiting in its queue or in flight.

#include <functional>
#include <string>

#include "platform/foundation/Value.h"

class QMSConnectionManagerRequest {
public:
    enum State { Queued = 0, Sent = 1, Acknowledged = 2 };
    // success: the acknowledgement arrived and its "error" is absent or null. reply: the
    // acknowledgement's object, null when none arrived (not connected, the connection dropped,
    // or the server's answer was not one object).
    using Callback = std::function<void(bool success, const foundation::Dictionary *reply)>;

    QMSConnectionManagerRequest(std::string command, foundation::Dictionary data, Callback callback)
        : command(std::move(command)), data(std::move(data)), callback(std::move(callback)) {}

    // The Socket.IO event name.
    std::string command;
    foundation::Dictionary data;
    int state = Queued;
    Callback callback;
};
