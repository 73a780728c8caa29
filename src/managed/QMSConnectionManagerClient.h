#pragma once
// The management-server client: connects over Socket.IO to the server named by
// defaultManagedConnectionServer, registers this Mac under a user account and a client name,
// reads the server's pending changes ("stat") and pushes every locally changed (dirty) managed
// connection as one key/value entry ("set"). Commands go out one at a time, oldest first, each
// answered through its acknowledgement; a lost connection is retried every 10 seconds while
// reconnectOnDisconnect is on.
//
// The application installs it as the shell's QMSConnectionManager (installFactory), so the
// status-menu controller makes, configures and starts it; the connections pane reads
// isRegistered and the General pane's management section drives it.
//
// Main thread only. The observers of connected, registered and error run synchronously inside
// the setter, also when the value does not change.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/QMSConnectionViewController.h"
#include "managed/QMSConnectionManagerRequest.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"
#include "platform/system/SocketIOClient.h"
#include "shell/QMSConnectionManager.h"

// Observers of one flag of the client; each lasts as long as its token.
class QMSFlagObservers {
public:
    std::shared_ptr<void> add(std::function<void(bool)> handler);
    void notify(bool value);

private:
    struct Entry;
    std::vector<std::weak_ptr<Entry>> entries_;
};

class QMSConnectionManagerClient : public QMSConnectionManager,
                                   public QMSConnectionManagerInterface,
                                   public sys::SocketIOClientDelegate,
                                   public std::enable_shared_from_this<QMSConnectionManagerClient> {
public:
    using Completion = QMSConnectionManagerRequest::Callback;
    // errorCode values.
    enum ErrorCode { kRegistrationRefused = 1, kStatFailed = 2, kCommandFailed = 3 };

    // A client that is not connected and not registered; it keeps tree.
    static std::shared_ptr<QMSConnectionManagerClient> initWithConnections(const std::shared_ptr<QMSConnections> &tree);
    // Makes this class the one QMSConnectionManager::initWithConnections makes.
    static void installFactory();
    ~QMSConnectionManagerClient() override;

    // ---- Commands
    // Sends "deregister" with this client's "delete-key".
    void deregister(Completion completion);
    // Deregisters this client and forgets the registration.
    void rebuild();
    // Sends "clients" and keeps this client's record.
    void clientInfo(Completion completion);
    // Sends "set" with key and value.
    void set(const std::string &key, const foundation::Value &value, Completion completion);
    // Registers with credentials {"username", "password"}, completed with the instance UUID, the
    // client name and "new-client" 1.
    void registerClient(foundation::Dictionary credentials);
    // Sends "stat", then pushes the dirty managed connections the reply does not conflict with.
    void run();
    void syncData(const foundation::Dictionary &statistics);

    // ---- Connection
    void start() override;
    void stop() override;
    void connect(std::function<void(bool connected, const std::string &error)> completion);
    void setAppConfig(const std::shared_ptr<QMSAppConfig> &config) override;
    void setDisconnectAndRetry();
    void reconnectTimerExpired();
    static constexpr double getDelayInSeconds() { return 10; }

    // ---- Queue
    void sendCommand(const std::string &command, foundation::Dictionary data, Completion completion);
    void runQueue();

    // ---- State
    // managedInstanceName (empty while no settings are set).
    std::string instanceName() const;
    bool isRegistered() const override { return registered_; }
    bool isConnected() const { return connected_; }
    bool isRunning() const { return running_; }
    bool error() const { return error_; }
    int errorCode() const { return errorCode_; }
    const std::string &errorMessage() const { return errorMessage_; }
    // YES only while connected; NO also forgets the token and the client record.
    void setRegistered(bool registered);
    void setRunning(bool running) { running_ = running; }
    // The instance UUID in use (canonical upper-case text), empty before setAppConfig.
    const std::string &instanceUUID() const { return uuid_; }
    const std::optional<foundation::Dictionary> &clientRecord() const { return clientInfo_; }
    // Whether a retry is scheduled.
    bool isWaitingToRetry() const { return reconnectTimer_ != nullptr; }
    // The requests waiting, oldest first (not the one in flight).
    size_t queuedRequestCount() const { return workQueue_.size(); }

    std::shared_ptr<void> observeRegistered(std::function<void(bool)> handler) override;
    std::shared_ptr<void> observeConnected(std::function<void(bool)> handler);
    std::shared_ptr<void> observeError(std::function<void(bool)> handler);

    // ---- Socket.IO delegate
    void didConnect(sys::SocketIOClient &client) override;
    void didDisconnect(sys::SocketIOClient &client, const foundation::Error *error) override;
    void onError(sys::SocketIOClient &client, const foundation::Error &error) override;
    void didReceiveMessage(sys::SocketIOClient &client, const sys::SocketIOPacket &packet) override;
    void didReceiveEvent(sys::SocketIOClient &client, const sys::SocketIOPacket &packet) override;
    void didReceiveJSON(sys::SocketIOClient &client, const sys::SocketIOPacket &packet) override;
    void didSendMessage(sys::SocketIOClient &client, const sys::SocketIOPacket &packet) override;

    QMSConnectionManagerClient() = default;

private:
    void setConnected(bool connected);
    // Sets errorCode (and errorMessage when given), then error YES.
    void fail(int code, const std::optional<std::string> &message = std::nullopt);
    // The token for a command that needs it; without one the command fails with code 3 and
    // completion (when given) gets false at once.
    std::optional<std::string> requireToken(const char *command, const Completion &completion);
    // The completion of a command whose reply is only logged: a failure sets code 3 first.
    Completion loggedCompletion(const char *command, Completion completion);
    void registerWith(foundation::Dictionary credentials, bool afterRebuild);
    void rebuildThen(std::function<void()> next);
    // The text of a connection failure, with the server it was about.
    std::string failureText(const foundation::Error &error) const;

    std::optional<foundation::URL> serverURL_;
    std::string uuid_;
    std::shared_ptr<sys::SocketIOClient> socket_;
    std::deque<std::shared_ptr<QMSConnectionManagerRequest>> workQueue_;
    std::shared_ptr<QMSConnectionManagerRequest> currentRequest_;
    bool requestDisconnect_ = false;
    std::shared_ptr<foundation::Timer> reconnectTimer_;
    std::optional<std::string> registrationToken_;
    bool newClient_ = true;
    bool rebuild_ = false;
    std::optional<foundation::Dictionary> clientInfo_;

    bool connected_ = false, registered_ = false, running_ = false, error_ = false;
    int errorCode_ = 0;
    std::string errorMessage_;
    QMSFlagObservers registeredObservers_, connectedObservers_, errorObservers_;
};

// value with every "token" and "password" member (at any depth) replaced by "<redacted>", as
// JSON text for the log.
std::string QMSManagementLogText(const foundation::Value &value);
