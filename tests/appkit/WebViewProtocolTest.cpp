// The frames between web views and their engine: whole messages come through in order, split
// anywhere; anything malformed stops the reader for good.

#include <gtest/gtest.h>

#include "platform/appkit/WebViewProtocol.h"

using namespace appkit::webview;

namespace {
std::string frame(const std::string &json) {
    auto n = std::uint32_t(json.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + json;
}
}  // namespace

TEST(WebViewProtocolTest, MessagesArriveWholeWhateverTheSplit) {
    std::string stream = encodeFrame({{"kind", "started"}, {"navigation", 1}}) + encodeFrame({{"kind", "finished"}, {"navigation", 1}});
    FrameReader reader(kMaxEventBytes, eventKinds());
    std::vector<std::string> kinds;
    for (char byte : stream) {
        reader.append(std::string_view(&byte, 1));
        while (auto m = reader.next()) kinds.push_back(m->string("kind"));
    }
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "finished"}));
}

TEST(WebViewProtocolTest, MalformedFramesStopTheReader) {
    struct Case {
        const char *what;
        std::string bytes;
    };
    const Case cases[] = {
        {"not JSON", frame("hello")},
        {"not an object", frame("[1]")},
        {"no kind", frame(R"({"navigation": 1})")},
        {"a command kind from the engine", frame(R"({"kind": "evaluate"})")},
        {"an empty frame", frame("")},
        {"longer than the limit", std::string("\x7f\xff\xff\xff", 4)},
    };
    for (auto &c : cases) {
        FrameReader reader(kMaxEventBytes, eventKinds());
        reader.append(c.bytes + encodeFrame({{"kind", "started"}, {"navigation", 2}}));
        EXPECT_FALSE(reader.next()) << c.what;
        EXPECT_TRUE(reader.failed()) << c.what;
        EXPECT_FALSE(reader.next()) << c.what << ": nothing after a bad frame";
    }
}

TEST(WebViewProtocolTest, OnlyFilesInsideTheGrantedFolderAreInside) {
    const std::string folder = grantedFolder("file:///srv/help/", false);
    EXPECT_EQ(folder, "/srv/help");
    EXPECT_EQ(grantedFolder("file:///srv/help/page.html", true), "/srv/help");
    EXPECT_EQ(grantedFolder("https://example.invalid/", true), "");
    struct Case {
        const char *url;
        bool inside;
    };
    for (auto [url, inside] : {Case{"file:///srv/help/a.html", true}, Case{"file:///srv/help/img/x%20y.png#top", true},
                               Case{"file://localhost/srv/help/a.html", true}, Case{"file:///srv/help/../secret", false},
                               Case{"file:///srv/helpers/a.html", false}, Case{"file://other/srv/help/a.html", false},
                               Case{"http://127.0.0.1/srv/help/a.html", false}, Case{"data:text/html,x", false}})
        EXPECT_EQ(isInsideFolder(url, folder), inside) << url;
}
