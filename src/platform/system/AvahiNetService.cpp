#include "platform/system/AvahiNetService.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/system/ComputerName.h"

namespace sys {

namespace {

// How often a name is replaced by its alternative before a publication gives up.
constexpr int kMaximumRenames = 32;
// How long to wait before a client is tried again when not even the system bus answered.
constexpr unsigned kRetryMilliseconds = 5000;
// How long the end of the backend waits for the client to end.
constexpr double kEndWaitSeconds = 2;

struct Publication {
    NetServiceInfo info;
    std::string serviceType;
    std::vector<std::string> subtypes;
    std::string name;  // the name being announced: the service's own, or its alternative
    AvahiEntryGroup *group = nullptr;
    bool established = false;
};

}  // namespace

struct AvahiNetServiceBackend::Impl {
    AvahiThreadedPoll *poll = nullptr;
    StateHandler handler;

    // The client and the publications: under the poll's lock (held in every callback).
    AvahiClient *client = nullptr;
    AvahiTimeout *retry = nullptr;  // a new client's attempt while there is none
    std::map<std::uint64_t, Publication> publications;

    // Publish and withdraw leave what they are asked here and wake the poll thread, which takes
    // it over: every call to the daemon is made there, under the poll lock, and a hung daemon or
    // system bus (a call waits up to 25 s for its answer) holds up nobody else.
    std::mutex pendingMutex;
    bool connecting = false;  // a client is being made
    bool ending = false;      // the backend is going: no new client is made
    std::vector<std::pair<std::uint64_t, std::optional<Publication>>> pending;  // nullopt: withdrawn
    // The ids of the requests the poll thread has taken over and is still carrying out (a call to
    // a hung daemon may hold it up): until it is done they count as pending.
    std::vector<std::uint64_t> applying;
    // The pipe that wakes the poll thread for pending requests, and its watch there.
    int wakeRead = -1, wakeWrite = -1;
    AvahiWatch *wakeWatch = nullptr;

    // What the getters read, from any thread.
    mutable std::mutex infoMutex;
    State state = State::WaitingForDaemon;
    bool reported = false;
    // Held while a change is told; abandoned: the backend is gone while its thread still waits,
    // and nothing is told any more.
    std::mutex tellMutex;
    bool abandoned = false;
    std::string hostName;
    // The names the daemon confirmed, by publication (under infoMutex, so reading them never
    // waits for the poll lock).
    std::map<std::uint64_t, std::string> announced;

    // Copies the confirmed names from the publications (poll lock held).
    void noteAnnounced() {
        std::map<std::uint64_t, std::string> names;
        for (auto &[id, p] : publications)
            if (p.established) names[id] = p.name;
        std::lock_guard lock(infoMutex);
        announced = std::move(names);
    }

    void setState(State next, const std::string &detail, const std::string &host = {}) {
        std::lock_guard telling(tellMutex);
        if (abandoned) return;
        bool changed;
        {
            std::lock_guard lock(infoMutex);
            changed = !reported || state != next || hostName != host;
            reported = true;
            state = next;
            hostName = host;
        }
        ComputerName::setLocalHostName(host);
        if (changed && handler) handler(next, detail);
    }

    Publication *publicationOf(AvahiEntryGroup *group) {
        for (auto &[id, p] : publications)
            if (p.group == group) return &p;
        return nullptr;
    }

