/*
 * Talks to the desktop notification server through GIO and turns its replies and signals into
 * answers on a serial queue. Requests pass through State::whenOpen to the bus thread, which holds
 * them until the connection attempt has ended and then sends GetCapabilities or Notify. The
 * connection and the waiting list belong to the bus thread, while the mutex guards the cached
 * markup capability, the shown notifications and the action handler. Pending calls own the State
 * jointly with the centre, so it outlives the centre while a call is under way.
 */
#include "platform/system/UserNotificationCenterDBus.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <gio/gio.h>

#include "platform/foundation/Dispatch.h"
#include "platform/system/DBusThread.h"

namespace sys {

namespace {

constexpr const char *kName = "org.freedesktop.Notifications";
constexpr const char *kPath = "/org/freedesktop/Notifications";
constexpr const char *kInterface = "org.freedesktop.Notifications";
constexpr const char *kAppName = "Tallowgate";
// After ten seconds without a reply GIO ends the call with an error, so a silent server leads to a
// failure answer.
constexpr int kCallTimeoutMs = 10000;

foundation::Error deliveryError(const std::string &description) {
    return foundation::Error::make("UNErrorDomain", 1, description);
}

// Runs a call on the bus thread's context; done gets the reply (owned by the caller of done only
// for the duration) or the error text.
using ReplyHandler = std::function<void(GVariant *reply, const std::string &error)>;

void callServer(GDBusConnection *connection, const char *method, GVariant *parameters, const char *replyType,
                ReplyHandler done) {
    // GIO carries only an untyped pointer, so the handler moves to the heap and the callback takes
    // it back into a unique_ptr, which frees it on success and failure alike. The callback runs in
    // the thread-default context of the calling thread, so call this on the bus thread.
    auto *heap = new ReplyHandler(std::move(done));
    g_dbus_connection_call(
        connection, kName, kPath, kInterface, method, parameters, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler *>(data));
            GError *e = nullptr;
            // A reply whose type differs from replyType also comes back as null with an error, so
            // handlers may unpack a reply without checking its type.
            GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            if (reply) {
                (*handler)(reply, {});
                g_variant_unref(reply);
            } else {
                (*handler)(nullptr, e ? e->message : "no reply");
                if (e) g_error_free(e);
            }
        },
        heap);
}

}  // namespace

struct DBusUserNotificationCenter::State {
    foundation::DispatchQueue queue = foundation::DispatchQueue::serial("app.tallowgate.user-notifications");
    GDBusConnection *connection = nullptr;  // bus thread only
    guint subscription = 0;                 // bus thread only
    // Bus thread only: the connection is on its way; the work asked for meanwhile waits for it.
    bool opening = true;
    bool closed = false;  // the centre is gone: a connection that arrives now is closed
    std::vector<std::function<void()>> waiting;

    // Runs work on the bus thread once the connection was opened or could not be (then without
    // one, so it fails as on a closed connection); returns at once.
    static void whenOpen(const std::shared_ptr<State> &state, std::function<void()> work) {
        // The test of opening runs on the bus thread, as opened() does, so no work can join the
        // waiting list after it has been drained.
        DBusThread::shared().post([state, work = std::move(work)]() mutable {
            if (state->opening) state->waiting.push_back(std::move(work));
            else work();
        });
    }

