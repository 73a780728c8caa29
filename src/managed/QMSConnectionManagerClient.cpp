/*
 * Runs the management-server session over one socket: settings give a server URL and an instance
 * UUID, start opens the socket, and each command passes through workQueue_ with a single request
 * in flight. Registration is a chain of replies: "register" yields the token, "clients" yields the
 * record with the "delete-key", and a client the server already knows is deregistered and
 * registered once more. After that, run sends "stat" and syncData queues a "set" for each dirty
 * connection that has no update waiting. The token and the client record are shared by all these
 * steps and are dropped together by setRegistered(false). Socket callbacks drive the flags and the
 * retry timer, and asynchronous blocks hold the client weakly, so a late reply finds either a live
 * client or nothing.
 */
#include "managed/QMSConnectionManagerClient.h"

#include <set>

#include "managed/QMSTicketServerReply.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnection.h"
#include "model/QMSConnections.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Text.h"
#include "platform/system/ComputerName.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// Settings of a connection that never leave the Mac.
constexpr const char *kUnpushedKeys[] = {"sshPassword", "httpProxyPassword", "vncPassword", "administratorPassword"};

// Rebuilds the value member by member, so the caller's value stays untouched. The key decides, not
// the type: a "token" member that holds a whole dictionary is replaced as one piece. For example
// {"token": "a", "options": {"password": "b"}} keeps its shape with both strings replaced, while a
// bare string outside such a member passes through as it is.
Value redacted(const Value &value) {
    if (const Dictionary *dictionary = value.asDictionary()) {
        Dictionary copy;
        for (const auto &[key, member] : *dictionary)
            copy.set(key, key == "token" || key == "password" ? Value("<redacted>") : redacted(member));
        return copy;
    }
    if (const foundation::Array *list = value.asArray()) {
        foundation::Array copy;
        for (const Value &member : *list) copy.push_back(redacted(member));
        return copy;
    }
    return value;
}

// Decides whether an acknowledgement counts as a success: {} and {"error": null} do, while
// {"error": ""} does not, because an empty string is still a value.
bool isNullOrAbsent(const Dictionary &reply, const char *key) {
    const Value *value = reply.find(key);
    return !value || value->isNull();
}

// The keys of the updates waiting on the server (stat's "pending_queue" -> "updates" -> [{"key"}]).
// Without a pending queue nothing conflicts; one that cannot be read could hide a conflict, so
// it gives nothing.
std::optional<std::set<std::string>> pendingUpdateKeys(const Dictionary &statistics) {
    // An empty set and nullopt mean different things to syncData: with the empty set every dirty
    // connection is pushed, with nullopt none is.
    std::set<std::string> keys;
    const Value *pending = statistics.find("pending_queue");
    if (!pending || pending->isNull()) return keys;
    const Dictionary *queue = pending->asDictionary();
    if (!queue) return std::nullopt;
    const Value *updates = queue->find("updates");
    if (!updates || updates->isNull()) return keys;
    if (!updates->isArray()) return std::nullopt;
    for (const Value &update : *updates->asArray()) {
        const Dictionary *record = update.asDictionary();
        const Value *key = record ? record->find("key") : nullptr;
        // One entry without a string "key" rejects the whole list, since the connection it stands
        // for could not be told from those free to push.
        if (!key || !key->isString()) return std::nullopt;
        keys.insert(*key->asString());
    }
    return keys;
}

}  // namespace

std::string QMSManagementLogText(const Value &value) { return foundation::toJSON(redacted(value)); }

// ---- Observers

struct QMSFlagObservers::Entry {
    // Owned by the observer's token alone; the list holds weak references, so dropping the token
    // ends the observation without a remove call.
    std::function<void(bool)> handler;
};

std::shared_ptr<void> QMSFlagObservers::add(std::function<void(bool)> handler) {
    auto entry = std::make_shared<Entry>(Entry{std::move(handler)});
    entries_.push_back(entry);
    return entry;
}

