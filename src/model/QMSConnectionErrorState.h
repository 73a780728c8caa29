#pragma once
// Process-wide counters of the changes that can alter which connections of a tree are in error
// and with which message. Whoever derives something from those facts (the connections pane's
// error toasts) keeps the values it read before deriving and skips the work while they have not
// moved. The status record and the tree raise them; nothing else needs to.

#include <cstdint>

// Raised by every such change: the error bit of a status word, the status message of a
// connection in error, and every change of the tree's shape below.
std::uint64_t QMSConnectionErrorStateGeneration();
// Raised by changes of the tree's shape only: a record's children, a record's "UUID", a record
// taking over another status record.
std::uint64_t QMSConnectionTreeGeneration();
void QMSNoteConnectionErrorStateChange();
// Raises both counters.
void QMSNoteConnectionTreeChange();
