#pragma once
// The engine-independent half of the UDP relay over SSH: the probe for a usable Python 3 on the
// server (commands, output parser, bookkeeping), the command that starts the relay helper, the
// length-prefixed frames on the helper's standard input and output, the SOCKS5 UDP datagram
// header, and the set-up time-outs of an association. Pure: no sockets, no SSH.
//
// On the helper's channel, after its 4-byte banner "UDPR", every unit is a frame: a 4-byte
// big-endian length N, then N bytes of a SOCKS5 UDP datagram (RSV 0 0, FRAG 0, ATYP, DST.ADDR,
// DST.PORT, data). Towards the helper the client's datagram goes unchanged; from the helper it
// carries the remote sender's address as ATYP 1 or 4.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "tunnel/QMSSOCKS5Protocol.h"

// Whether the server has a usable Python 3 (the transport's udpPython3Capability).
enum class PythonCapability : std::int64_t { Unknown = 0, Available = 1, Unavailable = 2 };

// The three probe commands in the order they are tried ("python3", "python", "py -3", each with
// " -u -c " and a statement that prints "<version>|<os.name>" and a line feed).
std::vector<std::string> QMSRemotePythonVersionCommands();

// What the probe output says: the version text and "windows" or "posix".
struct QMSRemotePythonEnvironmentInfo {
    std::string version;
    std::string host;
};
// Parses probe output: the first line of the form "<version>|nt" or "<version>|posix" (other
// lines such as login banners are skipped). Nothing when the bytes are not UTF-8 or no line fits.
std::optional<QMSRemotePythonEnvironmentInfo> QMSRemotePythonEnvironment(std::span<const std::uint8_t> output);

// The interpreter part of a probe command (the text before " -u -c ").
std::string QMSRemotePythonExecutableOfCommand(const std::string &command);

// The bookkeeping of the probe across its commands; the engine drives the channel (open, exec,
// reads, end of stream, release) and asks this object what to run and what follows.
class QMSRemotePythonProbe {
public:
    // Seconds one command may take (wall clock).
    static constexpr double kAttemptTimeout = 5.0;
    // Output bytes kept per command.
    static constexpr std::size_t kOutputLimit = 4096;

    // The command being tried (index 0 to 2).
    std::size_t commandIndex() const { return index_; }
    // Its text.
    std::string currentCommand() const;
    // Notes the start of the current attempt at now unless it is already set.
    void beginAttempt(double now);
    // True when the current attempt started 5 s or more before now.
    bool attemptTimedOut(double now) const;
    // The command was started on its channel: the output starts empty.
    void commandStarted();
    // Keeps output read from standard output or error, up to 4096 bytes per command.
    void appendOutput(std::span<const std::uint8_t> bytes);
    // The output kept so far.
    const std::vector<std::uint8_t> &output() const { return output_; }

    // Called at end of stream: parses the output. Returns the reason to end the command with
    // ("not_found_or_unusable_in_ssh_environment", "python3_required"), or nothing when Python 3
    // was found: the capability is then Available and the executable set. logs receives the lines.
    std::optional<std::string> evaluateOutput(std::vector<QMSSOCKS5LogLine> &logs);
    // Ends the current command with reason. Returns whether the next command is to be tried once
    // the channel is released; after the last one, sets the capability (Unavailable for the two
    // reasons above, unchanged for the others) and adds the WARN line.
    bool finishAttempt(const std::string &reason, bool restartRequested, std::vector<QMSSOCKS5LogLine> &logs);
    // After the channel was released: moves to the next command (tryNext) and clears the attempt.
    void advance(bool tryNext);

    PythonCapability capability() const { return capability_; }
    void setCapability(PythonCapability capability) { capability_ = capability; }
    // The version found; empty before.
    const std::string &detectedVersion() const { return version_; }
    // "windows" or "posix"; empty before.
    const std::string &hostType() const { return hostType_; }
    // The interpreter that found Python 3; empty before (then "python3" is used).
    const std::string &executable() const { return executable_; }
    // The localised texts of the INFO and WARN lines (English by default).
    void setLocalizedTexts(std::string detected, std::string failed);

private:
    std::size_t index_ = 0;
    double startedAt_ = 0;
    std::vector<std::uint8_t> output_;
    PythonCapability capability_ = PythonCapability::Unknown;
    std::string version_;
    std::string hostType_;
    std::string executable_;
    std::string detectedText_ = "Remote Python detected.";
    std::string failedText_ = "Remote Python detection failed. Check Python availability in the SSH environment.";
};

