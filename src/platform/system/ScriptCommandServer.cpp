/*
 * Serves script commands to processes of the same user over a Unix socket. Bytes read from a
 * client are cut into lines and queued, and each client has at most one command running, so its
 * replies keep the order of its requests. Client state lives on one serial queue; the handler runs
 * on the command queue, and its reply hops back before it is sent. The listening socket and its
 * path are guarded by a mutex instead, since start and stop may come from other threads. Callbacks
 * hold the state weakly and clients by number, so late ones find nothing and stop.
 */
#include "platform/system/ScriptCommandServer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/foundation/Paths.h"
#include "platform/foundation/UnixSocket.h"

namespace sys {

using foundation::DispatchQueue;
using foundation::Error;
using foundation::Expected;
using foundation::ReadSource;

namespace {

// Whether a process accepts connections on the socket at path.
bool someoneListens(const std::string &path) {
    // Tries a real connection, because a socket file stays behind when its process dies and its
    // presence alone proves nothing. A listener sees this as a client that leaves at once.
    sockaddr_un addr;
    if (!foundation::fillUnixAddress(path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool live = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return live;
}

}  // namespace

namespace {
// Listening endpoints of this process, so that their sockets go away when the process exits
// without destroying them (the application ends through exit()).
std::mutex g_liveMutex;
// Created on first use and not deleted, so it is still there for whatever runs during exit.
std::set<ScriptCommandServer::State *> *g_live = nullptr;
void removeLiveSocketsAtExit();
}  // namespace

struct ScriptCommandServer::State : std::enable_shared_from_this<ScriptCommandServer::State> {
    State(ScriptingDefinition d, ScriptCommandHandler h, DispatchQueue q)
        : definition(std::move(d)), handler(std::move(h)), commandQueue(std::move(q)) {}

    // Holds two descriptors of one socket: the source's cancel handler closes the one that is
    // read, closeClient the one that is written.
    struct Client {
        ReadSource source;
        int writeFd = -1;           // a duplicate of the socket, kept open after the read side ends
        std::string input;          // bytes after the last complete line
        std::deque<std::string> lines;
        bool busy = false;          // a request is running
        bool readEnded = false;
    };

    // Constant for the life of the state, so the description pointers that find returns stay good
    // while a request is handled.
    const ScriptingDefinition definition;
    const ScriptCommandHandler handler;
    const DispatchQueue commandQueue;
    // Accepting, reading, sending and closing all run here one at a time, which is why the client
    // map needs no lock.
    const DispatchQueue queue = DispatchQueue::serial("net.quillmoor.Tallowgate.ScriptCommandServer");

    // Guards the listening side: listenFd, path, dev, ino and listener.
    mutable std::mutex mutex;
    int listenFd = -1;
    std::string path;
    // Device and inode of the socket file as published, so that removal can tell this server's
    // file from a later one at the same path.
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<ReadSource> listener;

    // Used on queue only.
    std::map<std::uint64_t, Client> clients;
    // Numbers are not reused, so a reply that comes after its client has gone cannot reach a newer
    // client.
    std::uint64_t nextClient = 1;

    static constexpr double kAcceptPause = 0.5;

    void pauseAccepting() {
        std::optional<ReadSource> paused;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock and used outside it; stop may take the listener away in the
            // meantime.
            paused = listener;
        }
        if (!paused) return;
        paused->suspend();
        std::weak_ptr<State> weak = weak_from_this();
        // Resumes only a listener that is still in use: a stop during the pause has cancelled it,
        // and then nothing is done.
        queue.asyncAfter(kAcceptPause, [weak, paused] {
            auto self = weak.lock();
            if (self && !paused->isCancelled()) paused->resume();
        });
    }

    void acceptAll(int fd) {
        for (;;) {
            // Takes connections until accept4 fails, so one event can bring in several clients. An
            // interrupted call or a connection aborted while waiting is simply followed by the
            // next try.
            int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: the connection stays pending and the listener
                // readable, so pause it for a moment instead of spinning on it.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting();
                return;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            // Asks the kernel who is at the other end and serves only the user this process runs
            // as; others are closed without a reply.
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                std::fprintf(stderr, "ScriptCommandServer: closed a connection from uid %u pid %d\n",
                             unsigned(cred.uid), int(cred.pid));
                ::close(c);
                continue;
            }
            // The second descriptor lets replies go out after the reading one was closed, as when
            // a client sends its requests, shuts down its sending side and waits.
            int w = ::fcntl(c, F_DUPFD_CLOEXEC, 0);
            if (w < 0) {
                ::close(c);
                continue;
            }
            std::uint64_t id = nextClient++;
            ReadSource source(c, queue);
            std::weak_ptr<State> weak = weak_from_this();
            // Captures the number, not the client, because the map entry may be gone when the
            // event is handled.
            source.setEventHandler([weak, id, c] {
                if (auto self = weak.lock()) self->readClient(id, c);
            });
            source.setCancelHandler([c] { ::close(c); });
            Client client{source, w, {}, {}, false, false};
            // Entered before the source is resumed, so that the first read event finds its client.
            clients.emplace(id, std::move(client));
            source.resume();
        }
    }

