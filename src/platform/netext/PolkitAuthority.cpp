/*
 * Asks polkit two kinds of question, with each answer handed to a callback on the main queue.
 * Whether a process may do an action is answered by a pkcheck run whose exit status is mapped to a
 * Standing. Listing and revoking temporary authorisations go over the system bus instead: converse
 * opens a connection, the steps run one after another on the bus thread, each started from the
 * reply to the one before, and the last closes the connection. A timer started beforehand races
 * that chain, and an atomic flag in the shared Conversation lets just one of the two answer.
 */
#include "platform/netext/PolkitAuthority.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Process.h"
#include "platform/system/DBusThread.h"

namespace netext::polkit {

namespace {

constexpr const char *kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char *kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char *kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";

// The last line of text that says something.
std::string lastLine(const std::string &text) {
    // Trailing newlines and spaces are skipped first, so "a\nb \n" gives end = 2, the newline
    // before it at 1, start = 2 and the result "b". Text that is empty or blank gives an empty
    // string, which checkStanding takes as a cue for its own wording.
    size_t end = text.find_last_not_of("\n ");
    if (end == std::string::npos) return {};
    size_t start = text.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

// Takes ownership of e and frees it, so the caller must not touch it afterwards. A null e is
// allowed and gives a fixed text.
std::string errorText(GError *e) {
    if (!e) return "no answer";
    // The D-Bus error name is a copy to be freed here, and null when the error arose locally, such
    // as a timeout. It has to be read before the strip below, which removes that name from the
    // message.
    gchar *remote = g_dbus_error_get_remote_error(e);
    std::string text = e->message ? e->message : "error";
    if (remote) {
        g_dbus_error_strip_remote_error(e);
        text = std::string(remote) + ": " + (e->message ? e->message : "");
        g_free(remote);
    }
    g_error_free(e);
    return text;
}

// One conversation with polkit on the bus thread: its connection, and an answer given once, on
// the main queue, whether by the conversation or by the time running out.
struct Conversation {
    GDBusConnection *connection = nullptr;  // bus thread only
    // Atomic because the timer claims on the main queue while the conversation claims on the bus
    // thread. It goes from false to true once and is never reset.
    std::atomic<bool> answered{false};

    // True for the one caller that may answer.
    bool claim() { return !answered.exchange(true); }
    // On the bus thread: the connection goes.
    void close() {
        sys::DBusThread::flushAndCloseLater(connection);
        connection = nullptr;
    }
};

// Calls method of polkit's authority on the conversation's connection (bus thread); then runs
// with the reply (nullptr and why on an error).
void call(const std::shared_ptr<Conversation> &conversation, const char *method, GVariant *parameters, const GVariantType *replyType,
          double timeoutSeconds, std::function<void(GVariant *, const std::string &)> then) {
    // GLib's callback carries a single plain pointer, so the function moves to the heap here and
    // the callback takes it back into a unique_ptr. Whatever then captured, the conversation
    // included, therefore lives until the reply or error has been handled.
    auto *pending = new std::function<void(GVariant *, const std::string &)>(std::move(then));
    // The time limit is in whole milliseconds, 2.5 seconds becoming 2500, and applies to this call
    // alone. A floating parameters value is consumed by the call. A reply that doesn't match
    // replyType arrives as an error, while a null replyType accepts any reply.
    g_dbus_connection_call(
        conversation->connection, kAuthorityName, kAuthorityPath, kAuthorityInterface, method, parameters, replyType,
        G_DBUS_CALL_FLAGS_NONE, int(timeoutSeconds * 1000), nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            std::unique_ptr<std::function<void(GVariant *, const std::string &)>> then(
                static_cast<std::function<void(GVariant *, const std::string &)> *>(data));
            GError *e = nullptr;
            GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
            // errorText frees the error, and there is no reply to release on this path.
            if (!reply) return (*then)(nullptr, errorText(e));
            (*then)(reply, {});
            // The reply is released as soon as then returns, so then must copy what it wants to
            // keep.
            g_variant_unref(reply);
        },
        pending);
}

// Opens a conversation with polkit on the system bus and runs begin with it on the bus thread;
// timedOut runs on the main queue when no answer was given within timeoutSeconds (a bus that
// never lets the connection in says nothing at all).
void converse(double timeoutSeconds, std::function<void(std::shared_ptr<Conversation>, const std::string &error)> begin,
              std::function<void()> timedOut) {
    auto conversation = std::make_shared<Conversation>();
    // The timer is armed before the connection is asked for, so the limit covers connecting as
    // well as every call made later. It also holds the conversation until it fires, even when the
    // answer came long before.
    foundation::DispatchQueue::main().asyncAfter(timeoutSeconds, [conversation, timedOut] {
        if (conversation->claim()) timedOut();
    });
    sys::DBusThread::shared().openConnectionLater(sys::DBusThread::systemBusAddress(),
                                                  [conversation, begin](GDBusConnection *connection, const std::string &error) {
                                                      conversation->connection = connection;
                                                      // begin runs for a failed connection too, with a
                                                      // null connection and the reason, so it must check
                                                      // the connection before making a call.
                                                      begin(conversation, connection ? std::string() : error);
                                                  });
}

// The outer parentheses of the format are the method's argument tuple and the inner ones polkit's
// subject: a kind and a dictionary of details. g_variant_new ends the builder, and the result is
// floating, so the call it is passed to takes it over.
GVariant *sessionSubject(const std::string &session) {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&details, "{sv}", "session-id", g_variant_new_string(session.c_str()));
    return g_variant_new("((sa{sv}))", "unix-session", &details);
}

std::vector<TemporaryAuthorization> authorizationsIn(GVariant *reply) {
    std::vector<TemporaryAuthorization> list;
    GVariantIter *iter = nullptr;
    // The format must match the reply's type exactly; enumerate ensures that by passing the same
    // type string as the expected reply type. The iterator is allocated here and freed after the
    // loop.
    g_variant_get(reply, "(a(ss(sa{sv})tt))", &iter);
    const gchar *id = nullptr, *action = nullptr;
    GVariant *subject = nullptr;
    guint64 obtained = 0, expires = 0;
    // id and action point into the reply and are valid only while it lives, so they are copied
    // into the strings of the list. subject is a new reference each round, which
    // g_variant_iter_next does not release, hence the unref in the loop. The two times are read
    // only to step over them.
    while (g_variant_iter_next(iter, "(&s&s@(sa{sv})tt)", &id, &action, &subject, &obtained, &expires)) {
        list.push_back(TemporaryAuthorization{id, action});
        g_variant_unref(subject);
    }
    g_variant_iter_free(iter);
    return list;
}

// On the bus thread: lists the session's temporary authorisations, then runs then with them.
void enumerate(const std::shared_ptr<Conversation> &conversation, const std::string &session, double timeoutSeconds,
               std::function<void(std::optional<std::vector<TemporaryAuthorization>>, const std::string &)> then) {
    call(conversation, "EnumerateTemporaryAuthorizations", sessionSubject(session), G_VARIANT_TYPE("(a(ss(sa{sv})tt))"), timeoutSeconds,
         [then](GVariant *reply, const std::string &error) {
             if (!reply) return then(std::nullopt, error);
             then(authorizationsIn(reply), {});
         });
}

// On the bus thread: revokes ids[next...] one after another; then runs done with the failures.
void revokeEach(std::shared_ptr<Conversation> conversation, std::shared_ptr<std::vector<std::string>> ids, size_t next,
                std::shared_ptr<std::string> failures, double timeoutSeconds, std::function<void()> done) {
    // Also the way out for an empty list: done then runs at once, without a call on the bus.
    if (next >= ids->size()) return done();
    const std::string id = (*ids)[next];
    // No particular reply type is asked for, since only success or failure matters here.
    call(conversation, "RevokeTemporaryAuthorizationById", g_variant_new("(s)", id.c_str()), nullptr, timeoutSeconds,
         [=](GVariant *reply, const std::string &error) {
             // A failure is noted and the next id is still tried, so one refusal does not keep the
             // rest in place. With ids "a" and "b" both failing, the text becomes "a: why; b:
             // why".
             if (!reply) *failures += (failures->empty() ? "" : "; ") + id + ": " + error;
             // The next call starts only once this one has been answered, so a single call is
             // under way at a time and failures needs no lock. ids and failures are shared
             // pointers because every step's callback copies what it captures.
             revokeEach(conversation, ids, next + 1, failures, timeoutSeconds, done);
         });
}

}  // namespace

