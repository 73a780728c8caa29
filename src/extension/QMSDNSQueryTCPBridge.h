#pragma once
// QMSDNSQueryTCPBridge: serves one DNS flow over TCP for the DNS proxy provider. It reads
// length-framed queries, answers them one after another in the order they arrived (several
// queries sent at once get their answers in the same order), writes each answer framed the same
// way, and ends the flow at the end of the stream, on an error, on a malformed length or when a
// query gets no answer. Answers that need no blocking are made and written on the thread that
// has them; other answering runs on the global utility queue and may block there.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/netext/AppProxyFlow.h"

// The errors a bridge ends its flow with (QMSProxyError texts).
inline constexpr const char *kQMSDNSInvalidQueryMessage = "Invalid DNS query.";
inline constexpr const char *kQMSDNSQueryFailedMessage = "DNS query failed.";

class QMSDNSQueryTCPBridge : public std::enable_shared_from_this<QMSDNSQueryTCPBridge> {
public:
    // Computes the answer to one query (blocking); nothing when there is none.
    using AnswerForQuery = std::function<std::optional<foundation::Data>(const foundation::Data &query)>;
    using FinishAction = std::function<void(QMSDNSQueryTCPBridge &bridge)>;

    // A bridge for flow with an empty buffer.
    static std::shared_ptr<QMSDNSQueryTCPBridge> make(std::shared_ptr<netext::AppProxyTCPFlow> flow);
    QMSDNSQueryTCPBridge(const QMSDNSQueryTCPBridge &) = delete;
    QMSDNSQueryTCPBridge &operator=(const QMSDNSQueryTCPBridge &) = delete;

    // Opens the flow and starts serving it; a failed open finishes the bridge with its error.
    void start();
    // Ends the bridge once: closes the flow both ways with error (nothing for an orderly end),
    // then calls the finish action. Any thread.
    void finishWithError(std::optional<foundation::Error> error);

    // ---- Set before start()
    void setAnswerForQuery(AnswerForQuery answer);
    // Answers without blocking, tried first on the thread that took the query: the answer when
    // it is ready at once; else, with *taken set, it calls done once later (any thread) with the
    // answer; else (nothing, *taken clear) the query goes to answerForQuery on a background queue.
    using AnswerWithoutBlocking = std::function<std::optional<foundation::Data>(
        const foundation::Data &query, bool *taken, std::function<void(std::optional<foundation::Data>)> done)>;
    void setAnswerWithoutBlocking(AnswerWithoutBlocking answer);
    void setOnFinish(FinishAction action);

    // ---- Accessors
    const std::shared_ptr<netext::AppProxyTCPFlow> &flow() const { return flow_; }
    bool isStopped() const;
    // The error the bridge finished with (nothing for an orderly end or while it runs).
    std::optional<foundation::Error> finishError() const;

private:
    explicit QMSDNSQueryTCPBridge(std::shared_ptr<netext::AppProxyTCPFlow> flow);
    void readMore();
    void processBuffer();
    // Frames and writes answer, then takes the next query.
    void sendAnswer(std::optional<foundation::Data> answer);
    enum class Written { now, later, failed };
    // Frames and writes answer: on this thread when the flow's write side is idle and the socket
    // takes it whole (now), else behind the writes queued before it (later: the next query is
    // taken once it is out).
    Written writeAnswer(std::optional<foundation::Data> answer);

    std::shared_ptr<netext::AppProxyTCPFlow> flow_;
    AnswerForQuery answerForQuery_;
    AnswerWithoutBlocking answerWithoutBlocking_;
    FinishAction onFinish_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    foundation::Data buffer_;
    bool stopped_ = false;
    std::optional<foundation::Error> finishError_;
};
