/*
 * Drives one TCP flow as a cycle: processBuffer takes a framed query from the buffer, an answer is
 * obtained, writeAnswer sends it, and the next query follows. When no whole query is buffered,
 * readMore appends received bytes and re-enters processBuffer. The lock covers the buffer, stop
 * flag and finish error, and is released before calls to the flow or handlers. Handlers are read
 * without it, so they must be set before start. Pending callbacks hold a shared pointer that keeps
 * the bridge alive.
 */
#include "extension/QMSDNSQueryTCPBridge.h"

#include "extension/QMSDNSTCPFraming.h"
#include "extension/QMSProxyError.h"
#include "platform/foundation/Dispatch.h"

using foundation::Data;
using foundation::Error;

std::shared_ptr<QMSDNSQueryTCPBridge> QMSDNSQueryTCPBridge::make(std::shared_ptr<netext::AppProxyTCPFlow> flow) {
    return std::shared_ptr<QMSDNSQueryTCPBridge>(new QMSDNSQueryTCPBridge(std::move(flow)));
}

QMSDNSQueryTCPBridge::QMSDNSQueryTCPBridge(std::shared_ptr<netext::AppProxyTCPFlow> flow) : flow_(std::move(flow)) {}

void QMSDNSQueryTCPBridge::setAnswerForQuery(AnswerForQuery answer) { answerForQuery_ = std::move(answer); }
void QMSDNSQueryTCPBridge::setAnswerWithoutBlocking(AnswerWithoutBlocking answer) { answerWithoutBlocking_ = std::move(answer); }
void QMSDNSQueryTCPBridge::setOnFinish(FinishAction action) { onFinish_ = std::move(action); }

bool QMSDNSQueryTCPBridge::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::optional<Error> QMSDNSQueryTCPBridge::finishError() const {
    std::lock_guard lock(mutex_);
    return finishError_;
}

void QMSDNSQueryTCPBridge::start() {
    auto self = shared_from_this();
    flow_->open(std::nullopt, [self](std::optional<Error> error) {
        if (error) return self->finishWithError(error);
        // The buffer is still empty here, so this finds NeedMore and issues the first read.
        self->processBuffer();
    });
}

void QMSDNSQueryTCPBridge::readMore() {
    if (isStopped()) return;
    auto self = shared_from_this();
    flow_->readData([self](Data data, std::optional<Error> error) {
        if (self->isStopped()) return;
        // Empty data without an error is the end of the stream: the bridge finishes with no error,
        // even if part of a query is still buffered.
        if (error || data.empty()) return self->finishWithError(error);
        {
            std::lock_guard lock(self->mutex_);
            self->buffer_.insert(self->buffer_.end(), data.begin(), data.end());
        }
        self->processBuffer();
    });
}

void QMSDNSQueryTCPBridge::processBuffer() {
    // One query at a time: the next one is taken only once this answer has been written, so the
    // answers leave in the order the queries came. Answers ready at once and written at once let
    // this loop go on with the next query on the same thread.
    for (;;) {
        std::optional<Data> query;
        QMSDNSFrameStatus status;
        {
            std::lock_guard lock(mutex_);
            // Checked under the same lock that takes the frame, so a finish on another thread
            // cannot clear the buffer in between.
            if (stopped_) return;
            query = QMSDNSTakeFrame(buffer_, &status);
        }
        if (status == QMSDNSFrameStatus::Invalid) return finishWithError(QMSProxyError(kQMSDNSInvalidQueryMessage));
        if (status == QMSDNSFrameStatus::NeedMore) return readMore();

        auto self = shared_from_this();
        if (answerWithoutBlocking_) {
            bool taken = false;
            std::optional<Data> answer =
                answerWithoutBlocking_(*query, &taken, [self](std::optional<Data> later) { self->sendAnswer(std::move(later)); });
            // Tested before the answer: the callback now owns this query, and sendAnswer resumes
            // the loop. Continuing here would put a second query in progress.
            if (taken) return;
            if (answer) {
                if (writeAnswer(std::move(answer)) == Written::now) continue;
                return;
            }
        }
        foundation::DispatchQueue::global(foundation::QoS::Utility).async([self, query = std::move(*query)] {
            self->sendAnswer(self->answerForQuery_ ? self->answerForQuery_(query) : std::nullopt);
        });
        return;
    }
}

void QMSDNSQueryTCPBridge::sendAnswer(std::optional<Data> answer) {
    // Only a write completed at once resumes here; a queued one resumes from its own completion,
    // so the loop is never continued twice for one answer.
    if (writeAnswer(std::move(answer)) == Written::now) processBuffer();
}

QMSDNSQueryTCPBridge::Written QMSDNSQueryTCPBridge::writeAnswer(std::optional<Data> answer) {
    std::optional<Data> framed = answer ? QMSDNSFramedMessage(*answer) : std::nullopt;
    if (!framed) {
        finishWithError(QMSProxyError(kQMSDNSQueryFailedMessage));
        return Written::failed;
    }
    if (isStopped()) return Written::failed;
    auto self = shared_from_this();
    auto result = flow_->writeDataNow(std::move(*framed), [self](std::optional<Error> error) {
        if (error) return self->finishWithError(error);
        self->processBuffer();
    });
    // Two levels of optional: an empty outer one means the write is queued, an empty inner one
    // means it is done, and an inner error means it failed.
    if (!result) return Written::later;
    if (!*result) return Written::now;
    finishWithError(*result);
    return Written::failed;
}

void QMSDNSQueryTCPBridge::finishWithError(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        // The first caller wins, so later errors neither replace the stored one nor run the finish
        // action again. The lock ends before that action because it may call isStopped or
        // finishError, which take the same non-recursive mutex.
        if (stopped_) return;
        stopped_ = true;
        finishError_ = error;
        buffer_.clear();
    }
    flow_->closeReadWithError(error);
    flow_->closeWriteWithError(error);
    if (onFinish_) onFinish_(*this);
}
