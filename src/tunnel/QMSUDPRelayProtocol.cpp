/*
 * Turns bytes and timestamps into decisions for a UDP relay that runs as a Python helper on the
 * server, and builds the commands and packets it needs. The probe goes through a fixed list of
 * interpreters: output is collected, evaluated at its end, the attempt is finished with a reason,
 * and advancing then resets the attempt. The interpreter it settles on can start the helper, whose
 * output is checked for a banner and then cut into length-prefixed frames. The SOCKS5 functions
 * read and write the datagrams carried in those frames. Apart from loading the helper's source,
 * the code works on what callers pass in and on the probe's own state.
 */
#include "tunnel/QMSUDPRelayProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"

namespace {

// The statement runs under Python 2 as well as 3, so an old interpreter reports its version
// instead of failing. chr(124) and chr(10) produce the bar and the line feed without a bar, a
// backslash or a nested quote in the command.
constexpr const char *kProbeStatement =
    " -u -c \"import sys,os;sys.stdout.write(sys.version.split()[0]+chr(124)+os.name+chr(10))\"";
constexpr const char *kInterpreters[] = {"python3", "python", "py -3"};
// Must equal the number of entries in kInterpreters, because it bounds the index into the command
// list built from them.
constexpr std::size_t kCommandCount = 3;

// Compiled once, on first use. (?m) lets ^ and $ match at each line, so a login banner before the
// answer does no harm, and the trailing class accepts the carriage return of a Windows line end.
// "3.12.1|posix" and "3.13.0rc1|nt" both match.
const foundation::Regex &environmentPattern() {
    static const foundation::Regex pattern = [] {
        auto compiled = foundation::Regex::compile(
            "(?m)^([0-9]+\\.[0-9]+(?:\\.[0-9]+)?(?:[a-zA-Z]+[0-9]+)?)\\|(nt|posix)[ \\t\\r]*$");
        return compiled ? std::move(*compiled) : foundation::Regex();
    }();
    return pattern;
}

// Needs at least 4 bytes; the caller checks. Each byte is widened to 32 bits before the shift,
// since a plain byte would become a signed int and a high first byte would reach its sign bit.
std::uint32_t readLength(std::span<const std::uint8_t> input) {
    return (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) | (std::uint32_t{input[2]} << 8) |
           std::uint32_t{input[3]};
}

// Takes the port in host order and writes the high byte first, so 443 becomes 01 BB.
void appendPortAndData(std::vector<std::uint8_t> &out, std::uint16_t port, std::span<const std::uint8_t> data) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

std::vector<std::string> QMSRemotePythonVersionCommands() {
    std::vector<std::string> commands;
    for (const char *interpreter : kInterpreters) commands.push_back(std::string(interpreter) + kProbeStatement);
    return commands;
}

std::optional<QMSRemotePythonEnvironmentInfo> QMSRemotePythonEnvironment(std::span<const std::uint8_t> output) {
    std::string_view bytes(reinterpret_cast<const char *>(output.data()), output.size());
    auto text = foundation::text::decode(bytes, "UTF-8", true);
    if (!text) return std::nullopt;
    auto match = environmentPattern().firstMatch(*text);
    if (!match) return std::nullopt;
    QMSRemotePythonEnvironmentInfo info;
    info.version = match->group(*text, 1);
    // The pattern admits only "nt" and "posix", so whatever is not "nt" is "posix".
    info.host = match->group(*text, 2) == "nt" ? "windows" : "posix";
    return info;
}

// Cuts at the options rather than at the first space, so "py -3 -u -c ..." gives "py -3" with its
// version switch kept. A command without them comes back whole.
std::string QMSRemotePythonExecutableOfCommand(const std::string &command) {
    auto at = command.find(" -u -c ");
    return at == std::string::npos ? command : command.substr(0, at);
}

std::string QMSRemotePythonProbe::currentCommand() const {
    return QMSRemotePythonVersionCommands()[index_ < kCommandCount ? index_ : kCommandCount - 1];
}

void QMSRemotePythonProbe::beginAttempt(double now) {
    // 0 stands for "not started". Repeated calls keep the first time, so polling does not extend
    // the limit.
    if (startedAt_ == 0) startedAt_ = now;
}

bool QMSRemotePythonProbe::attemptTimedOut(double now) const {
    return startedAt_ != 0 && now - startedAt_ >= kAttemptTimeout;
}

void QMSRemotePythonProbe::commandStarted() { output_.clear(); }

void QMSRemotePythonProbe::appendOutput(std::span<const std::uint8_t> bytes) {
    // The inner minimum keeps the unsigned subtraction from wrapping. With 4000 bytes kept and 200
    // arriving, room is 96, so 96 are stored and the rest dropped.
    std::size_t room = kOutputLimit - std::min(kOutputLimit, output_.size());
    std::size_t take = std::min(room, bytes.size());
    output_.insert(output_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

std::optional<std::string> QMSRemotePythonProbe::evaluateOutput(std::vector<QMSSOCKS5LogLine> &logs) {
    auto info = QMSRemotePythonEnvironment(output_);
    if (!info) return std::string("not_found_or_unusable_in_ssh_environment");
    // Stored before the version is judged, so that finishAttempt can still report a Python that
    // was found but is too old.
    version_ = info->version;
    hostType_ = info->host;
    // Tests the prefix including the dot: "3.11.4" passes, "2.7.18" does not.
    const bool python3 = version_.rfind("3.", 0) == 0;
    logs.push_back({"INFO", "event=remote_python_detection installed=true command=\"" + currentCommand() +
                                "\" version=" + version_ + " host_type=" + hostType_ +
                                " python3_usable=" + (python3 ? "true" : "false") + " message=" + detectedText_});
    if (!python3) return std::string("python3_required");
    capability_ = PythonCapability::Available;
    // Derived from the current index, so this has to happen before advance moves it.
    executable_ = QMSRemotePythonExecutableOfCommand(currentCommand());
    logs.push_back({"INFO", "event=socks5_udp_python3_available host_type=" + hostType_ + " relay_verified=false"});
    return std::nullopt;
}

bool QMSRemotePythonProbe::finishAttempt(const std::string &reason, bool restartRequested,
                                         std::vector<QMSSOCKS5LogLine> &logs) {
    // Another command follows only if Python 3 has not been found, one is left and no restart is
    // wanted: index 1 gives 2 < 3 and goes on, index 2 stops. The index itself stays put until
    // advance, so the log line below names the command that just ended.
    const bool tryNext =
        capability_ != PythonCapability::Available && index_ + 1 < kCommandCount && !restartRequested;
    logs.push_back({"DEBUG", "event=remote_python_probe command=\"" + currentCommand() + "\" result=" + reason});
    if (!tryNext && capability_ != PythonCapability::Available) {
        // These two reasons come from an actual answer about Python. Any other reason, such as a
        // time-out, proves nothing about the server, so the capability keeps its value.
        if (reason == "not_found_or_unusable_in_ssh_environment" || reason == "python3_required")
            capability_ = PythonCapability::Unavailable;
        // The version survives from earlier commands: if "python" reported 2.7.18 and "py -3" then
        // found nothing, the line still says installed=true with 2.7.18.
        const bool detected = !version_.empty();
        logs.push_back({"WARN", "event=remote_python_detection installed=" + std::string(detected ? "true" : "unknown") +
                                    " version=" + (detected ? version_ : "unknown") +
                                    " host_type=" + (hostType_.empty() ? "unknown" : hostType_) +
                                    " python3_usable=false reason=" + reason + " message=" + failedText_});
    }
    return tryNext;
}

void QMSRemotePythonProbe::advance(bool tryNext) {
    output_.clear();
    if (tryNext && index_ + 1 < kCommandCount) ++index_;
    // Back to "not started", so the next beginAttempt gives the next command its full time.
    startedAt_ = 0;
}

void QMSRemotePythonProbe::setLocalizedTexts(std::string detected, std::string failed) {
    detectedText_ = std::move(detected);
    failedText_ = std::move(failed);
}

std::optional<std::string> QMSUDPRelayHelperSource() {
    std::string path = foundation::Bundle::main().pathForResource("udp_relay_helper", "py");
    if (path.empty()) return std::nullopt;
    auto text = foundation::readFile(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The interpreter goes in unquoted, so that "py -3" reaches the shell as a program and its
// argument.
std::string QMSUDPRelayHelperCommand(const std::string &interpreter, const std::string &helperSource) {
    // Base64 has no quote, dollar or backslash, so the server's shell passes it through as is.
    return (interpreter.empty() ? std::string("python3") : interpreter) +
           " -u -c \"import base64;exec(base64.b64decode('" + foundation::base64Encode(helperSource) + "'))\"";
}

QMSUDPRelayBannerStatus QMSUDPRelayCheckBanner(std::span<const std::uint8_t> input) {
    if (input.size() < 4) return QMSUDPRelayBannerStatus::Wait;
    // Compares 4 bytes, leaving out the terminating zero of the banner constant, which is not part
    // of the comparison.
    return std::memcmp(input.data(), QMSUDPRelayBanner, 4) == 0 ? QMSUDPRelayBannerStatus::Ready
                                                                  : QMSUDPRelayBannerStatus::Invalid;
}

// The length counts the datagram alone, not its own 4 bytes: 300 bytes are preceded by 00 00 01
// 2C.
void QMSUDPRelayAppendFrame(std::vector<std::uint8_t> &out, std::span<const std::uint8_t> datagram) {
    const auto length = static_cast<std::uint32_t>(datagram.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), datagram.begin(), datagram.end());
}

QMSUDPRelayFrame QMSUDPRelayNextFrame(std::span<const std::uint8_t> input) {
    QMSUDPRelayFrame frame;
    if (input.size() < 4) return frame;
    const std::uint32_t length = readLength(input);
    // Judged before waiting for the body; otherwise a nonsense length would leave the caller
    // waiting for bytes that may never come.
    if (length < QMSUDPRelayMinFrameLength || length > QMSUDPRelayMaxFrameLength) {
        frame.status = QMSUDPRelayFrameStatus::Invalid;
        return frame;
    }
    // The subtraction cannot wrap, as at least 4 bytes are present. A length of 10 needs 14 bytes
    // in all, which is also the frameSize returned below.
    if (input.size() - 4 < length) return frame;
    frame.status = QMSUDPRelayFrameStatus::Frame;
    // A view into input, not a copy: it is valid only until that buffer changes.
    frame.datagram = input.subspan(4, length);
    frame.frameSize = std::size_t{length} + 4;
    return frame;
}

bool QMSUDPRelayTakeFrames(std::vector<std::uint8_t> &input,
                           const std::function<void(std::span<const std::uint8_t>)> &deliver) {
    std::size_t offset = 0;
    bool valid = true;
    for (;;) {
        auto frame = QMSUDPRelayNextFrame(std::span<const std::uint8_t>(input).subspan(offset));
        if (frame.status == QMSUDPRelayFrameStatus::NeedMore) break;
        if (frame.status == QMSUDPRelayFrameStatus::Invalid) {
            valid = false;
            break;
        }
        // The datagram points into input, so deliver must not change that vector and must copy
        // whatever it wants to keep.
        deliver(frame.datagram);
        offset += frame.frameSize;
    }
    // Removing all delivered frames in one go avoids shifting the buffer once per frame. A partial
    // frame stays at the front for the next call, and so does an invalid one, which makes a
    // repeated call return false again.
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(offset));
    return valid;
}

bool QMSUDPRelayIsForwardableClientDatagram(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= 4 && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0;
}

std::optional<QMSSOCKS5UDPHeader> QMSSOCKS5ParseUDPHeader(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0) return std::nullopt;
    QMSSOCKS5UDPHeader header;
    // Reported, not rejected: a caller that cannot handle fragments has to check it.
    header.fragment = datagram[2];
    header.addressType = datagram[3];
    std::size_t portOffset;
    if (header.addressType == QMSSOCKS5AddressIPv4) {
        // 4 fixed bytes, 4 of address and 2 of port; the IPv6 case below needs 4 + 16 + 2 = 22 in
        // the same way.
        if (datagram.size() < 10) return std::nullopt;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, datagram.data() + 4, text, sizeof text);
        header.host = text;
        portOffset = 8;
    } else if (header.addressType == QMSSOCKS5AddressIPv6) {
        if (datagram.size() < 22) return std::nullopt;
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, datagram.data() + 4, text, sizeof text);
        header.host = text;
        portOffset = 20;
    } else if (header.addressType == QMSSOCKS5AddressDomain) {
        if (datagram.size() < 5) return std::nullopt;
        const std::size_t length = datagram[4];
        // The name starts at offset 5 and 2 port bytes must follow. An 11-byte name needs 18
        // bytes, with its port at offset 16 and the data at 18.
        if (length == 0 || datagram.size() < 5 + length + 2) return std::nullopt;
        header.host.assign(datagram.begin() + 5, datagram.begin() + 5 + static_cast<std::ptrdiff_t>(length));
        portOffset = 5 + length;
    } else {
        return std::nullopt;
    }
    header.port = static_cast<std::uint16_t>((datagram[portOffset] << 8) | datagram[portOffset + 1]);
    header.headerLength = portOffset + 2;
    return header;
}