    // Fills the publication's entry group and commits it (poll lock held). A name that another
    // registration on this host holds already is replaced by its alternative.
    int addServices(Publication &p) {
        AvahiStringList *txt = nullptr;
        const foundation::Data &record = p.info.txtRecord;
        // One zero byte is the empty record: the responder writes that form itself.
        if (!(record.size() == 1 && record[0] == 0) && !record.empty())
            avahi_string_list_parse(record.data(), record.size(), &txt);
        const char *domain = p.info.domain.empty() ? nullptr : p.info.domain.c_str();
        const auto port = static_cast<std::uint16_t>(p.info.port);
        int result = AVAHI_ERR_COLLISION;
        for (int attempt = 0; attempt < kMaximumRenames && result == AVAHI_ERR_COLLISION; ++attempt) {
            avahi_entry_group_reset(p.group);
            result = avahi_entry_group_add_service_strlst(p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                          AvahiPublishFlags(0), p.name.c_str(), p.serviceType.c_str(),
                                                          domain, nullptr, port, txt);
            if (result == AVAHI_ERR_COLLISION) {
                rename(p);
                continue;
            }
            for (const std::string &subtype : p.subtypes) {
                if (result < 0) break;
                result = avahi_entry_group_add_service_subtype(p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               AvahiPublishFlags(0), p.name.c_str(),
                                                               p.serviceType.c_str(), domain, subtype.c_str());
            }
            if (result >= 0) result = avahi_entry_group_commit(p.group);
        }
        avahi_string_list_free(txt);
        return result;
    }

    static void rename(Publication &p) {
        char *alternative = avahi_alternative_service_name(p.name.c_str());
        if (alternative) p.name = alternative;
        avahi_free(alternative);
        p.established = false;
    }

    // Announces a publication that has no entry group yet (poll lock held, client running).
    int announce(Publication &p) {
        if (!p.group) p.group = avahi_entry_group_new(client, &Impl::groupCallback, this);
        if (!p.group) return avahi_client_errno(client);
        return addServices(p);
    }

    void announceAll() {
        {
            std::lock_guard lock(pendingMutex);
            if (ending) return;  // a client that came up as the backend goes announces nothing
        }
        for (auto &[id, p] : publications)
            if (!p.group || avahi_entry_group_is_empty(p.group)) announce(p);
    }

    // The client's entry groups end with it: forget them (poll lock held).
    void forgetGroups() {
        for (auto &[id, p] : publications) {
            p.group = nullptr;
            p.established = false;
        }
    }

    // Drops a publication and its entry group (poll lock held).
    void remove(std::uint64_t id) {
        auto it = publications.find(id);
        if (it == publications.end()) return;
        if (it->second.group) avahi_entry_group_free(it->second.group);
        publications.erase(it);
    }

    // Makes a client (poll thread, poll lock held): it waits for the daemon when it is not running.
    void connect() {
        {
            std::lock_guard lock(pendingMutex);
            if (ending) return;
            connecting = true;
        }
        int error = 0;
        AvahiClient *made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                             &Impl::clientCallback, this, &error);
        client = made;  // also when a callback named a client that failed to be made
        {
            std::lock_guard lock(pendingMutex);
            connecting = false;
        }
        if (client) {
            applyPending();
            return;
        }
        // Without a system bus the client cannot even wait for the daemon: try again later.
        setState(State::WaitingForDaemon, "avahi-daemon is not running");
        const AvahiPoll *api = avahi_threaded_poll_get(poll);
        timeval when;
        avahi_elapse_time(&when, kRetryMilliseconds, 0);
        if (retry)
            api->timeout_update(retry, &when);
        else
            retry = api->timeout_new(api, &when, &Impl::retryConnect, this);
    }

    // Takes over what publish and withdraw asked (poll thread, poll lock held) and, while the
    // client runs, announces and withdraws it.
    void applyPending() {
        std::vector<std::pair<std::uint64_t, std::optional<Publication>>> asked;
        {
            std::lock_guard lock(pendingMutex);
            asked.swap(pending);
            for (const auto &request : asked) applying.push_back(request.first);
        }
        if (asked.empty()) return;
        const bool running = client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
        for (auto &[id, publication] : asked) {
            remove(id);
            if (!publication) continue;
            Publication &stored = publications[id] = std::move(*publication);
            // One the daemon does not take now is announced again once it runs again.
            if (running && announce(stored) < 0 && stored.group) {
                avahi_entry_group_free(stored.group);
                stored.group = nullptr;
            }
        }
        noteAnnounced();
        std::lock_guard lock(pendingMutex);
        applying.clear();
    }