    // On the bus thread: the bus answered (c) or cannot be reached (nullptr).
    void opened(GDBusConnection *c, const std::shared_ptr<State> &self) {
        // When the centre is already gone, connection stays null, yet the waiting work below still
        // runs, so held requests get an error instead of silence.
        if (closed) {
            DBusThread::shared().closeConnection(c);
        } else if (c) {
            connection = c;
            // Only the server's own signals: the sender is the name's current owner.
            auto *weak = new std::weak_ptr<State>(self);
            // The subscription holds a weak pointer, deleted by its free function; a shared one
            // would keep the State alive for as long as the subscription lasts.
            subscription = g_dbus_connection_signal_subscribe(
                connection, kName, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member,
                   GVariant *parameters, gpointer data) {
                    if (auto state = static_cast<std::weak_ptr<State> *>(data)->lock()) state->signal(member, parameters);
                },
                weak, [](gpointer data) { delete static_cast<std::weak_ptr<State> *>(data); });
        }
        opening = false;
        // Waiting work captures the State that stores it, so emptying the list also breaks that
        // ownership cycle. The explicit clear is there because a moved-from vector has unspecified
        // contents.
        auto work = std::move(waiting);
        waiting.clear();
        for (auto &w : work) w();
    }

    mutable std::mutex mutex;
    std::optional<bool> bodyMarkup;  // the server's capability, once a probe succeeded
    // Maps the id the server gave in its Notify reply to the identifier of the request.
    std::map<guint32, std::string> shown;
    ActionHandler actionHandler;

    // On the bus thread: asks the server for its capabilities; done(present, markup, error).
    void probe(std::function<void(bool, bool, const std::string &)> done, const std::shared_ptr<State> &self) {
        if (!connection) {
            done(false, false, "the bus connection is closed");
            return;
        }
        callServer(connection, "GetCapabilities", nullptr, "(as)",
                   [self, done = std::move(done)](GVariant *reply, const std::string &error) {
                       if (!reply) {
                           std::lock_guard lock(self->mutex);
                           self->bodyMarkup.reset();
                           // done runs with the mutex held here, so it must not lock it; the
                           // callers' handlers only queue an answer.
                           done(false, false, error);
                           return;
                       }
                       bool markup = false;
                       GVariantIter *iter = nullptr;
                       const gchar *capability = nullptr;
                       g_variant_get(reply, "(as)", &iter);
                       // "&s" borrows each string from the reply, so only the iterator needs
                       // freeing. An empty list still means a server is present, just without
                       // markup.
                       while (g_variant_iter_loop(iter, "&s", &capability))
                           if (std::string_view(capability) == "body-markup") markup = true;
                       g_variant_iter_free(iter);
                       {
                           std::lock_guard lock(self->mutex);
                           self->bodyMarkup = markup;
                       }
                       done(true, markup, {});
                   });
    }

    // On the bus thread: a signal of the notification server.
    void signal(const std::string &member, GVariant *parameters) {
        // g_variant_get needs a format that matches the value's type, so a signal with another
        // signature is ignored.
        if (member == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar *action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            std::string identifier;
            ActionHandler handler;
            {
                std::lock_guard lock(mutex);
                auto found = shown.find(id);
                // An id that was never recorded, or was erased when its notification closed,
                // belongs to no request here, and the action is dropped.
                if (found == shown.end()) return;
                identifier = found->second;
                handler = actionHandler;
            }
            // The handler was copied under the lock and runs on the queue, so it may itself call
            // setActionHandler or shownIdentifiers. The action text points into parameters and
            // must be copied before this callback returns.
            if (handler)
                queue.async([handler, identifier, key = std::string(action)] { handler(identifier, key); });
        } else if (member == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            std::lock_guard lock(mutex);
            shown.erase(id);
        }
    }
};

std::shared_ptr<DBusUserNotificationCenter> DBusUserNotificationCenter::create(const std::string &address,
                                                                               std::string *error) {
    std::string busAddress = address.empty() ? DBusThread::sessionBusAddress() : address;
    if (busAddress.empty()) {
        if (error) *error = "no session bus";
        return nullptr;
    }
    if (!DBusThread::socketMayExist(busAddress)) {
        if (error) *error = "the bus socket does not exist";
        return nullptr;
    }
    auto state = std::make_shared<State>();
    // Opened without waiting: a bus that does not answer holds up neither the caller (the launch)
    // nor the bus thread, which every other bus user shares. Requests wait for it on the bus thread.
    DBusThread::shared().openConnectionLater(busAddress, [state](GDBusConnection *connection, const std::string &) {
        state->opened(connection, state);
    });
    // The centre is returned while the connection may still be opening, so a non-null result does
    // not mean that a bus or a server has answered. The constructor is private, which rules out
    // make_shared.
    return std::shared_ptr<DBusUserNotificationCenter>(new DBusUserNotificationCenter(std::move(state)));
}

DBusUserNotificationCenter::DBusUserNotificationCenter(std::shared_ptr<State> state) : state_(std::move(state)) {}

DBusUserNotificationCenter::~DBusUserNotificationCenter() {
    auto state = state_;
    // Set on the bus thread because opened() reads the flag there without a lock.
    DBusThread::shared().run([state] { state->closed = true; });
    DBusThread::shared().closeConnection(state_->connection, state_->subscription);
}

