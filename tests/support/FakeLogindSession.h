#pragma once
// A logind of the test's own for one login session: fake_logind_session.py (Python with GIO) on a
// private bus, serving the Manager's GetSessionByPID / GetSession and the session's Active
// property; setActive() changes it, and logind's PropertiesChanged announces it.

#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace testsupport {

class PeerProcess;

class FakeLogindSession {
public:
    FakeLogindSession();
    ~FakeLogindSession();
    FakeLogindSession(const FakeLogindSession &) = delete;
    FakeLogindSession &operator=(const FakeLogindSession &) = delete;

    // Starts the stand-in on the bus at address and waits (10 s at most) until it owns
    // org.freedesktop.login1; false (and the test fails) otherwise.
    bool start(const std::string &address, bool active = true);
    static constexpr const char *kSessionPath = "/org/freedesktop/login1/session/_31";

    // Sets the session's Active property; returns once the stand-in announced it. announceValue
    // false: the change is announced as invalidated, without the value.
    bool setActive(bool active, bool announceValue = true);
    // Ends the stand-in. Safe to call twice.
    void stop();

private:
    std::unique_ptr<PeerProcess> process_;
    GDBusConnection *control_ = nullptr;
};

}  // namespace testsupport
