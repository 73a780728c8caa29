#pragma once
// A lasting reference to a file or folder the user chose: its path with the device and inode it
// had when the bookmark was made, kept as a small binary property list. Resolving finds the item
// at the path again and calls the bookmark stale when something else stands there now.
//
// Linux has no access scopes: a resolved bookmark needs no further step before its item is read.

#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace foundation {

class Bookmark {
public:
    struct Resolved {
        std::string path;
        // The path now names another item (another device or inode) than the one bookmarked.
        bool stale = false;
    };
    // The bookmark of the item at path (made absolute and normalised); an error when it does not
    // exist or cannot be examined.
    static Expected<Data> create(const std::string &path);
    // The item of a bookmark; an error when the data is no bookmark or nothing is at its path.
    static Expected<Resolved> resolve(const Data &bookmark);
};

}  // namespace foundation
