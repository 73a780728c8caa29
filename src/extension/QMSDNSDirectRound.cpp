#include "extension/QMSDNSDirectRound.h"
#include "platform/netext/Interception.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSDNSWorkQueue.h"
#include "model/QMSLog.h"
#include "platform/foundation/ThreadName.h"

using foundation::Data;

namespace {

struct Round {
    Data query;
    std::vector<std::string> servers;
    QMSDNSDirectReplyHandler handler;
    int fd = -1;
    std::uint64_t id = 0;
    std::uint64_t deadlineNs = 0;
};

std::uint64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// A non-blocking UDP socket connected to port of server; -1 when that failed.
int openSocket(const std::string &server, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (::inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(std::uint16_t(port));
        length = sizeof *v4;
    } else if (server.find('%') == std::string::npos && ::inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(std::uint16_t(port));
        length = sizeof *v6;
    } else {
        return -1;  // a scoped or unusual numeric form: the blocking path resolves it
    }
    int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    netext::interception::markOwnSocket(fd);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sockets opened ahead of the exchanges that use them, so that a query does not wait while a
// socket is made, bound to a port and connected. Each still serves one exchange and is closed
// after it: every exchange goes out from a port of its own. A spare is used only while it is
// young, so that one bound before the network changed does not carry a query from an address
// the machine no longer has.
class SpareSockets {
public:
    static SpareSockets &shared() {
        static SpareSockets *spares = new SpareSockets;  // never destroyed: exchanges may start until exit
        return *spares;
    }

    // A socket connected to port of server, opened ahead when there is a young one; -1 when
    // none could be made.
    int take(const std::string &server, int port) {
        int spare = -1;
        std::uint64_t madeNs = 0;
        {
            std::lock_guard lock(mutex_);
            if (auto it = findLocked(server, port); it != spares_.end()) {
                spare = it->fd;
                madeNs = it->madeNs;
                spares_.erase(it);
            }
        }
        if (spare >= 0 && monotonicNs() - madeNs <= kLifetimeNs) return spare;
        if (spare >= 0) ::close(spare);
        return openSocket(server, port);
    }

    // Opens the socket for server's next exchange unless one is ready. The oldest spare goes
    // when too many servers have one.
    void prepare(const std::string &server, int port) {
        {
            std::lock_guard lock(mutex_);
            if (findLocked(server, port) != spares_.end()) return;
        }
        const int fd = openSocket(server, port);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (findLocked(server, port) != spares_.end()) {
            ::close(fd);  // another thread prepared one meanwhile
            return;
        }
        if (spares_.size() >= kLimit) {
            ::close(spares_.front().fd);
            spares_.erase(spares_.begin());
        }
        spares_.push_back({server, port, fd, monotonicNs()});
    }

private:
    struct Spare {
        std::string server;
        int port;
        int fd;
        std::uint64_t madeNs;
    };
    static constexpr size_t kLimit = 8;
    static constexpr std::uint64_t kLifetimeNs = 2'000'000'000;
    std::mutex mutex_;
    std::vector<Spare> spares_;  // oldest first

    // With mutex_ held: the spare for server and port, or end().
    std::vector<Spare>::iterator findLocked(const std::string &server, int port) {
        return std::find_if(spares_.begin(), spares_.end(), [&](const Spare &s) { return s.port == port && s.server == server; });
    }
};

// The rest of an exchange whose UDP reply did not do: the TCP retry with the first server, then
// the remaining servers, each as QMSDNSQueryDirect asks it. Blocks, so it runs on the work queue.
void finishBlocking(std::shared_ptr<Round> round) {
    QMSDNSWorkQueue().addOperation([round] {
        size_t asked = 1;
        std::optional<Data> reply = QMSDNSQueryDirectOverTCP(round->query, round->servers.front());
        if (!reply) reply = QMSDNSQueryDirectInTurn(round->query, round->servers, 1, &asked);
        round->handler(std::move(reply), asked);
    });
}

// One thread waits for the replies of every waiting exchange (epoll) and for the earliest of
// their time-outs (a timer descriptor armed to it), so no thread sleeps or polls per exchange.
class ReplyWatcher {
public:
    static ReplyWatcher &shared() {
        static ReplyWatcher *watcher = new ReplyWatcher;  // never destroyed: its thread runs until exit
        return *watcher;
    }

    // Watches round->fd; false when the limit is reached or it cannot be watched.
    bool add(const std::shared_ptr<Round> &round) {
        const int fd = round->fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        {
            std::lock_guard lock(mutex_);
            if (epfd_ < 0 || timerfd_ < 0 || rounds_.size() >= kQMSDNSDirectRoundLimit) return false;
            // Rounds are known by a number of their own: a descriptor number comes back with the
            // next socket, and an event collected for the old one must not reach the new one.
            round->id = nextID_++;
            ev.data.u64 = round->id;
            rounds_.emplace(round->id, round);
            waiting_ = rounds_.size();
        }
        // Watched outside the lock, which the reply thread takes for every reply. Known before
        // it is watched, the round is there for its reply however soon that comes; its time
        // starts to count once it is watched, so that it is never finished (and its socket
        // closed) before then.
        const bool watched = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
        std::lock_guard lock(mutex_);
        if (!watched) {
            takeLocked(round->id);
            return false;
        }
        if (rounds_.count(round->id)) {
            deadlines_.emplace(round->deadlineNs, round->id);
            armTimerLocked();
        }
        return true;
    }

    size_t waiting() const { return waiting_; }

private:
    ReplyWatcher() : epfd_(::epoll_create1(EPOLL_CLOEXEC)), timerfd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
        if (epfd_ < 0 || timerfd_ < 0) {
            QMS_LOG_ERROR("DNS replies: cannot watch sockets: %@", std::string(std::strerror(errno)));
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTimerID;
        ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev);
        std::thread([this] { threadMain(); }).detach();
    }

    // With mutex_ held: makes the timer fire no later than the earliest deadline. A timer set
    // for a round that got its reply is left running: when it fires, the next deadline (if any)
    // is armed then. Deadlines only grow, so one setting serves many quick rounds.
    void armTimerLocked() {
        if (deadlines_.empty()) return;
        std::uint64_t next = deadlines_.begin()->first;
        if (armedNs_ != 0 && armedNs_ <= next) return;
        armedNs_ = next;
        itimerspec spec{};
        spec.it_value.tv_sec = time_t(next / 1000000000ull);
        spec.it_value.tv_nsec = long(next % 1000000000ull);
        ::timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    // With mutex_ held: stops watching round id and hands it out.
    std::shared_ptr<Round> takeLocked(std::uint64_t id) {
        auto it = rounds_.find(id);
        if (it == rounds_.end()) return nullptr;
        std::shared_ptr<Round> round = std::move(it->second);
        rounds_.erase(it);
        waiting_ = rounds_.size();
        // The socket leaves the epoll set when it is closed, which follows at once.
        for (auto d = deadlines_.lower_bound(round->deadlineNs); d != deadlines_.end() && d->first == round->deadlineNs; ++d)
            if (d->second == id) {
                deadlines_.erase(d);
                break;
            }
        return round;
    }

    void threadMain() {
        foundation::setCurrentThreadName("tg.dns-replies");
        epoll_event events[64];
        for (;;) {
            int n = ::epoll_wait(epfd_, events, 64, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                QMS_LOG_ERROR("DNS replies: epoll_wait: %@", std::string(std::strerror(errno)));
                return;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kTimerID) {
                    expire();
                    continue;
                }
                std::shared_ptr<Round> round;
                {
                    std::lock_guard lock(mutex_);
                    round = takeLocked(events[i].data.u64);
                }
                if (round) receive(std::move(round));
            }
        }
    }

    // The rounds whose time is up go the blocking way.
    void expire() {
        std::uint64_t expirations = 0;
        while (::read(timerfd_, &expirations, sizeof expirations) > 0) {
        }
        std::vector<std::shared_ptr<Round>> late;
        {
            std::lock_guard lock(mutex_);
            armedNs_ = 0;
            const std::uint64_t now = monotonicNs();
            while (!deadlines_.empty() && deadlines_.begin()->first <= now)
                if (auto round = takeLocked(deadlines_.begin()->second)) late.push_back(std::move(round));
                else deadlines_.erase(deadlines_.begin());
            armTimerLocked();
        }
        for (auto &round : late) {
            ::close(round->fd);
            round->fd = -1;
            finishBlocking(std::move(round));
        }
    }

    // One datagram decides, as in QMSDNSQueryDirect: a whole matching reply with TC clear is the
    // answer; anything else goes on over TCP.
    static void receive(std::shared_ptr<Round> round) {
        static thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kQMSDNSMaxMessageLength]);
        ssize_t n;
        do {
            n = ::recv(round->fd, scratch.get(), kQMSDNSMaxMessageLength, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        const int fd = std::exchange(round->fd, -1);
        if (n >= ssize_t(kQMSDNSHeaderLength)) {
            Data reply(scratch.get(), scratch.get() + n);
            if (QMSDNSResponseMatchesQuery(round->query, reply) && !(reply[2] & kQMSDNSFlagTC)) {
                // The answer first: closing can wait until it is on its way.
                round->handler(std::move(reply), 1);
                ::close(fd);
                return;
            }
        }
        ::close(fd);
        finishBlocking(std::move(round));
    }

    std::mutex mutex_;
    const int epfd_;
    const int timerfd_;
    std::uint64_t armedNs_ = 0;
    std::uint64_t nextID_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Round>> rounds_;
    std::atomic<size_t> waiting_{0};  // rounds_.size(), read without the lock
    // Deadline to round id.
    std::multimap<std::uint64_t, std::uint64_t> deadlines_;
    static constexpr std::uint64_t kTimerID = 0;
};

bool sendQuery(int fd, const Data &query) {
    ssize_t sent;
    do {
        sent = ::send(fd, query.data(), query.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == ssize_t(query.size());
}

}  // namespace

bool QMSDNSQueryDirectLater(const Data &query, std::vector<std::string> servers, QMSDNSDirectReplyHandler handler) {
    if (servers.empty() || !handler || query.empty() || query.size() > kQMSDNSMaxMessageLength) return false;
    ReplyWatcher &watcher = ReplyWatcher::shared();
    if (watcher.waiting() >= kQMSDNSDirectRoundLimit) return false;
    auto round = std::make_shared<Round>();
    round->query = query;
    round->servers = std::move(servers);
    round->handler = std::move(handler);
    if (!QMSIsNumericHost(round->servers.front())) {
        // Never asked, as QMSDNSQueryDirect would not ask it, but counted: the next servers are.
        QMSDNSWorkQueue().addOperation([round] {
            size_t asked = 1;
            std::optional<Data> reply = QMSDNSQueryDirectInTurn(round->query, round->servers, 1, &asked);
            round->handler(std::move(reply), asked);
        });
        return true;
    }
    round->deadlineNs = monotonicNs() + std::uint64_t(kQMSDNSDirectUDPTimeout * 1e9);
    const int port = QMSDNSServerPort();
    round->fd = SpareSockets::shared().take(round->servers.front(), port);
    if (round->fd >= 0 && !sendQuery(round->fd, round->query)) {
        ::close(round->fd);
        round->fd = -1;
    }
    if (round->fd < 0) {
        // No UDP round could be made: the TCP retry follows, as in QMSDNSQueryDirect.
        finishBlocking(std::move(round));
        return true;
    }
    const int fd = round->fd;
    // Kept apart: once watched, the round may be finished and gone on the reply thread.
    const std::string server = round->servers.front();
    if (!watcher.add(round)) {
        ::close(fd);
        round->fd = -1;
        finishBlocking(std::move(round));
        return true;
    }
    // While the server answers, the next exchange's socket is made.
    SpareSockets::shared().prepare(server, port);
    return true;
}

size_t QMSDNSDirectRoundsWaiting() { return ReplyWatcher::shared().waiting(); }
