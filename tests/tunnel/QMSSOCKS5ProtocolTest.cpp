// The SOCKS5 server handshake, replies, admission and time-outs as the engine applies them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/QMSSOCKS5Protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Action = QMSSOCKS5HandshakeAction;
using State = QMSSOCKS5State;

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kGreeting{5, 1, 0};
const Bytes kMethodAccepted{5, 0};
Bytes socksReply(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }
Bytes domainRequest(std::uint8_t command, const std::string &name, std::uint16_t port) {
    Bytes out{5, command, 0, 3, static_cast<std::uint8_t>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    return out;
}

struct HandshakeCase {
    const char *name;
    State state;
    Bytes input;
    Action action;
    State after;
    Bytes reply;
    std::string reason;
    std::string log;  // expected log message (empty: none)
};

class SOCKS5HandshakeTable : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(SOCKS5HandshakeTable, GivesExpectedReplyStateAndReason) {
    const auto &c = GetParam();
    auto step = QMSSOCKS5ProcessHandshake(c.state, c.input);
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.state, c.after);
    EXPECT_EQ(step.reply, c.reply);
    EXPECT_EQ(step.closeReason, c.reason);
    EXPECT_EQ(step.closeAfterLocalWrite, c.action == Action::Finish);
    EXPECT_EQ(step.log.message, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SOCKS5HandshakeTable,
    ::testing::Values(
        HandshakeCase{"Empty", State::Greeting, {}, Action::Wait, State::Greeting, {}, "", ""},
        HandshakeCase{"OneByte", State::Greeting, {5}, Action::Wait, State::Greeting, {}, "", ""},
        HandshakeCase{"MethodsCutShort", State::Greeting, {5, 3, 0, 1}, Action::Wait, State::Greeting, {}, "", ""},
        HandshakeCase{"UserPasswordOnly", State::Greeting, {5, 1, 2}, Action::Finish, State::None, {5, 0xFF},
                      "socks5_no_acceptable_auth_method", "event=socks5_greeting_rejected reason=no_acceptable_auth_method"},
        HandshakeCase{"ZeroMethods", State::Greeting, {5, 0}, Action::Finish, State::None, {5, 0xFF},
                      "socks5_no_acceptable_auth_method", "event=socks5_greeting_rejected reason=no_acceptable_auth_method"},
        HandshakeCase{"Version4", State::Greeting, {4, 1, 0}, Action::Finish, State::None, {5, 0xFF},
                      "socks5_no_acceptable_auth_method", "event=socks5_greeting_rejected reason=no_acceptable_auth_method"},
        HandshakeCase{"NoAuthAmongOthers", State::Greeting, {5, 3, 2, 1, 0}, Action::Wait, State::Request, {5, 0}, "", ""},
        HandshakeCase{"RequestHeaderCutShort", State::Request, {5, 1, 0}, Action::Wait, State::Request, {}, "", ""},
        HandshakeCase{"Bind", State::Request, {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, Action::Finish, State::None, socksReply(7),
                      "socks5_unsupported_request_2", "event=socks5_request_rejected command=2"},
        HandshakeCase{"ConnectWithRSV1", State::Request, {5, 1, 1, 1}, Action::Finish, State::None, socksReply(1),
                      "socks5_unsupported_request_1", "event=socks5_request_rejected command=1"},
        HandshakeCase{"ConnectWithVersion4", State::Request, {4, 1, 0, 1}, Action::Finish, State::None, socksReply(1),
                      "socks5_unsupported_request_1", "event=socks5_request_rejected command=1"},
        HandshakeCase{"UDPAssociateWithRSV1", State::Request, {5, 3, 1, 1}, Action::Finish, State::None, socksReply(7),
                      "socks5_unsupported_request_3", "event=socks5_request_rejected command=3"},
        HandshakeCase{"Command0", State::Request, {5, 0, 0, 1}, Action::Finish, State::None, socksReply(7),
                      "socks5_unsupported_request_0", "event=socks5_request_rejected command=0"},
        HandshakeCase{"AddressType2", State::Request, {5, 1, 0, 2}, Action::Finish, State::None, socksReply(8),
                      "socks5_unsupported_address_type_2", "event=socks5_request_rejected address_type=2"},
        HandshakeCase{"AddressType255", State::Request, {5, 1, 0, 255}, Action::Finish, State::None, socksReply(8),
                      "socks5_unsupported_address_type_255", "event=socks5_request_rejected address_type=255"},
        HandshakeCase{"IPv4CutShort", State::Request, {5, 1, 0, 1, 10, 0, 0, 1, 0}, Action::Wait, State::Request, {}, "", ""},
        HandshakeCase{"IPv6CutShort", State::Request, Bytes{5, 1, 0, 4} + Bytes(17, 0), Action::Wait, State::Request, {}, "", ""},
        HandshakeCase{"DomainLengthZeroNeverCompletes", State::Request, Bytes{5, 1, 0, 3, 0} + Bytes(300, 'a'), Action::Wait,
                      State::Request, {}, "", ""},
        HandshakeCase{"DomainCutShort", State::Request, {5, 1, 0, 3, 4, 'a', 'b', 'c', 'd', 0}, Action::Wait, State::Request,
                      {}, "", ""},
        HandshakeCase{"DomainNotUTF8", State::Request, domainRequest(1, "\xC3\x28", 80), Action::Finish, State::None,
                      socksReply(8), "socks5_invalid_destination", "event=socks5_request_rejected reason=invalid_destination"},
        HandshakeCase{"DomainOverlongUTF8", State::Request, domainRequest(1, "\xC0\xAF", 80), Action::Finish, State::None,
                      socksReply(8), "socks5_invalid_destination", "event=socks5_request_rejected reason=invalid_destination"},
        HandshakeCase{"DomainWithNul", State::Request, domainRequest(1, std::string("a\0b", 3), 80), Action::Finish,
                      State::None, socksReply(8), "socks5_invalid_destination",
                      "event=socks5_request_rejected reason=invalid_destination"},
        HandshakeCase{"GreetingThenBadRequest", State::Greeting, kGreeting + Bytes{5, 2, 0, 1}, Action::Finish, State::None,
                      kMethodAccepted + socksReply(7), "socks5_unsupported_request_2", "event=socks5_request_rejected command=2"},
        HandshakeCase{"NotAHandshakeState", State::Relaying, {5, 1, 0}, Action::Wait, State::Relaying, {}, "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SOCKS5Handshake, GreetingRequestAndDataInOnePacketConnectLeavingTheData) {
    Bytes data{'G', 'E', 'T'};
    Bytes input = kGreeting + domainRequest(1, "example.org", 443) + data;
    auto step = QMSSOCKS5ProcessHandshake(State::Greeting, input);
    ASSERT_EQ(step.action, Action::Connect);
    EXPECT_EQ(step.state, State::Connecting);
    EXPECT_EQ(step.reply, kMethodAccepted);
    EXPECT_EQ(step.destination.host, "example.org");
    EXPECT_EQ(step.destination.port, 443);
    EXPECT_EQ(step.destination.addressType, QMSSOCKS5AddressDomain);
    ASSERT_EQ(step.consumed, input.size() - data.size());
    EXPECT_EQ(Bytes(input.begin() + static_cast<long>(step.consumed), input.end()), data);
    EXPECT_FALSE(step.log.present());
}

TEST(SOCKS5Handshake, ParsesEachAddressType) {
    struct Case {
        Bytes request;
        std::string host;
        std::uint8_t type;
        std::uint16_t port;
    };
    Bytes ipv6{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90};
    for (const auto &c : {Case{{5, 1, 0, 1, 192, 168, 1, 20, 0, 22}, "192.168.1.20", 1, 22},
                          Case{ipv6, "2001:db8::1", 4, 8080},
                          Case{domainRequest(1, "b\xC3\xBC" "cher.de", 53), "b\xC3\xBC" "cher.de", 3, 53}}) {
        auto step = QMSSOCKS5ProcessHandshake(State::Request, c.request);
        ASSERT_EQ(step.action, Action::Connect) << c.host;
        EXPECT_EQ(step.destination.host, c.host);
        EXPECT_EQ(step.destination.addressType, c.type);
        EXPECT_EQ(step.destination.port, c.port);
        EXPECT_EQ(step.consumed, c.request.size());
        EXPECT_EQ(step.destination.requestLength, c.request.size());
    }
}

TEST(SOCKS5Handshake, ByteByByteFeedReachesTheSameResult) {
    Bytes input = kGreeting + Bytes{5, 1, 0, 1, 127, 0, 0, 1, 0x04, 0x38};
    State state = State::Greeting;
    Bytes buffered, written;
    QMSSOCKS5HandshakeStep step;
    for (std::uint8_t byte : input) {
        buffered.push_back(byte);
        step = QMSSOCKS5ProcessHandshake(state, buffered);
        written.insert(written.end(), step.reply.begin(), step.reply.end());
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<long>(step.consumed));
        state = step.state;
    }
    EXPECT_EQ(step.action, Action::Connect);
    EXPECT_EQ(state, State::Connecting);
    EXPECT_EQ(step.destination.host, "127.0.0.1");
    EXPECT_EQ(step.destination.port, 1080);
    EXPECT_EQ(written, kMethodAccepted);
    EXPECT_TRUE(buffered.empty());
}

TEST(SOCKS5Handshake, UDPAssociateIsReportedWithoutConsumingTheRequest) {
    Bytes input = kGreeting + Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    auto step = QMSSOCKS5ProcessHandshake(State::Greeting, input);
    EXPECT_EQ(step.action, Action::UDPAssociate);
    EXPECT_EQ(step.state, State::Request);
    EXPECT_EQ(step.consumed, kGreeting.size());
    EXPECT_EQ(step.reply, kMethodAccepted);
    EXPECT_EQ(step.destination.command, QMSSOCKS5CommandUDPAssociate);
}

TEST(SOCKS5Replies, CarryCodeAndBoundAddress) {
    auto refused = QMSSOCKS5Reply(SOCKSReplyCode::ConnectionRefused);
    EXPECT_EQ(Bytes(refused.begin(), refused.end()), socksReply(5));
    auto udp = QMSSOCKS5UDPReply(0xC350);
    EXPECT_EQ(Bytes(udp.begin(), udp.end()), (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0xC3, 0x50}));
}

TEST(SOCKS5UDPAssociate, ChecksInOrderConsentPythonThenLimit) {
    struct Case {
        bool allowed;
        std::int64_t capability;
        std::size_t associations;
        bool admitted;
        SOCKSReplyCode reply;
        std::string reason;
        std::string log;
    };
    for (const auto &c : {
             Case{false, 2, 5, false, SOCKSReplyCode::CommandNotSupported, "udp_remote_script_not_authorized", ""},
             Case{true, 2, 5, false, SOCKSReplyCode::CommandNotSupported, "udp_remote_python3_unavailable", ""},
             Case{true, 0, 2, false, SOCKSReplyCode::GeneralFailure, "", "event=socks5_udp_associate_limit_reached"},
             Case{true, 1, 2, false, SOCKSReplyCode::GeneralFailure, "", "event=socks5_udp_associate_limit_reached"},
             Case{true, 0, 1, true, SOCKSReplyCode::GeneralFailure, "", ""},
             Case{true, 1, 0, true, SOCKSReplyCode::GeneralFailure, "", ""},
         }) {
        auto d = QMSSOCKS5DecideUDPAssociate(c.allowed, c.capability, c.associations);
        EXPECT_EQ(d.admitted, c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(d.reply, c.reply);
            EXPECT_EQ(d.closeReason, c.reason);
        }
        EXPECT_EQ(d.log.message, c.log);
        if (!c.log.empty()) {
            EXPECT_EQ(d.log.level, "WARN");
        }
    }
}

QMSSOCKS5SessionLoad load(std::initializer_list<std::pair<State, bool>> records) {
    QMSSOCKS5SessionLoad l;
    for (auto [state, channel] : records) l.add(state, channel);
    return l;
}

TEST(SOCKS5Admission, OneHandshakeOrOpenAtATime) {
    QMSSOCKS5AdmissionFlags none;
    EXPECT_TRUE(QMSSOCKS5CanAcceptClient(none, load({})));
    EXPECT_TRUE(QMSSOCKS5CanAcceptClient(none, load({{State::Relaying, true}, {State::UDPRelaying, true}})));
    EXPECT_TRUE(QMSSOCKS5CanAcceptClient(none, load({{State::UDPSetup, true}, {State::None, false}})));
    for (State busy : {State::Greeting, State::Request, State::Connecting})
        EXPECT_FALSE(QMSSOCKS5CanAcceptClient(none, load({{busy, false}})));
    EXPECT_FALSE(QMSSOCKS5CanAcceptClient(none, load({{State::UDPSetup, false}})));

    for (auto flags : {QMSSOCKS5AdmissionFlags{true, false, false}, QMSSOCKS5AdmissionFlags{false, true, false},
                       QMSSOCKS5AdmissionFlags{false, false, true}})
        EXPECT_FALSE(QMSSOCKS5CanAcceptClient(flags, load({})));
}

TEST(SOCKS5Admission, RelayAndRecordLimits) {
    QMSSOCKS5AdmissionFlags none;
    QMSSOCKS5SessionLoad relays;
    for (int i = 0; i < 127; ++i) relays.add(State::Relaying, true);
    EXPECT_TRUE(QMSSOCKS5CanAcceptClient(none, relays));
    EXPECT_TRUE(QMSSOCKS5MayOpenChannel(relays.activeRelays(), relays.sshChannels()));
    relays.add(State::Relaying, true);
    EXPECT_FALSE(QMSSOCKS5CanAcceptClient(none, relays)) << "128 active relays";
    EXPECT_FALSE(QMSSOCKS5MayOpenChannel(relays.activeRelays(), relays.sshChannels()));

    // UDP associations hold channels but are not active relays; SSH channels are capped at 130.
    QMSSOCKS5SessionLoad mixed;
    for (int i = 0; i < 127; ++i) mixed.add(State::Relaying, true);
    mixed.add(State::UDPRelaying, true);
    mixed.add(State::UDPRelaying, true);
    EXPECT_EQ(mixed.udpAssociations(), 2u);
    EXPECT_TRUE(QMSSOCKS5MayOpenChannel(mixed.activeRelays(), mixed.sshChannels()));
    mixed.add(State::UDPSetup, true);
    EXPECT_FALSE(QMSSOCKS5MayOpenChannel(mixed.activeRelays(), mixed.sshChannels())) << "130 channels";
    EXPECT_FALSE(QMSSOCKS5MayOpenChannel(0, 130));
    EXPECT_TRUE(QMSSOCKS5MayOpenChannel(0, 129));

    QMSSOCKS5SessionLoad idle;
    for (int i = 0; i < 255; ++i) idle.add(State::None, false);
    EXPECT_TRUE(QMSSOCKS5CanAcceptClient(none, idle));
    idle.add(State::None, false);
    EXPECT_FALSE(QMSSOCKS5CanAcceptClient(none, idle));
    EXPECT_FALSE(QMSSOCKS5RecordTableFull(255));
    EXPECT_TRUE(QMSSOCKS5RecordTableFull(256));
}

TEST(SOCKS5Timeouts, FallDueAfterTheirIntervals) {
    const double t0 = 1000;
    struct Case {
        State state;
        QMSSOCKS5RecordTimes times;
        double now;
        QMSSOCKS5TimeoutKind kind;
        const char *reason;
    };
    for (const auto &c : {
             Case{State::Greeting, {t0, 0, 0}, t0 + 10.0, QMSSOCKS5TimeoutKind::None, ""},
             Case{State::Request, {t0, 0, 0}, t0 + 10.01, QMSSOCKS5TimeoutKind::Handshake, "socks_handshake_timeout"},
             Case{State::Connecting, {t0, t0 + 5, 0}, t0 + 35.0, QMSSOCKS5TimeoutKind::None, ""},
             Case{State::Connecting, {t0, t0 + 5, 0}, t0 + 35.01, QMSSOCKS5TimeoutKind::Queue, "socks_queue_timeout"},
             Case{State::Connecting, {t0, 0, 0}, t0 + 30.5, QMSSOCKS5TimeoutKind::Queue, "socks_queue_timeout"},
             Case{State::Connecting, {t0, t0, t0 + 20}, t0 + 35.0, QMSSOCKS5TimeoutKind::None, ""},
             Case{State::Connecting, {t0, t0, t0 + 20}, t0 + 35.5, QMSSOCKS5TimeoutKind::ChannelOpen,
                  "socks_channel_open_timeout"},
             Case{State::Relaying, {t0, t0, t0}, t0 + 1e6, QMSSOCKS5TimeoutKind::None, ""},
         }) {
        auto timeout = QMSSOCKS5CheckTimeout(c.state, c.times, c.now);
        EXPECT_EQ(timeout.kind, c.kind) << c.reason;
        EXPECT_EQ(timeout.closeReason, c.reason);
        EXPECT_EQ(timeout.sendsReply,
                  c.kind == QMSSOCKS5TimeoutKind::Queue || c.kind == QMSSOCKS5TimeoutKind::ChannelOpen);
    }
}

TEST(SOCKS5Handshake, ReadFailureReasonAndLog) {
    EXPECT_EQ(QMSSOCKS5HandshakeReadFailedReason(104), "socks_handshake_read_failed_104");
    auto log = QMSSOCKS5HandshakeReadFailedLog(104);
    EXPECT_EQ(log.level, "WARN");
    EXPECT_EQ(log.message, "event=socks5_handshake_read_failed errno=104");
}

}  // namespace
