#pragma once
// Builders of DNS messages for the cache and answering tests: queries, answers with A, AAAA,
// CNAME, OPT and padding records, and a fake proxied exchange that counts its calls and can be
// held until a test releases it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/QMSDNSCache.h"
#include "platform/foundation/Value.h"

namespace dnstest {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kCNAME = 5;
inline constexpr std::uint16_t kPTR = 12;
inline constexpr std::uint16_t kTXT = 16;
inline constexpr std::uint16_t kAAAA = 28;
inline constexpr std::uint16_t kOPT = 41;

inline void put16(Data &d, std::uint16_t v) {
    d.push_back(std::uint8_t(v >> 8));
    d.push_back(std::uint8_t(v));
}
inline void put32(Data &d, std::uint32_t v) {
    put16(d, std::uint16_t(v >> 16));
    put16(d, std::uint16_t(v));
}
inline std::uint16_t get16(const Data &d, size_t at) { return std::uint16_t((d[at] << 8) | d[at + 1]); }
inline std::uint32_t get32(const Data &d, size_t at) { return (std::uint32_t(get16(d, at)) << 16) | get16(d, at + 2); }

inline void putName(Data &d, const std::string &name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        d.push_back(std::uint8_t(dot - start));
        d.insert(d.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    d.push_back(0);
}

// A one-question query with RD set.
inline Data query(const std::string &name, std::uint16_t type = kA, std::uint16_t id = 0x1234) {
    Data d;
    put16(d, id);
    put16(d, 0x0100);
    put16(d, 1);
    put16(d, 0);
    put16(d, 0);
    put16(d, 0);
    putName(d, name);
    put16(d, type);
    put16(d, 1);
    return d;
}

// One resource record; the owner is a pointer to the question name.
struct Record {
    std::uint16_t type = kA;
    std::uint32_t ttl = 60;
    Data rdata = {192, 0, 2, 1};
    bool ownerIsRoot = false;  // OPT records have the root as owner
};

inline Record aRecord(std::uint32_t ttl, std::uint8_t last = 1) { return {kA, ttl, {192, 0, 2, last}, false}; }
inline Record optRecord() { return {kOPT, 0x00008000, {}, true}; }
inline Record paddingRecord(size_t bytes, std::uint32_t ttl = 600) { return {kTXT, ttl, Data(bytes, 'x'), false}; }

// The answer to q: its header and question, QR and RA set, rcode, then the answer records
// followed by the additional records.
inline Data answer(const Data &q, const std::vector<Record> &answers, std::uint8_t rcode = 0,
                   const std::vector<Record> &additional = {}, bool truncated = false) {
    size_t questionEnd = 12;
    while (q[questionEnd] != 0) questionEnd += q[questionEnd] + 1;
    questionEnd += 5;
    Data d(q.begin(), q.begin() + long(questionEnd));
    d[2] = std::uint8_t(0x80 | (q[2] & 0x01) | (truncated ? 0x02 : 0));
    d[3] = std::uint8_t(0x80 | rcode);
    d[6] = 0;
    d[7] = std::uint8_t(answers.size());
    d[8] = d[9] = 0;
    d[10] = 0;
    d[11] = std::uint8_t(additional.size());
    auto putRecord = [&](const Record &r) {
        if (r.ownerIsRoot) {
            d.push_back(0);
        } else {
            d.push_back(0xC0);
            d.push_back(12);
        }
        put16(d, r.type);
        put16(d, r.type == kOPT ? 4096 : 1);
        put32(d, r.ttl);
        put16(d, std::uint16_t(r.rdata.size()));
        d.insert(d.end(), r.rdata.begin(), r.rdata.end());
    };
    for (const auto &r : answers) putRecord(r);
    for (const auto &r : additional) putRecord(r);
    return d;
}

// The TTL of record index (answers first) of a message built by answer().
inline std::uint32_t ttlOfRecord(const Data &message, size_t index) {
    size_t at = 12;
    while (message[at] != 0) at += message[at] + 1;
    at += 5;
    for (size_t i = 0;; ++i) {
        at += message[at] == 0 ? 1 : 2;  // root owner or pointer
        if (i == index) return get32(message, at + 4);
        at += 10 + get16(message, at + 8);
    }
}

inline Data withID(Data message, std::uint16_t id) {
    message[0] = std::uint8_t(id >> 8);
    message[1] = std::uint8_t(id);
    return message;
}

// A proxied exchange that answers with respond(query) and counts its calls. While held, every
// call waits until release().
// One call of the proxied exchange.
struct ExchangeCall {
    Data query;
    Dictionary proxy;
    std::optional<std::string> password;
    std::string address;
    std::string upstream;
    std::uint64_t generation = 0;
};

class FakeExchange {
public:
    using Call = ExchangeCall;
    using Responder = std::function<std::optional<Data>(const Call &call, std::string &stage, std::string &alive)>;

    explicit FakeExchange(Responder respond = nullptr) : respond_(std::move(respond)) {
        QMSSetDNSUncachedExchangeForTesting([this](const Data &q, const Dictionary &proxy,
                                                   const std::optional<std::string> &password,
                                                   const std::string &address, const std::string &upstream,
                                                   std::uint64_t generation, std::string &stage, std::string &alive) {
            Call call{q, proxy, password, address, upstream, generation};
            {
                std::unique_lock lock(mutex_);
                calls_.push_back(call);
                changed_.notify_all();
                changed_.wait(lock, [&] { return !held_; });
            }
            if (respond_) return respond_(call, stage, alive);
            stage.clear();
            alive = "true";
            return std::optional<Data>(answer(q, {aRecord(60)}));
        });
    }
    ~FakeExchange() {
        release();
        QMSSetDNSUncachedExchangeForTesting(nullptr);
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits (real time, at most 10 s) until count calls have arrived.
    bool waitForCalls(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    }
    size_t callCount() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Responder respond_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<Call> calls_;
};

}  // namespace dnstest
