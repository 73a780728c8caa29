/*
 * Turns property-list message data into typed request values and reply dictionaries into data. The
 * dictionary that QMSDecodeProviderMessage yields is what the command reader and the per-command
 * decoders take. Nothing is kept between calls, and a value of the wrong type is handled without
 * an error report: a required one refuses the request, an optional one is left out.
 */
#include "proxyconfig/QMSProviderMessages.h"

#include <cmath>

#include "platform/foundation/PropertyList.h"

using foundation::Dictionary;
using foundation::Value;
namespace pm = providermessage;

namespace {

// NSNumber's unsignedLongLongValue: integers as their 64 bits, reals truncated, booleans 0 or 1.
std::optional<std::uint64_t> unsignedNumber(const Value *value) {
    if (!value) return std::nullopt;
    // A negative integer wraps instead of being refused: -1 becomes 18446744073709551615.
    if (const std::int64_t *i = value->asInteger()) return std::uint64_t(*i);
    if (const double *d = value->asReal()) {
        // Not-a-number, both infinities and negative reals become 0, because casting them to an
        // unsigned integer is undefined.
        if (!std::isfinite(*d) || *d <= 0) return std::uint64_t(0);
        // As a double this literal rounds to 2^64, so whatever gets past this line fits the cast
        // below; 3.9 becomes 3.
        if (*d >= 18446744073709551615.0) return UINT64_MAX;
        return std::uint64_t(*d);
    }
    if (const bool *b = value->asBool()) return std::uint64_t(*b ? 1 : 0);
    return std::nullopt;
}

}  // namespace

std::optional<Dictionary> QMSDecodeProviderMessage(const foundation::Data &message) {
    auto parsed = foundation::readPropertyList(message);
    if (!parsed) return std::nullopt;
    if (const Dictionary *d = parsed->asDictionary()) return *d;
    return std::nullopt;
}

std::string QMSProviderMessageCommand(const Dictionary &request) {
    const Value *v = request.find(pm::kCommand);
    const std::string *s = v ? v->asString() : nullptr;
    return s ? *s : std::string();
}

std::optional<QMSConfigureRequest> QMSDecodeConfigureRequest(const Dictionary &request) {
    const Dictionary *configuration = request.dictionary(pm::kConfiguration);
    const Dictionary *passwords = request.dictionary(pm::kProxyPasswords);
    auto epoch = unsignedNumber(request.find(pm::kRefreshEpoch));
    auto revision = unsignedNumber(request.find(pm::kRefreshRevision));
    // The tests on epoch and revision ask whether a number was found, so a value of 0 is accepted.
    if (!configuration || !passwords || !epoch || !revision) return std::nullopt;
    QMSConfigureRequest out;
    out.configuration = *configuration;
    out.proxyPasswords = *passwords;
    out.refreshEpoch = *epoch;
    out.refreshRevision = *revision;
    // From here on a missing or mistyped value leaves the field at its default and the request
    // still succeeds.
    if (const Dictionary *bootstrap = request.dictionary(pm::kProxyBootstrapAddresses)) out.proxyBootstrapAddresses = *bootstrap;
    if (const Value *v = request.find(pm::kDNSBootstrapAddress))
        if (const std::string *s = v->asString()) out.dnsBootstrapAddress = *s;
    return out;
}

QMSEventsRequest QMSDecodeEventsRequest(const Dictionary &request) {
    QMSEventsRequest out;
    const Value *generation = request.find(pm::kDNSCacheGeneration);
    const std::string *text = generation ? generation->asString() : nullptr;
    const foundation::Array *entries = request.array(pm::kDNSCacheEntries);
    // Generation and entries are taken together or not at all: 64 entries pass, while 65 leave
    // both fields empty.
    if (text && !text->empty() && entries && entries->size() <= kQMSDNSCacheEntriesPerMessage) {
        out.dnsCacheGeneration = *text;
        out.dnsCacheEntries = *entries;
    }
    return out;
}

std::optional<std::string> QMSDecodeEndFlowRequest(const Dictionary &request) {
    const Value *v = request.find(pm::kFlowID);
    const std::string *s = v ? v->asString() : nullptr;
    if (!s || s->empty()) return std::nullopt;
    return *s;
}

std::optional<std::string> QMSProviderMessagePassword(const Dictionary &passwords, const std::string &proxyID) {
    const Value *v = passwords.find(proxyID);
    if (!v) return std::nullopt;
    const std::string *s = v->asString();
    return s ? *s : std::string();
}

foundation::Data QMSEncodeProviderReply(const Dictionary &reply) {
    auto data = foundation::writePropertyList(Value(reply), foundation::PropertyListFormat::Binary);
    return data ? *data : foundation::Data();
}
