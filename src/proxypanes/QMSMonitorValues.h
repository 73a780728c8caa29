#pragma once
// The texts of the connection monitor: what each column shows for one monitored flow, the text
// it sorts by, and the duration and byte-size formats. Rows come from the extension through the
// proxy service, so every key may be missing or of another type: a non-string reads as absent, a
// non-number (NaN and infinities included) as 0, and numbers beyond 64 bits are clamped.

#include <map>
#include <string>

#include "platform/foundation/Value.h"

// The identifiers of the monitor's eight data columns, in display order.
inline constexpr const char *kMonitorColumnIdentifiers[] = {"application", "pid",   "target", "protocol",
                                                           "status",      "route", "sent",   "received"};
// The column after them that takes the table's spare width; it has no cells.
inline constexpr const char *kMonitorSpacerColumn = "spacer";

// How long the flow has run (its durationMs once ended, else nowMs - startedAtMs), never below 0.
double QMSMonitorDurationMs(const foundation::Dictionary &row, double nowMs);
// The text a column sorts by ("application", "target", "protocol", "route"); empty for any other key.
std::string QMSMonitorSortText(const foundation::Dictionary &row, const std::string &key);
// "0 B" up to "%.0f EB" in decimal units; value is a number or null (absent).
std::string QMSMonitorByteSize(const foundation::Value &value);
// "mm:ss" below an hour, "h:mm:ss" from an hour on.
std::string QMSMonitorDurationText(double durationMs);
// The text of column identifier for row ("" for an unknown identifier); nowMs dates the status column.
std::string QMSMonitorCellValue(const foundation::Dictionary &row, const std::string &identifier, double nowMs);
// The eight column texts of row.
std::map<std::string, std::string> QMSMonitorCellValues(const foundation::Dictionary &row, double nowMs);
// The tool tip of column identifier's cell showing text.
std::string QMSMonitorToolTip(const foundation::Dictionary &row, const std::string &identifier, const std::string &text);
// rows in display order for sorting by column key (the status column by duration, the pid, sent
// and received columns by number, the others by their sort text in the file-manager order),
// ascending or descending; rows that tie put the later start first, then the lower flow id, in
// either direction. nowMs dates every open row alike.
foundation::Array QMSMonitorSortedRows(const foundation::Array &rows, const std::string &key, bool ascending, double nowMs);
// Whether the flow counts as active (neither "closed" nor "failed").
bool QMSMonitorRowIsActive(const foundation::Dictionary &row);
