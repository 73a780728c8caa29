/*
 * Runs real server programs as children of a test. A TempFolder holds their configuration,
 * PeerProcess::launch() starts a program and gathers what it prints, and waitForTCPPort() tells
 * when it accepts connections. The output buffer is shared between the object and the handler that
 * fills it, under a mutex. stop() drops the process but keeps the buffer, so output() still
 * answers afterwards, until the next launch() puts a new one in place.
 */
#include "support/PeerProcess.h"

#include <signal.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/HelperProcess.h"
#include "support/TempHome.h"

namespace testsupport {

TempFolder::TempFolder(const std::string &prefix) {
    const char *tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp, so path() is absolute.
    std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable,
    // null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        ADD_FAILURE() << "cannot create a temp folder in " << base << ": " << std::strerror(errno);
        return;
    }
    path_ = buffer.data();
}

TempFolder::~TempFolder() {
    if (!path_.empty()) removeTemporaryTree(path_);
}

std::string TempFolder::write(const std::string &name, const std::string &contents, int mode) const {
    std::string path = file(name);
    {
        // The inner scope closes the stream, which flushes it, before the mode is set and the path
        // handed to a program that reads the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    ::chmod(path.c_str(), mode_t(mode));
    return path;
}

namespace {

struct OutputBuffer {
    std::mutex mutex;
    std::string text;
};

}  // namespace

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::launch(const std::string &program, const std::vector<std::string> &arguments) {
    // The handler holds its own reference, so a chunk that arrives late still has a live buffer to
    // go to.
    auto buffer = std::make_shared<OutputBuffer>();
    process_ = std::make_unique<foundation::Process>(program, arguments);
    process_->setStandardInput(foundation::ProcessStream::nullDevice());
    process_->setStandardOutput(foundation::ProcessStream::pipe());
    // Both streams end up in the same text, so output() shows errors among the ordinary messages.
    process_->setStandardError(foundation::ProcessStream::standardOutput());
    process_->setCreatesProcessGroup(true);
    process_->setStandardOutputHandler([buffer](std::string_view chunk) {
        std::lock_guard g(buffer->mutex);
        buffer->text.append(chunk);
    });
    output_ = buffer;
    auto launched = process_->launch();
    if (!launched) {
        ADD_FAILURE() << "cannot start " << program << ": " << launched.error().localizedDescription();
        process_.reset();
        return false;
    }
    return true;
}

void PeerProcess::signalGroup(int signal) const {
    if (!process_) return;
    // kill(-1) would signal every process the caller may signal, and a group of 0 would mean the
    // test's own group; hence only values above 1.
    if (const pid_t group = process_->processGroup(); group > 1) ::kill(-group, signal);
}

void PeerProcess::stop() {
    if (!process_) return;
    if (process_->isRunning()) {
        process_->terminate();
        if (!process_->waitUntilExit(3)) {
            process_->kill();
            process_->waitUntilExit(5);
        }
    }
    // What the peer started in its group (sshd's session processes, forked handlers, danted's
    // children) may outlive it: the group goes too, and the stop returns once none of it is left,
    // so that a stopped server has dropped its clients.
    const pid_t group = process_->processGroup();
    process_->kill();
    if (group > 1) endProcessGroup(group, 2);
    // The last output is awaited while the Process still exists, because callers print output()
    // after a stop.
    process_->waitForOutput(2);
    process_.reset();
}

bool PeerProcess::isRunning() const { return process_ && process_->isRunning(); }

std::string PeerProcess::output() const {
    // The header knows the buffer only as void; the cast holds because launch() stores nothing but
    // an OutputBuffer there.
    auto buffer = std::static_pointer_cast<OutputBuffer>(output_);
    if (!buffer) return {};
    std::lock_guard g(buffer->mutex);
    return buffer->text;
}

bool waitForTCPPort(std::uint16_t port, double timeoutSeconds) { return waitForTCPPort("127.0.0.1", port, timeoutSeconds); }

bool waitForTCPPort(const std::string &address, std::uint16_t port, double timeoutSeconds) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    // v4 and v6 view the same storage, so the family set in either branch is what ss_family yields
    // for socket() below.
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        ADD_FAILURE() << "not a numeric address: " << address;
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // The deadline is checked only between attempts: a timeout of 0 makes no attempt at all.
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt gets a new socket, since the state of one whose connect failed is
        // unspecified.
        int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) == 0;
        if (fd >= 0) ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace testsupport
