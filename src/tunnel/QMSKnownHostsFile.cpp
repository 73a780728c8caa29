/*
 * Keeps a known-hosts file in two linked forms: the text of its lines and a libssh2 collection
 * used for checking. Loading fills both and ties lines to entries through libssh2's node pointers;
 * adding touches only the collection, and removing updates both. Writing puts out the kept lines
 * first and then the entries that no line accounts for. Changes stay in memory until write is
 * called, and a failed write leaves the existing file in place.
 */
#include "tunnel/QMSKnownHostsFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Paths.h"

QMSKnownHostsFile::QMSKnownHostsFile(LIBSSH2_SESSION *session)
    : hosts_(session ? libssh2_knownhost_init(session) : nullptr) {}

// Walks the whole list, since libssh2 offers no direct way to its end. Gives null for an empty
// collection and needs hosts_ to be set, which load checks first.
libssh2_knownhost *QMSKnownHostsFile::lastEntry() const {
    libssh2_knownhost *previous = nullptr;
    libssh2_knownhost *entry = nullptr;
    while (libssh2_knownhost_get(hosts_.get(), &entry, previous) == 0) previous = entry;
    return previous;
}

bool QMSKnownHostsFile::load(const std::string &path) {
    if (!hosts_) return false;
    auto read = foundation::readFile(path);
    if (!read) return false;
    const std::string text = std::move(*read);

    // Remembers where the collection ended before this load, because libssh2 appends new entries
    // at the end.
    libssh2_knownhost *last = lastEntry();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end is still read. After a final line end, start equals the
        // size and the loop stops without an extra empty line.
        if (end == std::string::npos) end = text.size();
        Line line{text.substr(start, end - start)};
        start = end + 1;
        // libssh2 expects the line as a file reader hands it over, with its line end.
        std::string withEnd = line.text + "\n";
        if (libssh2_knownhost_readline(hosts_.get(), withEnd.data(), withEnd.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) == 0) {
            // Blank and comment lines also return 0, though libssh2 makes no entry for them, so
            // success alone does not prove that there is a node to link.
            libssh2_knownhost *next = nullptr;
            if (libssh2_knownhost_get(hosts_.get(), &next, last) == 0) {
                line.node = next->node;
                last = next;
            }
        } else {
            ++unparsedLines_;
        }
        lines_.push_back(std::move(line));
    }
    return true;
}

int QMSKnownHostsFile::check(const std::string &name, const unsigned char *key, std::size_t length, int typemask,
                             libssh2_knownhost **entry) const {
    if (!hosts_) return LIBSSH2_KNOWNHOST_CHECK_FAILURE;
    libssh2_knownhost *found = nullptr;
    int result = libssh2_knownhost_check(hosts_.get(), name.c_str(), reinterpret_cast<const char *>(key), length,
                                         typemask, &found);
    // Set to null when the check points to no entry, so callers can test it.
    if (entry) *entry = found;
    return result;
}

// No line is recorded for the new entry; that is how write knows it must still be put into text.
bool QMSKnownHostsFile::add(const std::string &name, const unsigned char *key, std::size_t length, int typemask) {
    if (!hosts_) return false;
    libssh2_knownhost *added = nullptr;
    int rc = libssh2_knownhost_addc(hosts_.get(), name.c_str(), nullptr, reinterpret_cast<const char *>(key), length,
                                    nullptr, 0, typemask, &added);
    return rc == 0;
}

bool QMSKnownHostsFile::remove(libssh2_knownhost *entry) {
    if (!hosts_ || !entry) return false;
    // Read before the deletion, which frees the entry.
    void *node = entry->node;
    if (libssh2_knownhost_del(hosts_.get(), entry) != 0) return false;
    for (auto &line : lines_)
        if (line.node == node) {
            line.removed = true;
            // A freed address may be reused by a later entry, so the line must not keep pointing
            // to it.
            line.node = nullptr;
        }
    return true;
}

// The pointers belong to the collection and hold only until their entry is removed.
std::vector<libssh2_knownhost *> QMSKnownHostsFile::entries() const {
    std::vector<libssh2_knownhost *> out;
    libssh2_knownhost *entry = nullptr;
    libssh2_knownhost *previous = nullptr;
    while (hosts_ && libssh2_knownhost_get(hosts_.get(), &entry, previous) == 0) {
        out.push_back(entry);
        previous = entry;
    }
    return out;
}

foundation::Expected<void> QMSKnownHostsFile::write(const std::string &path) const {
    if (!hosts_) return foundation::Error::posix(EINVAL);
    std::string text;
    // Nodes whose text is already in the output; without this list, loaded entries would be
    // written twice.
    std::vector<void *> fromFile;
    for (const auto &line : lines_) {
        if (line.removed) continue;
        text += line.text;
        text += '\n';
        if (line.node) fromFile.push_back(line.node);
    }
    for (libssh2_knownhost *entry : entries()) {
        if (std::find(fromFile.begin(), fromFile.end(), entry->node) != fromFile.end()) continue;
        std::vector<char> buffer(16384);
        size_t length = 0;
        int rc = libssh2_knownhost_writeline(hosts_.get(), entry, buffer.data(), buffer.size(), &length,
                                             LIBSSH2_KNOWNHOST_FILE_OPENSSH);
        // An entry that does not fit the buffer ends here too, before anything on disk is touched.
        if (rc != 0 || length == 0) return foundation::Error::posix(EIO);
        text.append(buffer.data(), length);
        if (text.back() != '\n') text += '\n';
    }

    std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty())
        if (auto made = foundation::paths::createDirectories(folder); !made) return made.error();
    // The temporary file sits beside the target because rename is atomic only within one file
    // system. mkstemp replaces the X's in place, so the string then holds the real name.
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return foundation::Error::posix(errno);
    ::fchmod(fd, 0600);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it.
            int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            return foundation::Error::posix(error);
        }
        written += size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    int error = ::fsync(fd) != 0 ? errno : 0;
    // A close failure is reported only if fsync had none, so the first error wins.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return foundation::Error::posix(error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        return foundation::Error::posix(error);
    }
    return {};
}
