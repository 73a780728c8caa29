/*
 * Checks the text forms of Socket.IO packets and of the Engine.IO packets that carry them, without
 * a network. Decoding is tested with tables of good and bad texts, where the error code separates
 * malformed input from unsupported binary packets. Encoding is compared with exact strings and
 * decoded again, and the rule for a usable acknowledgement is applied to decoded packets.
 */
#include <gtest/gtest.h>

#include "platform/foundation/JSON.h"
#include "platform/system/SocketIOPacket.h"

using namespace sys;
using foundation::Value;

namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
Value json(const char *text) { return *foundation::parseJSON(text); }

TEST(SocketIOPacket, DecodesTypeNamespaceAckIdAndData) {
    // The text runs type digit, namespace, id, data. "212[\"stat\"]" is therefore type 2 with id
    // 12, and in "2/admin,7[\"x\",1]" the comma ends the namespace before id 7. Id 0 in "30[...]"
    // is a real id, distinct from none.
    struct Case {
        const char *text;
        SocketIOPacketType type;
        const char *nsp;
        std::optional<std::int64_t> id;
        const char *data;  // JSON, or null for none
    } cases[] = {
        {"0", SocketIOPacketType::Connect, "/", std::nullopt, nullptr},
        {"0{\"sid\":\"abc\"}", SocketIOPacketType::Connect, "/", std::nullopt, "{\"sid\":\"abc\"}"},
        {"1", SocketIOPacketType::Disconnect, "/", std::nullopt, nullptr},
        {"2[\"update\",{\"key\":\"K\"}]", SocketIOPacketType::Event, "/", std::nullopt, "[\"update\",{\"key\":\"K\"}]"},
        {"212[\"stat\"]", SocketIOPacketType::Event, "/", 12, "[\"stat\"]"},
        {"2/admin,7[\"x\",1]", SocketIOPacketType::Event, "/admin", 7, "[\"x\",1]"},
        {"1/admin", SocketIOPacketType::Disconnect, "/admin", std::nullopt, nullptr},
        {"30[{\"error\":null}]", SocketIOPacketType::Ack, "/", 0, "[{\"error\":null}]"},
        {"4{\"message\":\"no\"}", SocketIOPacketType::ConnectError, "/", std::nullopt, "{\"message\":\"no\"}"},
        {"4\"no\"", SocketIOPacketType::ConnectError, "/", std::nullopt, "\"no\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto packet = decodeSocketIOPacket(c.text);
        ASSERT_TRUE(packet) << packet.error().localizedDescription();
        EXPECT_EQ(packet->type, c.type);
        EXPECT_EQ(packet->nsp, c.nsp);
        EXPECT_EQ(packet->id, c.id);
        // A packet without data must hold the null Value.
        EXPECT_EQ(packet->data, c.data ? json(c.data) : Value());
    }
}

TEST(SocketIOPacket, RefusesMalformedAndBinaryPackets) {
    // Among the rules broken here: an event needs an array that starts with a string name, an
    // acknowledgement needs both an id and an array, a disconnect carries no data, and an id must
    // fit in 64 bits, which twenty nines do not.
    const char *malformed[] = {"", "7", "x", "2", "2{\"a\":1}", "2[1,2]", "2[]", "3[{}]", "312{}", "31", "2[\"a\"",
                               "0[1]", "4[1]", "1{}", "299999999999999999999[\"a\"]", "2/admin"};
    for (const char *text : malformed) {
        SCOPED_TRACE(text);
        auto packet = decodeSocketIOPacket(text);
        ASSERT_FALSE(packet);
        EXPECT_EQ(packet.error().code, kSocketIOErrorMalformedPacket);
    }
    // Types 5 and 6 are the binary event and acknowledgement. They are recognised and refused with
    // a code of their own.
    for (const char *binary : {"51-[\"blob\",{\"_placeholder\":true,\"num\":0}]", "61-0[{}]"}) {
        auto packet = decodeSocketIOPacket(binary);
        ASSERT_FALSE(packet);
        EXPECT_EQ(packet.error().code, kSocketIOErrorUnsupportedPacket);
    }
}

TEST(SocketIOPacket, AcknowledgementMustHoldExactlyOneObject) {
    EXPECT_EQ(*acknowledgementObject(*decodeSocketIOPacket("31[{\"token\":\"t\"}]")), (foundation::Dictionary{{"token", "t"}}));
    // These all decode as valid acknowledgements, so it is acknowledgementObject() that refuses
    // them.
    for (const char *text : {"31[]", "31[{},{}]", "31[\"text\"]", "31[[{}]]", "31[null]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(acknowledgementObject(*decodeSocketIOPacket(text)));
    }
}

TEST(SocketIOPacket, EncodesEventsAsTheServerReadsThem) {
    SocketIOPacket event;
    event.type = SocketIOPacketType::Event;
    event.id = 3;
    event.data = json("[\"set\",{\"key\":\"K\",\"value\":[1,2]}]");
    // In "423[" the 4 is the Engine.IO message type, the 2 the Socket.IO event type and the 3 the
    // id. The decoder expects the text without that first 4.
    EXPECT_EQ(encodeSocketIOMessage(event), "423[\"set\",{\"key\":\"K\",\"value\":[1,2]}]");
    // What is encoded decodes to the same packet.
    auto back = decodeSocketIOPacket(encodeSocketIOMessage(event).substr(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, event.data);
    EXPECT_EQ(back->id, event.id);

    SocketIOPacket connect;
    connect.type = SocketIOPacketType::Connect;
    connect.data = Value();
    EXPECT_EQ(encodeSocketIOMessage(connect), "40");
    connect.nsp = "/admin";
    // A namespace other than "/" is written out and closed by a comma, even when no data follows.
    EXPECT_EQ(encodeSocketIOMessage(connect), "40/admin,");
}

TEST(EngineIOPacket, ReadsTheOpenPacketAndPacketTypes) {
    auto open = decodeEngineIOOpen("{\"sid\":\"s1\",\"upgrades\":[],\"pingInterval\":25000,\"pingTimeout\":20000,\"maxPayload\":1000000}");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->sid, "s1");
    // The server sends milliseconds and the result is in seconds: 25000 becomes 25.
    EXPECT_DOUBLE_EQ(open->pingIntervalSeconds, 25);
    EXPECT_DOUBLE_EQ(open->pingTimeoutSeconds, 20);
    // Refused are empty text, a non-object, missing intervals, an empty sid, a negative interval
    // and a number given as a string.
    for (const char *bad : {"", "[]", "{\"sid\":\"s\"}", "{\"sid\":\"\",\"pingInterval\":1,\"pingTimeout\":1}",
                            "{\"sid\":\"s\",\"pingInterval\":-5,\"pingTimeout\":1}",
                            "{\"sid\":\"s\",\"pingInterval\":\"5\",\"pingTimeout\":1}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decodeEngineIOOpen(bad));
    }
    EXPECT_EQ(decodeEngineIOPacket("2")->type, EngineIOPacketType::Ping);
    // Only the first character is taken as the type. The rest stays untouched as the payload,
    // itself a Socket.IO packet.
    EXPECT_EQ(decodeEngineIOPacket("42[\"a\"]")->payload, "2[\"a\"]");
    EXPECT_FALSE(decodeEngineIOPacket(""));
    EXPECT_FALSE(decodeEngineIOPacket("9"));
}

}  // namespace
