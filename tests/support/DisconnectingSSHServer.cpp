/*
 * Runs a python3 script as a child process and learns its port through a file. The script receives
 * the file's path and the description as arguments; start() waits until the file has content and
 * parses that as the port.
 */
#include "support/DisconnectingSSHServer.h"

#include <gtest/gtest.h>

#include "support/FileContents.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"

namespace testsupport {

bool DisconnectingSSHServer::start() {
    const std::string python = requireProgram("python3", "python3");
    if (python.empty()) return false;
    const std::string portFile = folder_.file("port");
    if (!process_.launch(python, {std::string(TALLOWGATE_TEST_SUPPORT_DIR) + "/disconnecting_ssh_server.py", portFile,
                                  description_})) {
        ADD_FAILURE() << "python3 did not start";
        return false;
    }
    // python3 can take seconds to start on a busy machine.
    if (!waitFor([&] { return !readFile(portFile).empty() || !process_.isRunning(); }, 60) ||
        readFile(portFile).empty()) {
        // The wait also ends when the process exits, so a script that fails early is reported
        // without using up the 60 seconds.
        ADD_FAILURE() << "the disconnecting SSH server did not start listening:\n" << process_.output();
        return false;
    }
    port_ = std::uint16_t(std::stoul(readFile(portFile)));
    return true;
}

}  // namespace testsupport
