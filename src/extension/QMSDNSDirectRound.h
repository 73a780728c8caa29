#pragma once
// Direct DNS exchanges that do not hold a thread while the server answers. The query goes out
// over UDP from the calling thread; one thread of the process watches every socket that waits
// for its reply and hands the reply over on that thread, where the caller finishes its answer
// and writes it. Only what has to block (the TCP retry after a lost, truncated or foreign UDP
// reply, and the servers asked after it) runs on the DNS work queue, exactly as
// QMSDNSQueryDirect does it. The result is the one QMSDNSQueryDirect over the servers in order
// would give.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// Called once with the first reply (or nothing when no server gave one) and how many of the
// servers were asked; runs on the reply thread or on the DNS work queue, never on the caller's
// thread before QMSDNSQueryDirectLater returned.
using QMSDNSDirectReplyHandler = std::function<void(std::optional<foundation::Data> reply, size_t serversAsked)>;

// Asks servers (numeric addresses) one after another, like QMSDNSQueryDirect for each, until
// one answers. False (and nothing is sent, the handler is not called) when servers is empty,
// the query is not 1 to 65535 bytes long, or too many exchanges wait already; the caller then
// answers the blocking way.
bool QMSDNSQueryDirectLater(const foundation::Data &query, std::vector<std::string> servers, QMSDNSDirectReplyHandler handler);

// Exchanges waiting for a UDP reply now (tests and diagnostics).
size_t QMSDNSDirectRoundsWaiting();

// At most this many exchanges wait for a UDP reply at a time; more are answered the blocking way.
inline constexpr size_t kQMSDNSDirectRoundLimit = 1024;