// The helper's source text from the application's resources ("udp_relay_helper.py"); nothing
// when the resource is missing or unreadable.
std::optional<std::string> QMSUDPRelayHelperSource();
// The exec command that runs helperSource with interpreter (empty: "python3"): the source is
// passed Base64-encoded inside the command, so no file is written on the server.
std::string QMSUDPRelayHelperCommand(const std::string &interpreter, const std::string &helperSource);

// The helper's banner, written once before any frame.
inline constexpr char QMSUDPRelayBanner[] = "UDPR";
// Largest frame length either side accepts.
inline constexpr std::size_t QMSUDPRelayMaxFrameLength = 66000;
// Smallest frame length accepted from the helper.
inline constexpr std::size_t QMSUDPRelayMinFrameLength = 4;
// Reading from the helper or the client stops while a buffer holds this many bytes.
inline constexpr std::size_t QMSUDPRelayBufferLimit = 262144;
// Datagrams read from the client's relay socket per visit.
inline constexpr int QMSUDPRelayDatagramsPerVisit = 16;
// Seconds (uptime) the helper's channel may take to open, and the helper to answer once open.
inline constexpr double QMSUDPRelayChannelOpenTimeout = 6.0;
inline constexpr double QMSUDPRelayHelperReadyTimeout = 12.0;

enum class QMSUDPRelayBannerStatus { Wait, Ready, Invalid };
// Checks the front of the helper's output for the banner (Ready: remove 4 bytes).
QMSUDPRelayBannerStatus QMSUDPRelayCheckBanner(std::span<const std::uint8_t> input);

// Appends datagram to out as one frame (length prefix, then the datagram).
void QMSUDPRelayAppendFrame(std::vector<std::uint8_t> &out, std::span<const std::uint8_t> datagram);

enum class QMSUDPRelayFrameStatus { NeedMore, Frame, Invalid };
// The frame at the front of input as the helper sent it: Frame with the datagram and the frame's
// total size, NeedMore, or Invalid when the length is below 4 or above 66,000.
struct QMSUDPRelayFrame {
    QMSUDPRelayFrameStatus status = QMSUDPRelayFrameStatus::NeedMore;
    std::span<const std::uint8_t> datagram;
    std::size_t frameSize = 0;
};
QMSUDPRelayFrame QMSUDPRelayNextFrame(std::span<const std::uint8_t> input);
// Takes every complete frame off the front of input, calling deliver with each datagram. Returns
// false when a frame is invalid (the association ends); complete frames before it are delivered.
bool QMSUDPRelayTakeFrames(std::vector<std::uint8_t> &input,
                           const std::function<void(std::span<const std::uint8_t>)> &deliver);

// Whether a datagram from the client may go to the helper: at least 4 bytes, RSV 0 and FRAG 0
// (fragments are not supported and are dropped).
bool QMSUDPRelayIsForwardableClientDatagram(std::span<const std::uint8_t> datagram);

// The header of a SOCKS5 UDP datagram.
struct QMSSOCKS5UDPHeader {
    std::uint8_t fragment = 0;
    std::uint8_t addressType = 0;
    // Dotted IPv4, textual IPv6 or the domain name.
    std::string host;
    std::uint16_t port = 0;
    // Offset of the data behind the header.
    std::size_t headerLength = 0;
};
// Parses the header of datagram; nothing when it is cut short, RSV is not 0, the address type is
// unknown or a name is empty.
std::optional<QMSSOCKS5UDPHeader> QMSSOCKS5ParseUDPHeader(std::span<const std::uint8_t> datagram);
// A datagram with FRAG 0 for an IPv4 or IPv6 address (sockaddr_in / sockaddr_in6) and data;
// nothing for another family.
std::optional<std::vector<std::uint8_t>> QMSSOCKS5EncodeUDPDatagram(const sockaddr *address,
                                                                    std::span<const std::uint8_t> data);
// A datagram with FRAG 0 for a domain name (1 to 255 bytes) and data; nothing for a bad name.
std::optional<std::vector<std::uint8_t>> QMSSOCKS5EncodeUDPDatagram(const std::string &name, std::uint16_t port,
                                                                    std::span<const std::uint8_t> data);

// A UDP association's set-up time-out (state UDPSetup), from uptime seconds (0 = not yet).
struct QMSUDPRelaySetupTimeout {
    bool expired = false;
    // "ssh_channel_open" or "helper_ready".
    std::string stage;
    std::int64_t durationMillis = 0;
};
QMSUDPRelaySetupTimeout QMSUDPRelayCheckSetupTimeout(bool channelOpen, double channelOpenStartedAt,
                                                     double helperStartedAt, double now);