    // Wakes the poll thread for what is pending (any thread; never waits).
    void wake() const {
        const char byte = 1;
        while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
        }
    }

    static void woken(AvahiWatch *, int fd, AvahiWatchEvent, void *data) {
        char drained[64];
        while (::read(fd, drained, sizeof drained) > 0) {
        }
        auto *impl = static_cast<Impl *>(data);
        // Without a client, the next one takes it over when it is made.
        if (impl->client) impl->applyPending();
    }

    // Ends the client's thread, waiting for it, and frees the client, which withdraws its entry
    // groups, and the poll.
    void stop() {
        avahi_threaded_poll_stop(poll);
        forgetGroups();
        publications.clear();
        noteAnnounced();
        if (client) avahi_client_free(client);
        client = nullptr;
        if (retry) avahi_threaded_poll_get(poll)->timeout_free(retry);
        retry = nullptr;
        if (wakeWatch) avahi_threaded_poll_get(poll)->watch_free(wakeWatch);
        wakeWatch = nullptr;
        for (int *fd : {&wakeRead, &wakeWrite})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        avahi_threaded_poll_free(poll);
        poll = nullptr;
        handler = nullptr;
    }

    static void retryConnect(AvahiTimeout *, void *data) {
        auto *impl = static_cast<Impl *>(data);
        if (!impl->client) impl->connect();
    }

    static void clientCallback(AvahiClient *c, AvahiClientState s, void *data) {
        auto *impl = static_cast<Impl *>(data);
        impl->client = c;  // the first call comes before avahi_client_new returns
        switch (s) {
        case AVAHI_CLIENT_S_RUNNING: {
            const char *host = avahi_client_get_host_name(c);
            impl->setState(State::Running, {}, host ? host : "");
            impl->announceAll();
            break;
        }
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is changing: the records go until the daemon runs under its new name.
            for (auto &[id, p] : impl->publications)
                if (p.group) {
                    avahi_entry_group_reset(p.group);
                    p.established = false;
                }
            break;
        case AVAHI_CLIENT_CONNECTING:
            impl->setState(State::WaitingForDaemon, "avahi-daemon is not running");
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: a new client waits for the next one.
                impl->forgetGroups();
                avahi_client_free(c);
                impl->client = nullptr;
                impl->setState(State::WaitingForDaemon, "avahi-daemon stopped");
                impl->connect();
            } else {
                impl->setState(State::Failed, avahi_strerror(avahi_client_errno(c)));
            }
            break;
        }
        impl->noteAnnounced();
    }

    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState s, void *data) {
        auto *impl = static_cast<Impl *>(data);
        Publication *p = impl->publicationOf(group);
        if (!p) return;  // a group being made, or one withdrawn
        switch (s) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: p->established = true; break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host announces this name: take the next one ("Name #2").
            rename(*p);
            impl->addServices(*p);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: p->established = false; break;
        default: break;
        }
        impl->noteAnnounced();
    }
};

AvahiNetServiceBackend::AvahiNetServiceBackend() : impl_(std::make_unique<Impl>()) {}

std::shared_ptr<AvahiNetServiceBackend> AvahiNetServiceBackend::create(StateHandler handler, std::string *error) {
    std::shared_ptr<AvahiNetServiceBackend> backend(new AvahiNetServiceBackend());
    Impl &impl = *backend->impl_;
    impl.handler = std::move(handler);
    impl.poll = avahi_threaded_poll_new();
    if (!impl.poll) {
        if (error) *error = "the Avahi client's thread cannot be made";
        return nullptr;
    }
    // The client is made on the client's thread, at once: reaching the system bus and the daemon
    // can take long, and the caller (the launch) does not wait for it.
    const AvahiPoll *api = avahi_threaded_poll_get(impl.poll);
    timeval now;
    avahi_elapse_time(&now, 0, 0);
    impl.retry = api->timeout_new(api, &now, &Impl::retryConnect, &impl);
    int wakePipe[2];
    if (::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) == 0) {
        impl.wakeRead = wakePipe[0];
        impl.wakeWrite = wakePipe[1];
        impl.wakeWatch = api->watch_new(api, impl.wakeRead, AVAHI_WATCH_IN, &Impl::woken, &impl);
    }
    if (!impl.wakeWatch) {
        if (error) *error = "the Avahi client's thread cannot be woken";
        return nullptr;  // the destructor frees the poll and the pipe
    }
    if (!impl.retry || avahi_threaded_poll_start(impl.poll) < 0) {
        if (error) *error = "the Avahi client's thread cannot be started";
        return nullptr;  // the destructor frees the poll
    }
    return backend;
}