    void readClient(std::uint64_t id, int fd) {
        // An event may still arrive after the client was closed; it is then ignored.
        auto it = clients.find(id);
        if (it == clients.end()) return;
        Client &client = it->second;
        char buffer[16 * 1024];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            // The client closed its sending side (or is gone): answer what it asked, then close.
            client.readEnded = true;
            // Ends reading only; writeFd stays open. With a request still running, the close is
            // left to finish and runNext. An unfinished last line is dropped without an answer.
            client.source.cancel();
            if (!client.busy && client.lines.empty()) closeClient(id);
            return;
        }
        client.input.append(buffer, size_t(n));
        size_t start = 0;
        // With "ab\ncd\ne" the loop queues "ab" and "cd" and leaves start at 6, so the erase below
        // keeps only "e" for the next read.
        for (size_t nl; (nl = client.input.find('\n', start)) != std::string::npos; start = nl + 1) {
            // Closing erases the client that the reference points to, so the method has to return
            // at once. No error reply is sent.
            if (nl - start > kMaxLineLength) return closeClient(id);
            std::string line = client.input.substr(start, nl - start);
            // Accepts lines that end in CR LF as well.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            client.lines.push_back(std::move(line));
        }
        client.input.erase(0, start);
        // Limits the unfinished rest too; otherwise a client that never sends a line break could
        // make the buffer grow without end.
        if (client.input.size() > kMaxLineLength) return closeClient(id);
        runNext(id);
    }

    void runNext(std::uint64_t id) {
        for (;;) {
            // Looked up anew in each round, as the client may have been closed since the last one.
            auto it = clients.find(id);
            if (it == clients.end()) return;
            Client &client = it->second;
            // The running request calls back through finish, which comes here again for the next
            // line.
            if (client.busy) return;
            if (client.lines.empty()) {
                // The client has stopped sending and its last request is answered, so nothing more
                // can come.
                if (client.readEnded) closeClient(id);
                return;
            }
            std::string line = std::move(client.lines.front());
            client.lines.pop_front();
            // Blank lines ask nothing.
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            auto request = decodeScriptRequest(line);
            if (!request) {
                // A false result means that send has closed the client, and the reference must not
                // be used again. Malformed and unknown requests are answered here without going to
                // the command queue.
                if (!send(id, encodeScriptError(kScriptRequestErrorNumber, kScriptMalformedRequestMessage))) return;
                continue;
            }
            const ScriptCommandDescription *description = definition.find(request->command);
            if (!description) {
                if (!send(id, encodeScriptError(kScriptRequestErrorNumber, kScriptUnknownCommandMessage))) return;
                continue;
            }
            // Set before the command is handed over, so that lines read in the meantime only queue
            // up.
            client.busy = true;
            dispatch(id, *description, std::move(request->parameter));
            return;
        }
    }

