/*
 * Carries one optional error from the producer through the file write and back to the main queue:
 * the write runs only while that error is unset, and its final state picks the toast.
 */
#include "logviews/QMSLogExport.h"

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "shell/QMSToast.h"

void QMSExportLogData(const std::shared_ptr<appkit::Window> &window, const std::string &destination,
                      QMSLogExportProducer producer) {
    // A weak reference lets the window go away during a slow export; the toast call then receives
    // a null window.
    std::weak_ptr<appkit::Window> weakWindow = window;
    foundation::DispatchQueue::global(foundation::QoS::Utility).async([weakWindow, destination, producer] {
        std::optional<foundation::Error> error;
        std::optional<std::string> bytes = producer ? producer(error) : std::nullopt;
        if (!bytes && !error)
            error = foundation::Error::make(foundation::kCocoaErrorDomain, 256, "The file couldn\u2019t be opened.");
        // With no error set, bytes must hold a value, because the check above turns a missing
        // result into an error, so the dereference is valid.
        if (!error) {
            if (auto written = foundation::writeFileAtomically(destination, *bytes); !written) error = written.error();
        }
        foundation::DispatchQueue::main().async([weakWindow, error] {
            auto window = weakWindow.lock();
            if (error) {
                // Logged under the helper's own name, whichever pane exported.
                QMSLog("ERROR", "UIElements/QMSLogExport", __LINE__, __func__,
                       "Log export failed error_domain=%@ error_code=%ld", error->domain, error->code);
                QMSToastShow(window, 2, error->localizedDescription());
            } else {
                QMSToastShow(window, 3, QMSLocalizedString("Saved successfully"));
            }
        });
    });
}
