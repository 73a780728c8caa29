#include "support/FakeLogindSession.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/system/DBusThread.h"
#include "support/PeerProcess.h"
#include "support/WaitFor.h"

namespace testsupport {

FakeLogindSession::FakeLogindSession() = default;

FakeLogindSession::~FakeLogindSession() { stop(); }

bool FakeLogindSession::start(const std::string &address, bool active) {
    process_ = std::make_unique<PeerProcess>();
    // Debian's Python, where python3-gi puts the module (not another Python on the PATH).
    if (!process_->launch("/usr/bin/python3",
                          {std::string(TALLOWGATE_TEST_SUPPORT_DIR) + "/fake_logind_session.py", address, active ? "1" : "0"}))
        return false;
    // An early exit ends the wait too, so a script that fails at once does not cost the full 10
    // seconds; the check below therefore tests isRunning again.
    const bool ready = waitFor([&] { return process_->output().find("ready") != std::string::npos || !process_->isRunning(); }, 10, 0.02);
    if (!ready || !process_->isRunning()) {
        ADD_FAILURE() << "the stand-in logind did not start (python3-gi?): " << process_->output();
        return false;
    }
    std::string error;
    control_ = sys::DBusThread::shared().openConnection(address, &error);
    if (!control_) ADD_FAILURE() << "cannot reach the private bus: " << error;
    return control_ != nullptr;
}

bool FakeLogindSession::setActive(bool active, bool announceValue) {
    if (!control_) return false;
    GError *e = nullptr;
    // Answered after the stand-in sent PropertiesChanged.
    GVariant *reply = g_dbus_connection_call_sync(control_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                  "net.quillmoor.tallowgate.test.FakeLogind", announceValue ? "SetActive" : "InvalidateActive", g_variant_new("(b)", active),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!reply) {
        ADD_FAILURE() << "SetActive failed: " << (e ? e->message : "?");
        if (e) g_error_free(e);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// Clearing both members makes a second call harmless, such as the destructor's after an explicit
// stop, or one after a start that failed halfway.
void FakeLogindSession::stop() {
    if (control_) sys::DBusThread::shared().closeConnection(control_);
    control_ = nullptr;
    if (process_) process_->stop();
    process_.reset();
}

}  // namespace testsupport
