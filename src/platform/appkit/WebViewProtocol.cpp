/*
 * Frames and checks the JSON messages exchanged over a byte stream, and decides which local files
 * a page may reach. Outgoing dictionaries become length-prefixed frames; incoming bytes gather in
 * a FrameReader, which hands back one checked message per call and stays failed after the first
 * bad one. On the file side, URLs are decoded into normalised paths, which give the granted folder
 * and the containment test. The final open does not rely on that test: it walks down from the
 * folder one descriptor at a time.
 */
#include "platform/appkit/WebViewProtocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/foundation/JSON.h"
#include "platform/foundation/URL.h"

namespace appkit::webview {

// The set is a function-local static because FrameReader keeps a reference to the set it is given,
// which must outlive the reader.
const std::set<std::string, std::less<>> &commandKinds() {
    static const std::set<std::string, std::less<>> kinds = {"embed", "load", "loadHTML", "evaluate", "handlers",
                                                             "scripts", "appearance", "stop"};
    return kinds;
}

const std::set<std::string, std::less<>> &eventKinds() {
    static const std::set<std::string, std::less<>> kinds = {"started", "finished", "failed", "evaluated",
                                                             "message", "refused", "painted"};
    return kinds;
}

std::string encodeFrame(const foundation::Dictionary &message) {
    std::string json = foundation::toJSON(foundation::Value(message));
    auto n = std::uint32_t(json.size());
    // The casts keep the low eight bits of each shift, so 300 bytes of JSON give the prefix 0, 0,
    // 1, 44.
    std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return frame + json;
}

bool FrameReader::append(std::string_view bytes) {
    if (failed()) return false;
    buffer_.append(bytes);
    return true;
}

// Callers repeat this until it returns nullopt, since one append may complete several frames. A
// nullopt means either that more bytes are needed or that the stream is bad; failed() tells which.
std::optional<foundation::Dictionary> FrameReader::next() {
    if (failed() || buffer_.size() < 4) return std::nullopt;
    // Without the unsigned step, a byte of 0x80 or more could sign-extend and overwrite the higher
    // bytes of the length.
    auto byte = [&](size_t i) { return std::uint32_t(static_cast<unsigned char>(buffer_[i])); };
    std::uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // Checked before waiting for the body, so an oversized length fails at once instead of letting
    // the buffer grow towards it.
    if (n == 0 || n > max_) {
        error_ = "a message of " + std::to_string(n) + " bytes";
        return std::nullopt;
    }
    if (buffer_.size() < 4 + size_t(n)) return std::nullopt;
    std::string_view text(buffer_.data() + 4, n);
    auto value = foundation::parseJSON(text);
    const foundation::Dictionary *object = value ? value->asDictionary() : nullptr;
    const foundation::Value *kind = object ? object->find("kind") : nullptr;
    if (!object) {
        error_ = "a message that is not a JSON object";
    } else if (!kind || !kind->isString() || !kinds_.count(*kind->asString())) {
        error_ = "a message of an unknown kind";
    }
    if (failed()) return std::nullopt;
    foundation::Dictionary out = *object;
    // Only this frame is removed; bytes of the next one stay at the front for the following call.
    buffer_.erase(0, 4 + size_t(n));
    return out;
}

std::optional<std::string> filePathFromURL(std::string_view url) {
    auto parsed = foundation::URL::parse(url);
    if (!parsed || parsed->scheme() != "file" || (!parsed->host().empty() && parsed->host() != "localhost")) return std::nullopt;
    const std::string &raw = parsed->path();
    std::string path;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            // Each escape is decoded once: "%2541" becomes "%41", not "A".
            path += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += raw[i];
        }
    }
    // A decoded NUL would end the path early in the C calls that later take it.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    // Normalising after decoding also resolves dots written as escapes. This is purely textual;
    // symbolic links are not followed here.
    return std::filesystem::path(path).lexically_normal().string();
}

std::string grantedFolder(std::string_view url, bool isBaseURL) {
    auto path = filePathFromURL(url);
    if (!path) return {};
    // A base URL names a document (or a folder when it ends in "/"); read access names a folder.
    if (isBaseURL && !url.ends_with("/")) return std::filesystem::path(*path).parent_path().string();
    std::string p = *path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool isInsideFolder(std::string_view url, const std::string &folder) {
    auto path = filePathFromURL(url);
    if (!path || folder.empty()) return false;
    std::error_code ec;
    std::string real = std::filesystem::weakly_canonical(*path, ec).string();
    std::string root = std::filesystem::weakly_canonical(folder, ec).string();
    if (real.empty() || root.empty()) return false;
    if (root != "/" && root.back() == '/') root.pop_back();
    if (root == "/") return true;
    // The separator check keeps "/a/bc" from counting as inside "/a/b".
    return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
}

namespace {
// Only the URL is lowered for the comparison, so from must be lower case. The colon and everything
// after it are kept unchanged.
std::string replacedScheme(std::string_view url, std::string_view from, std::string_view to) {
    if (url.size() <= from.size() || url[from.size()] != ':') return std::string(url);
    for (size_t i = 0; i < from.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != from[i]) return std::string(url);
    return std::string(to) + std::string(url.substr(from.size()));
}
}  // namespace

std::string engineURLFromFileURL(std::string_view url) { return replacedScheme(url, "file", kEngineFileScheme); }

std::string fileURLFromEngineURL(std::string_view url) { return replacedScheme(url, kEngineFileScheme, "file"); }

int openInsideFolder(const std::string &folder, const std::string &path) {
    namespace fs = std::filesystem;
    // Below "/a", the path "/a/b/c.txt" yields "b" and "c.txt"; a path outside starts with "..",
    // and the folder itself gives ".", both refused in the loop.
    const fs::path relative = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    std::vector<std::string> names;
    for (auto &part : relative) names.push_back(part.string());
    auto refuse = [](int error) {
        errno = error;
        return -1;
    };
    if (folder.empty() || path.empty() || path[0] != '/' || names.empty()) return refuse(EACCES);
    // The folder itself may be reached through a link; O_NOFOLLOW applies only to the components
    // below it.
    int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return -1;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            ::close(at);
            return refuse(EACCES);
        }
        const bool last = i + 1 == names.size();
        // O_NONBLOCK: a FIFO put in the folder must not hang the engine (it is refused below).
        int next = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY));
        // Saved at once, because fstatat and close may change errno.
        int error = errno;
        // A link where a folder is expected fails as "not a folder": say it is a link.
        struct stat st {};
        if (next < 0 && error == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            error = ELOOP;
        ::close(at);
        if (next < 0) return refuse(error);
        at = next;
    }
    struct stat st {};
    // Examines the opened descriptor rather than the name, so replacing the file meanwhile cannot
    // change the answer.
    if (::fstat(at, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(at);
        return refuse(EACCES);
    }
    // The caller owns this descriptor and must close it.
    return at;
}

}  // namespace appkit::webview
