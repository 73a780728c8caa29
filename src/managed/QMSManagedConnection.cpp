/*
 * Keeps a managed connection in step with its ticket server and turns configuration changes into
 * status updates. updateConfiguration fetches the server's ticket through communicator_ and
 * compares revisions: the higher one wins, and at equal revisions the last editor decides. The
 * completion receives a merged configuration to store, or nullopt when there is nothing to store.
 * configUpdated then compares an older record with this one and queues a status for a change of
 * validity or of a network key.
 */
#include "managed/QMSManagedConnection.h"

#include "managed/QMSTicketServerReply.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Format.h"

namespace ConfigKey = ConnectionConfigKey;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kLastRevisionBy = "lastRevisionBy";
constexpr const char *kRevision = "revision";
constexpr const char *kMacClient = "macClient";

// The keys whose change needs a restart, in the order they are compared.
constexpr const char *kNetworkKeys[] = {ConfigKey::sshServer,      ConfigKey::sshUsername,     ConfigKey::sshPort,
                                        ConfigKey::localBindAddress, ConfigKey::localBindPort, ConfigKey::autoConfigProxy,
                                        ConfigKey::strictHostKeys, "useCustomIdentityEnabled"};

// Brings values to one textual form, so that a setting stored as a boolean equals the same one
// stored as an integer: true and 1 both give "1", false and 0 both give "0". Null gives nullopt,
// which hasNetworkRelatedChange treats as a difference.
std::optional<std::string> comparableText(const Value &value) {
    if (value.isNull()) return std::nullopt;
    if (const auto *b = value.asBool()) return *b ? "1" : "0";
    if (const auto *i = value.asInteger()) return std::to_string(*i);
    return foundation::QMSFormat("%@", value);
}

// The presence of the key decides, not its value: even a stored false marks the configuration as
// invalid, and only a null clears it.
bool configIsInvalid(const QMSConnection &record) { return !record.storedConfigForKey(ConfigKey::invalid).isNull(); }

}  // namespace

std::shared_ptr<QMSManagedConnection> QMSManagedConnection::initWithName(const std::string &name, ConnectionType type,
                                                                         const Dictionary &config) {
    std::shared_ptr<QMSManagedConnection> record(new QMSManagedConnection(name, type));
    // Runs once a shared_ptr owns the record, since shared_from_this does not work inside a
    // constructor.
    record->finishCreation(config);
    if (const auto *server = config[ConfigKey::managedConnectionServer].asString()) record->communicator_->setTicketServer(*server);
    // Comes after finishCreation, because isInvalid reads the stored configuration.
    if (record->isInvalid()) record->setStatus(ConnectionStatusInvalid);
    return record;
}

void QMSManagedConnection::installFactory() {
    QMSConnection::setManagedConnectionFactory(
        [](const std::string &name, ConnectionType type, const Dictionary &config) -> QMSConnection::Pointer {
            return initWithName(name, type, config);
        });
}

bool QMSManagedConnection::isInvalid() const { return configIsInvalid(*this); }

bool QMSManagedConnection::hasNetworkRelatedChange(const QMSConnection &other) const {
    for (const char *key : kNetworkKeys) {
        const auto mine = comparableText(storedConfigForKey(key));
        const auto theirs = comparableText(other.storedConfigForKey(key));
        // A key without a value on either side counts as a change, so the answer is false only
        // when all the keys have values and these agree. The first difference ends the comparison.
        if (!mine || !theirs || *mine != *theirs) {
            QMS_LOG_DEBUG("Need restart for key difference of %@ (%@ <> %@)", key, other.storedConfigForKey(key),
                          storedConfigForKey(key));
            return true;
        }
    }
    return false;
}

