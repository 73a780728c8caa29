#pragma once
// QMSDNSWorkQueue: the one operation queue on which the extension answers DNS queries, for the
// DNS proxy provider's UDP flows and the transparent proxy's DNS bridges alike. An answer may
// block its worker for many seconds (direct exchanges, proxy connections, on-demand starts), so
// the queue runs up to 96 of them at once.

#include "platform/foundation/Dispatch.h"

// How many DNS operations run at once.
inline constexpr int kQMSDNSWorkQueueMaxConcurrentOperations = 96;
// The queue's name.
inline constexpr const char *kQMSDNSWorkQueueName = "Tallowgate DNS";

// The process-wide queue ("Tallowgate DNS", utility, 96 at a time), created on first use.
foundation::OperationQueue &QMSDNSWorkQueue();
