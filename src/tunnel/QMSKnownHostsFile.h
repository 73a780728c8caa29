#pragma once
// A known-hosts file in OpenSSH's text format, read into a libssh2 collection for checking and
// written back with the smallest change: every line that was read is kept as it was (comments,
// hashed or marked entries, and lines libssh2 cannot parse included), except entries deleted
// on purpose; new entries are appended as libssh2 writes them ("name keytype base64", no
// comment). libssh2's own file reader stops at the first line it cannot parse and its writer
// drops everything it did not understand; this class does neither. The file is replaced
// atomically with mode 0600.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "tunnel/QMSLibSSH2Handles.h"

class QMSKnownHostsFile {
public:
    // An empty collection tied to session (any session; it need not be connected).
    explicit QMSKnownHostsFile(LIBSSH2_SESSION *session);

    // True when the collection could be created.
    bool isValid() const { return static_cast<bool>(hosts_); }
    // Reads path line by line, adding each entry libssh2 accepts; false when the file cannot be
    // opened or read (the collection then holds nothing from it).
    bool load(const std::string &path);
    // libssh2_knownhost_check under name; entry receives the entry the check points to.
    int check(const std::string &name, const unsigned char *key, std::size_t length, int typemask,
              libssh2_knownhost **entry = nullptr) const;
    // Adds an entry for name (plain name, no salt, no comment); false on failure.
    bool add(const std::string &name, const unsigned char *key, std::size_t length, int typemask);
    // Deletes an entry returned by check() (its line goes on the next write); false on failure.
    bool remove(libssh2_knownhost *entry);
    // Writes the kept lines and the added entries to path (folders made as needed).
    foundation::Expected<void> write(const std::string &path) const;
    // The entries in file order (entries added later at the end).
    std::vector<libssh2_knownhost *> entries() const;
    // Lines of the loaded file that libssh2 did not accept (kept verbatim on write).
    std::size_t unparsedLineCount() const { return unparsedLines_; }
    // The collection itself.
    LIBSSH2_KNOWNHOSTS *collection() const { return hosts_.get(); }

private:
    struct Line {
        std::string text;     // without its line end
        void *node = nullptr; // the libssh2 entry made from it, if any
        bool removed = false;
    };
    libssh2_knownhost *lastEntry() const;

    tunnel::KnownHostsHandle hosts_;
    std::vector<Line> lines_;
    std::size_t unparsedLines_ = 0;
};
