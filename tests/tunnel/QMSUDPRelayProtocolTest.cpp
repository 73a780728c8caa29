// The UDP relay's probe, helper command, frames, datagram header and local relay socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/Identifiers.h"
#include "tunnel/QMSUDPRelayProtocol.h"
#include "tunnel/QMSUDPRelaySocket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Copies text byte for byte, so a case can also carry bytes that are not valid UTF-8.
Bytes frameBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RemotePythonCommands, AreTriedInOrderWithThePrintingStatement) {
    auto commands = QMSRemotePythonVersionCommands();
    // The statement prints version, bar and os.name on one line, such as "3.11.2|posix". chr(124)
    // and chr(10) stand for the bar and the newline, so neither a pipe sign nor a further quote
    // has to survive the remote shell's quoting. The -u option keeps Python from buffering the
    // output.
    const std::string statement =
        " -u -c \"import sys,os;sys.stdout.write(sys.version.split()[0]+chr(124)+os.name+chr(10))\"";
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], "python3" + statement);
    EXPECT_EQ(commands[1], "python" + statement);
    EXPECT_EQ(commands[2], "py -3" + statement);
    // The executable may itself hold a space: cutting this command at its first space would give
    // "py" and lose the -3.
    EXPECT_EQ(QMSRemotePythonExecutableOfCommand(commands[2]), "py -3");
}

// Output comes from a login environment, so noise around the answer is normal. A line fits when
// its left part is a dotted version starting with a digit and its right part is a known os.name,
// and unfitting lines before it are skipped.
TEST(RemotePythonEnvironment, ParsesTheFirstFittingLine) {
    struct Case {
        std::string output;
        bool found;
        std::string version;
        std::string host;
    };
    for (const auto &c : {
             // "nt" is reported as "windows", and trailing blanks or a carriage return are
             // ignored. "Last login: x|posix" has the bar and the host but no version, so the
             // search goes on to 3.9.18. Python 2.7.18 parses too, because refusing it is the
             // probe's task. A bare "3", a leading "v" or a host with an extra letter does not
             // fit.
             Case{"3.11.2|posix\n", true, "3.11.2", "posix"},
             Case{"3.12|nt\r\n", true, "3.12", "windows"},
             Case{"3.13.0rc1|posix \t\n", true, "3.13.0rc1", "posix"},
             Case{"Welcome to host\nLast login: x|posix\n3.9.18|posix\n", true, "3.9.18", "posix"},
             Case{"2.7.18|posix\n", true, "2.7.18", "posix"},
             Case{"3.11.2|posix", true, "3.11.2", "posix"},
             Case{"3.11.2|darwin\n", false, "", ""},
             Case{"v3.11|posix\n", false, "", ""},
             Case{"3|posix\n", false, "", ""},
             Case{"3.11.2|posixx\n", false, "", ""},
             Case{"sh: python3: not found\n", false, "", ""},
             Case{"", false, "", ""},
             Case{"3.11.2|posix\n\xff\n", false, "", ""},  // not UTF-8 as a whole
         }) {
        auto info = QMSRemotePythonEnvironment(frameBytes(c.output));
        // The assertion ends the test at the first case that differs and prints its output, since
        // an info that is wrongly missing or present leaves nothing useful to compare.
        ASSERT_EQ(info.has_value(), c.found) << c.output;
        if (info) {
            EXPECT_EQ(info->version, c.version);
            EXPECT_EQ(info->host, c.host);
        }
    }
}

// Walks one attempt through the order of calls the probe expects: commandStarted, appendOutput,
// evaluateOutput, then finishAttempt and advance if a reason came back. An empty result from
// evaluateOutput means success.
TEST(RemotePythonProbe, FindsPython3WithTheSecondCommand) {
    QMSRemotePythonProbe probe;
    std::vector<QMSSOCKS5LogLine> logs;
    probe.commandStarted();
    probe.appendOutput(frameBytes("sh: 1: python3: not found\n"));
    auto reason = probe.evaluateOutput(logs);
    ASSERT_EQ(reason, "not_found_or_unusable_in_ssh_environment");
    // True means that another command is left to try. One failed command proves nothing about the
    // others, so the capability stays Unknown until the list is used up.
    EXPECT_TRUE(probe.finishAttempt(*reason, false, logs));
    EXPECT_EQ(probe.capability(), PythonCapability::Unknown);
    probe.advance(true);
    EXPECT_EQ(probe.commandIndex(), 1u);

    probe.commandStarted();
    probe.appendOutput(frameBytes("3.11.2|posix\n"));
    EXPECT_FALSE(probe.evaluateOutput(logs).has_value());
    EXPECT_EQ(probe.capability(), PythonCapability::Available);
    // The executable is the one from the command that worked, here index 1, so the helper can
    // later be started with the same interpreter.
    EXPECT_EQ(probe.executable(), "python");
    EXPECT_EQ(probe.hostType(), "posix");
    // Guards the indexing below. The failed attempt adds one line and the successful one adds two.
    // The last line says relay_verified=false because a version answer does not show that the
    // helper runs.
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs[0].message, "event=remote_python_probe command=\"" + QMSRemotePythonVersionCommands()[0] +
                                   "\" result=not_found_or_unusable_in_ssh_environment");
    EXPECT_EQ(logs[1].message, "event=remote_python_detection installed=true command=\"" +
                                   QMSRemotePythonVersionCommands()[1] +
                                   "\" version=3.11.2 host_type=posix python3_usable=true message=Remote Python detected.");
    EXPECT_EQ(logs[2].message, "event=socks5_udp_python3_available host_type=posix relay_verified=false");
}

