/*
 * Answers Inhibit on a private bus with one end of a pipe and tells from the other end whether the
 * caller still holds it. Calls arrive on the bus thread while the test reads from its own, so the
 * call list and the read ends share one mutex.
 */
#include "support/FakeLogind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

namespace testsupport {

namespace {

constexpr const char *kLogindXML = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)xml";

}  // namespace

// service_ is the last member, so the mutex and both vectors exist before a call can reach the
// handler.
FakeLogind::FakeLogind(const std::string &address)
    : service_(address, kLogindXML, kPath, [this](const std::string &, GVariant *p, GDBusMethodInvocation *i) {
          inhibit(p, i);
      }) {
    EXPECT_TRUE(service_.own("org.freedesktop.login1"));
}

FakeLogind::~FakeLogind() {
    for (int fd : readEnds_) ::close(fd);
}

void FakeLogind::prepareForSleep(GVariant *parameters) {
    service_.emit(kPath, kInterface, "PrepareForSleep", parameters);
}

std::vector<std::string> FakeLogind::inhibitCalls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

// False before the first Inhibit. Nothing is written to the pipe, so a zero-timeout poll returns 0
// while a write end is open and 1 (POLLHUP) once the last copy is closed.
bool FakeLogind::newestHeld() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (readEnds_.empty()) return false;
        fd = readEnds_.back();
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

void FakeLogind::inhibit(GVariant *parameters, GDBusMethodInvocation *invocation) {
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // For example "sleep App delay"; why is left out.
        calls_.push_back(std::string(what) + " " + who + " " + mode);
        readEnds_.push_back(ends[0]);
    }
    // The list closes its descriptor when freed; a write end kept here would hide the client's
    // release. The 0 in the reply is an index into this list.
    GUnixFDList *fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
}

}  // namespace testsupport
