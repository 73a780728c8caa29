// Ending one monitored flow at the user's request: the "endFlow" message, its reply or a 5 s
// timeout, whichever comes first, decides the one completion.

#include <memory>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/PropertyList.h"
#include "proxyconfig/QMSProviderMessages.h"
#include "proxyservice/QMSProxyFlowImport.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using foundation::Value;
namespace pm = providermessage;

namespace {
constexpr double kEndFlowReplyTimeout = 5.0;
// Used for two outcomes that read the same to the user: no connected session or an empty id (code
// 1), and the extension's answer that it does not know the flow (code 2).
constexpr const char *kNoLongerActive = QMS_LOCALIZABLE("The connection is no longer active.");
constexpr const char *kCouldNotEnd = QMS_LOCALIZABLE("Could not end the connection.");
}  // namespace

// Sends the request over the tunnel session and reports through completion once: at once if it
// cannot be sent, otherwise from the main queue with the reply or the timeout.
void QMSProxyService::endMonitoredFlowWithID(const std::string &flowID, ErrorCompletion completion) {
    auto finish = [completion](std::optional<Error> error) {
        if (completion) completion(std::move(error));
    };
    auto session = manager_ ? manager_->connection() : nullptr;
    // Provider messages need a connected session; without one there is no flow left to end.
    if (flowID.empty() || !session || session->status() != netext::VPNStatus::Connected)
        return finish(QMSProxyServiceError(1, kNoLongerActive));

    Dictionary request{{pm::kCommand, std::string(pm::kEndFlow)}, {pm::kFlowID, flowID}};
    auto data = foundation::writePropertyList(Value(std::move(request)), foundation::PropertyListFormat::Binary);
    // Shared by the reply and the timeout; whichever runs first sets it and the other returns.
    // Both run on the main queue, so a plain bool needs no lock.
    auto finished = std::make_shared<bool>(false);
    std::optional<Error> sendError;
    bool sent = false;
    if (data) {
        auto result = session->sendProviderMessage(std::move(*data), [finished, flowID, finish](
                                                                        std::optional<foundation::Data> replyData) {
            // Moves the reply to the main queue, which the shared flag relies on.
            DispatchQueue::main().async([finished, flowID, finish, replyData] {
                if (*finished) return;
                *finished = true;
                auto reply = QMSParseFlowReply(replyData);
                if (reply && reply->boolean(pm::kOK)) {
                    QMS_LOG_INFO("Transparent Proxy flow=%@ event=user_closed", flowID);
                    return finish(std::nullopt);
                }
                // A missing or unreadable reply, or one without a text reason, is logged as
                // invalid_response and ends with code 3. Only the not-found reason gives code 2.
                const Value *reasonValue = reply ? reply->find(pm::kReason) : nullptr;
                const std::string reason =
                    reasonValue && reasonValue->isString() ? *reasonValue->asString() : std::string("invalid_response");
                QMS_LOG_WARN("Transparent Proxy flow=%@ event=user_close_failed reason=%@", flowID, reason);
                finish(reason == pm::kNotFound ? QMSProxyServiceError(2, kNoLongerActive)
                                               : QMSProxyServiceError(3, kCouldNotEnd));
            });
        });
        sent = result.ok();
        if (!sent) sendError = result.error();
    }
    // Covers a failed send and a request that could not be serialized; the latter has no Error and
    // is logged as "serialization" with code 0. Returning here means that no timeout is set.
    if (!sent) {
        QMS_LOG_WARN("Transparent Proxy flow=%@ event=user_close_failed domain=%@ code=%ld", flowID,
                     sendError ? sendError->domain : std::string("serialization"), sendError ? long(sendError->code) : 0L);
        return finish(QMSProxyServiceError(3, kCouldNotEnd));
    }
    // Set only after a successful send. A reply that comes later than this finds the flag set and
    // is dropped, even if it reports success.
    DispatchQueue::main().asyncAfter(kEndFlowReplyTimeout, [finished, flowID, finish] {
        if (*finished) return;
        *finished = true;
        QMS_LOG_WARN("Transparent Proxy flow=%@ event=user_close_failed reason=timeout", flowID);
        finish(QMSProxyServiceError(4, kCouldNotEnd));
    });
}