void checkStanding(const std::string &pkcheckPath, const std::string &action, pid_t pid, double timeoutSeconds, StandingDone done) {
    // pkcheck is waited for here, which is why this runs on a global queue and not on the caller's
    // thread.
    foundation::DispatchQueue::global().async([pkcheckPath, action, pid, timeoutSeconds, done = std::move(done)] {
        auto checked = foundation::runProcess(pkcheckPath, {"--action-id", action, "--process", std::to_string(pid)}, std::nullopt,
                                              timeoutSeconds);
        std::string said;
        Standing standing = Standing::Unknown;
        if (!checked) {
            said = checked.error().localizedDescription();
        } else {
            // 1: not authorised; 2: authentication needed; 3: authentication needed, but it
            // may not be asked for here.
            switch (checked->reason == foundation::ProcessTerminationReason::Exit ? checked->exitStatus : -1) {
            case 0: standing = Standing::Granted; break;
            case 1: standing = Standing::Refused; break;
            case 2:
            case 3: standing = Standing::WouldAsk; break;
            default:
                // For a status without a case of its own, the last line pkcheck wrote to standard
                // error is the explanation; the fixed texts serve when it wrote nothing.
                said = lastLine(checked->standardError);
                if (said.empty())
                    said = checked->reason == foundation::ProcessTerminationReason::Exit ? "pkcheck status " + std::to_string(checked->exitStatus)
                                                                                          : "pkcheck did not answer in time";
            }
        }
        foundation::DispatchQueue::main().async([done, standing, said] { done(standing, said); });
    });
}