void DBusUserNotificationCenter::whenServerProbed(std::function<void(bool present)> done) {
    auto state = state_;
    State::whenOpen(state, [state, done = std::move(done)] {
        // Probes afresh instead of relying on bodyMarkup, so a server that appeared or vanished
        // since the last request is noticed; the result also refreshes that cache. Any failed
        // probe, a timeout included, counts as no server.
        state->probe([state, done](bool present, bool, const std::string &) { state->queue.async([done, present] { done(present); }); },
                     state);
    });
}

void DBusUserNotificationCenter::getNotificationSettings(SettingsHandler handler) {
    whenServerProbed([handler](bool present) {
        if (handler) handler(present ? NotificationAuthorizationStatus::Authorized : NotificationAuthorizationStatus::Denied);
    });
}

void DBusUserNotificationCenter::requestAuthorization(bool, bool, AuthorizationHandler handler) {
    // Desktop servers have no per-application consent: a server on the bus is the grant.
    whenServerProbed([handler](bool present) {
        // A missing server gives false without an error; the reason the probe failed is not passed
        // on.
        if (handler) handler(present, std::nullopt);
    });
}

void DBusUserNotificationCenter::addNotificationRequest(const NotificationRequest &request, DeliveryHandler handler) {
    auto state = state_;
    // Each path below ends in one call of answer, which queues nothing when the handler is empty.
    auto answer = [state, handler](std::optional<foundation::Error> error) {
        if (handler) state->queue.async([handler, error] { handler(error); });
    };
    State::whenOpen(state, [state, request, answer] {
        auto notify = [state, request, answer](bool markup) {
            if (!state->connection) {
                answer(deliveryError("the bus connection is closed"));
                return;
            }
            const std::string body = markup ? escapeMarkup(request.body) : request.body;
            GVariantBuilder hints;
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            // Replacement id 0 asks for a new notification, the null builder yields an empty
            // action list, and -1 leaves the expiry time to the server. The title is sent as
            // written, since only the body may carry markup.
            GVariant *parameters = g_variant_new("(susssas@a{sv}i)", kAppName, guint32(0), "", request.title.c_str(),
                                                 body.c_str(), nullptr, g_variant_builder_end(&hints), gint32(-1));
            callServer(state->connection, "Notify", parameters, "(u)",
                       [state, identifier = request.identifier, answer](GVariant *reply, const std::string &error) {
                           if (!reply) {
                               {
                                   std::lock_guard lock(state->mutex);
                                   // The failure may mean the server has gone or been replaced, so
                                   // its capability is forgotten and the next request probes
                                   // again.
                                   state->bodyMarkup.reset();
                               }
                               answer(deliveryError(error));
                               return;
                           }
                           guint32 id = 0;
                           g_variant_get(reply, "(u)", &id);
                           {
                               std::lock_guard lock(state->mutex);
                               // Two requests with the same identifier get separate ids and both
                               // stay listed, so shownIdentifiers() can return that identifier
                               // twice.
                               state->shown[id] = identifier;
                           }
                           answer(std::nullopt);
                       });
        };
        std::optional<bool> known;
        {
            std::lock_guard lock(state->mutex);
            known = state->bodyMarkup;
        }
        // This tests whether a value is cached, not the value itself: a stored false skips the
        // probe too. The first request thus sends GetCapabilities and then Notify, later ones
        // Notify alone until a call fails.
        if (known) {
            notify(*known);
            return;
        }
        state->probe(
            [notify, answer](bool present, bool markup, const std::string &error) {
                if (!present) {
                    answer(deliveryError(error));
                    return;
                }
                notify(markup);
            },
            state);
    });
}

void DBusUserNotificationCenter::setActionHandler(ActionHandler handler) {
    std::lock_guard lock(state_->mutex);
    // Actions already queued keep their copy of the previous handler and still call it.
    state_->actionHandler = std::move(handler);
}

std::vector<std::string> DBusUserNotificationCenter::shownIdentifiers() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> identifiers;
    // The order is that of ascending server ids, not of the identifiers.
    for (const auto &[id, identifier] : state_->shown) identifiers.push_back(identifier);
    return identifiers;
}

std::string DBusUserNotificationCenter::escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is looked at once, so an added & is not escaped again: "R&D <x>"
    // becomes "R&amp;D &lt;x&gt;". Text that is already escaped would be escaped a second time.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace sys
