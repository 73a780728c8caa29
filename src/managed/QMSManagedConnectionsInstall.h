#pragma once
// Puts managed connections in place at launch: the connection model builds QMSManagedConnection
// records for managed configurations, and every connections pane gets a ticket window.

void QMSInstallManagedConnections();
