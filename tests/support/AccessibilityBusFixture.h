#pragma once
// The desktop's accessibility bus, private to a test: a session bus of the test's own
// (PrivateBusFixture) on which at-spi-bus-launcher (at-spi2-core) owns org.a11y.Bus and runs
// the accessibility bus, where the registry (at-spi2-registryd) starts. stop() ends them all;
// probe() runs the pyatspi reader (support/atspi_probe.py) against the bus while the main run
// loop keeps turning, so the test's own windows answer it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/PeerProcess.h"
#include "support/PrivateBusFixture.h"

namespace testsupport {

class AccessibilityBusFixture {
public:
    AccessibilityBusFixture();
    ~AccessibilityBusFixture();
    AccessibilityBusFixture(const AccessibilityBusFixture &) = delete;
    AccessibilityBusFixture &operator=(const AccessibilityBusFixture &) = delete;

    // Starts the session bus and the launcher and waits until the registry answers on the
    // accessibility bus; false (and the test fails) otherwise.
    bool start();
    // Ends the launcher, its bus and the registry, then the session bus.
    void stop();
    // The accessibility bus's address.
    const std::string &address() const { return address_; }
    PrivateBusFixture &sessionBus() { return session_; }
    // The processes other than this one that still name the session bus (none after stop()).
    std::vector<pid_t> leftovers() const { return session_.processesNamingTheBus(); }

    // Runs atspi_probe.py with arguments (quoted by the caller) while the main loop turns; its
    // output, nullopt when it failed (its error output is added to the test's failure).
    static std::optional<std::string> probe(const std::string &arguments, double timeoutSeconds = 30);
    // The command line that runs the probe (arguments follow).
    static std::string probeCommand();

private:
    PrivateBusFixture session_;
    PeerProcess launcher_;
    std::string address_;
};

// The lines of a tree dump (probe "tree"), split into their fields.
struct ProbedAccessible {
    int depth = 0;
    std::string role, name, states, description, text, actions;
    bool hasText = false;
    bool hasState(const std::string &state) const;
};
std::vector<ProbedAccessible> parseProbedTree(const std::string &dump);
// The first accessible of role named name, nullptr when there is none.
const ProbedAccessible *findProbed(const std::vector<ProbedAccessible> &tree, const std::string &role, const std::string &name);
// The tree indented, one accessible a line (for failure messages).
std::string describeProbedTree(const std::vector<ProbedAccessible> &tree);

}  // namespace testsupport