void QMSFlagObservers::notify(bool value) {
    // Dropped observers are cleared here rather than when their token goes, so between two
    // notifications the list may hold expired entries.
    std::erase_if(entries_, [](const std::weak_ptr<Entry> &e) { return e.expired(); });
    // A handler may add or drop observers: call a snapshot.
    const auto snapshot = entries_;
    // Locking at the moment of the call skips an observer that an earlier handler of this round
    // has dropped, and keeps an entry alive while its own handler runs. An observer added during
    // the round is first called at the next notification.
    for (const auto &weak : snapshot)
        if (auto entry = weak.lock()) entry->handler(value);
}

// ---- Making

std::shared_ptr<QMSConnectionManagerClient> QMSConnectionManagerClient::initWithConnections(
    const std::shared_ptr<QMSConnections> &tree) {
    // The socket needs a weak reference to its delegate, which exists only once a shared_ptr owns
    // the client, so this cannot move into the constructor. A strong reference would form a cycle,
    // as the client itself owns the socket.
    auto client = std::make_shared<QMSConnectionManagerClient>();
    client->connections_ = tree;
    client->socket_ = sys::SocketIOClient::make(std::weak_ptr<sys::SocketIOClientDelegate>(client));
    return client;
}

void QMSConnectionManagerClient::installFactory() {
    QMSConnectionManager::setFactory([](const std::shared_ptr<QMSConnections> &tree) -> std::shared_ptr<QMSConnectionManager> {
        return initWithConnections(tree);
    });
}

QMSConnectionManagerClient::~QMSConnectionManagerClient() {
    if (reconnectTimer_) reconnectTimer_->invalidate();
}

// ---- Settings

void QMSConnectionManagerClient::setAppConfig(const std::shared_ptr<QMSAppConfig> &config) {
    QMSConnectionManager::setAppConfig(config);
    if (!config) return;
    const std::string server = config->configForKey("defaultManagedConnectionServer").stringValue();
    // An empty setting leaves serverURL_ as it was; if none was set before, connect refuses to
    // start.
    if (!server.empty()) serverURL_ = foundation::URL::parse(server);
    const std::string stored = config->configForKey("instanceUUID").stringValue();
    if (QMSIsWellFormedUUID(stored)) {
        // Upper-cased in memory only; the stored text is not rewritten. clientInfo and
        // registerWith both send this form, so the server sees one spelling.
        uuid_ = foundation::text::uppercase(stored);
        return;
    }
    // A missing or unusable instance UUID is replaced once and kept from then on.
    uuid_ = QMSConnection::generateConnectionUUID();
    config->setConfigForKey("instanceUUID", Value(uuid_));
    config->saveConfig();
}

std::string QMSConnectionManagerClient::instanceName() const {
    auto config = appConfig();
    return config ? config->configForKey("managedInstanceName").stringValue() : std::string();
}

// ---- Flags

void QMSConnectionManagerClient::setConnected(bool connected) {
    // Stored before the observers run, so a handler that asks isConnected or sends a command
    // already meets the new state.
    connected_ = connected;
    connectedObservers_.notify(connected);
}

void QMSConnectionManagerClient::setRegistered(bool registered) {
    // A YES without a connection is turned into a NO and carries on below, so it also clears the
    // token and the client record, and the observers are told false.
    if (registered && !connected_) {
        QMS_LOG_DEBUG("ERROR: Cannot set registered with not connected!");
        registered = false;
    }
    if (!registered) {
        registrationToken_.reset();
        clientInfo_.reset();
    }
    registered_ = registered;
    registeredObservers_.notify(registered);
}

void QMSConnectionManagerClient::fail(int code, const std::optional<std::string> &message) {
    // Code and message are in place before the observers run, because handlers get only the flag
    // and read the rest from the client. Without a message, errorMessage_ keeps its earlier text.
    errorCode_ = code;
    if (message) errorMessage_ = *message;
    error_ = true;
    errorObservers_.notify(true);
}