AvahiNetServiceBackend::~AvahiNetServiceBackend() {
    if (!impl_->poll) return;
    {
        std::lock_guard lock(impl_->pendingMutex);
        impl_->ending = true;
    }
    {
        // Nothing is told once the backend is going.
        std::lock_guard lock(impl_->tellMutex);
        impl_->abandoned = true;
    }
    // Ending the client withdraws what it announced, a call to the daemon each; the client's
    // thread may also be applying a withdrawal asked just before. With a daemon or a system bus
    // that hangs each call waits up to 25 s, so the end waits a moment at most and leaves the
    // rest to a thread of its own, which withdraws everything once the daemon answers.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> ending = ended->get_future();
    std::thread([impl = std::move(impl_), ended] {
        impl->stop();
        ended->set_value();
    }).detach();
    ending.wait_for(std::chrono::duration<double>(kEndWaitSeconds));
    ComputerName::setLocalHostName({});
}

bool AvahiNetServiceBackend::splitType(const std::string &type, std::string *serviceType,
                                       std::vector<std::string> *subtypes) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t comma = type.find(',', start);
        parts.push_back(type.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string base = parts.front();
    if (!base.empty() && base.back() == '.') base.pop_back();
    if (base.empty() || !avahi_is_valid_service_type_strict(base.c_str())) return false;
    std::vector<std::string> subs;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string sub = parts[i] + "._sub." + base;
        if (parts[i].empty() || !avahi_is_valid_service_subtype(sub.c_str())) return false;
        subs.push_back(std::move(sub));
    }
    if (serviceType) *serviceType = std::move(base);
    if (subtypes) *subtypes = std::move(subs);
    return true;
}

bool AvahiNetServiceBackend::publish(std::uint64_t id, const NetServiceInfo &info) {
    Publication p;
    p.info = info;
    p.name = info.name;
    if (!splitType(info.type, &p.serviceType, &p.subtypes)) return false;
    if (!avahi_is_valid_service_name(info.name.c_str())) return false;
    if (!info.domain.empty() && !avahi_is_valid_domain_name(info.domain.c_str())) return false;
    if (info.port < 0 || info.port > 65535) return false;

    {
        std::lock_guard lock(impl_->pendingMutex);
        impl_->pending.emplace_back(id, std::move(p));
    }
    impl_->wake();  // announced on the client's thread, at once when a client runs
    return true;
}

void AvahiNetServiceBackend::withdraw(std::uint64_t id) {
    {
        std::lock_guard lock(impl_->pendingMutex);
        impl_->pending.emplace_back(id, std::nullopt);
    }
    impl_->wake();
}

AvahiNetServiceBackend::State AvahiNetServiceBackend::state() const {
    std::lock_guard lock(impl_->infoMutex);
    return impl_->state;
}

std::string AvahiNetServiceBackend::hostName() const {
    std::lock_guard lock(impl_->infoMutex);
    return impl_->hostName;
}

std::string AvahiNetServiceBackend::announcedName(std::uint64_t id) const {
    {
        std::lock_guard lock(impl_->pendingMutex);
        if (impl_->connecting) return {};  // nothing is announced without a client
        for (const auto &[pendingID, publication] : impl_->pending)
            if (pendingID == id) return {};  // replaced or withdrawn: not yet taken over
        if (std::find(impl_->applying.begin(), impl_->applying.end(), id) != impl_->applying.end()) return {};  // nor yet done
    }
    std::lock_guard lock(impl_->infoMutex);
    auto it = impl_->announced.find(id);
    return it == impl_->announced.end() ? std::string() : it->second;
}

}  // namespace sys
