#pragma once
// Fixtures of the managed-connection tests: a temp home with an in-memory keychain, a ticket
// server on loopback and helpers that wait for the communicator's main-queue completions.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "managed/QMSManagedConnection.h"
#include "model/ConnectionTestSupport.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/RunLoop.h"
#include "support/HTTPFixtureServer.h"

namespace managedtest {

inline constexpr const char *kTicket = "1234-5678-9012-3456";
inline constexpr const char *kServerUUID = "0A1B2C3D-0000-4000-8000-00000000CAFE";

// The queued status events of record, oldest first, as (status, message).
inline std::vector<std::pair<ConnectionStatus, std::string>> drainStatus(QMSConnection &record) {
    std::vector<std::pair<ConnectionStatus, std::string>> events;
    while (auto update = record.connectionStatus()->takeOldestUpdate())
        events.emplace_back(update->integer("status"), update->string("data"));
    return events;
}

class TicketServerTest : public connectiontest::ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        ASSERT_TRUE(server.start());
    }
    // The default server URL shape: a base whose path is "/ticket".
    std::string ticketServer() const { return server.baseURL() + "/ticket"; }
    static std::string body(const foundation::Dictionary &reply) { return foundation::toJSON(foundation::Value(reply)); }
    // Runs the main run loop until done holds (generous limit for a loaded machine).
    static void waitUntil(const std::function<bool()> &done) {
        ASSERT_TRUE(foundation::RunLoop::main().runUntil(done, 60));
    }

    testsupport::HTTPFixtureServer server;
};

}  // namespace managedtest