std::shared_ptr<void> QMSConnectionManagerClient::observeRegistered(std::function<void(bool)> handler) {
    return registeredObservers_.add(std::move(handler));
}
std::shared_ptr<void> QMSConnectionManagerClient::observeConnected(std::function<void(bool)> handler) {
    return connectedObservers_.add(std::move(handler));
}
std::shared_ptr<void> QMSConnectionManagerClient::observeError(std::function<void(bool)> handler) {
    return errorObservers_.add(std::move(handler));
}

// ---- Connection

void QMSConnectionManagerClient::start() {
    connect([](bool connected, const std::string &error) {
        if (connected) QMS_LOG_DEBUG("Connected!");
        else QMS_LOG_DEBUG("Not connected! Error was: %@", error);
    });
}

void QMSConnectionManagerClient::connect(std::function<void(bool connected, const std::string &error)> completion) {
    if (!serverURL_) {
        if (completion) completion(false, "No ticket server not specified.");
        return;
    }
    socket_->setSecure(serverURL_->scheme() == "https");
    socket_->setPath(serverURL_->path());
    // A URL without a port hands 0 to the socket; failureText names that case as 443 for https and
    // 80 otherwise.
    const int port = serverURL_->port().value_or(0);
    socket_->connect(serverURL_->host(), std::uint16_t(port));
}

// Two cases: a live connection is closed and its report is awaited through requestDisconnect_;
// otherwise the scheduled retry and any attempt under way are cancelled.
void QMSConnectionManagerClient::stop() {
    if (connected_) {
        setRegistered(false);
        // Must be set before disconnect: setDisconnectAndRetry reads it when the report comes in,
        // and without it would take the closing for a lost connection and schedule a retry.
        requestDisconnect_ = true;
        socket_->disconnect();
        // Down from now on, so a start that follows at once (the box switched off and on)
        // connects again; the disconnection's report then only ends without a retry.
        setConnected(false);
        return;
    }
    if (reconnectTimer_) {
        reconnectTimer_->invalidate();
        reconnectTimer_.reset();
    }
    // An attempt under way is dropped too: a stopped client stays off the server.
    socket_->disconnect();
}

// Common end of didDisconnect and onError, so an attempt that fails before it ever connected is
// retried just like a connection that dropped.
void QMSConnectionManagerClient::setDisconnectAndRetry() {
    setConnected(false);
    // The "stat" in flight may have gone with the connection; a flag left set would make each
    // later run return at once.
    running_ = false;
    if (!requestDisconnect_ && reconnectOnDisconnect_) {
        QMS_LOG_DEBUG("Retrying connection...");
        std::weak_ptr<QMSConnectionManagerClient> weak = shared_from_this();
        // A one-shot timer: a failed attempt comes back here through the socket's callbacks and
        // schedules the next, so tries follow one another at the fixed delay for as long as they
        // fail. The weak reference lets the client be destroyed in the meantime.
        reconnectTimer_ = foundation::Timer::scheduled(getDelayInSeconds(), false, [weak](foundation::Timer &) {
            if (auto self = weak.lock()) self->reconnectTimerExpired();
        });
        return;
    }
    reconnectTimer_.reset();
    // The request to disconnect covers one report only; cleared here, so that a later connection
    // that drops by itself is retried again.
    requestDisconnect_ = false;
}

void QMSConnectionManagerClient::reconnectTimerExpired() {
    QMS_LOG_DEBUG("Timer expired, reconnecting to management server...");
    // Cleared before start, so that isWaitingToRetry is false while the new attempt is under way.
    reconnectTimer_.reset();
    if (!connected_) start();
}

// ---- Queue

void QMSConnectionManagerClient::sendCommand(const std::string &command, Dictionary data, Completion completion) {
    // Queued whether or not there is a connection. Without one the command waits, its completion
    // uncalled, until didConnect runs the queue.
    workQueue_.push_back(std::make_shared<QMSConnectionManagerRequest>(command, std::move(data), std::move(completion)));
    runQueue();
}