// Python 2 answers each of the three commands, so the host has a Python but not a usable one. That
// is a firm result, unlike a timeout, and it ends as Unavailable.
TEST(RemotePythonProbe, OnlyPython2EndsUnavailableAfterTheThirdCommand) {
    QMSRemotePythonProbe probe;
    std::vector<QMSSOCKS5LogLine> logs;
    for (int i = 0; i < 3; ++i) {
        probe.commandStarted();
        probe.appendOutput(frameBytes("2.7.18|posix\n"));
        auto reason = probe.evaluateOutput(logs);
        ASSERT_EQ(reason, "python3_required");
        bool next = probe.finishAttempt(*reason, false, logs);
        // With three commands, the attempts at i = 0 and i = 1 leave another one to try, while i =
        // 2 is the last and returns false.
        EXPECT_EQ(next, i < 2);
        probe.advance(next);
    }
    EXPECT_EQ(probe.capability(), PythonCapability::Unavailable);
    EXPECT_EQ(logs.back().level, "WARN");
    // The summary keeps the version and host that were parsed, so the log tells an old Python from
    // a missing one.
    EXPECT_EQ(logs.back().message,
              "event=remote_python_detection installed=true version=2.7.18 host_type=posix python3_usable=false "
              "reason=python3_required message=Remote Python detection failed. Check Python availability in the SSH "
              "environment.");
}

TEST(RemotePythonProbe, ChannelFailuresLeaveTheCapabilityUnknown) {
    QMSRemotePythonProbe probe;
    std::vector<QMSSOCKS5LogLine> logs;
    // The second argument marks the restart. Two more commands would be left here, yet the result
    // is false. A timeout says nothing about Python itself, so the capability stays Unknown and
    // the log fields read "unknown".
    EXPECT_FALSE(probe.finishAttempt("probe_timeout", true, logs)) << "a restart stops the probe";
    EXPECT_EQ(probe.capability(), PythonCapability::Unknown);
    EXPECT_EQ(logs.back().message,
              "event=remote_python_detection installed=unknown version=unknown host_type=unknown python3_usable=false "
              "reason=probe_timeout message=Remote Python detection failed. Check Python availability in the SSH "
              "environment.");
}

TEST(RemotePythonProbe, KeepsAtMost4096BytesAndTimesOutAfter5Seconds) {
    QMSRemotePythonProbe probe;
    probe.commandStarted();
    probe.appendOutput(Bytes(4000, 'x'));
    // The two chunks make 5000 bytes, 904 over the limit. The chunk that crosses the limit is not
    // refused as a whole: the output ends at 4096 bytes with a 'y' from it.
    probe.appendOutput(Bytes(1000, 'y'));
    EXPECT_EQ(probe.output().size(), 4096u);
    EXPECT_EQ(probe.output().back(), 'y');

    // No attempt has begun yet, so there is no start time to measure from.
    EXPECT_FALSE(probe.attemptTimedOut(100));
    probe.beginAttempt(100);
    // The deadline stays at 100 + 5 = 105. Had this call moved the start to 103, the check at 105
    // would see 2 seconds and not expire.
    probe.beginAttempt(103);  // the first start counts
    EXPECT_FALSE(probe.attemptTimedOut(104.9));
    EXPECT_TRUE(probe.attemptTimedOut(105));
    // Advancing forgets the start time, even with no next command. Otherwise the check at 200
    // would measure 100 seconds and report a timeout.
    probe.advance(false);
    EXPECT_FALSE(probe.attemptTimedOut(200));
}

