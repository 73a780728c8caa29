/*
 * Gives the connection model its factory for managed records, then gives the connections pane a
 * factory that makes a ticket controller on each call and sets that pane as its
 * connectionController.
 */
#include "managed/QMSManagedConnectionsInstall.h"

#include "connections/QMSConnectionViewController.h"
#include "managed/QMSManagedConnection.h"
#include "managed/QMSManagedConnectionWindowController.h"

void QMSInstallManagedConnections() {
    QMSManagedConnection::installFactory();
    QMSConnectionViewController::setManagedConnectionControllerFactory(
        [](QMSConnectionViewController &pane) -> std::shared_ptr<appkit::Object> {
            auto controller = QMSManagedConnectionWindowController::make();
            controller->connectionController = pane.sharedAs<QMSConnectionViewController>();
            return controller;
        });
}