std::string sessionOfProcess(pid_t pid) {
    // "<hierarchy>:<controllers>:<path>"; logind puts a session's processes in
    // ".../user-<uid>.slice/session-<id>.scope".
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(in, line);) {
        // Finds the second colon: in "0::/user.slice/session-3.scope" it is at 2 and the path
        // starts at 3. In a line without a colon the inner find gives npos, and npos + 1 wraps to
        // 0, so the outer search fails as well and the line is skipped.
        const size_t colon = line.find(':', line.find(':') + 1);
        if (colon == std::string::npos) continue;
        const std::string path = line.substr(colon + 1);
        for (size_t start = 0; start < path.size();) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string part = path.substr(start, end - start);
            const std::string prefix = "session-", suffix = ".scope";
            // The strict comparison rejects "session-.scope", so an id found here is never empty.
            // "session-3.scope" has 15 characters against 14 for prefix and suffix, which leaves
            // "3". The first part that matches, in the first such line, wins.
            if (part.size() > prefix.size() + suffix.size() && part.rfind(prefix, 0) == 0 &&
                part.compare(part.size() - suffix.size(), suffix.size(), suffix) == 0)
                return part.substr(prefix.size(), part.size() - prefix.size() - suffix.size());
            start = end + 1;
        }
    }
    // The environment read here is this process's own, so it says nothing about another pid.
    const char *named = pid == ::getpid() ? std::getenv("XDG_SESSION_ID") : nullptr;
    return named ? named : "";
}

void listTemporaryAuthorizations(const std::string &session, double timeoutSeconds, Listed listed) {
    // Shared because both the conversation and the timeout hold the callback, though only the one
    // that claims the conversation calls it.
    auto answer = std::make_shared<Listed>(std::move(listed));
    converse(
        timeoutSeconds,
        [session, timeoutSeconds, answer](std::shared_ptr<Conversation> conversation, const std::string &error) {
            auto give = [conversation, answer](std::optional<std::vector<TemporaryAuthorization>> list, const std::string &why) {
                // Closing comes before the claim so that the connection also goes when the timeout
                // has already answered. give runs on the bus thread, as close requires, and must
                // be the last step, since the connection is null afterwards.
                conversation->close();
                if (!conversation->claim()) return;
                foundation::DispatchQueue::main().async([answer, list, why] { (*answer)(list, why); });
            };
            if (!conversation->connection) return give(std::nullopt, "the system bus cannot be reached (" + error + ")");
            enumerate(conversation, session, timeoutSeconds, give);
        },
        [answer] { (*answer)(std::nullopt, "polkit did not answer in time"); });
}

void revokeTemporaryAuthorizations(const std::string &session, const std::string &action, double timeoutSeconds, Revoked done) {
    auto answer = std::make_shared<Revoked>(std::move(done));
    converse(
        timeoutSeconds,
        [session, action, timeoutSeconds, answer](std::shared_ptr<Conversation> conversation, const std::string &error) {
            // As in the listing, this closes first and then answers if the time has not run out. A
            // timeout does not stop the chain: revocations still to come are sent even though the
            // caller has been told there was no answer in time.
            auto give = [conversation, answer](std::optional<size_t> ended, const std::string &why) {
                conversation->close();
                if (!conversation->claim()) return;
                foundation::DispatchQueue::main().async([answer, ended, why] { (*answer)(ended, why); });
            };
            if (!conversation->connection) return give(std::nullopt, "the system bus cannot be reached (" + error + ")");
            enumerate(conversation, session, timeoutSeconds,
                      [conversation, action, timeoutSeconds, give](std::optional<std::vector<TemporaryAuthorization>> list,
                                                                  const std::string &why) {
                          if (!list) return give(std::nullopt, why);
                          auto ids = std::make_shared<std::vector<std::string>>();
                          // Polkit lists the authorisations of the whole session, so this filter
                          // is what keeps those of other actions untouched.
                          for (const auto &a : *list)
                              if (a.action == action) ids->push_back(a.id);
                          auto failures = std::make_shared<std::string>();
                          revokeEach(conversation, ids, 0, failures, timeoutSeconds, [ids, failures, give] {
                              // One failure makes the whole answer a failure: with three ids and
                              // one refused, the caller gets nullopt and the reason, not 2,
                              // although two have ended. Without failures every id was revoked, so
                              // the size of ids is the count.
                              if (!failures->empty()) return give(std::nullopt, *failures);
                              give(ids->size(), {});
                          });
                      });
        },
        [answer] { (*answer)(std::nullopt, "polkit did not answer in time"); });
}

}  // namespace netext::polkit
