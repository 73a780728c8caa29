/*
 * Keeps one process-wide backend and passes the publish and withdraw requests of NetService
 * objects to it. A service draws its id from a shared counter when it is created and keeps it for
 * life, so a withdrawal names the same id as the announcement before it. The recording backend at
 * the end logs requests and keeps the accepted services in a map by id.
 */
#include "platform/system/NetService.h"

#include <atomic>

namespace sys {

namespace {
std::mutex gBackendMutex;
std::shared_ptr<NetServiceBackend> gBackend;
std::atomic<std::uint64_t> gNextId{1};
}  // namespace

void NetServiceBackend::install(std::shared_ptr<NetServiceBackend> backend) {
    std::lock_guard lock(gBackendMutex);
    gBackend = std::move(backend);
}

std::shared_ptr<NetServiceBackend> NetServiceBackend::current() {
    std::lock_guard lock(gBackendMutex);
    return gBackend;
}

NetService::NetService(std::string domain, std::string type, std::string name, int port)
    : info_{std::move(domain), std::move(type), std::move(name), port, dataFromTXTRecord({})}, id_(gNextId++) {}

NetService::~NetService() { stop(); }

void NetService::setTXTRecordData(foundation::Data data) {
    std::lock_guard lock(mutex_);
    info_.txtRecord = std::move(data);
}

foundation::Data NetService::txtRecordData() const {
    std::lock_guard lock(mutex_);
    return info_.txtRecord;
}

bool NetService::publish() {
    std::shared_ptr<NetServiceBackend> backend = NetServiceBackend::current();
    if (!backend) return false;
    std::lock_guard lock(mutex_);
    // A service already announced is withdrawn first, so a changed TXT record goes out as a fresh
    // announcement under the same id. mutex_ stays locked during the backend calls, so a backend
    // must not call back into this service.
    if (published_) backend->withdraw(id_);
    published_ = backend->publish(id_, info_);
    return published_;
}

void NetService::stop() {
    std::lock_guard lock(mutex_);
    // Keeps a second stop(), or the destructor after stop(), from sending another withdrawal.
    if (!published_) return;
    published_ = false;
    if (std::shared_ptr<NetServiceBackend> backend = NetServiceBackend::current()) backend->withdraw(id_);
}

bool NetService::isPublished() const {
    std::lock_guard lock(mutex_);
    return published_;
}

foundation::Data NetService::dataFromTXTRecord(const std::map<std::string, foundation::Data> &fields) {
    foundation::Data out;
    for (const auto &[key, value] : fields) {
        const size_t length = key.size() + 1 + value.size();
        // The length must fit in one byte, hence the limit of 255. Key "a" with value "bc" gives 1
        // + 1 + 2 = 4, written as 4, a, =, b, c.
        if (key.empty() || length > 255) continue;
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), key.begin(), key.end());
        out.push_back('=');
        out.insert(out.end(), value.begin(), value.end());
    }
    if (out.empty()) out.push_back(0);
    return out;
}

bool RecordingNetServiceBackend::publish(std::uint64_t id, const NetServiceInfo &info) {
    std::lock_guard lock(mutex_);
    events_.push_back({"publish", id, info});
    // A refused request is already logged by now, but live_ stays as it was.
    if (!accepts_) return false;
    live_[id] = info;
    return true;
}

void RecordingNetServiceBackend::withdraw(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    events_.push_back({"withdraw", id, {}});
    live_.erase(id);
}

std::vector<RecordingNetServiceBackend::Event> RecordingNetServiceBackend::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<NetServiceInfo> RecordingNetServiceBackend::published() const {
    std::lock_guard lock(mutex_);
    std::vector<NetServiceInfo> out;
    for (const auto &[id, info] : live_) out.push_back(info);
    return out;
}

void RecordingNetServiceBackend::setAcceptsPublications(bool accepts) {
    std::lock_guard lock(mutex_);
    accepts_ = accepts;
}

}  // namespace sys