// Sends at most one request per call and may be called at any time: with no connection or with a
// request in flight it returns and leaves the queue as it is. The acknowledgement calls it again,
// which is what moves the queue on.
void QMSConnectionManagerClient::runQueue() {
    if (workQueue_.empty()) return;
    if (!connected_ || !socket_) {
        QMS_LOG_DEBUG("ERROR: queue can't be processed because not connected or no socket object");
        return;
    }
    if (currentRequest_) {
        QMS_LOG_DEBUG("Queue ran while busy.");
        return;
    }
    auto request = workQueue_.front();
    workQueue_.pop_front();
    // Marked as in flight before the emit, so that a runQueue reached from within it stops at the
    // busy check and does not send a second command.
    currentRequest_ = request;
    request->state = QMSConnectionManagerRequest::Sent;
    std::weak_ptr<QMSConnectionManagerClient> weak = shared_from_this();
    // The block holds the request strongly, which keeps its callback alive until the
    // acknowledgement; the client is held weakly, and once it is gone the callback is not run.
    socket_->emitWithAck(request->command, Value(request->data), [weak, request](bool acknowledged, const Dictionary &reply) {
        auto self = weak.lock();
        if (!self) return;
        request->state = QMSConnectionManagerRequest::Acknowledged;
        if (self->currentRequest_ == request) self->currentRequest_.reset();
        // The next command goes out before this one's completion runs, so a command the
        // completion queues waits behind those already waiting.
        self->runQueue();
        if (!request->callback) return;
        // Three outcomes: {"data": []} gives true with the reply, {"error": "denied"} gives false
        // with the reply, and no acknowledgement gives false with null. A null reply is how
        // callers tell a transport failure from a server's refusal. The pointer refers to the
        // acknowledgement's own object, so a callback copies what it wants to keep, as clientInfo
        // does.
        request->callback(acknowledged && isNullOrAbsent(reply, "error"), acknowledged ? &reply : nullptr);
    });
}

// ---- Commands

std::optional<std::string> QMSConnectionManagerClient::requireToken(const char *command, const Completion &completion) {
    // An empty token counts as none.
    if (registrationToken_ && !registrationToken_->empty()) return registrationToken_;
    QMS_LOG_DEBUG("ERROR: %@ needs a registration token; nothing sent.", command);
    // The error is raised before the completion runs, so a completion finds errorCode already set.
    // Both happen inside the caller's own call, before it returns.
    fail(kCommandFailed);
    if (completion) completion(false, nullptr);
    return std::nullopt;
}

void QMSConnectionManagerClient::registerClient(Dictionary credentials) { registerWith(std::move(credentials), false); }

