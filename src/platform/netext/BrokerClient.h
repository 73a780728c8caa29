#pragma once
// The application library's connection to the broker (implementation detail of the managers
// and system-extension requests). The broker is started on demand when its socket is absent
// or dead, and must be the installed broker executable. The client also installs this process's
// peer voucher (security/PeerIdentity.h): an extension whose executable is hidden from us is
// the one the broker says it admitted.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Value.h"
#include "platform/netext/Wire.h"

namespace netext {

class BrokerClient {
public:
    static BrokerClient &shared();

    // Sends body and waits for the broker's reply; a reply carrying "error" becomes that error.
    foundation::Expected<foundation::Dictionary> request(foundation::Dictionary body, const std::vector<int> &fds = {},
                                                         double timeoutSeconds = 10);
    // Sends body without waiting for a reply.
    foundation::Expected<void> post(foundation::Dictionary body);
    // Handles broker events named op ("status", "providerReply", "sysextEvent"), on the client's queue.
    void setEventHandler(const std::string &op, std::function<void(const foundation::Dictionary &)> handler);
    // The broker's process id, once connected.
    pid_t brokerProcessID();
    // Drops the connection (tests; the next request reconnects).
    void disconnect();
    // Whether a request may start a broker when none listens (yes unless turned off). Tests turn
    // it off before their folders go, so that late work of a finished test cannot start a broker
    // outside them; such a request fails as if no broker were installed.
    static void setLaunchAllowed(bool allowed);
    // Whether error says that no broker could be reached at all (none listens and none could be
    // started, or the one listening is not trusted): nothing then runs through a broker for us.
    static bool isUnreachableError(const foundation::Error &error);

private:
    BrokerClient();
    foundation::Expected<std::shared_ptr<wire::Channel>> channel();
    foundation::Expected<int> connectOrLaunch();
    void handle(wire::Message &m);

    struct Pending;
    std::mutex mutex_;
    foundation::DispatchQueue queue_;
    std::shared_ptr<wire::Channel> channel_;
    std::string channelPath_;  // the socket the channel was made to
    std::map<long, std::shared_ptr<Pending>> pending_;
    std::map<std::string, std::function<void(const foundation::Dictionary &)>> handlers_;
    long nextRequest_ = 0;
    pid_t brokerPid_ = 0;
    std::unique_ptr<foundation::Process> launched_;
};

}  // namespace netext
