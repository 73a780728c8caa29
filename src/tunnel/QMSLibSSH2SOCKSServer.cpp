// The SOCKS5 server steps of the forwarding engine: the handshake of a record in the greeting or
// request state, and the UDP ASSOCIATE reply. The protocol itself (parsing, replies, limits) is in
// QMSSOCKS5Protocol; this file applies its answers to the engine's records and counters.

#include <span>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Value.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSOCKS5Log.h"
#include "tunnel/QMSSOCKS5Protocol.h"
#include "tunnel/QMSUDPRelaySocket.h"

namespace {

// N is deduced from the array, so replies of different fixed lengths can be queued without passing
// a size.
template <std::size_t N>
void appendBytes(QMSForwardBuffer &buffer, const std::array<std::uint8_t, N> &bytes) {
    buffer.append(bytes.data(), bytes.size());
}

}  // namespace

// Tells the client which local port takes its datagrams. udpPort must already be set, which the
// UDP associate branch of the handshake does when it opens the relay socket.
void QMSLibSSH2Transport::appendSOCKSUDPReplyToChannel(QMSLibSSH2ForwardChannel &record) {
    appendBytes(record.pendingToLocal, QMSSOCKS5UDPReply(record.udpPort));
}

void QMSLibSSH2Transport::processSOCKSHandshakeForChannel(QMSLibSSH2ForwardChannel &record) {
    if (record.socksState != ForwardChannelStateGreeting && record.socksState != ForwardChannelStateRequest) return;
    const std::string context = diagnosticContext();
    // The casts here and below carry the state over by number, so both enums must keep equal
    // values for the states they share.
    const QMSSOCKS5HandshakeStep step =
        QMSSOCKS5ProcessHandshake(static_cast<QMSSOCKS5State>(record.socksState), record.socksInput.bytes());
    if (!step.reply.empty()) record.pendingToLocal.append(step.reply.data(), step.reply.size());
    // Drops only what was parsed. Bytes the client sent beyond that stay queued for the next step.
    record.socksInput.consume(step.consumed);
    record.socksState = static_cast<ForwardChannelState>(step.state);
    // An empty reason leaves one recorded earlier in place.
    if (!step.closeReason.empty()) record.closeReason = step.closeReason;
    if (step.closeAfterLocalWrite) record.closeAfterLocalWrite = true;
    QMSSOCKS5Log(context, step.log);

    // Refuses the request: the reply is queued first and the record is marked to close after the
    // local write, so the client still learns the reason code before the connection ends.
    auto finish = [&](SOCKSReplyCode code, const std::string &reason) {
        if (!reason.empty()) record.closeReason = reason;
        appendBytes(record.pendingToLocal, QMSSOCKS5Reply(code));
        record.socksState = ForwardChannelStateNone;
        record.closeAfterLocalWrite = true;
    };

    switch (step.action) {
    // Nothing is left to do for these two, as reply, state and close flag were applied above.
    case QMSSOCKS5HandshakeAction::Wait:
    case QMSSOCKS5HandshakeAction::Finish: return;
    // Only notes the target and the start time; no connection is opened at this point.
    case QMSSOCKS5HandshakeAction::Connect:
        record.targetHost = step.destination.host;
        record.targetPort = step.destination.port;
        record.socksRequestStartedAt = QMSLibSSH2ReferenceNow();
        socksConnectRequests_.fetch_add(1);
        switch (step.destination.addressType) {
        case QMSSOCKS5AddressIPv4: socksIPv4Requests_.fetch_add(1); break;
        case QMSSOCKS5AddressIPv6: socksIPv6Requests_.fetch_add(1); break;
        case QMSSOCKS5AddressDomain: socksDomainRequests_.fetch_add(1); break;
        // Another address type counts in the total alone, so the three type counters may add up to
        // less than socksConnectRequests_.
        default: break;
        }
        return;
    case QMSSOCKS5HandshakeAction::UDPAssociate: {
        auto connection = this->connection();
        std::size_t associations = 0;
        // Associations still being set up count like relaying ones, so several clients asking at
        // nearly the same time are all seen by the admission decision.
        for (const auto &r : channels_)
            if (r->socksState == ForwardChannelStateUDPSetup || r->socksState == ForwardChannelStateUDPRelaying)
                ++associations;
        const QMSSOCKS5UDPAssociateDecision decision = QMSSOCKS5DecideUDPAssociate(
            connection && connection->socksUDPRelayEnabled(), udpPython3Capability(), associations);
        QMSSOCKS5Log(context, decision.log);
        if (!decision.admitted) {
            finish(decision.reply, decision.closeReason);
            return;
        }
        // Opened only after admission, so a refusal has no socket to give back.
        const QMSUDPRelayLocalSocket relay = QMSUDPRelayOpenLocalSocket(record.localSocket);
        if (relay.fd < 0) {
            finish(SOCKSReplyCode::GeneralFailure, std::string());
            return;
        }
        record.udpSocket = relay.fd;
        record.udpPort = relay.port;
        record.socksInput.clear();
        // No success reply is queued here; appendSOCKSUDPReplyToChannel() builds it from the port
        // stored above.
        record.socksState = ForwardChannelStateUDPSetup;
        record.udpAssociateStartedAt = QMSLibSSH2ReferenceNow();
        QMSSOCKS5Log(context, QMSSOCKS5UDPAssociateStartedLog());
        return;
    }
    }
}
