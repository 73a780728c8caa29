// The SOCKS steps the service pass calls for records in the handshake and UDP states. Until the
// SOCKS5 server and the UDP relay are built on this engine, a SOCKS client is refused at its
// greeting ("no acceptable method") and no UDP association is ever set up.

#include "model/QMSLog.h"
#include "tunnel/QMSLibSSH2Transport.h"

void QMSLibSSH2Transport::processSOCKSHandshakeForChannel(QMSLibSSH2ForwardChannel &record) {
    if (record.socksState != ForwardChannelStateGreeting && record.socksState != ForwardChannelStateRequest) return;
    const std::string_view input = record.socksInput.view();
    if (input.size() < 2 || input.size() < 2 + std::size_t(std::uint8_t(input[1]))) return;
    record.socksInput.consume(2 + std::size_t(std::uint8_t(input[1])));
    const char selection[2] = {5, char(0xFF)};
    record.pendingToLocal.append(selection, sizeof selection);
    record.closeReason = "socks5_no_acceptable_auth_method";
    QMS_LOG_DEBUG("%@ event=socks5_greeting_rejected reason=no_acceptable_auth_method", diagnosticContext());
    record.socksState = ForwardChannelStateNone;
    record.closeAfterLocalWrite = true;
}

bool QMSLibSSH2Transport::serviceUDPAssociationForChannel(QMSLibSSH2ForwardChannel &record, char *, std::size_t) {
    record.markClosing("udp_remote_script_not_authorized");
    return false;
}