    void dispatch(std::uint64_t id, const ScriptCommandDescription &description, foundation::Value parameter) {
        std::weak_ptr<State> weak = weak_from_this();
        // May be called on the command queue, now or much later when the handler suspended the
        // command. It only passes the reply to the server's queue, where the clients may be
        // touched.
        auto completion = [weak, id](const std::string &reply) {
            auto self = weak.lock();
            if (!self) return;
            self->queue.async([weak, id, reply] {
                if (auto self = weak.lock()) self->finish(id, reply);
            });
        };
        auto command = std::make_shared<ScriptCommand>(description, std::move(parameter), std::move(completion));
        commandQueue.async([weak, command] {
            // The strong reference keeps the state, and with it the handler, alive while the
            // handler runs. If the state is already gone, the command is not run.
            auto self = weak.lock();
            if (!self) return;
            // With no handler set the command gets an empty result, so the client still receives a
            // reply.
            ScriptResult result = self->handler ? self->handler(command) : ScriptResult{};
            command->finishPerforming(std::move(result));
        });
    }

    void finish(std::uint64_t id, const std::string &reply) {
        auto it = clients.find(id);
        if (it == clients.end()) return;  // gone: the reply is dropped
        // Cleared before runNext, which would otherwise return at once and leave the waiting lines
        // unanswered.
        it->second.busy = false;
        if (send(id, reply)) runNext(id);
    }