std::optional<std::vector<std::uint8_t>> QMSSOCKS5EncodeUDPDatagram(const sockaddr *address,
                                                                    std::span<const std::uint8_t> data) {
    if (!address) return std::nullopt;
    std::vector<std::uint8_t> out{0, 0, 0};
    if (address->sa_family == AF_INET) {
        // Copied out instead of cast, so the caller's address needs no particular alignment. It
        // must really be as large as its family says.
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        out.push_back(QMSSOCKS5AddressIPv4);
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(&in.sin_addr);
        out.insert(out.end(), bytes, bytes + 4);
        appendPortAndData(out, ntohs(in.sin_port), data);
        return out;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        out.push_back(QMSSOCKS5AddressIPv6);
        out.insert(out.end(), in6.sin6_addr.s6_addr, in6.sin6_addr.s6_addr + 16);
        appendPortAndData(out, ntohs(in6.sin6_port), data);
        return out;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> QMSSOCKS5EncodeUDPDatagram(const std::string &name, std::uint16_t port,
                                                                    std::span<const std::uint8_t> data) {
    // The name's length travels in a single byte, hence the limit of 255.
    if (name.empty() || name.size() > 255) return std::nullopt;
    std::vector<std::uint8_t> out{0, 0, 0, QMSSOCKS5AddressDomain, static_cast<std::uint8_t>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    appendPortAndData(out, port, data);
    return out;
}

QMSUDPRelaySetupTimeout QMSUDPRelayCheckSetupTimeout(bool channelOpen, double channelOpenStartedAt,
                                                     double helperStartedAt, double now) {
    QMSUDPRelaySetupTimeout timeout;
    // Only one stage is timed at once: the opening of the channel, then the helper's answer with
    // its own start and limit.
    const double start = channelOpen ? helperStartedAt : channelOpenStartedAt;
    const double limit = channelOpen ? QMSUDPRelayHelperReadyTimeout : QMSUDPRelayChannelOpenTimeout;
    // A stage that has not started cannot expire, and reaching the limit exactly is still in time.
    // A channel opening since 100.0 has not expired at 106.0; at 106.5 it has, with a duration of
    // 6500 ms.
    if (start == 0 || now - start <= limit) return timeout;
    timeout.expired = true;
    timeout.stage = channelOpen ? "helper_ready" : "ssh_channel_open";
    timeout.durationMillis = static_cast<std::int64_t>((now - start) * 1000.0);
    return timeout;
}
