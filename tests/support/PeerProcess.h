#pragma once
// Building blocks of the fixtures that run real peers: a private temp folder, a child process
// that is stopped with its process group when the owner goes, and a wait for a TCP port on
// loopback to accept connections.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Process.h"

namespace testsupport {

// A new 0700 folder under $TMPDIR (or /tmp) named prefix-XXXXXX, removed with everything in it
// when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string &prefix = "tallowgate-peer");
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    // The folder's path (empty when it could not be made; the test has then failed).
    const std::string &path() const { return path_; }
    // path()/name.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes contents to path()/name with mode and returns the full path.
    std::string write(const std::string &name, const std::string &contents, int mode = 0644) const;

private:
    std::string path_;
};

// One peer program running in its own process group, its standard output and error collected.
class PeerProcess {
public:
    PeerProcess() = default;
    // Stops the program (see stop()).
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts program with arguments; on failure the test fails and the result is false.
    bool launch(const std::string &program, const std::vector<std::string> &arguments);
    // SIGTERM to the group, then SIGKILL after 3 s; waits for the end, then SIGKILL to what is
    // left of the group and waits until no member of it is left. Safe to call twice.
    void stop();
    // True while the program runs.
    bool isRunning() const;
    // Sends signal to the program's process group (SIGSTOP: it hangs, SIGCONT: it goes on).
    void signalGroup(int signal) const;
    // Everything the program wrote to standard output and error so far.
    std::string output() const;

private:
    std::unique_ptr<foundation::Process> process_;
    std::shared_ptr<void> output_;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds (true) or timeoutSeconds of real time
// pass (false).
bool waitForTCPPort(std::uint16_t port, double timeoutSeconds = 10);
// The same for a numeric loopback address, IPv4 or IPv6 ("::1").
bool waitForTCPPort(const std::string &address, std::uint16_t port, double timeoutSeconds = 10);

}  // namespace testsupport