// One pass of the registration. afterRebuild marks the second pass, which limits the whole
// exchange to a single rebuild.
void QMSConnectionManagerClient::registerWith(Dictionary credentials, bool afterRebuild) {
    rebuild_ = true;
    std::string name = instanceName();
    // The name falls back in steps: the managedInstanceName setting, then the computer's name,
    // then its host name.
    if (name.empty()) {
        name = sys::ComputerName::current();
        if (name.empty()) name = sys::ComputerName::hostName();
    }
    // A copy, because the credentials are also captured below: a rebuild registers again with the
    // same ones.
    Dictionary payload = credentials;
    payload.set("uuid", Value(uuid_));
    payload.set("client-name", Value(name));
    payload.set("new-client", Value(1));
    std::weak_ptr<QMSConnectionManagerClient> weak = shared_from_this();
    // The success flag is ignored here; a reply is judged by whether it carries a usable token.
    sendCommand("register", std::move(payload), [weak, credentials, afterRebuild](bool, const Dictionary *reply) {
        auto self = weak.lock();
        if (!self) return;
        if (!reply) {
            // No answer (the connection dropped or the reply was unusable): not a refusal.
            QMS_LOG_DEBUG("TRANSPORT ERROR: register() failed.");
            self->fail(kCommandFailed);
            return;
        }
        const Value *token = reply->find("token");
        if (token && token->isString() && !token->asString()->empty()) self->registrationToken_ = *token->asString();
        else self->registrationToken_.reset();
        // The server answered but gave no token, which is a refusal with its own code; the reply's
        // "error" text becomes errorMessage_.
        if (!self->registrationToken_) {
            const Value error = (*reply)["error"];
            QMS_LOG_DEBUG("Registration (authentication) error: %@", error.stringValue());
            self->fail(kRegistrationRefused, error.stringValue());
            return;
        }
        self->newClient_ = reply->boolean("new-client");
        QMS_LOG_DEBUG("new-client: %hhd", int(self->newClient_));
        // The record is fetched before newClient_ is acted on, because it holds the "delete-key"
        // without which a rebuild cannot deregister the old registration.
        self->clientInfo([weak, credentials, afterRebuild](bool success, const Dictionary *) {
            auto self = weak.lock();
            if (!self) return;
            // clientInfo has already raised the error, so it is only logged here. The token stays,
            // but the client does not become registered.
            if (!success) {
                QMS_LOG_DEBUG("WARNING: Could not get detailed clientInfo.");
                return;
            }
            if (self->newClient_ || !self->rebuild_) {
                // Only now do observers hear of the registration, with both the token and the
                // client record in place.
                self->setRegistered(true);
                return;
            }
            if (afterRebuild) {
                // The server called the client old again right after deleting it: give up
                // rather than loop.
                QMS_LOG_DEBUG("ERROR: registration not new again after rebuild.");
                // Drops the token and the record of the failed pass before the error observers
                // run.
                self->setRegistered(false);
                self->fail(kCommandFailed);
                return;
            }
            // The server knows this Mac from an earlier registration (the token is not kept
            // across launches): rebuild it, then register once more as a new client.
            self->rebuildThen([weak, credentials] {
                if (auto self = weak.lock()) self->registerWith(credentials, true);
            });
        });
    });
}

void QMSConnectionManagerClient::clientInfo(Completion completion) {
    auto token = requireToken("clients()", completion);
    if (!token) return;
    // Asks for this instance's UUID alone, which is why the first entry of the reply is taken as
    // this client's record.
    Dictionary options{{"full-client-info", Value(1)}, {"uuids", Value(foundation::Array{Value(uuid_)})}};
    std::weak_ptr<QMSConnectionManagerClient> weak = shared_from_this();
    sendCommand("clients", Dictionary{{"token", Value(*token)}, {"options", Value(options)}},
                [weak, completion](bool success, const Dictionary *reply) {
                    auto self = weak.lock();
                    if (!self) return;
                    const foundation::Array *list = success && reply ? reply->array("data") : nullptr;
                    if (!list || list->empty() || !list->front().isDictionary()) {
                        QMS_LOG_DEBUG("TRANSPORT ERROR: clients() failed.");
                        self->fail(kCommandFailed);
                        if (completion) completion(false, nullptr);
                        return;
                    }
                    // Copied, since the reply belongs to the acknowledgement. The completion's
                    // pointer leads into clientInfo_ and holds until setRegistered(false) or the
                    // next "clients" reply replaces the record.
                    self->clientInfo_ = *list->front().asDictionary();
                    if (completion) completion(true, &*self->clientInfo_);
                });
}

void QMSConnectionManagerClient::rebuild() { rebuildThen(nullptr); }

void QMSConnectionManagerClient::rebuildThen(std::function<void()> next) {
    // Checked first because deregister takes the "delete-key" from this record; next is not called
    // when it is absent.
    if (!clientInfo_) {
        QMS_LOG_DEBUG("ERROR: rebuild() failed. No client info.");
        fail(kCommandFailed);
        return;
    }
    std::weak_ptr<QMSConnectionManagerClient> weak = shared_from_this();
    deregister([weak, next](bool success, const Dictionary *) {
        auto self = weak.lock();
        // On failure deregister has already set the error, and next is skipped: registering again
        // while the old registration stands would only find the client known once more.
        if (!self || !success) return;
        self->clientInfo_.reset();
        // Also drops the token, which belonged to the deleted registration. It has to come before
        // next, so that the new registration starts with nothing left over.
        self->setRegistered(false);
        if (next) next();
    });
}