TEST(UDPRelayHelperCommand, EmbedsTheSourceAsBase64) {
    const std::string source = "print('hi')\n";
    // An empty executable falls back to python3.
    auto command = QMSUDPRelayHelperCommand("", source);
    const std::string prefix = "python3 -u -c \"import base64;exec(base64.b64decode('";
    // rfind with position 0 can match only at the start, so this is a test for the prefix. It also
    // makes sure that the substr calls below stay within the command.
    ASSERT_EQ(command.rfind(prefix, 0), 0u);
    ASSERT_EQ(command.substr(command.size() - 4), "'))\"");
    auto encoded = command.substr(prefix.size(), command.size() - prefix.size() - 4);
    // The encoded source sits in single quotes inside a double-quoted shell argument. A quote,
    // dollar sign, backtick, backslash or newline in it could end the string early or be changed
    // by the shell.
    EXPECT_EQ(encoded.find_first_of("\n'\"$`\\"), std::string::npos);
    auto decoded = foundation::base64Decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), source);
    EXPECT_EQ(QMSUDPRelayHelperCommand("py -3", source).rfind("py -3 -u -c ", 0), 0u);
}

// Three matching bytes may still become the banner, so the caller waits for more. Text in front of
// the banner is not skipped: a login message makes the stream Invalid.
TEST(UDPRelayBanner, MustBeTheFirstFourBytes) {
    EXPECT_EQ(QMSUDPRelayCheckBanner(frameBytes("UDP")), QMSUDPRelayBannerStatus::Wait);
    EXPECT_EQ(QMSUDPRelayCheckBanner(frameBytes("UDPR")), QMSUDPRelayBannerStatus::Ready);
    EXPECT_EQ(QMSUDPRelayCheckBanner(frameBytes("UDPR\0\0\0\4")), QMSUDPRelayBannerStatus::Ready);
    EXPECT_EQ(QMSUDPRelayCheckBanner(frameBytes("Last login\nUDPR")), QMSUDPRelayBannerStatus::Invalid);
}

// Builds a frame with a big-endian length and a body whose size is chosen separately, so the two
// can disagree. For example, frame(4, 3) gives 0, 0, 0, 4 and three filler bytes: one byte short.
Bytes frame(std::uint32_t length, std::size_t bodyBytes) {
    Bytes out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.resize(4 + bodyBytes, 0xAB);
    return out;
}

TEST(UDPRelayFrames, LengthBoundsAndCompleteness) {
    struct Case {
        Bytes input;
        QMSUDPRelayFrameStatus status;
        std::size_t frameSize;
    };
    // Lengths from 4 to 66000 are accepted. A length outside that range is Invalid from the four
    // header bytes alone, even with no body yet, so a bad stream is not waited on. frameSize
    // counts the header as well: length 4 gives 8. In the last case 24 bytes are present but 14
    // belong to the frame, and the other 10 are left for the next one.
    for (const auto &c : {
             Case{{}, QMSUDPRelayFrameStatus::NeedMore, 0},
             Case{{0, 0, 0}, QMSUDPRelayFrameStatus::NeedMore, 0},
             Case{frame(3, 3), QMSUDPRelayFrameStatus::Invalid, 0},
             Case{frame(0, 0), QMSUDPRelayFrameStatus::Invalid, 0},
             Case{frame(66001, 0), QMSUDPRelayFrameStatus::Invalid, 0},
             Case{frame(0xFFFFFFFF, 0), QMSUDPRelayFrameStatus::Invalid, 0},
             Case{frame(4, 3), QMSUDPRelayFrameStatus::NeedMore, 0},
             Case{frame(4, 4), QMSUDPRelayFrameStatus::Frame, 8},
             Case{frame(66000, 65999), QMSUDPRelayFrameStatus::NeedMore, 0},
             Case{frame(66000, 66000), QMSUDPRelayFrameStatus::Frame, 66004},
             Case{frame(10, 20), QMSUDPRelayFrameStatus::Frame, 14},
         }) {
        auto f = QMSUDPRelayNextFrame(c.input);
        EXPECT_EQ(f.status, c.status) << c.input.size();
        EXPECT_EQ(f.frameSize, c.frameSize);
        if (f.status == QMSUDPRelayFrameStatus::Frame) {
            // The datagram is the body without the four length bytes.
            EXPECT_EQ(f.datagram.size(), c.frameSize - 4);
        }
    }
}

