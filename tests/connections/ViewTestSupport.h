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

// A section container of type (it keeps the type while empty) holding children, with a stored
// folder layout when one is given.
inline QMSConnection::Pointer section(const std::string &name, long type, std::vector<QMSConnection::Pointer> children,
                                      foundation::Array layout = {}) {
    foundation::Dictionary config{{"folderSectionType", std::int64_t(type)}};
    if (!layout.empty()) config.set("folderLayoutV1", layout);
    auto c = connection(name, ConnectionTypeContainer, config);
    for (auto &child : children) child->setParent(c);
    c->setChildren(std::move(children));
    return c;
}

}  // namespace viewtest
