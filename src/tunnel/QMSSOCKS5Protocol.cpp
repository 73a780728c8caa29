/*
 * Parses SOCKS5 greetings and requests from a byte buffer, builds the replies, and applies the
 * admission, channel and time-out limits. Nothing is kept between calls: the caller passes in the
 * state and all bytes not yet consumed, and gets back a step that says what to send, what to drop
 * and what to do next. An incomplete message consumes nothing, so it is parsed again from its
 * first byte when more input has arrived. Refusals go through one path that queues a reply and
 * asks for the close after it is written.
 */
#include "tunnel/QMSSOCKS5Protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>


namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    // Each lead byte sets the number of continuation bytes and the smallest code point that may
    // use that length. C0 80 decodes to 0, which is below the two-byte minimum 0x80, so this
    // overlong NUL is refused.
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t c = bytes[i];
        std::size_t extra;
        std::uint32_t min;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the input: a three-byte lead with two bytes
        // left gives 2 <= 2. The subtraction cannot wrap because i is below the size here.
        if (bytes.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            std::uint8_t cc = bytes[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // ED A0 80, for example, decodes to 0xD800, the first surrogate, and is refused.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Reads the port high byte first: 01 BB gives 443. The caller must have checked that offset + 1
// lies inside input.
std::uint16_t readPort(std::span<const std::uint8_t> input, std::size_t offset) {
    return static_cast<std::uint16_t>((input[offset] << 8) | input[offset + 1]);
}

// Appends rather than assigns, because step.reply already holds the method selection when greeting
// and request arrived together.
void appendReply(QMSSOCKS5HandshakeStep &step, SOCKSReplyCode code) {
    auto reply = QMSSOCKS5Reply(code);
    step.reply.insert(step.reply.end(), reply.begin(), reply.end());
}

// Ends the handshake: the reply with code, state None, close once it is written.
void finish(QMSSOCKS5HandshakeStep &step, SOCKSReplyCode code) {
    appendReply(step, code);
    step.action = QMSSOCKS5HandshakeAction::Finish;
    step.state = QMSSOCKS5State::None;
    step.closeAfterLocalWrite = true;
}

// Parses the request at the front of input into step (state Request).
void processRequest(QMSSOCKS5HandshakeStep &step, std::span<const std::uint8_t> input) {
    // Each early return for missing bytes leaves the step as it came in: action Wait, with the
    // reply and the consumed count of a greeting handled just before.
    if (input.size() < 4) return;
    const std::uint8_t version = input[0], command = input[1], reserved = input[2], addressType = input[3];
    if (version != QMSSOCKS5Version ||
        (command != QMSSOCKS5CommandConnect && command != QMSSOCKS5CommandUDPAssociate) || reserved != 0) {
        step.closeReason = "socks5_unsupported_request_" + std::to_string(command);
        step.log = {"DEBUG", "event=socks5_request_rejected command=" + std::to_string(command)};
        // CONNECT gets here only through a wrong version or a nonzero reserved byte, hence the
        // general failure; the command itself is supported.
        finish(step, command == QMSSOCKS5CommandConnect ? SOCKSReplyCode::GeneralFailure
                                                        : SOCKSReplyCode::CommandNotSupported);
        return;
    }

    std::string host;
    std::size_t portOffset;
    if (addressType == QMSSOCKS5AddressIPv6) {
        // 22 bytes are 4 of header, 16 of address and 2 of port, so the port starts at offset 20.
        if (input.size() < 22) return;
        char text[INET6_ADDRSTRLEN] = {};
        in6_addr address;
        std::copy(input.begin() + 4, input.begin() + 20, address.s6_addr);
        if (inet_ntop(AF_INET6, &address, text, sizeof text)) host = text;
        portOffset = 20;
    } else if (addressType == QMSSOCKS5AddressIPv4) {
        // 10 bytes are 4 of header, 4 of address and 2 of port.
        if (input.size() < 10) return;
        host = std::to_string(input[4]) + "." + std::to_string(input[5]) + "." + std::to_string(input[6]) + "." +
               std::to_string(input[7]);
        portOffset = 8;
    } else if (addressType == QMSSOCKS5AddressDomain) {
        if (input.size() < 5) return;
        // The length byte sits at offset 4 and the name at 5, so the whole request takes length +
        // 7 bytes. An 11-byte name needs 18, with its port at offset 16.
        const std::size_t length = input[4];
        // A zero-length name is never complete; the handshake time-out ends it.
        if (length == 0 || input.size() < length + 7) return;
        auto name = input.subspan(5, length);
        // A name that is not UTF-8, or that holds a NUL (the channel open takes a C string and
        // would reach a different host), cannot be served.
        bool hasNul = std::find(name.begin(), name.end(), std::uint8_t{0}) != name.end();
        if (isValidUTF8(name) && !hasNul) host.assign(name.begin(), name.end());
        portOffset = 5 + length;
    } else {
        step.closeReason = "socks5_unsupported_address_type_" + std::to_string(addressType);
        step.log = {"DEBUG", "event=socks5_request_rejected address_type=" + std::to_string(addressType)};
        finish(step, SOCKSReplyCode::AddressTypeNotSupported);
        return;
    }

    // The branches above signal an unusable destination by leaving host empty, so the refusal is
    // made once here.
    if (host.empty()) {
        step.closeReason = "socks5_invalid_destination";
        step.log = {"DEBUG", "event=socks5_request_rejected reason=invalid_destination"};
        finish(step, SOCKSReplyCode::AddressTypeNotSupported);
        return;
    }

    step.destination.command = command;
    step.destination.addressType = addressType;
    step.destination.host = std::move(host);
    step.destination.port = readPort(input, portOffset);
    // Counted from the start of the request, without the greeting in front of it.
    step.destination.requestLength = portOffset + 2;
    if (command == QMSSOCKS5CommandConnect) {
        step.action = QMSSOCKS5HandshakeAction::Connect;
        step.state = QMSSOCKS5State::Connecting;
        // Adds to the greeting's length if both came in one buffer: a 3-byte greeting and a
        // 10-byte IPv4 request give 13.
        step.consumed += step.destination.requestLength;
    } else {
        // The request is still in the buffer and the state is still Request, so another call on
        // the same bytes would report UDPAssociate again. The caller needs requestLength to remove
        // it.
        step.action = QMSSOCKS5HandshakeAction::UDPAssociate;
    }
}

}  // namespace

QMSSOCKS5HandshakeStep QMSSOCKS5ProcessHandshake(QMSSOCKS5State state, std::span<const std::uint8_t> input) {
    QMSSOCKS5HandshakeStep step;
    step.state = state;
    if (state == QMSSOCKS5State::Greeting) {
        // The second byte counts the methods, so 05 02 00 02 is complete at 4 bytes. A count of
        // zero is complete at 2 and is refused below, as no method can match.
        if (input.size() < 2 || input.size() < 2 + std::size_t{input[1]}) return step;
        const std::size_t greetingLength = 2 + std::size_t{input[1]};
        auto methods = input.subspan(2, input[1]);
        const bool accepted =
            input[0] == QMSSOCKS5Version &&
            std::find(methods.begin(), methods.end(), QMSSOCKS5MethodNoAuthentication) != methods.end();
        step.reply = {QMSSOCKS5Version, accepted ? QMSSOCKS5MethodNoAuthentication : QMSSOCKS5MethodNoAcceptable};
        step.consumed = greetingLength;
        if (!accepted) {
            step.closeReason = "socks5_no_acceptable_auth_method";
            step.log = {"DEBUG", "event=socks5_greeting_rejected reason=no_acceptable_auth_method"};
            step.action = QMSSOCKS5HandshakeAction::Finish;
            step.state = QMSSOCKS5State::None;
            step.closeAfterLocalWrite = true;
            return step;
        }
        step.state = QMSSOCKS5State::Request;
        // The subspan makes the request start at offset 0, as processRequest expects. If nothing
        // follows the greeting it is empty, and the step stays at Wait with the method selection
        // to send.
        processRequest(step, input.subspan(greetingLength));
        return step;
    }
    if (state == QMSSOCKS5State::Request) processRequest(step, input);
    return step;
}

std::array<std::uint8_t, 10> QMSSOCKS5Reply(SOCKSReplyCode code) {
    return {QMSSOCKS5Version, static_cast<std::uint8_t>(code), 0, QMSSOCKS5AddressIPv4, 0, 0, 0, 0, 0, 0};
}

// The port goes out high byte first: 5353 becomes 20, 233.
std::array<std::uint8_t, 10> QMSSOCKS5UDPReply(std::uint16_t udpPort) {
    return {QMSSOCKS5Version,
            static_cast<std::uint8_t>(SOCKSReplyCode::Succeeded),
            0,
            QMSSOCKS5AddressIPv4,
            127,
            0,
            0,
            1,
            static_cast<std::uint8_t>(udpPort >> 8),
            static_cast<std::uint8_t>(udpPort & 0xFF)};
}

// The first check that fails decides the answer. The first two refusals set a close reason and no
// log line; the limit does the reverse. Any capability other than 2 passes.
QMSSOCKS5UDPAssociateDecision QMSSOCKS5DecideUDPAssociate(bool relayAllowed, std::int64_t pythonCapability,
                                                          std::size_t udpAssociations) {
    QMSSOCKS5UDPAssociateDecision decision;
    if (!relayAllowed) {
        decision.reply = SOCKSReplyCode::CommandNotSupported;
        decision.closeReason = "udp_remote_script_not_authorized";
    } else if (pythonCapability == 2) {
        decision.reply = SOCKSReplyCode::CommandNotSupported;
        decision.closeReason = "udp_remote_python3_unavailable";
    } else if (udpAssociations >= QMSSOCKS5UDPAssociationLimit) {
        // The asking record is still in state Request, so QMSSOCKS5SessionLoad does not count it
        // as an association. With a limit of 2, counts of 0 and 1 pass.
        decision.reply = SOCKSReplyCode::GeneralFailure;
        decision.log = {"WARN", "event=socks5_udp_associate_limit_reached"};
    } else {
        decision.admitted = true;
    }
    return decision;
}

QMSSOCKS5LogLine QMSSOCKS5UDPAssociateStartedLog() { return {"INFO", "event=socks5_udp_associate_started"}; }

// One record can raise several counters. A UDPSetup record with a channel counts as an association
// and an SSH channel but not as an active relay; a Connecting record with a channel counts as both
// a handshake and an active relay.
void QMSSOCKS5SessionLoad::add(QMSSOCKS5State state, bool hasChannel) {
    ++records_;
    const bool udp = state == QMSSOCKS5State::UDPSetup || state == QMSSOCKS5State::UDPRelaying;
    if (state == QMSSOCKS5State::Greeting || state == QMSSOCKS5State::Request || state == QMSSOCKS5State::Connecting)
        ++handshakes_;
    if (state == QMSSOCKS5State::UDPSetup && !hasChannel) ++udpSetupsWithoutChannel_;
    if (udp) ++udpAssociations_;
    if (hasChannel) {
        ++sshChannels_;
        if (!udp) ++activeRelays_;
    }
}

bool QMSSOCKS5CanAcceptClient(const QMSSOCKS5AdmissionFlags &flags, const QMSSOCKS5SessionLoad &load) {
    if (flags.stopOrRestartRequested || flags.channelOpenInFlight || flags.udpProbeChannelPending) return false;
    if (load.records() > QMSSOCKS5RecordLimit - 1) return false;
    // Clients are taken one at a time: a single record still in its handshake, or waiting for its
    // UDP helper channel, holds back the next one.
    if (load.handshakes() > 0 || load.udpSetupsWithoutChannel() > 0) return false;
    return load.activeRelays() < QMSSOCKS5ActiveRelayLimit;
}

bool QMSSOCKS5RecordTableFull(std::size_t records) { return records >= QMSSOCKS5RecordLimit; }

bool QMSSOCKS5MayOpenChannel(std::size_t activeRelays, std::size_t sshChannels) {
    // 128 relays leave two of the 130 channels free, as many as the UDP association limit.
    return activeRelays < QMSSOCKS5ActiveRelayLimit && sshChannels < QMSSOCKS5SSHChannelLimit;
}

// The comparisons are strict, so a record exactly at its limit has not expired. States other than
// Greeting, Request and Connecting have no time-out here.
QMSSOCKS5Timeout QMSSOCKS5CheckTimeout(QMSSOCKS5State state, const QMSSOCKS5RecordTimes &times, double now) {
    QMSSOCKS5Timeout timeout;
    if (state == QMSSOCKS5State::Greeting || state == QMSSOCKS5State::Request) {
        if (now - times.startedAt > QMSSOCKS5HandshakeTimeout) {
            timeout.kind = QMSSOCKS5TimeoutKind::Handshake;
            timeout.closeReason = "socks_handshake_timeout";
        }
    } else if (state == QMSSOCKS5State::Connecting) {
        // The first open attempt replaces the queue limit with the open limit. A CONNECT parsed at
        // 100 and first tried at 125 expires after 140, not after 130.
        if (times.channelOpenStartedAt > 0) {
            if (now - times.channelOpenStartedAt > QMSSOCKS5ChannelOpenTimeout) {
                timeout.kind = QMSSOCKS5TimeoutKind::ChannelOpen;
                timeout.sendsReply = true;
                timeout.closeReason = "socks_channel_open_timeout";
            }
        } else {
            // Falls back to the accept time when no request time was recorded, so the wait stays
            // bounded.
            const double since = times.requestStartedAt > 0 ? times.requestStartedAt : times.startedAt;
            if (now - since > QMSSOCKS5QueueTimeout) {
                timeout.kind = QMSSOCKS5TimeoutKind::Queue;
                timeout.sendsReply = true;
                timeout.closeReason = "socks_queue_timeout";
            }
        }
    }
    return timeout;
}

std::string QMSSOCKS5HandshakeReadFailedReason(int error) {
    return "socks_handshake_read_failed_" + std::to_string(error);
}

QMSSOCKS5LogLine QMSSOCKS5HandshakeReadFailedLog(int error) {
    return {"WARN", "event=socks5_handshake_read_failed errno=" + std::to_string(error)};
}
