#pragma once
// Bonjour (DNS-SD) publication of a local service. A NetService describes one service (domain,
// type, name, port, TXT record) and is published through the installed backend: a recorder in
// tests, avahi-daemon on a desktop (AvahiNetService.h). Without a backend publishing does nothing
// and answers false.
//
// Namespace sys: the operating-system services of src/platform/system ("system" itself would
// collide with the C library's system()).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace sys {

// What a backend is asked to announce.
struct NetServiceInfo {
    std::string domain;  // "" means every domain the host browses
    std::string type;    // "_name._tcp", optionally with ",_subtype" parts
    std::string name;
    int port = 0;
    foundation::Data txtRecord;  // encoded TXT record (see NetService::dataFromTXTRecord)

    bool operator==(const NetServiceInfo &) const = default;
};

// Announces and withdraws services. Implementations are called from any thread.
class NetServiceBackend {
public:
    virtual ~NetServiceBackend() = default;
    // Announces info under the given publication id; answers whether it was accepted.
    virtual bool publish(std::uint64_t id, const NetServiceInfo &info) = 0;
    // Withdraws the publication id (nothing when it is not published).
    virtual void withdraw(std::uint64_t id) = 0;

    // Installs the backend every NetService uses; nullptr removes it.
    static void install(std::shared_ptr<NetServiceBackend> backend);
    // The installed backend, or nullptr.
    static std::shared_ptr<NetServiceBackend> current();
};

class NetService {
public:
    NetService(std::string domain, std::string type, std::string name, int port);
    // Withdraws the service when it is published.
    ~NetService();
    NetService(const NetService &) = delete;
    NetService &operator=(const NetService &) = delete;

    const NetServiceInfo &info() const { return info_; }
    // Replaces the TXT record (takes effect at the next publish).
    void setTXTRecordData(foundation::Data data);
    foundation::Data txtRecordData() const;
    // Announces the service through the backend; false without a backend or when refused.
    bool publish();
    // Withdraws it (nothing when not published).
    void stop();
    bool isPublished() const;

    // The DNS-SD wire form of a TXT record: for each key (sorted) one length byte and "key=value";
    // entries longer than 255 bytes are left out. An empty record is one zero byte.
    static foundation::Data dataFromTXTRecord(const std::map<std::string, foundation::Data> &fields);

private:
    mutable std::mutex mutex_;
    NetServiceInfo info_;
    std::uint64_t id_;
    bool published_ = false;
};

// A backend that records what it is asked, for tests.
class RecordingNetServiceBackend : public NetServiceBackend {
public:
    struct Event {
        std::string action;  // "publish" or "withdraw"
        std::uint64_t id = 0;
        NetServiceInfo info;  // for "publish"
    };

    bool publish(std::uint64_t id, const NetServiceInfo &info) override;
    void withdraw(std::uint64_t id) override;

    // Every request so far, in order.
    std::vector<Event> events() const;
    // The services published and not withdrawn.
    std::vector<NetServiceInfo> published() const;
    // Makes publish answer false (true by default).
    void setAcceptsPublications(bool accepts);

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::map<std::uint64_t, NetServiceInfo> live_;
    bool accepts_ = true;
};

}  // namespace sys
