#pragma once
// One request to the XDG desktop portal (org.freedesktop.portal.Desktop on the session bus): the
// call returns a request object whose Response signal carries the answer. The answer is taken
// only from the portal's own connection (its unique name, looked up before the call) and only on
// the request path of this call; the signal is subscribed before the call, so an answer cannot
// slip past. Bus work runs on DBusThread, and so do the handlers.

#include <functional>
#include <string>

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace sys {

struct PortalRequest {
    static constexpr const char *kBusName = "org.freedesktop.portal.Desktop";
    static constexpr const char *kObjectPath = "/org/freedesktop/portal/desktop";

    // The portal answered: its response code (0 done, 1 cancelled by the user, 2 ended otherwise)
    // and its results (a{sv}, owned by the caller of the handler: valid during the call only).
    using Answered = std::function<void(unsigned response, GVariant *results)>;
    // No answer can come: no bus, no portal, or the portal refused the call.
    using Unavailable = std::function<void(const std::string &reason)>;
    // The call's parameters, given the handle token to put in its options (a floating value).
    using Parameters = std::function<GVariant *(const std::string &token)>;

    // Ends a request that is no longer waited for (any thread; safe after it ended): neither
    // handler runs any more, its subscription goes, and the portal is asked to close it (its
    // dialog, if any, goes away).
    using Cancel = std::function<void()>;

    // Calls interface.method at the portal's object on the bus at address (the session bus when
    // empty). callTimeout: seconds the portal has to take the call (the answer itself may take as
    // long as the user needs: a caller that stops waiting cancels). Exactly one of the handlers
    // runs, once, on the bus thread, unless the request is cancelled first.
    static Cancel start(const std::string &address, const char *interface, const char *method, Parameters parameters,
                        double callTimeout, Answered answered, Unavailable unavailable);
    // The same over a session-bus connection the caller keeps (opened through DBusThread): the
    // request holds a reference while it runs and leaves the connection open.
    static Cancel start(GDBusConnection *connection, const char *interface, const char *method, Parameters parameters,
                        double callTimeout, Answered answered, Unavailable unavailable);

    // Tests: requests started and not yet ended (answered, unavailable or cancelled).
    static int pendingForTesting();
};

}  // namespace sys
