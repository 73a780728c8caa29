/*
 * Answers the DNS queries of one UDP flow. After the flow opens, each batch read is split into one
 * queued operation per datagram and the next read starts without waiting for them. An operation
 * checks the endpoint, computes the answer and writes it back to the flow. Errors and the end of
 * the flow all lead to finishWithReason, which closes the flow once. Callbacks and operations hold
 * a shared pointer to the bridge, which keeps it alive while they are pending. Only the stop flag
 * and reason are locked, so the other properties must not change after start().
 */
#include "extension/QMSProxyDNSUDPBridge.h"

#include "extension/QMSDNSAnswer.h"
#include "extension/QMSDNSWorkQueue.h"
#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxyError.h"

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;

std::shared_ptr<QMSProxyDNSUDPBridge> QMSProxyDNSUDPBridge::make(std::shared_ptr<netext::AppProxyUDPFlow> flow) {
    // The constructor is private, which rules out make_shared. The result must be owned by a
    // shared pointer because start() calls shared_from_this().
    return std::shared_ptr<QMSProxyDNSUDPBridge>(new QMSProxyDNSUDPBridge(std::move(flow)));
}

QMSProxyDNSUDPBridge::QMSProxyDNSUDPBridge(std::shared_ptr<netext::AppProxyUDPFlow> flow) : flow_(std::move(flow)) {}

QMSProxyDNSUDPBridge::~QMSProxyDNSUDPBridge() = default;

void QMSProxyDNSUDPBridge::setPasswords(Dictionary passwords) { passwords_ = std::move(passwords); }
void QMSProxyDNSUDPBridge::setBootstrapAddresses(Dictionary addresses) { bootstrapAddresses_ = std::move(addresses); }
void QMSProxyDNSUDPBridge::setServers(foundation::Array servers) { servers_ = std::move(servers); }
void QMSProxyDNSUDPBridge::setContext(Dictionary context) { context_ = std::move(context); }
void QMSProxyDNSUDPBridge::setConfiguration(Dictionary configuration) { configuration_ = std::move(configuration); }
void QMSProxyDNSUDPBridge::setAcceptEndpoint(AcceptEndpoint accept) { acceptEndpoint_ = std::move(accept); }
void QMSProxyDNSUDPBridge::setOnFinish(FinishAction action) { onFinish_ = std::move(action); }
void QMSProxyDNSUDPBridge::setAnswerer(Answerer answerer) { answerer_ = std::move(answerer); }

bool QMSProxyDNSUDPBridge::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::optional<std::string> QMSProxyDNSUDPBridge::finishReason() const {
    std::lock_guard lock(mutex_);
    return finishReason_;
}

std::string QMSProxyDNSUDPBridge::monitorFlowID() const { return context_.string(flowevent::kFlowID); }

QMSProxyDNSUDPBridge::Answerer QMSProxyDNSUDPBridge::defaultAnswerer() {
    return [](const QMSProxyDNSUDPBridge &bridge, const Data &query, const netext::Endpoint &endpoint) {
        QMSDNSAnswerRequest request;
        request.variant = QMSDNSAnswerVariant::transparentProxy;
        request.query = query;
        request.settings.configuration = bridge.configuration();
        request.settings.proxyBootstrapAddresses = bridge.bootstrapAddresses();
        request.endpointHost = endpoint.hostname();
        request.context = bridge.context();
        // Each lookup is decided by the rules of the program that made it, as the flow names it.
        request.application = request.context.string(flowevent::kApplication);
        request.applicationDisplay = request.context.string(flowevent::kApplicationDisplay);
        request.passwords = bridge.passwords();
        request.servers = bridge.servers();
        return QMSDNSAnswerQuery(request);
    };
}

void QMSProxyDNSUDPBridge::start() {
    auto self = shared_from_this();
    flow_->open(std::nullopt, [self](std::optional<Error> error) {
        if (error) return self->finishWithReason(kQMSDNSBridgeOpenFailed);
        self->readFlow();
    });
}

void QMSProxyDNSUDPBridge::readFlow() {
    auto self = shared_from_this();
    flow_->readDatagrams([self](std::vector<Data> datagrams, std::vector<netext::Endpoint> endpoints, std::optional<Error> error) {
        if (error) return self->finishWithReason(kQMSDNSBridgeFlowError);
        // An empty batch is the end of the flow. Lists of different lengths end it the same way,
        // because datagrams and endpoints are paired by index.
        if (datagrams.empty() || datagrams.size() != endpoints.size()) return self->finishWithReason(std::nullopt);
        for (size_t i = 0; i < datagrams.size(); ++i)
            QMSDNSWorkQueue().addOperation([self, datagram = std::move(datagrams[i]), endpoint = endpoints[i]] {
                self->answerDatagram(datagram, endpoint);
            });
        // Reading goes on at once: answers of one flow are computed side by side.
        self->readFlow();
    });
}

void QMSProxyDNSUDPBridge::answerDatagram(const Data &datagram, const netext::Endpoint &endpoint) {
    // Datagrams still queued when the bridge finished drop out here, before the rules or the
    // answerer are asked.
    if (isStopped()) return;
    // Asked for each datagram, since the rules may change while the flow is open. One refused
    // endpoint ends the whole flow, and with no accept function set every datagram is refused.
    if (!endpoint.isHostEndpoint() || !acceptEndpoint_ || !acceptEndpoint_(endpoint))
        return finishWithReason(kQMSDNSBridgeRuleChanged);

    // The conditional yields a temporary copy in both cases, and binding it to a const reference
    // keeps it alive until the method returns.
    const Answerer &answerer = answerer_ ? answerer_ : defaultAnswerer();
    std::optional<Data> answer = answerer ? answerer(*this, datagram, endpoint) : std::nullopt;
    // A query without an answer ends the whole flow, not just this datagram.
    if (!answer) return finishWithReason(kQMSDNSBridgeFlowError);

    // The finish may come between this check and the write; the flow then refuses the write and
    // the answer is dropped, which is all a late answer may do.
    if (isStopped()) return;
    auto self = shared_from_this();
    flow_->writeDatagrams({std::move(*answer)}, {endpoint}, [self](std::optional<Error> error) {
        if (error) self->finishWithReason(kQMSDNSBridgeFlowError);
    });
}

void QMSProxyDNSUDPBridge::finishWithReason(std::optional<std::string> reason) {
    {
        // The lock covers only the change of state. Closing the flow and the finish action run
        // outside it, because either may lead back to isStopped() or finishWithReason(), which
        // would deadlock on this non-recursive mutex.
        std::lock_guard lock(mutex_);
        // The first caller wins: if two operations fail together, the second returns here and its
        // reason is discarded.
        if (stopped_) return;
        stopped_ = true;
        finishReason_ = reason;
    }
    std::optional<Error> error;
    if (reason) error = QMSProxyError(*reason);
    flow_->closeReadWithError(error);
    flow_->closeWriteWithError(error);
    // Called after both directions are closed, on whichever thread finished the bridge.
    if (onFinish_) onFinish_(*this);
}
