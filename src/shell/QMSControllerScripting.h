/*
 * Puts the scripting interface in front of a controller it holds only weakly, so commands can
 * reach the connections without keeping the controller alive, and every operation has to cope with
 * its absence.
 */
#pragma once
// The scripting operations of the status-menu controller, for the scripting commands.

#include <memory>
#include <string>

#include "shell/QMSAppleScriptCommand.h"

class QMSController;

class QMSControllerScripting : public QMSScriptingControllerInterface {
public:
    explicit QMSControllerScripting(std::weak_ptr<QMSController> controller) : controller_(std::move(controller)) {}

    QMSConnection::Pointer scriptingRootConnection() const override;
    bool startConnectionForScripting(const QMSConnection::Pointer &connection, std::string *error) override;
    void stopConnectionForScripting(const QMSConnection::Pointer &connection) override;

private:
    std::weak_ptr<QMSController> controller_;
};
