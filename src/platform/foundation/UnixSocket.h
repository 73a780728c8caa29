#pragma once
// Listening Unix sockets published under their final name only once they accept connections.

#include <string>

#include <sys/types.h>
#include <sys/un.h>

#include "platform/foundation/Error.h"

namespace foundation {

// Fills addr for path; false when the path does not fit into sun_path.
bool fillUnixAddress(const std::string &path, sockaddr_un &addr);

// A published listening socket: its descriptor and the identity of the file at its final path
// (so its owner can tell later whether the path still names this socket).
struct PublishedUnixSocket {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// A non-blocking, close-on-exec listening socket of type (SOCK_STREAM, SOCK_SEQPACKET ...) at
// finalPath: bound under tempPath, restricted to its owner (0600), listening, then renamed onto
// finalPath (replacing whatever socket was there). A client therefore never meets a socket that
// is still being set up. On failure nothing is left at tempPath and the error names the step.
Expected<PublishedUnixSocket> publishListeningUnixSocket(const std::string &finalPath, const std::string &tempPath, int type);

// Removes the socket at path when the file there is still the one identified by dev and ino
// (another copy may have published its own there since).
void removeUnixSocketIfUnchanged(const std::string &path, dev_t dev, ino_t ino);

// Makes folder (and its parents) when missing, and makes sure it is a folder of this user that
// only this user can enter, narrowing its mode to 0700 when it is wider. For the folder of a
// listening socket: nobody else may replace or reach what is published there.
Expected<void> preparePrivateSocketFolder(const std::string &folder);

}  // namespace foundation
