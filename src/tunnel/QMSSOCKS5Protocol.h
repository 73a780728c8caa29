#pragma once
// The server side of the SOCKS5 protocol as the forwarding engine speaks it to its local clients:
// no authentication (method 0x00) only, the commands CONNECT and UDP ASSOCIATE, destinations as
// IPv4, IPv6 or domain name. Everything here is pure: it reads bytes and counts and says what to
// do; the engine owns the sockets, the SSH channels and the records, and writes the log.
//
// Typical use in one service pass for a record in state Greeting or Request:
//     auto step = QMSSOCKS5ProcessHandshake(state, socksInput);
//     pendingToLocal += step.reply; socksInput.erase(first step.consumed bytes); state = step.state;
//     then act on step.action (Connect: queue the channel open; UDPAssociate: see
//     QMSSOCKS5DecideUDPAssociate; Finish: close after the reply is written).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Reply codes the server sends (REP of the 10-byte reply).
enum class SOCKSReplyCode : std::uint8_t {
    Succeeded = 0,
    GeneralFailure = 1,
    ConnectionRefused = 5,
    CommandNotSupported = 7,
    AddressTypeNotSupported = 8,
};

// The protocol states of a SOCKS record; the values are those of the record's socksState.
enum class QMSSOCKS5State : std::int64_t {
    None = 0,         // no step left; a record with a final reply waits here until it is written
    Greeting = 1,     // accepted, method selection awaited
    Request = 2,      // method accepted, request awaited
    Connecting = 3,   // CONNECT parsed, its SSH channel not yet open
    Relaying = 4,     // bytes flow both ways
    UDPSetup = 5,     // UDP ASSOCIATE accepted, relay helper not yet ready
    UDPRelaying = 6,  // UDP association relaying datagrams
};

inline constexpr std::uint8_t QMSSOCKS5Version = 5;
inline constexpr std::uint8_t QMSSOCKS5MethodNoAuthentication = 0x00;
inline constexpr std::uint8_t QMSSOCKS5MethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t QMSSOCKS5CommandConnect = 1;
inline constexpr std::uint8_t QMSSOCKS5CommandUDPAssociate = 3;
inline constexpr std::uint8_t QMSSOCKS5AddressIPv4 = 1;
inline constexpr std::uint8_t QMSSOCKS5AddressDomain = 3;
inline constexpr std::uint8_t QMSSOCKS5AddressIPv6 = 4;

// Handshake bytes are no longer read once socksInput holds this many.
inline constexpr std::size_t QMSSOCKS5InputLimit = 262144;
// A client accepted while this many records or more exist is closed at once (and counted).
inline constexpr std::size_t QMSSOCKS5RecordLimit = 256;
// No new client, and no new channel open, once this many records relay over a channel.
inline constexpr std::size_t QMSSOCKS5ActiveRelayLimit = 128;
// A new channel is opened only while the session has fewer SSH channels than this.
inline constexpr std::size_t QMSSOCKS5SSHChannelLimit = 130;
// At most this many UDP associations (records in state UDPSetup or UDPRelaying) per session.
inline constexpr std::size_t QMSSOCKS5UDPAssociationLimit = 2;
// Seconds (wall clock) a client may take over greeting and request.
inline constexpr double QMSSOCKS5HandshakeTimeout = 10.0;
// Seconds (wall clock) a parsed CONNECT may wait for its first open attempt.
inline constexpr double QMSSOCKS5QueueTimeout = 30.0;
// Seconds (wall clock) a CONNECT's channel open may take from its first attempt.
inline constexpr double QMSSOCKS5ChannelOpenTimeout = 15.0;

// A log line the engine writes behind its diagnostic context: level "DEBUG", "INFO" or "WARN"
// and the text that follows the context ("event=..."). Empty level: nothing to log.
struct QMSSOCKS5LogLine {
    std::string level;
    std::string message;
    // True when there is a line to write.
    bool present() const { return !level.empty(); }
};

// A parsed request: command, address type, host text (dotted IPv4, textual IPv6 or the name)
// and port, plus the request's length in bytes.
struct QMSSOCKS5Destination {
    std::uint8_t command = 0;
    std::uint8_t addressType = 0;
    std::string host;
    std::uint16_t port = 0;
    std::size_t requestLength = 0;
};

// What the engine must do after a handshake step.
enum class QMSSOCKS5HandshakeAction {
    Wait,          // more bytes are needed; nothing else to do
    Finish,        // write reply, then close the client (closeAfterLocalWrite)
    Connect,       // CONNECT parsed: queue its channel open (state Connecting)
    UDPAssociate,  // UDP ASSOCIATE parsed: decide with QMSSOCKS5DecideUDPAssociate
};

// The outcome of one handshake step. reply always goes to pendingToLocal (it may hold the method
// selection even when the action is Wait, Connect or UDPAssociate).
struct QMSSOCKS5HandshakeStep {
    QMSSOCKS5HandshakeAction action = QMSSOCKS5HandshakeAction::Wait;
    // The record's state after the step (UDPAssociate leaves it at Request until decided).
    QMSSOCKS5State state = QMSSOCKS5State::Greeting;
    // Bytes to remove from the front of socksInput. For Connect this covers the request, so what
    // is left is client data for the channel; for UDPAssociate it covers the greeting only.
    std::size_t consumed = 0;
    std::vector<std::uint8_t> reply;
    // Set for Finish.
    bool closeAfterLocalWrite = false;
    // The record's ChannelCloseReason to set; empty for none.
    std::string closeReason;
    QMSSOCKS5LogLine log;
    // The request, for Connect and UDPAssociate.
    QMSSOCKS5Destination destination;
};

