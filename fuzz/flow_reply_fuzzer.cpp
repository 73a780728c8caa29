// Fuzzes the work on an "events" reply from the transparent proxy provider: any bytes as a
// property list, then the reply's arrays, every event's log line, the DNS cache merge (which
// must stay within its bounds) and the proxy-address-to-name map.
#include <cstddef>
#include <cstdint>

#include "proxyconfig/QMSProviderMessages.h"
#include "proxyservice/QMSProxyFlowImport.h"
#include "proxyservice/QMSProxyFlowLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    auto reply = QMSParseFlowReply(foundation::Data(data, data + size));
    const foundation::Array events = QMSFlowReplyArray(reply, providermessage::kEventsKey);
    (void)QMSFlowReplyArray(reply, providermessage::kActiveFlows);
    (void)QMSFlowReplyArray(reply, providermessage::kAutoConnectProxyIDs);
    foundation::Array learned;
    for (const foundation::Value &v : events) {
        const foundation::Dictionary *event = v.asDictionary();
        if (!event) continue;
        if (auto line = QMSProxyFlowLogLineForEvent(*event)) {
            if (line->message.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        }
        if (const foundation::Dictionary *entry = event->dictionary("entry")) learned.push_back(foundation::Value(*entry));
        (void)QMSResolvedAddresses(event->string("resolved"));
    }
    const double now = 1.7e9;
    size_t sorted = 0;
    foundation::Array kept = QMSMergeDNSCacheEntries(events, learned, now, &sorted);
    if (kept.size() > kQMSDNSCacheMaxEntries || kept.size() > sorted) __builtin_trap();
    (void)QMSDNSNamesFromSnapshot(kept, now);
    (void)QMSDNSNamesFromSnapshot(events, now);
    return 0;
}