// old is the record before the change; this one already holds the new configuration. Validity is
// compared first, and network keys count only when both are valid, so a ticket that turns invalid
// and also changes its port reports just the invalidation.
void QMSManagedConnection::configUpdated(const QMSConnection &old) {
    const bool wasInvalid = configIsInvalid(old);
    const bool invalid = isInvalid();
    if (wasInvalid && invalid) {
        QMS_LOG_DEBUG("Unhandled config update (no re-validation on updating invalid ticket)");
    } else if (wasInvalid) {
        queueStatusUpdate(ConnectionStatusConfigRevalidated, std::string("Configuration revalidated"));
    } else if (invalid) {
        queueStatusUpdate(ConnectionStatusConfigInvalidated, std::string("Configuration invalided"));
    } else if (hasNetworkRelatedChange(old)) {
        queueStatusUpdate(ConnectionStatusNetworkConfigChanged, std::string("Need to restart due to network change!"));
    } else {
        QMS_LOG_DEBUG("Unhandled config update (or no need to do anything)");
    }
}

// The completion runs once on each path, after the reply, or after the post when the local ticket
// is sent. The block holds the record strongly, so it lives until then.
void QMSManagedConnection::updateConfiguration(Completion completion) {
    auto self = std::static_pointer_cast<QMSManagedConnection>(shared_from_this());
    communicator_->getConnectionStatusForConnection(*this, [self, completion](std::optional<Dictionary> reply, std::string) {
        if (!reply) {
            QMS_LOG_DEBUG("Error fetching config!");
            self->queueStatusUpdate(ConnectionStatusSyncFailure,
                                    QMSLocalizedString("Unable to get managed connection configuration from remote server."));
            completion(std::nullopt);
            return;
        }
        // Read when the reply arrives, so edits made while the request was under way take part in
        // the comparison.
        const auto local = self->connectionConfig();
        // Captures local and reply by reference, so it may be called only within this block and
        // must not be handed to the asynchronous post.
        auto saved = [&] {
            return QMSMergeSyncedConfiguration(local, *reply, self->communicator_->userIsAdministrator());
        };
        const auto serverRevision = QMSTicketRevision((*reply)[kRevision]);
        const auto localRevision = QMSTicketRevision(local[kRevision]);
        // With server revision 5 and local 3 the merged ticket goes to the completion; with 3 and
        // 5 the local one is posted instead.
        if (serverRevision > localRevision) {
            QMS_LOG_DEBUG("Local version < server version - Saving ticket");
            completion(saved());
        } else if (serverRevision < localRevision) {
            QMS_LOG_DEBUG("Local version > server version - Posting ticket");
            self->communicator_->postConnectionStatusForConnection(*self, [self, completion](std::optional<std::string> error) {
                if (error) {
                    QMS_LOG_DEBUG("Error posting config!");
                    self->queueStatusUpdate(
                        ConnectionStatusSyncFailure,
                        foundation::QMSFormat(QMSLocalizedString("Unable to post updated configuration to server. Error "
                                                                 "from the server was: \"%@\""),
                                              *error));
                } else {
                    self->queueStatusUpdate(ConnectionStatusSyncOK, std::string("Sync okay (posted local config)"));
                }
                // Nothing to store after a post, whether it worked or not; a failure shows only in
                // the queued status.
                completion(std::nullopt);
            });
        } else {
            QMS_LOG_DEBUG("Local version = server version - Check to see if split brained...");
            const Value &serverBy = (*reply)[kLastRevisionBy];
            // Equal revisions agree if both name the same last editor, or if the server's was last
            // revised by "macClient". With both at 4, the server naming "web" and the local copy
            // "macClient", the two were edited separately and the server's version is taken.
            if (local[kLastRevisionBy] == serverBy || serverBy.stringValue() == kMacClient) {
                self->queueStatusUpdate(ConnectionStatusSyncOK, std::string("Sync okay"));
                completion(std::nullopt);
            } else {
                QMS_LOG_DEBUG("Local version modified, but server version rules - Saving ticket");
                self->queueStatusUpdate(ConnectionStatusSyncConflict, std::string("Sync conflict, but server wins!"));
                completion(saved());
            }
        }
    });
}
