// Related-log selection: any message (outside text: host names, banners, peer replies inside log
// lines) with any shown proxy name and reference goes through relatedness, the field match, the
// flow id, the event text and every column without a crash; flow ids never hold white space and
// the learnt flow-id set stays bounded across inputs.

#include <cstddef>
#include <cstdint>
#include <string>

#include "logviews/QMSRelatedLogSelection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Three texts separated by the first two zero bytes: message, shown name, reference.
    std::string parts[3];
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2) ++part;
        else parts[part].push_back(char(data[i]));
    }
    // One selection for the whole run, so flow ids pile up as they would while a proxy shows.
    static QMSRelatedLogSelection selection = [] {
        QMSRelatedLogSelection s;
        s.setMonitoredFlowIDSource([] { return std::vector<std::string>{}; });
        return s;
    }();
    if (selection.proxyName() != parts[1] || selection.proxyReference() != parts[2]) selection.showProxy(parts[1], parts[2]);
    LogEntry entry{{"message", foundation::Value(parts[0])},
                   {"logger", foundation::Value("QMSProxyService")},
                   {"level", foundation::Value(parts[2])},
                   {"timestamp", foundation::Value(parts[1])}};
    (void)selection.entryRelatesToCurrentDetail(entry);
    (void)selection.logMessageMatchesProxyField(parts[0], "proxy");
    (void)selection.logMessageMatchesProxyField(parts[0], "next_proxy");
    if (selection.proxyFlowIDs().size() > QMSRelatedLogSelection::kFlowIDPruneThreshold + 1) __builtin_trap();
    if (auto flow = QMSRelatedLogSelection::proxyFlowIDInLogMessage(parts[0]))
        if (flow->find_first_of(" \t\r\n") != std::string_view::npos) __builtin_trap();
    const std::string event = QMSRelatedLogSelection::relatedLogEventForMessage(parts[0]);
    if (event.size() > parts[0].size()) __builtin_trap();
    for (const char *column : {"time", "level", "event", "message"}) (void)selection.displayValue(entry, column);
    (void)QMSRelatedLogSelection::entryRelatesToConnection(entry, parts[1]);
    return 0;
}