TEST(UDPRelayFrames, EncodedFramesDecodeInOrderAndLeaveAPartialTail) {
    Bytes buffer;
    Bytes first{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'a'};
    Bytes second{0, 0, 0, 3, 1, 'x', 0, 7};
    QMSUDPRelayAppendFrame(buffer, first);
    QMSUDPRelayAppendFrame(buffer, second);
    // The tail announces 50 bytes but brings 10, so it has to stay in the buffer. The frames
    // before it take 4 + 11 and 4 + 8 bytes, and the 14 bytes of the tail remain.
    Bytes tail = frame(50, 10);
    buffer.insert(buffer.end(), tail.begin(), tail.end());
    std::vector<Bytes> delivered;
    // The callback copies each datagram, so the checks below do not depend on how long the range
    // it was handed stays valid.
    EXPECT_TRUE(QMSUDPRelayTakeFrames(buffer, [&](auto d) { delivered.emplace_back(d.begin(), d.end()); }));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], first);
    EXPECT_EQ(delivered[1], second);
    EXPECT_EQ(buffer, tail);

    Bytes bad;
    QMSUDPRelayAppendFrame(bad, first);
    Bytes invalid = frame(3, 3);
    bad.insert(bad.end(), invalid.begin(), invalid.end());
    delivered.clear();
    // False reports the broken length, but the good frame in front of it has already been
    // delivered by then.
    EXPECT_FALSE(QMSUDPRelayTakeFrames(bad, [&](auto d) { delivered.emplace_back(d.begin(), d.end()); }));
    EXPECT_EQ(delivered.size(), 1u);
}

TEST(UDPRelayClientDatagrams, OnlyUnfragmentedWithZeroReservedBytes) {
    // Four bytes are enough for this check, which looks at the reserved and fragment bytes and not
    // at the address: nothing follows the address type here.
    EXPECT_TRUE(QMSUDPRelayIsForwardableClientDatagram(Bytes{0, 0, 0, 1}));
    EXPECT_FALSE(QMSUDPRelayIsForwardableClientDatagram(Bytes{0, 0, 0}));
    EXPECT_FALSE(QMSUDPRelayIsForwardableClientDatagram(Bytes{0, 0, 1, 1, 1, 2, 3, 4, 0, 53}));  // FRAG 1
    EXPECT_FALSE(QMSUDPRelayIsForwardableClientDatagram(Bytes{0, 1, 0, 1}));
    EXPECT_FALSE(QMSUDPRelayIsForwardableClientDatagram(Bytes{1, 0, 0, 1}));
}

TEST(SOCKS5UDPHeader, ParsesAndRejects) {
    struct Case {
        Bytes datagram;
        bool ok;
        std::string host;
        std::uint16_t port;
        std::size_t headerLength;
        std::uint8_t fragment;
    };
    // An IPv6 header takes 4 + 16 + 2 = 22 bytes. The port is big-endian: 0x01BB is 256 + 187 =
    // 443.
    Bytes v6{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
    // An IPv4 header is 4 + 4 + 2 = 10 bytes, and the name "dns" also gives 4 + 1 + 3 + 2 = 10. A
    // fragment number is reported, not refused, so callers must look at it themselves. Refused are
    // an empty name, a name length that leaves no room for the port, a port cut to one byte,
    // address type 2, a nonzero reserved byte and a datagram of three bytes.
    for (const auto &c : {
             Case{{0, 0, 0, 1, 8, 8, 4, 4, 0, 53, 'q'}, true, "8.8.4.4", 53, 10, 0},
             Case{{0, 0, 2, 1, 8, 8, 4, 4, 0, 53}, true, "8.8.4.4", 53, 10, 2},
             Case{v6, true, "::1", 443, 22, 0},
             Case{{0, 0, 0, 3, 3, 'd', 'n', 's', 0, 53}, true, "dns", 53, 10, 0},
             Case{{0, 0, 0, 3, 0, 0, 53}, false, "", 0, 0, 0},
             Case{{0, 0, 0, 3, 5, 'd', 'n', 's', 0, 53}, false, "", 0, 0, 0},
             Case{{0, 0, 0, 1, 8, 8, 4, 4, 0}, false, "", 0, 0, 0},
             Case{{0, 0, 0, 2, 8, 8, 4, 4, 0, 53}, false, "", 0, 0, 0},
             Case{{0, 1, 0, 1, 8, 8, 4, 4, 0, 53}, false, "", 0, 0, 0},
             Case{{0, 0, 0}, false, "", 0, 0, 0},
         }) {
        auto header = QMSSOCKS5ParseUDPHeader(c.datagram);
        ASSERT_EQ(header.has_value(), c.ok) << c.datagram.size();
        if (!header) continue;
        EXPECT_EQ(header->host, c.host);
        EXPECT_EQ(header->port, c.port);
        EXPECT_EQ(header->headerLength, c.headerLength);
        EXPECT_EQ(header->fragment, c.fragment);
    }
}

TEST(SOCKS5UDPHeader, EncodesWhatItParses) {
    Bytes data = frameBytes("payload");
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(5353);
    inet_pton(AF_INET, "10.1.2.3", &in.sin_addr);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(53);
    inet_pton(AF_INET6, "fe80::2", &in6.sin6_addr);
    auto v4 = QMSSOCKS5EncodeUDPDatagram(reinterpret_cast<sockaddr *>(&in), data);
    auto v6 = QMSSOCKS5EncodeUDPDatagram(reinterpret_cast<sockaddr *>(&in6), data);
    auto name = QMSSOCKS5EncodeUDPDatagram("example.net", 123, data);
    // All three results are dereferenced in the loop below, so they must hold a value first.
    ASSERT_TRUE(v4 && v6 && name);
    for (auto [datagram, host, port] : {std::tuple{*v4, "10.1.2.3", 5353}, std::tuple{*v6, "fe80::2", 53},
                                        std::tuple{*name, "example.net", 123}}) {
        auto header = QMSSOCKS5ParseUDPHeader(datagram);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->host, host);
        EXPECT_EQ(header->port, port);
        // headerLength is the offset of the payload: 10 for IPv4, 22 for IPv6 and 4 + 1 + 11 + 2 =
        // 18 for example.net.
        EXPECT_EQ(Bytes(datagram.begin() + static_cast<long>(header->headerLength), datagram.end()), data);
    }
    // The length of a name is a single byte, so 255 is the longest that fits. An empty name is
    // refused here just as the parser refuses it.
    EXPECT_FALSE(QMSSOCKS5EncodeUDPDatagram(std::string(256, 'a'), 1, data));
    EXPECT_FALSE(QMSSOCKS5EncodeUDPDatagram("", 1, data));
}

