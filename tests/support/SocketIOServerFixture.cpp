/*
 * Runs socketio_server.py as a child process and talks to it through files in a temp folder. Tests
 * write store.json and control.json and read back events.jsonl and store.json, while the port
 * comes from the line the script prints. The folder belongs to the fixture and not to the process,
 * so its contents outlast stop() and are there for the next start().
 */
#include "support/SocketIOServerFixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/foundation/JSON.h"
#include "support/FileContents.h"
#include "support/WaitFor.h"

namespace testsupport {

namespace {

// Debian's interpreter, which has the python3-socketio, python3-engineio and python3-aiohttp
// packages (a python3 earlier in PATH may not).
constexpr const char *kDebianPython = "/usr/bin/python3";

// Lines that don't parse as a JSON object are skipped, and a file that can't be opened gives an
// empty list, so this may be called before anything was received.
std::vector<foundation::Dictionary> readLines(const std::string &file) {
    std::vector<foundation::Dictionary> result;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto value = foundation::parseJSON(line);
        if (value && value->asDictionary()) result.push_back(*value->asDictionary());
    }
    return result;
}

}  // namespace

SocketIOServerFixture::~SocketIOServerFixture() { stop(); }

bool SocketIOServerFixture::start(std::uint16_t port) {
    if (::access(kDebianPython, X_OK) != 0) {
        ADD_FAILURE() << "the Socket.IO fixture server needs " << kDebianPython << " (install python3)";
        return false;
    }
    const std::string script = std::string(TALLOWGATE_TEST_SUPPORT_DIR) + "/socketio_server.py";
    // The script gets these by position, so their order must match what it expects; the
    // certificate and key follow only with TLS.
    std::vector<std::string> arguments = {script,
                                          folder_.path(),
                                          std::to_string(port),
                                          options_.path,
                                          std::to_string(options_.pingInterval),
                                          std::to_string(options_.pingTimeout)};
    if (options_.certificate)
        arguments.insert(arguments.end(), {options_.certificate->certificateFile, options_.certificate->keyFile});
    // Ends a server still running from an earlier start(), so that two never share the folder.
    process_.stop();
    if (!process_.launch(kDebianPython, arguments)) return false;
    std::string announced;
    // Waits for the whole line, newline included, so a port that is only half printed is not
    // taken. With "PORT 48211\n" at offset 0 the newline is at 10, and substr(5, 5) gives "48211".
    // If the process ends without announcing a port, the wait stops early with announced empty,
    // which the check below turns into a failure.
    const bool started = waitFor([&] {
        const std::string out = process_.output();
        const auto at = out.find("PORT ");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return !process_.isRunning();
        announced = out.substr(at + 5, out.find('\n', at) - at - 5);
        return true;
    }, 60);
    if (!started || announced.empty()) {
        ADD_FAILURE() << "the Socket.IO fixture server did not start (needs python3-socketio, python3-engineio, "
                         "python3-aiohttp):\n"
                      << process_.output();
        return false;
    }
    port_ = std::uint16_t(std::stoi(announced));
    // The announcement alone is not enough: start() succeeds only once the port accepts
    // connections.
    return waitForTCPPort(port_, 30);
}

void SocketIOServerFixture::stop() { process_.stop(); }

// Useful only after start(), as the port is 0 until then.
std::string SocketIOServerFixture::url() const {
    return (options_.certificate ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + options_.path;
}

// Reads the store, changes one entry and writes everything back, so other accounts and members are
// kept. A missing store or "accounts" member starts out empty, which lets accounts be added before
// the first start().
void SocketIOServerFixture::addAccount(const std::string &user, const std::string &password) {
    foundation::Dictionary data = store();
    foundation::Dictionary accounts = data.dictionary("accounts") ? *data.dictionary("accounts") : foundation::Dictionary();
    accounts.set(user, password);
    data.set("accounts", accounts);
    replaceJSONFile("store.json", data);
}

void SocketIOServerFixture::replaceJSONFile(const std::string &name, const foundation::Dictionary &contents) const {
    // Written aside and renamed, so the server never reads half a file.
    folder_.write(name + ".new", foundation::toJSON(foundation::Value(contents)));
    // A rename within one folder replaces the old file in a single step, so a reader opens either
    // the old contents or the new.
    std::rename(folder_.file(name + ".new").c_str(), folder_.file(name).c_str());
}

void SocketIOServerFixture::setControl(const foundation::Dictionary &control) { replaceJSONFile("control.json", control); }

std::vector<foundation::Dictionary> SocketIOServerFixture::events() const { return readLines(folder_.file("events.jsonl")); }

// Reads the file anew on each call, so polling it sees events as they arrive.
std::vector<foundation::Dictionary> SocketIOServerFixture::events(const std::string &name) const {
    std::vector<foundation::Dictionary> result;
    for (auto &event : events())
        if (event.string("event") == name) result.push_back(event);
    return result;
}

// Gives an empty dictionary when the contents are not a JSON object; addAccount() relies on this.
foundation::Dictionary SocketIOServerFixture::store() const {
    auto value = foundation::parseJSON(readFile(folder_.file("store.json")));
    return value && value->asDictionary() ? *value->asDictionary() : foundation::Dictionary();
}

}  // namespace testsupport
