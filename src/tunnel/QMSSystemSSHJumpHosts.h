#pragma once
// The jump hosts of a host taken from the user's ssh configuration. The scan lists them in the
// host's "systemSSHJumpHosts" as the settings of host presets (each with its "name" and a stable
// "UUID"); no record of the connection tree holds them, and the transport makes a new record from
// the listed settings at every connect. Whatever must reach the next connect, such as the host-key
// fingerprint the user confirmed for a jump host, is therefore kept in the listed settings.

#include <string>

#include "model/QMSConnection.h"

// A record of the listed settings (a host preset named by their "name").
QMSConnection::Pointer QMSSystemSSHJumpHostFromSettings(const foundation::Dictionary &settings);
// A record of the jump host uuid listed by host, or nullptr when host lists none with that UUID.
QMSConnection::Pointer QMSSystemSSHJumpHostWithUUID(const QMSConnection &host, const std::string &uuid);
// Sets "hostKeyFingerPrint" of the jump host uuid listed by host (an empty fingerprint removes
// it). False, with nothing changed, when host lists no jump host with that UUID.
bool QMSSetSystemSSHJumpHostFingerprint(QMSConnection &host, const std::string &uuid, const std::string &fingerprint);
// True when connection's route goes through jump hosts listed as settings: a host of the ssh
// configuration, or a connection that took its server from one (with the route it lists), or a
// route marked unusable ("systemSSHJumpInvalid"). Such a route only the in-process transport takes.
bool QMSConnectionListsSystemSSHJumpHosts(const QMSConnection &connection);