// Runs the handshake on the bytes buffered for a record in state Greeting or Request: answers a
// complete greeting, goes on at once with the request behind it, and reports what to do. Any
// other state returns Wait with nothing consumed.
QMSSOCKS5HandshakeStep QMSSOCKS5ProcessHandshake(QMSSOCKS5State state, std::span<const std::uint8_t> input);

// The 10-byte reply with code: ATYP 1, BND.ADDR 0.0.0.0, BND.PORT 0.
std::array<std::uint8_t, 10> QMSSOCKS5Reply(SOCKSReplyCode code);
// The success reply to UDP ASSOCIATE: BND.ADDR 127.0.0.1 and the relay socket's port.
std::array<std::uint8_t, 10> QMSSOCKS5UDPReply(std::uint16_t udpPort);

// Whether a UDP ASSOCIATE may go on to the loopback check and the relay socket.
struct QMSSOCKS5UDPAssociateDecision {
    bool admitted = false;
    // For a refusal: the reply to finish with, the reason (may be empty) and a log line.
    SOCKSReplyCode reply = SOCKSReplyCode::GeneralFailure;
    std::string closeReason;
    QMSSOCKS5LogLine log;
};
// The checks before the socket, in order: the relay allowed for the connection, remote python3
// not known to be unavailable (capability 2), fewer than two associations in the session.
QMSSOCKS5UDPAssociateDecision QMSSOCKS5DecideUDPAssociate(bool relayAllowed, std::int64_t pythonCapability,
                                                          std::size_t udpAssociations);
// The INFO line once the association's relay socket is ready (state UDPSetup).
QMSSOCKS5LogLine QMSSOCKS5UDPAssociateStartedLog();

// The records of one session as the admission rule counts them. Add every record once per check.
class QMSSOCKS5SessionLoad {
public:
    // Counts one record in state with or without an SSH channel.
    void add(QMSSOCKS5State state, bool hasChannel);
    // Number of records counted.
    std::size_t records() const { return records_; }
    // Records in state Greeting, Request or Connecting.
    std::size_t handshakes() const { return handshakes_; }
    // Records in state UDPSetup without a channel (a helper channel being opened).
    std::size_t udpSetupsWithoutChannel() const { return udpSetupsWithoutChannel_; }
    // Records with a channel that are not UDP associations.
    std::size_t activeRelays() const { return activeRelays_; }
    // Records with a channel.
    std::size_t sshChannels() const { return sshChannels_; }
    // Records in state UDPSetup or UDPRelaying.
    std::size_t udpAssociations() const { return udpAssociations_; }

private:
    std::size_t records_ = 0;
    std::size_t handshakes_ = 0;
    std::size_t udpSetupsWithoutChannel_ = 0;
    std::size_t activeRelays_ = 0;
    std::size_t sshChannels_ = 0;
    std::size_t udpAssociations_ = 0;
};

// The session's conditions that admission reads besides its records.
struct QMSSOCKS5AdmissionFlags {
    bool stopOrRestartRequested = false;
    bool channelOpenInFlight = false;        // pendingSOCKSOpenChannel is set
    bool udpProbeChannelPending = false;     // the UDP probe is pending and its channel not open
};
// Whether the session may take a new client from the listener now (else it stops watching it).
bool QMSSOCKS5CanAcceptClient(const QMSSOCKS5AdmissionFlags &flags, const QMSSOCKS5SessionLoad &load);
// Whether a client just accepted must be closed at once because the record table is full.
bool QMSSOCKS5RecordTableFull(std::size_t records);
// Whether a record may start a channel open now: activeRelays at most 127 and sshChannels
// below 130 (the UDP helper applies only the second bound: pass 0 for activeRelays).
bool QMSSOCKS5MayOpenChannel(std::size_t activeRelays, std::size_t sshChannels);

// The times of a record the SOCKS time-outs read (0 = not yet).
struct QMSSOCKS5RecordTimes {
    double startedAt = 0;
    double requestStartedAt = 0;      // socksRequestStartedAt
    double channelOpenStartedAt = 0;  // socksChannelOpenStartedAt
};
// A time-out that fell due, and how to end the record.
enum class QMSSOCKS5TimeoutKind { None, Handshake, ChannelOpen, Queue };
struct QMSSOCKS5Timeout {
    QMSSOCKS5TimeoutKind kind = QMSSOCKS5TimeoutKind::None;
    // Handshake: close without reply; ChannelOpen and Queue: finish with reply 1.
    bool sendsReply = false;
    std::string closeReason;
    // True when a time-out fell due.
    bool expired() const { return kind != QMSSOCKS5TimeoutKind::None; }
};
// The time-out due for a record in state at time now, if any; now and times are read on one clock
// (the engine's records use seconds since the reference date).
QMSSOCKS5Timeout QMSSOCKS5CheckTimeout(QMSSOCKS5State state, const QMSSOCKS5RecordTimes &times, double now);

// The reason of a handshake read that failed with errno ("socks_handshake_read_failed_%d") and
// its WARN line.
std::string QMSSOCKS5HandshakeReadFailedReason(int error);
QMSSOCKS5LogLine QMSSOCKS5HandshakeReadFailedLog(int error);
// The reason of a client that ended its stream during the handshake.
inline constexpr const char *QMSSOCKS5ClientClosedDuringHandshake = "client_closed_during_socks_handshake";
// The reason of a CONNECT whose client went away before its channel opened.
inline constexpr const char *QMSSOCKS5ClientClosedBeforeConnect = "client_closed_before_socks_connect";
// The reason of a CONNECT the server refused (reply 5).
inline constexpr const char *QMSSOCKS5RemoteConnectFailed = "remote_connect_failed";
