/*
 * Turns a path into a small property list and back. create records the absolute path with the
 * device and inode that stat reports; resolve checks the entries' types, stats the path again and
 * compares the numbers. Only the path locates the item, so one that was moved is not followed.
 */
#include "platform/foundation/Bookmark.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "platform/foundation/PropertyList.h"

namespace foundation {

namespace {

constexpr const char *kPath = "path", *kDevice = "device", *kInode = "inode";

Error notABookmark() { return Error::posix(EINVAL, "The data is not a bookmark."); }

}  // namespace

Expected<Data> Bookmark::create(const std::string &path) {
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec || path.empty()) return Error::posix(ENOENT, "The item cannot be found.");
    // Normalising keeps a trailing slash: "/srv/a/../b/" becomes "/srv/b/" and is stored as
    // "/srv/b". The size check keeps the root "/" from becoming empty.
    if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) return Error::posix(errno, "The item cannot be found.");
    Dictionary d{{kPath, absolute},
                 {kDevice, static_cast<long long>(st.st_dev)},
                 {kInode, static_cast<long long>(st.st_ino)}};
    return writePropertyList(Value(std::move(d)), PropertyListFormat::Binary);
}

Expected<Bookmark::Resolved> Bookmark::resolve(const Data &bookmark) {
    auto plist = readPropertyList(bookmark);
    if (!plist || !plist->isDictionary()) return notABookmark();
    const Dictionary &d = *plist->asDictionary();
    const Value *path = d.find(kPath);
    const Value *device = d.find(kDevice);
    const Value *inode = d.find(kInode);
    if (!path || !path->isString() || path->asString()->empty() || !device || !device->isInteger() || !inode ||
        !inode->isInteger())
        return notABookmark();
    struct stat st {};
    if (::stat(path->asString()->c_str(), &st) != 0) return Error::posix(errno, "The item cannot be found.");
    Resolved resolved{*path->asString(), false};
    // Inode numbers are unique only within one device, so a difference in either counts. A file
    // rewritten in place is not stale; one replaced by a rename is, yet its path is still
    // returned.
    resolved.stale = static_cast<long long>(st.st_dev) != *device->asInteger() ||
                     static_cast<long long>(st.st_ino) != *inode->asInteger();
    return resolved;
}

}  // namespace foundation
