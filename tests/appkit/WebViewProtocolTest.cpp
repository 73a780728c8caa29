// The frames between web views and their engine: whole messages come through in order, split
// anywhere; anything malformed stops the reader for good.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/appkit/WebViewProtocol.h"
#include "support/PeerProcess.h"

using namespace appkit::webview;

namespace {
// Builds a frame by hand: a four-byte length, most significant byte first, then the payload
// unchecked, so that tests can wrap text that is no valid message. For "hello" the header is 00 00
// 00 05. The brace list keeps those zero bytes, where a C string would end at the first one.
std::string frame(const std::string &json) {
    auto n = std::uint32_t(json.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + json;
}
}  // namespace

TEST(WebViewProtocolTest, MessagesArriveWholeWhateverTheSplit) {
    std::string stream = encodeFrame({{"kind", "started"}, {"navigation", 1}}) + encodeFrame({{"kind", "finished"}, {"navigation", 1}});
    FrameReader reader(kMaxEventBytes, eventKinds());
    std::vector<std::string> kinds;
    // One byte per append is the harshest split: it cuts through both headers and both payloads.
    // next() is asked after each byte and must come back empty until a frame is complete.
    for (char byte : stream) {
        reader.append(std::string_view(&byte, 1));
        while (auto m = reader.next()) kinds.push_back(m->string("kind"));
    }
    // An incomplete frame is not a malformed one; the reader just waits for more bytes.
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "finished"}));
}

TEST(WebViewProtocolTest, MalformedFramesStopTheReader) {
    struct Case {
        const char *what;
        std::string bytes;
    };
    // Each case breaks a different rule. "evaluate" is well-formed JSON with a kind, but not one
    // of the event kinds the reader was given. The last case is a bare header announcing
    // 0x7fffffff (2147483647) bytes, which must be refused on the length alone, without waiting
    // for the payload.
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
        // A valid frame follows the bad one in the same buffer, so the second next() below would
        // return it if the reader skipped ahead and resumed.
        reader.append(c.bytes + encodeFrame({{"kind", "started"}, {"navigation", 2}}));
        EXPECT_FALSE(reader.next()) << c.what;
        EXPECT_TRUE(reader.failed()) << c.what;
        EXPECT_FALSE(reader.next()) << c.what << ": nothing after a bad frame";
    }
}

TEST(WebViewProtocolTest, OnlyFilesInsideTheGrantedFolderAreInside) {
    // With false the URL names the folder itself; with true, as below, it names a page and its
    // parent folder is granted. The result is a plain path without the trailing slash.
    const std::string folder = grantedFolder("file:///srv/help/", false);
    EXPECT_EQ(folder, "/srv/help");
    EXPECT_EQ(grantedFolder("file:///srv/help/page.html", true), "/srv/help");
    EXPECT_EQ(grantedFolder("https://example.invalid/", true), "");
    struct Case {
        const char *url;
        bool inside;
    };
    // "/srv/helpers" begins with the same characters as "/srv/help", so the comparison must end at
    // a path separator. "/srv/help/../secret" resolves to "/srv/secret" and falls outside. As
    // host, localhost counts as this machine, while another name is refused even with a matching
    // path.
    for (auto [url, inside] : {Case{"file:///srv/help/a.html", true}, Case{"file:///srv/help/img/x%20y.png#top", true},
                               Case{"file://localhost/srv/help/a.html", true}, Case{"file:///srv/help/../secret", false},
                               Case{"file:///srv/helpers/a.html", false}, Case{"file://other/srv/help/a.html", false},
                               Case{"http://127.0.0.1/srv/help/a.html", false}, Case{"data:text/html,x", false}})
        EXPECT_EQ(isInsideFolder(url, folder), inside) << url;
}

// The engine serves a file only when it is reached from the granted folder without following a
// symbolic link: a link inside the folder (to a file, or to a folder, outside) is refused whatever
// the URL says, and so is anything that is not a regular file.
TEST(WebViewProtocolTest, OnlyRegularFilesReachedWithoutLinksAreOpened) {
    testsupport::TempFolder temp{"tallowgate-webview-open"};
    namespace fs = std::filesystem;
    const std::string root = temp.path(), folder = root + "/page";
    fs::create_directories(folder + "/img");
    fs::create_directories(root + "/outside");
    std::ofstream(folder + "/index.html") << "inside";
    std::ofstream(folder + "/img/logo.png") << "logo";
    std::ofstream(root + "/outside/secret.png") << "secret";
    fs::create_symlink(root + "/outside/secret.png", folder + "/linked.png");
    fs::create_symlink(root + "/outside", folder + "/linkedFolder");
    // The relative target resolves from the link's own folder to a real file inside it, so the
    // refusal below can only come from its being a link.
    fs::create_symlink("img/logo.png", folder + "/innerLink.png");
    ::mkfifo((folder + "/pipe").c_str(), 0600);
    struct Case {
        std::string path;
        int error;  // 0: opens
    };
    // The error tells the reasons apart: ELOOP for a link at any step of the path, EACCES for a
    // path outside the folder or something other than a regular file, ENOENT for a missing one. A
    // ".." is accepted while the resolved path stays inside. The pipe has no writer, so a plain
    // blocking open for reading would hang the test.
    const Case cases[] = {
        {folder + "/index.html", 0},
        {folder + "/img/logo.png", 0},
        {folder + "/img/../index.html", 0},
        {folder + "/linked.png", ELOOP},
        {folder + "/linkedFolder/secret.png", ELOOP},
        {folder + "/innerLink.png", ELOOP},  // links are not followed even where they stay inside
        {folder + "/../outside/secret.png", EACCES},
        {root + "/outside/secret.png", EACCES},
        {folder, EACCES},
        {folder + "/img", EACCES},
        {folder + "/pipe", EACCES},
        {folder + "/missing.png", ENOENT},
        {"relative/index.html", EACCES},
    };
    for (auto &c : cases) {
        // Cleared for each case, so that an error left by the previous one cannot pass for this
        // one's.
        errno = 0;
        int fd = openInsideFolder(folder, c.path);
        if (c.error == 0) {
            EXPECT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
        } else {
            EXPECT_EQ(fd, -1) << c.path;
            EXPECT_EQ(errno, c.error) << c.path << ": " << std::strerror(errno);
        }
        // An open descriptor belongs to the caller; this also closes one that was returned against
        // expectation.
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(openInsideFolder("", folder + "/index.html"), -1);
    // The page sees the folder under the engine's own scheme; the application only file URLs.
    EXPECT_EQ(engineURLFromFileURL("file:///srv/help/a.html"), "tallowgate-file:///srv/help/a.html");
    // Only the scheme is swapped; the path and the fragment come through unchanged.
    EXPECT_EQ(fileURLFromEngineURL("tallowgate-file:///srv/help/a.html#x"), "file:///srv/help/a.html#x");
    EXPECT_EQ(fileURLFromEngineURL("http://127.0.0.1/"), "http://127.0.0.1/");
    // "file:" occurs here inside the data and not as the scheme, so the conversion must look at
    // the start of the URL only.
    EXPECT_EQ(engineURLFromFileURL("data:text/html,file:"), "data:text/html,file:");
}
