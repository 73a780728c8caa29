#pragma once
// Helpers of the connections views tests: the shared view-test helpers (drawing records, screens
// of a chosen scale, windows) and connection records.

#include <string>

#include "model/QMSConnection.h"
#include "platform/foundation/Value.h"
#include "support/AppKitDriver.h"
#include "support/ViewRecording.h"

namespace viewtest {

// A record of type with exactly config as its settings.
inline QMSConnection::Pointer connection(const std::string &name, ConnectionType type, const foundation::Dictionary &config = {}) {
    auto c = QMSConnection::initWithName(name, type);
    c->setConnectionConfig(config);
    return c;
}

}  // namespace viewtest