// The arguments are whether the channel is open, when setup started, when the channel opened and
// the present time, in seconds. Each stage has its own limit and its own clock.
TEST(UDPRelaySetupTimeout, ChannelOpenThenHelperReady) {
    EXPECT_FALSE(QMSUDPRelayCheckSetupTimeout(false, 0, 0, 1e6).expired) << "a start of 0 never times out";
    EXPECT_FALSE(QMSUDPRelayCheckSetupTimeout(false, 100, 0, 106.0).expired);
    // 6.0 seconds were still in time, 6.5 are not. The duration is (106.5 - 100) * 1000 = 6500.
    auto open = QMSUDPRelayCheckSetupTimeout(false, 100, 0, 106.5);
    EXPECT_TRUE(open.expired);
    EXPECT_EQ(open.stage, "ssh_channel_open");
    EXPECT_EQ(open.durationMillis, 6500);
    EXPECT_FALSE(QMSUDPRelayCheckSetupTimeout(true, 100, 103, 115.0).expired);
    // Once the channel is open, time counts from 103, not from 100: 115.25 - 103 gives 12250 ms,
    // where the first start would give 15250. Twelve seconds exactly are still allowed.
    auto ready = QMSUDPRelayCheckSetupTimeout(true, 100, 103, 115.25);
    EXPECT_TRUE(ready.expired);
    EXPECT_EQ(ready.stage, "helper_ready");
    EXPECT_EQ(ready.durationMillis, 12250);
}

TEST(UDPRelayLoopback, AddressFamiliesAndMappedForms) {
    struct Case {
        int family;
        const char *address;
        bool loopback;
    };
    for (const auto &c : {Case{AF_INET, "127.0.0.1", true}, Case{AF_INET, "127.255.1.9", true},
                          Case{AF_INET, "128.0.0.1", false}, Case{AF_INET, "10.0.0.1", false},
                          Case{AF_INET, "0.0.0.0", false}, Case{AF_INET6, "::1", true}, Case{AF_INET6, "::", false},
                          Case{AF_INET6, "::ffff:127.0.0.2", true}, Case{AF_INET6, "::ffff:192.168.0.1", false},
                          Case{AF_INET6, "fe80::1", false}}) {
        // sockaddr_storage is large and aligned enough for both families, and the length passed on
        // is that of the family actually filled in.
        sockaddr_storage storage{};
        socklen_t length;
        if (c.family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, c.address, &in->sin_addr);
            length = sizeof(sockaddr_in);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.address, &in6->sin6_addr);
            length = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(QMSIsLoopbackAddress(reinterpret_cast<sockaddr *>(&storage), length), c.loopback) << c.address;
    }
    EXPECT_FALSE(QMSIsLoopbackAddress(nullptr, 0));
}

}  // namespace