// Needs both the "delete-key" from an earlier clientInfo and a token; if either is missing,
// nothing is queued and the completion gets false at once.
void QMSConnectionManagerClient::deregister(Completion completion) {
    const Value *deleteKey = clientInfo_ ? clientInfo_->find("delete-key") : nullptr;
    if (!deleteKey || deleteKey->isNull()) {
        QMS_LOG_DEBUG("ERROR: tried to deregister() without knowing key.");
        fail(kCommandFailed);
        if (completion) completion(false, nullptr);
        return;
    }
    auto token = requireToken("deregister()", completion);
    if (!token) return;
    // deleteKey points into clientInfo_, so its value is copied into the payload here; the record
    // may be reset while the command waits in the queue.
    Dictionary payload{{"token", Value(*token)}, {"options", Value(Dictionary{{"delete-key", *deleteKey}})}};
    sendCommand("deregister", std::move(payload), loggedCompletion("deregister", std::move(completion)));
}

void QMSConnectionManagerClient::set(const std::string &key, const Value &value, Completion completion) {
    auto token = requireToken("set()", completion);
    if (!token) return;
    sendCommand("set", Dictionary{{"token", Value(*token)}, {"key", Value(key)}, {"value", value}},
                loggedCompletion("set", std::move(completion)));
}

QMSConnectionManagerClient::Completion QMSConnectionManagerClient::loggedCompletion(const char *command, Completion completion) {
    std::weak_ptr<QMSConnectionManagerClient> weak = shared_from_this();
    // command is kept as a bare pointer and read when the reply arrives, so callers must pass a
    // string literal or other text that outlives the request.
    return [weak, command, completion = std::move(completion)](bool success, const Dictionary *reply) {
        auto self = weak.lock();
        if (!self) return;
        // A refusal by the server ends here as well as a lost connection. The completion gets null
        // in both cases, so the server's "error" text does not reach it.
        if (!success) {
            QMS_LOG_DEBUG("TRANSPORT ERROR: %@() failed.", command);
            self->fail(kCommandFailed);
            if (completion) completion(false, nullptr);
            return;
        }
        // Dereferenced without a check: runQueue reports success only together with a reply.
        QMS_LOG_DEBUG("Data result of %@: %@", command, QMSManagementLogText(Value(*reply)));
        if (completion) completion(true, reply);
    };
}

void QMSConnectionManagerClient::run() {
    if (running_) {
        QMS_LOG_DEBUG("ERROR: run called on connection manager when already running");
        return;
    }
    // Checked before running_ is set; the other way round, a missing token would leave the client
    // marked as running.
    auto token = requireToken("stat", nullptr);
    if (!token) return;
    running_ = true;
    std::weak_ptr<QMSConnectionManagerClient> weak = shared_from_this();
    sendCommand("stat", Dictionary{{"token", Value(*token)}}, [weak](bool success, const Dictionary *reply) {
        auto self = weak.lock();
        if (!self) return;
        // No reply at all gets a fixed localized message; a reply that carries an error, handled
        // next, passes on the server's own text. Both release running_ before the observers run,
        // so a handler may call run again.
        if (!reply) {
            QMS_LOG_DEBUG("ERROR: stat on remote store failed (1)");
            self->running_ = false;
            self->fail(kStatFailed, QMSLocalizedString("stat on remote store failed"));
            return;
        }
        if (!success) {
            QMS_LOG_DEBUG("ERROR: stat on remote store failed (2)");
            self->running_ = false;
            self->fail(kStatFailed, (*reply)["error"].stringValue());
            return;
        }
        self->syncData(*reply);
        // syncData only queues its pushes, so running_ covers the "stat" exchange and not the
        // "set" replies that follow.
        self->running_ = false;
    });
}

