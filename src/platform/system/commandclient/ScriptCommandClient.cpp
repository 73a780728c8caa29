/*
 * Carries one scripting command over a Unix stream socket as a line of JSON and turns the line
 * that comes back into a ScriptCallResult. callScriptCommand opens a fresh connection per call,
 * checks the peer's user before it sends, then gathers bytes until the first newline and passes
 * that line to decodeScriptReply. Failed socket calls come back as an outcome with a detail text.
 * Nothing is kept between calls.
 */
#include "platform/system/commandclient/ScriptCommandClient.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/foundation/JSON.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UnixSocket.h"

namespace sys {

namespace {

// Tested before each read, so the buffer can pass this by one 16 KiB chunk before the call gives
// up.
constexpr size_t kMaxReplyLength = 16 * 1024 * 1024;

ScriptCallResult failure(ScriptCallOutcome outcome, std::string detail) {
    ScriptCallResult r;
    r.outcome = outcome;
    r.detail = std::move(detail);
    return r;
}

// Closes the socket on every return path of callScriptCommand. It must not be copied: both copies
// would close the same descriptor.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string defaultCommandSocketPath() {
    return foundation::paths::join(foundation::paths::runtime(), "command.sock");
}

ScriptCallResult decodeScriptReply(const std::string &line) {
    auto value = foundation::parseJSON(line);
    const foundation::Dictionary *reply = value ? value->asDictionary() : nullptr;
    if (!reply) return failure(ScriptCallOutcome::BadReply, "The reply is not a JSON object.");
    ScriptCallResult r;
    // The error is looked up first, so a reply with both an error and a result counts as a script
    // error.
    if (const foundation::Dictionary *error = reply->dictionary("error")) {
        r.outcome = ScriptCallOutcome::ScriptError;
        r.errorNumber = int(error->integer("number"));
        r.errorMessage = error->string("message");
        return r;
    }
    // An absent result differs from a null one: {} is a BadReply, while {"result":null} succeeds
    // with no lines.
    const foundation::Value *result = reply->find("result");
    if (!result) return failure(ScriptCallOutcome::BadReply, "The reply has neither a result nor an error.");
    r.outcome = ScriptCallOutcome::Result;
    if (const std::string *text = result->asString()) {
        r.lines.push_back(*text);
    } else if (const foundation::Array *list = result->asArray()) {
        r.isList = true;
        for (const auto &item : *list) r.lines.push_back(item.stringValue());
    } else if (!result->isNull()) {
        r.lines.push_back(foundation::toJSON(*result));
    }
    return r;
}

ScriptCallResult callScriptCommand(const std::string &socketPath, const std::string &command,
                                   const std::optional<std::string> &parameter, double timeoutSeconds) {
    sockaddr_un addr;
    if (!foundation::fillUnixAddress(socketPath, addr))
        return failure(ScriptCallOutcome::NotRunning, "The endpoint path is too long.");

    Descriptor socket;
    socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) return failure(ScriptCallOutcome::BadReply, std::strerror(errno));
    if (::connect(socket.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        return failure(ScriptCallOutcome::NotRunning, std::strerror(errno));
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
        return failure(ScriptCallOutcome::NotRunning, "The endpoint belongs to another user.");

    foundation::Dictionary request;
    request.set("command", foundation::Value(command));
    if (parameter) request.set("parameter", foundation::Value(*parameter));
    std::string line = foundation::toJSON(foundation::Value(std::move(request))) + "\n";
    // send may take only part of the line, so done marks where the next call goes on. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the process.
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::send(socket.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(ScriptCallOutcome::BadReply, std::strerror(errno));
        done += size_t(n);
    }

    using Clock = std::chrono::steady_clock;
    // The time-out starts once the request is sent; connecting and sending do not count towards
    // it.
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::string reply;
    for (;;) {
        // Looked for before the deadline is tested, so a reply that is already complete is
        // returned even when time has run out.
        auto newline = reply.find('\n');
        if (newline != std::string::npos) return decodeScriptReply(reply.substr(0, newline));
        if (reply.size() > kMaxReplyLength) return failure(ScriptCallOutcome::BadReply, "The reply is too long.");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return failure(ScriptCallOutcome::TimedOut, "No reply in time.");
        pollfd p{socket.fd, POLLIN, 0};
        // With 2.5 seconds left the waits are about 1000, 1000 and 500 ms. The cap also keeps the
        // cast to int in range.
        int ready = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failure(ScriptCallOutcome::BadReply, std::strerror(errno));
        if (ready == 0) continue;
        char buffer[16 * 1024];
        ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed its end; bytes received without a newline are dropped.
        if (n <= 0) return failure(ScriptCallOutcome::BadReply, "The application closed the connection.");
        reply.append(buffer, size_t(n));
    }
}

}  // namespace sys
