/*
 * Forwards each scripting call to the controller, locked for the length of the call; once it is
 * gone, the root is null, a start returns false without an error text and a stop does nothing.
 */
#include "shell/QMSControllerScripting.h"

#include "shell/QMSController.h"

QMSConnection::Pointer QMSControllerScripting::scriptingRootConnection() const {
    auto controller = controller_.lock();
    return controller ? controller->connections() : nullptr;
}

bool QMSControllerScripting::startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *error) {
    auto controller = controller_.lock();
    return controller && controller->startConnectionForScripting(connection, error);
}

void QMSControllerScripting::stopConnectionForScripting(const QMSConnection::Pointer &connection) {
    if (auto controller = controller_.lock()) controller->stopConnectionForScripting(connection);
}
