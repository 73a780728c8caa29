#pragma once
// The payload hooks of share creation filled with the real payload code: the type key lists, the
// payload validator, the proxy bundle packing and the share password rules.

#include "sharing/QMSSharePacketJSON.h"
#include "sharing/QMSSharePassword.h"

// Hooks over QMSShareKeysForType, QMSShareSettingKeysForType, QMSShareValidPayload,
// QMSProxySharePack, QMSShareNontrivialCode and QMSShareRandomCode (drawn from source when one is
// given, else from the secure random source). Safe to call from any thread.
QMSSharePayloadHooks QMSShareStandardPayloadHooks(QMSShareRandomSource source = nullptr);
