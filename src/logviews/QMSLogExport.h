#pragma once
// Writing a log export off the main thread and telling the user how it went.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/foundation/Error.h"

// Makes the bytes to export, or nullopt; may set error (then nothing is written even with bytes).
// Runs on a background queue: it must work on copies or thread-safe services.
using QMSLogExportProducer = std::function<std::optional<std::string>(std::optional<foundation::Error> &error)>;

// Returns at once. On a utility-priority queue: calls producer and writes its bytes atomically to
// destination (the old file stays on any failure); nothing and no error counts as error 256 of
// NSCocoaErrorDomain. Back on the main thread: a failure is logged at ERROR and shown as an error
// toast with its description in window; success shows "Saved successfully".
void QMSExportLogData(const std::shared_ptr<appkit::Window> &window, const std::string &destination,
                      QMSLogExportProducer producer);