    // Sends one reply line; a client that cannot take it (gone, or not reading) is closed.
    bool send(std::uint64_t id, const std::string &reply) {
        auto it = clients.find(id);
        if (it == clients.end()) return false;
        std::string line = reply + "\n";
        size_t done = 0;
        while (done < line.size()) {
            // May take only part of the line: if 60 of 100 bytes go out, the next round sends the
            // other 40. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
            // MSG_DONTWAIT keeps a client that does not read from blocking the others; its full
            // buffer counts as a failure.
            ssize_t n = ::send(it->second.writeFd, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closeClient(id);
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

    void closeClient(std::uint64_t id) {
        auto it = clients.find(id);
        if (it == clients.end()) return;
        // The source and the descriptor are copied out first, since the erase destroys the client.
        // The shutdown then acts on the socket itself, so the peer sees the end even while the
        // read descriptor is still open.
        ReadSource source = it->second.source;
        int w = it->second.writeFd;
        clients.erase(it);
        ::shutdown(w, SHUT_RDWR);
        ::close(w);
        source.cancel();
        // Release the handle after the handler that may be running now has returned.
        queue.async([source] {});
    }

    void closeAllClients() {
        while (!clients.empty()) closeClient(clients.begin()->first);
    }

    ~State() {
        std::lock_guard lock(g_liveMutex);
        // Taken out so that the exit handler does not reach a destroyed state.
        if (g_live) g_live->erase(this);
    }
    void registerLive() {
        std::lock_guard lock(g_liveMutex);
        if (!g_live) {
            g_live = new std::set<ScriptCommandServer::State *>();
            // Registered together with the creation of the set, hence once, however many servers
            // start.
            std::atexit(removeLiveSocketsAtExit);
        }
        g_live->insert(this);
    }

    // Caller holds mutex.
    void unlinkOwnSocketLocked() const { foundation::removeUnixSocketIfUnchanged(path, dev, ino); }
};

namespace {
void removeLiveSocketsAtExit() {
    std::lock_guard lock(g_liveMutex);
    if (!g_live) return;
    for (auto *state : *g_live) {
        // unlinkOwnSocketLocked reads path, dev and ino, which start and stop change under this
        // mutex.
        std::lock_guard stateLock(state->mutex);
        state->unlinkOwnSocketLocked();
    }
}
}  // namespace

ScriptCommandServer::ScriptCommandServer(ScriptingDefinition definition, ScriptCommandHandler handler,
                                         DispatchQueue commandQueue)
    : state_(std::make_shared<State>(std::move(definition), std::move(handler), std::move(commandQueue))) {}

ScriptCommandServer::~ScriptCommandServer() { stop(); }

std::string ScriptCommandServer::defaultSocketPath() {
    return foundation::paths::join(foundation::paths::runtime(), "command.sock");
}

Expected<void> ScriptCommandServer::start(const std::string &requestedPath) {
    State &s = *state_;
    std::lock_guard lock(s.mutex);
    // Starting twice is not an error: the running listener stays, even when another path is asked
    // for.
    if (s.listenFd >= 0) return {};

    std::string finalPath = requestedPath.empty() ? defaultSocketPath() : requestedPath;
    // The folder is prepared before anything is bound in it; a bare file name means the current
    // folder.
    auto slash = finalPath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : finalPath.substr(0, slash);
    if (auto prepared = foundation::preparePrivateSocketFolder(folder); !prepared) return prepared.error();

    // The process number keeps two copies that start together from using the same temporary name:
    // for process 4242, command.sock becomes command.sock.4242.tmp.
    std::string tempPath = finalPath + "." + std::to_string(::getpid()) + ".tmp";
    struct stat st;
    if (::lstat(finalPath.c_str(), &st) == 0) {
        // Another copy's live socket must not be replaced, as its clients would then reach this
        // process instead.
        if (someoneListens(finalPath)) {
            std::fprintf(stderr, "ScriptCommandServer: another copy listens on %s; leaving it alone\n", finalPath.c_str());
            return Error::posix(EADDRINUSE, "Another copy listens on " + finalPath);
        }
        // A stale socket of a copy that ended: replaced below by the rename.
    }

    // Bind under a temporary name and publish only once listening and restricted.
    auto published = foundation::publishListeningUnixSocket(finalPath, tempPath, SOCK_STREAM);
    if (!published) return published.error();
    const int fd = published->fd;
    s.listenFd = fd;
    s.path = finalPath;
    s.dev = published->dev;
    s.ino = published->ino;
    ReadSource source(fd, s.queue);
    std::weak_ptr<State> weak = state_;
    // The state owns the source through listener; a strong reference here would form a cycle and
    // keep both alive.
    source.setEventHandler([weak, fd] {
        if (auto self = weak.lock()) self->acceptAll(fd);
    });
    // From here on the source closes the descriptor, which is why stop cancels it and does not
    // call close.
    source.setCancelHandler([fd] { ::close(fd); });
    // Events may start before listener is set below. That is fine: pauseAccepting waits for the
    // mutex that this method still holds.
    source.resume();
    s.listener = source;
    s.registerLive();
    return {};
}

void ScriptCommandServer::stop() {
    State &s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.listenFd < 0) return;
        // Has to run before path is cleared, as it needs the path together with the device and
        // inode.
        s.unlinkOwnSocketLocked();
        if (s.listener) s.listener->cancel();
        s.listener.reset();
        s.listenFd = -1;
        s.path.clear();
    }
    // Runs after the mutex is released, because work on the queue may be waiting for it in
    // pauseAccepting. On the queue itself the clients are closed directly, since a sync to the
    // current serial queue would wait for itself.
    if (s.queue.isCurrent()) {
        s.closeAllClients();
    } else {
        s.queue.sync([state = state_] { state->closeAllClients(); });
    }
}

bool ScriptCommandServer::isListening() const {
    std::lock_guard lock(state_->mutex);
    return state_->listenFd >= 0;
}

std::string ScriptCommandServer::socketPath() const {
    std::lock_guard lock(state_->mutex);
    // Empty before the first start and again after stop, which clears it.
    return state_->path;
}

}  // namespace sys
