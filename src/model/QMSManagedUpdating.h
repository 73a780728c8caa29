#pragma once
// What the connection model needs of a managed-connection record to keep it in step with its
// ticket server. The record itself lives above the model (src/managed) and implements this.

#include <functional>
#include <optional>

#include "platform/foundation/Value.h"

class QMSConnection;

class QMSManagedUpdating {
public:
    // The server's configuration to save for the record, or nothing (already in step, the
    // record's own version was posted, or the synchronisation failed).
    using Completion = std::function<void(std::optional<foundation::Dictionary> configuration)>;

    virtual ~QMSManagedUpdating() = default;
    // One synchronisation with the record's server; completion runs exactly once, on the main thread.
    virtual void updateConfiguration(Completion completion) = 0;
    // This record replaced old (same UUID): queues the status event the change calls for.
    virtual void configUpdated(const QMSConnection &) {}
};
