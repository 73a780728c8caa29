#pragma once
// Whether this process's login session is the active one, from logind: the session object of
// this process (Manager.GetSessionByPID, else GetSession($XDG_SESSION_ID)) on the system bus, its
// "Active" property read once and then followed through PropertiesChanged from
// org.freedesktop.login1 only. The bus is reached and logind asked on the bus thread; every
// answer is told on the main queue.
//
// A monitor watches until stop() or until it goes; nothing is told after either.

#include <functional>
#include <memory>
#include <string>

namespace sys {

class LogindSessionMonitor {
public:
    // The session's Active value: first once watching begins, then at every change.
    using Changed = std::function<void(bool active)>;
    // How the start ended: watching, or not with the reason (no bus, no logind, no session).
    using Outcome = std::function<void(bool watching, const std::string &reason)>;

    // Starts watching the bus at address (the system bus when empty) without waiting for it.
    static std::shared_ptr<LogindSessionMonitor> start(const std::string &address, Changed changed, Outcome outcome);
    ~LogindSessionMonitor();
    LogindSessionMonitor(const LogindSessionMonitor &) = delete;
    LogindSessionMonitor &operator=(const LogindSessionMonitor &) = delete;

    // Stops watching and closes the connection. Safe to call twice.
    void stop();
    // True from the moment the session's Active value was read until stop().
    bool isWatching() const;
    // The session's object path once found (empty before).
    std::string sessionPath() const;

    struct State;

private:
    explicit LogindSessionMonitor(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace sys
