// Fuzzes the decoder of the provider messages the application sends the transparent proxy
// provider: any bytes as a property list, then every command's values.
#include <cstddef>
#include <cstdint>

#include "proxyconfig/QMSProviderMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    auto request = QMSDecodeProviderMessage(foundation::Data(data, data + size));
    if (!request) return 0;
    const std::string command = QMSProviderMessageCommand(*request);
    auto events = QMSDecodeEventsRequest(*request);
    if (events.dnsCacheGeneration &&
        (events.dnsCacheGeneration->empty() || events.dnsCacheEntries.size() > kQMSDNSCacheEntriesPerMessage))
        __builtin_trap();
    if (auto flowID = QMSDecodeEndFlowRequest(*request); flowID && flowID->empty()) __builtin_trap();
    if (auto configure = QMSDecodeConfigureRequest(*request)) {
        for (const auto &entry : configure->proxyPasswords) (void)QMSProviderMessagePassword(configure->proxyPasswords, entry.first);
        (void)QMSEncodeProviderReply(configure->configuration);
    }
    (void)command;
    return 0;
}