// Pushes dirty connections that have no update waiting on the server. With A and B dirty and A
// among the pending keys, B is sent and A stays dirty for a later run.
void QMSConnectionManagerClient::syncData(const Dictionary &statistics) {
    auto tree = connections();
    if (!tree) return;
    const auto pending = pendingUpdateKeys(statistics);
    if (!pending) {
        QMS_LOG_DEBUG("ERROR: unreadable pending_queue in the stat reply; nothing pushed.");
        return;
    }
    for (const auto &connection : tree->getManagedConnections()) {
        if (!connection->configForKey("dirty").boolValue()) continue;
        const std::string uuid = connection->configForKey("UUID").stringValue();
        // An exact, case-sensitive comparison of the two texts.
        if (pending->contains(uuid)) {
            QMS_LOG_DEBUG("UUID %@ has update and local copy is dirty. Need to resolve...", uuid);
            continue;
        }
        Dictionary settings = connection->connectionConfig();
        // Erased from this copy only; the connection keeps its passwords.
        for (const char *key : kUnpushedKeys) settings.erase(key);
        std::weak_ptr<QMSConnection> weakConnection = connection;
        set(uuid, Value(settings), [weakConnection, uuid](bool success, const Dictionary *) {
            if (!success) {
                QMS_LOG_DEBUG("Failure to set key %@. Error already should be set.", uuid);
                return;
            }
            // Cleared only once the server has accepted the values: a failed push leaves the
            // connection dirty, so the next run tries it again. The weak reference allows for a
            // connection deleted in the meantime.
            if (auto connection = weakConnection.lock()) connection->setConfigForKey("dirty", Value(false));
        });
    }
}

// ---- Socket.IO delegate

void QMSConnectionManagerClient::didConnect(sys::SocketIOClient &) {
    QMS_LOG_DEBUG("Connected!");
    // Before runQueue, which refuses to send while connected_ is false. Commands queued by a
    // connected observer still go out behind those already waiting.
    setConnected(true);
    runQueue();
}

std::string QMSConnectionManagerClient::failureText(const foundation::Error &error) const {
    if (!serverURL_) return error.localizedDescription();
    long port = serverURL_->port().value_or(0);
    // For the text only: a URL with the https scheme and no port reads as port 443, any other
    // scheme as 80.
    if (port == 0) port = serverURL_->scheme() == "https" ? 443 : 80;
    // Written so that the log's redaction of "host:" and "server=" values leaves them readable.
    return foundation::QMSFormat("%@ (management server %@, port %ld)", error.localizedDescription(), serverURL_->host(), port);
}

void QMSConnectionManagerClient::didDisconnect(sys::SocketIOClient &, const foundation::Error *error) {
    QMS_LOG_DEBUG("Disconnected! Error: %@", error ? failureText(*error) : std::string("(null)"));
    setDisconnectAndRetry();
}

void QMSConnectionManagerClient::onError(sys::SocketIOClient &, const foundation::Error &error) {
    QMS_LOG_DEBUG("Socket Error: %@", failureText(error));
    setDisconnectAndRetry();
}

// Incoming messages, events and JSON are logged, redacted, and change no state; command replies
// arrive through the acknowledgements instead.
void QMSConnectionManagerClient::didReceiveMessage(sys::SocketIOClient &, const sys::SocketIOPacket &packet) {
    QMS_LOG_DEBUG("Socket ReceiveMessage: %@", QMSManagementLogText(packet.data));
}

void QMSConnectionManagerClient::didReceiveEvent(sys::SocketIOClient &, const sys::SocketIOPacket &packet) {
    QMS_LOG_DEBUG("Socket Event: %@", QMSManagementLogText(packet.data));
}

void QMSConnectionManagerClient::didReceiveJSON(sys::SocketIOClient &, const sys::SocketIOPacket &packet) {
    QMS_LOG_DEBUG("Socket JSON: %@", QMSManagementLogText(packet.data));
}

void QMSConnectionManagerClient::didSendMessage(sys::SocketIOClient &, const sys::SocketIOPacket &packet) {
    // Logs the packet's type and leaves out its data.
    QMS_LOG_DEBUG("Socket SentMessage type: %@", int(packet.type));
}
