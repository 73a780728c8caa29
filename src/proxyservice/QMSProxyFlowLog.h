#pragma once
// Flow log lines: the one-line message each flow event of the transparent proxy becomes, and
// the user-facing messages of the flow failure codes. Other views read fields back out of these
// lines by their key names, so every key is written exactly as here, and every text value is
// written through QMSProxyLogQuoted. Text taken from an event is only ever an argument of a fixed
// format, never a format itself.

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// A value as one log field: strings with every CR and LF replaced by a blank; anything else "".
std::string QMSProxyLogField(const foundation::Value &value);
// A value as it stands in a line, so that readers take it back whole: a value holding white space,
// a control character, a double quote or any non-ASCII character is written between double
// quotes with its own double quotes turned into single ones (as a connection's log context is);
// any other value, the empty one included, as it is.
std::string QMSProxyLogQuoted(std::string value);
// The event's application: "applicationDisplay", else "application", else localized
// "Unknown application".
std::string QMSProxyLogApplication(const foundation::Dictionary &event);
// The user-facing message of a flow failure code for a protocol ("UDP" has its own table
// first); codes found in neither table, and the empty code, come back as they are.
std::string QMSProxyFailureReason(const std::string &code, const std::string &protocol);

// One flow log line: its level ("INFO" or "WARN") and the formatted message.
struct QMSProxyFlowLogLine {
    std::string level;
    std::string message;
};

// The log line of one flow event; nothing for the types that are not logged ("dnsCacheEntry",
// "hostname").
std::optional<QMSProxyFlowLogLine> QMSProxyFlowLogLineForEvent(const foundation::Dictionary &event);
// Writes the event's line (if any) through the application's log.
void QMSLogProxyFlowEvent(const foundation::Dictionary &event);
