/*
 * Brings up a private accessibility bus in stages and reads the widget tree that a probe script
 * sees on it. start() runs a session bus, then the launcher on it, asks the launcher for the
 * second bus's address and polls that bus until its registry replies. probe() runs the script and
 * returns its text, which parseProbedTree() turns into records for findProbed(), hasState() and
 * describeProbedTree(). The probe is static and takes no address from the fixture, so start() must
 * have succeeded before it is used.
 */
#include "support/AccessibilityBusFixture.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TempHome.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

namespace testsupport {

namespace {

constexpr const char *kLauncher = "/usr/libexec/at-spi-bus-launcher";

// Calls method on the bus at address; the reply, or nullptr.
GVariant *call(const std::string &address, const char *destination, const char *path, const char *interface, const char *method) {
    // Every call opens a connection of its own and closes it again, so nothing stays attached to
    // the bus between polls. The message bus flag makes GIO register with the bus daemon, without
    // which a call to a named destination would not be routed.
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return nullptr;
    // Waits at most 2000 ms. Errors are dropped, since the callers poll and take nullptr as "not
    // yet"; a reply that does come belongs to the caller, who must unref it.
    GVariant *reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
}

}  // namespace

AccessibilityBusFixture::AccessibilityBusFixture() = default;

AccessibilityBusFixture::~AccessibilityBusFixture() { stop(); }

// On failure the parts already started are left running; stop(), which the destructor also calls,
// ends them.
bool AccessibilityBusFixture::start() {
    if (::access(kLauncher, X_OK) != 0) {
        ADD_FAILURE() << kLauncher << " is missing: install the Debian package at-spi2-core";
        return false;
    }
    if (!session_.start()) return false;
    // The launcher reads its settings from GSettings: an in-memory store, so nothing is started
    // for it and nothing of the user's is read.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!launcher_.launch(kLauncher, {"--launch-immediately", "--a11y=1"})) return false;
    // The launcher takes a moment to own its name on the session bus. No reply and an empty
    // address both count as not ready, and the question is repeated for up to 15 seconds.
    bool found = waitFor([&] {
        GVariant *reply = call(session_.address(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        if (!reply) return false;
        const char *a = nullptr;
        // "&s" lends a pointer into the reply, so the text is copied to address_ before the reply
        // is released.
        g_variant_get(reply, "(&s)", &a);
        address_ = a ? a : "";
        g_variant_unref(reply);
        return !address_.empty();
    }, 15, 0.05);
    if (!found) {
        ADD_FAILURE() << "at-spi-bus-launcher did not give an address: " << launcher_.output();
        return false;
    }
    // The registry starts on its bus when first asked.
    bool registry = waitFor([&] {
        // This goes to the accessibility bus itself, not the session bus. Any reply will do; its
        // content is not read.
        GVariant *reply = call(address_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                               "GetRegisteredEvents");
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }, 15, 0.1);
    if (!registry) ADD_FAILURE() << "the accessibility registry did not answer: " << launcher_.output();
    return registry;
}

void AccessibilityBusFixture::stop() {
    // The launcher goes first, while the session bus it is connected to still runs.
    launcher_.stop();
    session_.stop();
    address_.clear();
}

std::string AccessibilityBusFixture::probeCommand() {
    // Debian's Python, where python3-pyatspi puts the module (not another Python on the PATH).
    return "/usr/bin/python3 " + std::string(TALLOWGATE_TEST_SUPPORT_DIR) + "/atspi_probe.py";
}

// Two limits apply: the timeout command ends the script, and the outer wait is 5 seconds longer so
// that the inner one acts first. With the default these are 30 and 35 seconds.
std::optional<std::string> AccessibilityBusFixture::probe(const std::string &arguments, double timeoutSeconds) {
    TempFolder folder("tallowgate-probe");
    // Error output goes to a file, which keeps it out of the returned text and available for the
    // failure message.
    const std::string errors = folder.file("errors");
    auto out = runCommandPumping("timeout " + std::to_string(int(timeoutSeconds)) + " " + probeCommand() + " " + arguments +
                                     " 2>" + errors,
                                 timeoutSeconds + 5);
    if (!out) {
        std::ifstream in(errors);
        ADD_FAILURE() << "atspi_probe.py " << arguments << " failed: " << std::string(std::istreambuf_iterator<char>(in), {});
        return out;
    }
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return out;
}

// Compares whole items of the comma-separated list, so "focus" is not found in "focused,visible".
bool ProbedAccessible::hasState(const std::string &state) const {
    std::stringstream in(states);
    for (std::string s; std::getline(in, s, ',');)
        if (s == state) return true;
    return false;
}

// A line such as "1|push button|OK|enabled,focused||-|click" gives depth 1, two states, an empty
// description, no text and the action "click".
std::vector<ProbedAccessible> parseProbedTree(const std::string &dump) {
    std::vector<ProbedAccessible> out;
    std::stringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream l(line);
        for (std::string f; std::getline(l, f, '|');) fields.push_back(f);
        // getline yields nothing after a final separator: "0|frame|Main||" splits into four
        // fields, and this adds the empty fifth, the description, without which the line would be
        // skipped below.
        if (!line.empty() && line.back() == '|') fields.emplace_back();  // an empty last field
        // Lines that are not records are passed over. The cast is needed because isdigit is
        // undefined for negative char values, which UTF-8 bytes can be.
        if (fields.size() < 5 || fields[0].empty() || !std::isdigit(static_cast<unsigned char>(fields[0][0]))) continue;
        ProbedAccessible a;
        a.depth = std::atoi(fields[0].c_str());
        a.role = fields[1];
        a.name = fields[2];
        a.states = fields[3];
        a.description = fields[4];
        if (fields.size() > 5) {
            // A lone "-" means the accessible has no text at all, while an empty field means it
            // has text that is empty.
            a.hasText = fields[5] != "-";
            a.text = a.hasText ? fields[5] : "";
        }
        if (fields.size() > 6) a.actions = fields[6];
        out.push_back(a);
    }
    return out;
}

// The pointer refers into tree, so it is valid only while that vector lives unchanged; do not pass
// a temporary.
const ProbedAccessible *findProbed(const std::vector<ProbedAccessible> &tree, const std::string &role, const std::string &name) {
    for (auto &a : tree)
        if (a.role == role && a.name == name) return &a;
    return nullptr;
}

std::string describeProbedTree(const std::vector<ProbedAccessible> &tree) {
    std::string out;
    // Indents by two spaces a level, so depth 3 starts after six. Text is shown even when empty,
    // as long as the accessible has it.
    for (auto &a : tree)
        out += std::string(size_t(a.depth) * 2, ' ') + a.role + " \"" + a.name + "\" [" + a.states + "] (" + a.description + ")" +
               (a.hasText ? " text=\"" + a.text + "\"" : "") + (a.actions.empty() ? "" : " actions=" + a.actions) + "\n";
    return out;
}

}  // namespace testsupport
