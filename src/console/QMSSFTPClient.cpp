#include "console/QMSSFTPClient.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
#include "tunnel/QMSSessionActivity.h"

using foundation::Error;
using foundation::QMSFormat;

namespace {

constexpr long kFileWriteFileExistsError = 516;
constexpr long kFileReadNoSuchFileError = 260;
constexpr long kFileReadUnsupportedSchemeError = 262;

std::mutex gLinkFunctionMutex;
std::function<int(const char *, const char *)> gLinkFunction;

int linkFile(const char *from, const char *to) {
    std::function<int(const char *, const char *)> function;
    {
        std::lock_guard lock(gLinkFunctionMutex);
        function = gLinkFunction;
    }
    return function ? function(from, to) : ::link(from, to);
}

Error destinationExists() {
    return Error::make(foundation::kCocoaErrorDomain, kFileWriteFileExistsError,
                       QMSLocalizedString(QMSSFTPDestinationExistsText));
}

Error sourceMissing() {
    return Error::make(foundation::kCocoaErrorDomain, kFileReadNoSuchFileError, QMSLocalizedString(QMSSFTPSourceMissingText));
}

Error notTransferable() {
    return Error::make(foundation::kCocoaErrorDomain, kFileReadUnsupportedSchemeError,
                       QMSLocalizedString(QMSSFTPFileTypeNotTransferableText));
}

Error connectionClosed() {
    return QMSLibSSH2LocalizedError(-1, QMSSFTPConnectionClosedText);
}

// base joined with one more relative part; no doubled "/" after a base that ends with one.
std::string joinPath(const std::string &base, const std::string &relative) {
    if (base.empty()) return relative;
    if (base.back() == '/') return base + relative;
    return base + "/" + relative;
}

std::string lastComponent(const std::string &path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool localPathExists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isEAGAIN(long rc) { return rc == LIBSSH2_ERROR_EAGAIN; }

// What went wrong, in words: the server's status answer when it gave one (code is
// LIBSSH2_ERROR_SFTP_PROTOCOL), else what happened to the connection.
std::string failureText(long code, unsigned long status) {
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        switch (status) {
        case LIBSSH2_FX_NO_SUCH_FILE:
        case LIBSSH2_FX_NO_SUCH_PATH: return QMSLocalizedString("There is no such file or folder on the server.");
        case LIBSSH2_FX_PERMISSION_DENIED: return QMSLocalizedString("The server denied permission.");
        case LIBSSH2_FX_FILE_ALREADY_EXISTS: return QMSLocalizedString("An item of that name already exists on the server.");
        case LIBSSH2_FX_WRITE_PROTECT: return QMSLocalizedString("The file system on the server is read-only.");
        case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
        case LIBSSH2_FX_QUOTA_EXCEEDED: return QMSLocalizedString("There is no space left on the server.");
        case LIBSSH2_FX_DIR_NOT_EMPTY: return QMSLocalizedString("The folder is not empty.");
        case LIBSSH2_FX_NOT_A_DIRECTORY: return QMSLocalizedString("The path on the server is not a folder.");
        case LIBSSH2_FX_BAD_MESSAGE:
        case LIBSSH2_FX_OP_UNSUPPORTED: return QMSLocalizedString("The server does not support this request.");
        default: return QMSLocalizedString("The server could not carry out the request.");
        }
    }
    if (code == LIBSSH2_ERROR_TIMEOUT || code == LIBSSH2_ERROR_SOCKET_TIMEOUT)
        return QMSLocalizedString("The server did not answer in time.");
    return QMSLocalizedString("The connection to the server was lost.");
}

}  // namespace

std::string QMSSFTPNameExistsText(const std::string &name) {
    return QMSFormat(QMSLocalizedString("An item named “%@” already exists."), name);
}

std::string QMSSFTPTransferErrorText(const Error &error) {
    if (error.domain == foundation::kCocoaErrorDomain) {
        if (error.code == kFileWriteFileExistsError) return QMSLocalizedString(QMSSFTPDestinationExistsText);
        if (error.code == kFileReadNoSuchFileError) return QMSLocalizedString(QMSSFTPSourceMissingText);
        if (error.code == kFileReadUnsupportedSchemeError) return QMSLocalizedString(QMSSFTPFileTypeNotTransferableText);
    }
    const std::string left = error.userInfo.string(QMSSFTPLeftPartialFileKey);
    if (left.empty()) return error.localizedDescription();
    std::string text = error.userInfo.string(foundation::kLocalizedDescriptionKey);
    {
        const std::string notice = QMSFormat(QMSLocalizedString(QMSSFTPPartialFileLeftText), left);
        text = text.empty() ? notice : text + " " + notice;
    }
    return text;
}

// ---- Task ---------------------------------------------------------------------------------------

QMSSFTPTransferTask::QMSSFTPTransferTask(std::string localPath, std::string remotePath, bool upload)
    : identifier_(foundation::makeUUID()),
      localPath_(std::move(localPath)),
      remotePath_(std::move(remotePath)),
      upload_(upload) {}

std::optional<Error> QMSSFTPTransferTask::error() const {
    std::lock_guard lock(errorMutex_);
    return error_;
}

void QMSSFTPTransferTask::setError(std::optional<Error> error) {
    std::lock_guard lock(errorMutex_);
    error_ = std::move(error);
}

// ---- Worker side --------------------------------------------------------------------------------

// The work of one submitted block: every SFTP call of the client, on the transport's worker.
class QMSSFTPWorker {
public:
    QMSSFTPWorker(QMSSFTPClient &client, QMSLibSSH2Transport &transport)
        : client_(client), transport_(transport), sftp_(transport.sftp()), session_(transport.session()) {}

    // missingIsAnswer: the caller asked whether the path exists, so "no such file" is an answer.
    Error errorForOperation(const std::string &operation, bool missingIsAnswer = false) {
        long code = -1;
        std::string message;
        if (session_) {
            char *text = nullptr;
            int length = 0;
            code = libssh2_session_last_error(session_, &text, &length, 0);
            if (text && length > 0) message = foundation::text::repairUTF8(std::string_view(text, std::size_t(length)));
        }
        const unsigned long status = sftp_ ? libssh2_sftp_last_error(sftp_) : 0;
        const std::string context = client_.connection() ? client_.connection()->logContext() : std::string();
        // Only where absence is the question asked (the check before an upload) is finding nothing
        // no fault; anywhere else (a download whose file vanished) it is.
        if (missingIsAnswer && status == LIBSSH2_FX_NO_SUCH_FILE)
            QMS_LOG_INFO("%@ event=sftp_failure operation=%@ libssh2_code=%d sftp_code=%lu", context, operation, int(code), status);
        else
            QMS_LOG_WARN("%@ event=sftp_failure operation=%@ libssh2_code=%d sftp_code=%lu", context, operation, int(code), status);
        // The status is the last the server sent: it belongs to this failure only when the server
        // answered it.
        const unsigned long answered = code == LIBSSH2_ERROR_SFTP_PROTOCOL ? status : 0;
        Error error = Error::make(QMSLibSSH2ErrorDomain, code, failureText(code, answered));
        error.userInfo.set(QMSSFTPLibSSH2MessageKey, message);
        error.userInfo.set(QMSSFTPStatusKey, std::uint64_t(answered));
        // A call that broke off for any other reason than the server's answer (a lost or stalled
        // connection, a packet left half sent) leaves the session in a state no later request
        // can rely on: it ends, so the browser says so instead of failing every request after.
        if (leavesSessionUnusable(code)) transport_.abandonSFTPSession(error);
        return error;
    }

    // libssh2 results after which the session's state is unknown: all failures but the server's
    // own status answers and a name too long for the buffer given.
    static bool leavesSessionUnusable(long code) {
        return code < 0 && code != LIBSSH2_ERROR_SFTP_PROTOCOL && code != LIBSSH2_ERROR_BUFFER_TOO_SMALL &&
               code != LIBSSH2_ERROR_EAGAIN;
    }
    bool sessionAbandoned() const { return transport_.isSFTPSessionAbandoned(); }

    bool stopRequested() const { return transport_.isStopRequested(); }
    LIBSSH2_SFTP *sftp() const { return sftp_; }

    // One read of a download into buffer. libssh2 asks for the next chunks only when a read starts,
    // and a read first decrypts all its socket holds; while bytes keep coming (a jump host's
    // relay hands them on as it decrypts them) that was everything in flight, so the server ran
    // out of requests before the read returned and the two took turns. A read here decrypts about
    // kSFTPDownloadReceiveSlice bytes and returns what it has, so the next asks for as many again
    // while the server still works. Only with nothing waiting on the socket does it wait, as the
    // session's own (blocking) reads do, with the session's time-out.
    ssize_t readDownloadSlice(LIBSSH2_SFTP_HANDLE *handle, std::vector<char> &buffer) {
        const int blocking = libssh2_session_get_blocking(session_);
        for (;;) {
            ssize_t n;
            {
                tunnel::ScopedReceiveLimit slice(kSFTPDownloadReceiveSlice);
                libssh2_session_set_blocking(session_, 0);
                n = libssh2_sftp_read(handle, buffer.data(), buffer.size());
                libssh2_session_set_blocking(session_, blocking);
            }
            if (!isEAGAIN(n) || !blocking) return n;
            pollfd p{};
            p.fd = transport_.sshSocket();
            p.events = POLLIN;
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) continue;
            return libssh2_sftp_read(handle, buffer.data(), buffer.size());
        }
    }

    bool waitForSocket(const QMSSFTPTransferTask *task) {
        if (stopRequested() || sessionAbandoned() || (task && task->isCancelled())) return false;
        return transport_.waitForSFTPActivity();
    }

    static QMSSFTPFile fileAtPath(const std::string &path, const LIBSSH2_SFTP_ATTRIBUTES &attributes) {
        QMSSFTPFile file;
        file.path = path;
        file.name = lastComponent(path);
        if (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) file.size = attributes.filesize;
        if (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) file.permissions = attributes.permissions;
        file.directory = (file.permissions & S_IFMT) == S_IFDIR;
        file.symbolicLink = (file.permissions & S_IFMT) == S_IFLNK;
        return file;
    }

    // Stat (links followed); rc receives libssh2's result.
    int stat(const std::string &path, LIBSSH2_SFTP_ATTRIBUTES &attributes, const QMSSFTPTransferTask *task) {
        int rc;
        do {
            rc = libssh2_sftp_stat_ex(sftp_, path.data(), unsigned(path.size()), LIBSSH2_SFTP_STAT, &attributes);
        } while (isEAGAIN(rc) && waitForSocket(task));
        return rc;
    }

    std::optional<QMSSFTPFile> statPath(const std::string &path, std::optional<Error> &error,
                                        const QMSSFTPTransferTask *task = nullptr, bool missingIsAnswer = false) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        if (stat(path, attributes, task) != 0) {
            error = errorForOperation("stat", missingIsAnswer);
            return std::nullopt;
        }
        return fileAtPath(path, attributes);
    }

    std::optional<std::vector<QMSSFTPFile>> listDirectory(const std::string &path, std::optional<Error> &error,
                                                          const QMSSFTPTransferTask *task = nullptr) {
        LIBSSH2_SFTP_HANDLE *handle;
        do {
            handle = libssh2_sftp_open_ex(sftp_, path.data(), unsigned(path.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
        } while (!handle && isEAGAIN(libssh2_session_last_errno(session_)) && waitForSocket(task));
        if (!handle) {
            error = errorForOperation("opendir");
            return std::nullopt;
        }
        std::vector<QMSSFTPFile> files;
        std::optional<Error> failure;
        char name[4095];
        while (!stopRequested()) {
            LIBSSH2_SFTP_ATTRIBUTES attributes{};
            int rc = libssh2_sftp_readdir_ex(handle, name, sizeof name, nullptr, 0, &attributes);
            if (isEAGAIN(rc)) {
                if (waitForSocket(task)) continue;
                failure = errorForOperation("readdir");
                break;
            }
            if (rc < 0) {
                failure = errorForOperation("readdir");
                break;
            }
            if (rc == 0) break;
            std::string_view entry(name, std::size_t(rc));
            // A server name becomes exactly one path component, or nothing: a NUL would cut the
            // local path short, a "/" would add components.
            if (entry == "." || entry == ".." || entry.find('/') != std::string_view::npos ||
                entry.find('\0') != std::string_view::npos || !foundation::text::isValidUTF8(entry))
                continue;
            files.push_back(fileAtPath(joinPath(path, std::string(entry)), attributes));
        }
        int rc;
        do {
            rc = libssh2_sftp_close_handle(handle);
        } while (isEAGAIN(rc) && waitForSocket(task));
        if (failure) {
            error = failure;
            return std::nullopt;
        }
        return files;
    }

    bool remotePathAvailable(const std::string &path, std::optional<Error> &error, const QMSSFTPTransferTask *task) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        int rc = stat(path, attributes, task);
        if (rc == 0) {
            error = destinationExists();
            return false;
        }
        if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && libssh2_sftp_last_error(sftp_) == LIBSSH2_FX_NO_SUCH_FILE) return true;
        error = errorForOperation("stat");
        return false;
    }

    bool makeRemoteDirectory(const std::string &path, std::optional<Error> &error, const QMSSFTPTransferTask *task) {
        int rc;
        do {
            rc = libssh2_sftp_mkdir_ex(sftp_, path.data(), unsigned(path.size()), 0755);
        } while (isEAGAIN(rc) && waitForSocket(task));
        if (rc == 0) return true;
        error = errorForOperation("mkdir");
        return false;
    }

    std::optional<std::string> currentDirectory(std::optional<Error> &error) {
        char buffer[4096];
        int rc;
        do {
            rc = libssh2_sftp_symlink_ex(sftp_, ".", 1, buffer, sizeof buffer, LIBSSH2_SFTP_REALPATH);
        } while (isEAGAIN(rc) && waitForSocket(nullptr));
        if (rc > 0) {
            std::string path(buffer, std::size_t(rc));
            if (foundation::text::isValidUTF8(path)) return path;
        }
        error = errorForOperation("realpath");
        return std::nullopt;
    }

    void recordProgress(QMSSFTPTransferTask &task, std::uint64_t bytes, bool force) {
        task.addTransferredBytes(bytes);
        const double now = foundation::uptime();
        if (force || now - client_.lastProgressUpdate_.load() >= kSFTPProgressInterval ||
            task.transferredBytes() == task.totalBytes()) {
            client_.lastProgressUpdate_.store(now);
            client_.notifyChange();
        }
    }

    void finishTask(QMSSFTPTransferTask &task, const std::optional<Error> &error) {
        if (!task.isCancelled() && error) {
            task.setError(error);
            task.setState(SFTPTransferStateFailed);
        } else {
            task.setState(task.isCancelled() ? SFTPTransferStateCancelled : SFTPTransferStateCompleted);
        }
        client_.notifyChange();
    }

    void runTask(QMSSFTPTransferTask &task) {
        if (task.isCancelled()) {
            finishTask(task, std::nullopt);
            return;
        }
        task.setState(SFTPTransferStateRunning);
        client_.notifyChange();
        std::optional<Error> error;
        if (task.isUpload()) uploadTask(task, error);
        else downloadTask(task, error);
        finishTask(task, error);
    }

    // Copies one local file to remotePath. followLink: a symbolic link at localPath is followed
    // (a file the user chose), else it fails (an entry of a folder walk, which may have been
    // swapped for a link since it was listed). notRegular, when given, is set when the source is
    // no regular file (a pipe, device or socket), which fails with EINVAL.
    bool copyLocalFile(const std::string &localPath, const std::string &remotePath, QMSSFTPTransferTask &task,
                       std::optional<Error> &error, bool followLink = true, bool *notRegular = nullptr) {
        if (!remotePathAvailable(remotePath, error, &task)) return false;
        // Non-blocking: opening a named pipe without a writer would otherwise wait for ever and
        // hold the worker, so that no cancel, request or close got through. The type is checked
        // on the open descriptor before anything is read.
        const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
        struct stat st;
        if (fd < 0) {
            const int openError = errno;
            // A socket cannot be opened at all (ENXIO): it is a file of the wrong type as well.
            const bool socket = openError == ENXIO &&
                                (followLink ? ::stat(localPath.c_str(), &st) : ::lstat(localPath.c_str(), &st)) == 0 &&
                                S_ISSOCK(st.st_mode);
            if (socket && notRegular) *notRegular = true;
            error = Error::posix(socket ? EINVAL : openError);
            return false;
        }
        const bool examined = ::fstat(fd, &st) == 0;
        if (!examined || !S_ISREG(st.st_mode)) {
            error = Error::posix(examined ? EINVAL : errno);
            if (examined && notRegular) *notRegular = true;
            ::close(fd);
            return false;
        }
        // Regular files read as usual; the flag only guarded the open.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        task.addTotalBytes(std::uint64_t(st.st_size));
        client_.notifyChange();

        const std::string partial = remotePath + QMSSFTPPartialFileMarker + task.identifier();
        LIBSSH2_SFTP_HANDLE *handle;
        do {
            handle = libssh2_sftp_open_ex(sftp_, partial.data(), unsigned(partial.size()),
                                          LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                          long(st.st_mode & 0777), LIBSSH2_SFTP_OPENFILE);
        } while (!handle && isEAGAIN(libssh2_session_last_errno(session_)) && waitForSocket(&task));
        if (!handle) {
            error = errorForOperation("open");
            ::close(fd);
            return false;
        }

        // The bytes read and not yet acknowledged by the server, oldest first. libssh2 sends what it
        // is given ahead in requests of its own size and answers with the bytes acknowledged; the
        // next call must begin at the first byte not acknowledged, with the bytes sent since
        // unchanged, so the window only ever loses acknowledged bytes at its front and gains read
        // ones at its end.
        bool failed = false;
        bool endOfFile = false;
        std::vector<char> window;
        window.reserve(kSFTPTransferChunkSize * kSFTPUploadChunksInFlight);
        while (!task.isCancelled() && !stopRequested()) {
            while (!endOfFile && window.size() + kSFTPTransferChunkSize <= window.capacity()) {
                const std::size_t had = window.size();
                window.resize(had + kSFTPTransferChunkSize);
                ssize_t n;
                do {
                    n = ::read(fd, window.data() + had, kSFTPTransferChunkSize);
                } while (n < 0 && errno == EINTR);
                window.resize(had + std::size_t(std::max<ssize_t>(n, 0)));
                if (n < 0) {
                    error = Error::posix(errno);
                    failed = true;
                    break;
                }
                if (n == 0) endOfFile = true;
            }
            if (failed || window.empty()) break;
            ssize_t w = libssh2_sftp_write(handle, window.data(), window.size());
            // Nothing acknowledged yet (0: the channel's window is full and the server's next
            // acknowledgement has not come) is a wait, as a would-block is.
            if (isEAGAIN(w) || w == 0) {
                if (!waitForSocket(&task)) break;
                continue;
            }
            if (w < 0) {
                error = errorForOperation("write");
                failed = true;
                break;
            }
            window.erase(window.begin(), window.begin() + std::min<std::ptrdiff_t>(w, std::ptrdiff_t(window.size())));
            recordProgress(task, std::uint64_t(w), false);
        }
        if (!window.empty() && !failed) failed = true;  // cancelled or stopped with bytes unsent
        ::close(fd);
        int rc;
        do {
            rc = libssh2_sftp_close_handle(handle);
        } while (isEAGAIN(rc) && waitForSocket(&task));
        if (rc != 0) {
            if (!error) error = errorForOperation("close");
            failed = true;
        }
        if (!task.isCancelled() && !stopRequested() && !failed) {
            do {
                rc = libssh2_sftp_rename_ex(sftp_, partial.data(), unsigned(partial.size()), remotePath.data(),
                                            unsigned(remotePath.size()), 0);
            } while (isEAGAIN(rc) && waitForSocket(&task));
            if (rc == 0) return true;
            error = errorForOperation("rename");
        }
        if (!task.isCancelled() && !error) error = errorForOperation("upload");
        if (!removeRemotePartialFile(partial)) {
            // The window names what was left behind, so the user can remove it; a cancelled
            // task keeps this as its error too.
            Error left = error ? *error : Error::make(QMSLibSSH2ErrorDomain, LibSSH2ErrorConnection, "");
            left.userInfo.set(QMSSFTPLeftPartialFileKey, partial);
            error = left;
            task.setError(left);
        }
        return false;
    }

    // Removes an upload's partial file over a session that can still be used; false when it may
    // still be there.
    bool removeRemotePartialFile(const std::string &partial) {
        if (sessionAbandoned()) return false;
        int rc;
        do {
            rc = libssh2_sftp_unlink_ex(sftp_, partial.data(), unsigned(partial.size()));
        } while (isEAGAIN(rc) && transport_.waitForSFTPActivity());
        if (rc == 0) return true;
        // Already gone is removed as well.
        if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && libssh2_sftp_last_error(sftp_) == LIBSSH2_FX_NO_SUCH_FILE) return true;
        (void)errorForOperation("unlink");
        return false;
    }

    bool copyRemoteFile(const std::string &remotePath, const std::string &localPath, QMSSFTPTransferTask &task,
                        std::optional<Error> &error) {
        if (localPathExists(localPath)) {
            error = destinationExists();
            return false;
        }
        auto source = statPath(remotePath, error, &task);
        if (!source) return false;
        if (source->directory || source->symbolicLink) {
            error = notTransferable();
            return false;
        }
        task.addTotalBytes(source->size);
        client_.notifyChange();

        LIBSSH2_SFTP_HANDLE *handle;
        do {
            handle = libssh2_sftp_open_ex(sftp_, remotePath.data(), unsigned(remotePath.size()), LIBSSH2_FXF_READ, 0,
                                          LIBSSH2_SFTP_OPENFILE);
        } while (!handle && isEAGAIN(libssh2_session_last_errno(session_)) && waitForSocket(&task));
        if (!handle) {
            error = errorForOperation("open");
            return false;
        }
        const std::string partial = localPath + QMSSFTPPartialFileMarker + task.identifier();
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = Error::posix(errno);
            libssh2_sftp_close_handle(handle);
            return false;
        }

        bool failed = false;
        std::vector<char> buffer(kSFTPDownloadReadSize);
        while (!task.isCancelled() && !stopRequested()) {
            ssize_t n = readDownloadSlice(handle, buffer);
            if (isEAGAIN(n)) {
                if (waitForSocket(&task)) continue;
                failed = true;
                break;
            }
            if (n < 0) {
                error = errorForOperation("read");
                failed = true;
                break;
            }
            if (n == 0) break;
            std::size_t written = 0;
            while (written < std::size_t(n)) {
                ssize_t w = ::write(fd, buffer.data() + written, std::size_t(n) - written);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    error = Error::posix(w == 0 ? EIO : errno);
                    failed = true;
                    break;
                }
                written += std::size_t(w);
                recordProgress(task, std::uint64_t(w), false);
            }
            if (failed) break;
        }
        if (::close(fd) != 0 && !error) {
            error = Error::posix(errno);
            failed = true;
        }
        int rc;
        do {
            rc = libssh2_sftp_close_handle(handle);
        } while (isEAGAIN(rc) && waitForSocket(&task));
        if (rc != 0) {
            if (!error) error = errorForOperation("close");
            failed = true;
        }

        bool placed = false;
        if (!task.isCancelled() && !stopRequested() && !failed) {
            // A second name for the partial file: fails when the destination appeared meanwhile.
            if (linkFile(partial.c_str(), localPath.c_str()) == 0) {
                placed = true;
            } else if (errno == EPERM || errno == EOPNOTSUPP) {
                // File systems without hard links (FAT, exFAT, some FUSE mounts): a rename that
                // still refuses to replace an existing destination.
                if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, localPath.c_str(), RENAME_NOREPLACE) == 0)
                    placed = true;
                else
                    error = Error::posix(errno);
            } else {
                error = Error::posix(errno);
            }
        }
        ::unlink(partial.c_str());
        if (!placed && !task.isCancelled() && !error) error = errorForOperation("download");
        return placed;
    }

    void uploadTask(QMSSFTPTransferTask &task, std::optional<Error> &error) {
        const std::string &localPath = task.localPath();
        struct stat st;
        if (::stat(localPath.c_str(), &st) != 0) {
            error = errno == ENOENT ? sourceMissing() : Error::posix(errno);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            copyLocalFile(localPath, task.remotePath(), task, error);
            return;
        }
        if (!remotePathAvailable(task.remotePath(), error, &task)) return;
        if (!makeRemoteDirectory(task.remotePath(), error, &task)) return;
        walkLocalFolder(task, error);
    }

    void downloadTask(QMSSFTPTransferTask &task, std::optional<Error> &error) {
        auto source = statPath(task.remotePath(), error, &task);
        if (!source) return;
        if (!source->directory) {
            copyRemoteFile(task.remotePath(), task.localPath(), task, error);
            return;
        }
        if (localPathExists(task.localPath())) {
            error = destinationExists();
            return;
        }
        if (::mkdir(task.localPath().c_str(), 0777) != 0) {
            error = Error::posix(errno);
            return;
        }
        // Folders still to visit: the remote folder and its path relative to the source. The
        // relative path is built from the listed names, one component each.
        std::vector<std::pair<std::string, std::string>> stack{{task.remotePath(), std::string()}};
        auto interrupted = [&] {
            if (task.isCancelled()) return true;
            if (stopRequested()) {
                error = errorForOperation("download");
                return true;
            }
            return false;
        };
        while (!stack.empty()) {
            if (interrupted()) return;
            auto [folder, relative] = std::move(stack.back());
            stack.pop_back();
            auto entries = listDirectory(folder, error, &task);
            if (!entries) return;
            for (const QMSSFTPFile &entry : *entries) {
                if (interrupted()) return;
                if (entry.symbolicLink) {
                    error = notTransferable();
                    return;
                }
                const std::string entryRelative = relative.empty() ? entry.name : relative + "/" + entry.name;
                const std::string local = joinPath(task.localPath(), entryRelative);
                if (entry.directory) {
                    if (::mkdir(local.c_str(), 0777) != 0) {
                        error = Error::posix(errno);
                        return;
                    }
                    stack.emplace_back(entry.path, entryRelative);
                } else if (!copyRemoteFile(entry.path, local, task, error)) {
                    return;
                }
            }
        }
    }

private:
    // The walk of a folder upload. nftw takes no context argument; the walk runs on one thread.
    struct Walk {
        QMSSFTPWorker *worker;
        QMSSFTPTransferTask *task;
        std::optional<Error> *error;
        std::vector<std::string> components;  // names from the root down to the current entry
        std::optional<Error> skipped;          // the first entry that is no regular file
    };
    static thread_local Walk *currentWalk;

    static int visit(const char *path, const struct stat *, int type, struct FTW *ftw) {
        Walk &walk = *currentWalk;
        if (ftw->level == 0) return 0;
        QMSSFTPTransferTask &task = *walk.task;
        std::optional<Error> &error = *walk.error;
        if (task.isCancelled()) return 1;
        if (walk.worker->stopRequested()) {
            error = walk.worker->errorForOperation("upload");
            return 1;
        }
        if (type == FTW_SL || type == FTW_SLN) {
            error = notTransferable();
            return 1;
        }
        if (type == FTW_NS || type == FTW_DNR) {
            error = Error::posix(type == FTW_DNR ? EACCES : (errno ? errno : EIO));
            return 1;
        }
        walk.components.resize(std::size_t(ftw->level - 1));
        walk.components.emplace_back(path + ftw->base);
        std::string relative;
        for (const auto &name : walk.components) relative += (relative.empty() ? "" : "/") + name;
        const std::string remote = joinPath(task.remotePath(), relative);
        if (!walk.worker->remotePathAvailable(remote, error, &task)) return 1;
        if (type == FTW_D) return walk.worker->makeRemoteDirectory(remote, error, &task) ? 0 : 1;
        // A pipe, device or socket cannot be copied: it fails the task with EINVAL, but the rest
        // of the folder is still uploaded.
        bool notRegular = false;
        std::optional<Error> entryError;
        if (walk.worker->copyLocalFile(path, remote, task, entryError, false, &notRegular)) return 0;
        if (notRegular) {
            if (!walk.skipped) walk.skipped = entryError;
            return 0;
        }
        error = entryError;
        return 1;
    }

    void walkLocalFolder(QMSSFTPTransferTask &task, std::optional<Error> &error) {
        // A trailing "/" lets the walk enter a root that is a link to a folder; entries below it
        // are never followed.
        std::string root = task.localPath();
        if (root.back() != '/') root += '/';
        Walk walk{this, &task, &error, {}, {}};
        Walk *outer = currentWalk;
        currentWalk = &walk;
        int rc = ::nftw(root.c_str(), &QMSSFTPWorker::visit, 16, FTW_PHYS);
        currentWalk = outer;
        if (rc < 0 && !error && !task.isCancelled()) error = Error::posix(errno);
        if (!error && walk.skipped) error = walk.skipped;
    }

    QMSSFTPClient &client_;
    QMSLibSSH2Transport &transport_;
    LIBSSH2_SFTP *sftp_;
    LIBSSH2_SESSION *session_;
};

thread_local QMSSFTPWorker::Walk *QMSSFTPWorker::currentWalk = nullptr;

// ---- Client: session ----------------------------------------------------------------------------

QMSSFTPClient::QMSSFTPClient(const QMSConnection::Pointer &connection) : connection_(connection) {}

QMSSFTPClient::Pointer QMSSFTPClient::initWithConnection(const QMSConnection::Pointer &connection) {
    Pointer client(new QMSSFTPClient(connection));
    client->makeTransport();
    return client;
}

QMSSFTPClient::~QMSSFTPClient() {
    for (const auto &task : transfers()) task->cancel();
    if (transport_) transport_->stopAndWait(false);
}

void QMSSFTPClient::makeTransport() {
    auto transport = QMSLibSSH2Transport::initSFTPWithConnection(connection_, weak_from_this());
    std::lock_guard lock(transportMutex_);
    transport_ = std::move(transport);
}

std::shared_ptr<QMSLibSSH2Transport> QMSSFTPClient::transport() const {
    std::lock_guard lock(transportMutex_);
    return transport_;
}

void QMSSFTPClient::setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }
void QMSSFTPClient::setReadyHandler(ErrorCompletion handler) { readyHandler_ = std::move(handler); }
void QMSSFTPClient::setEndHandler(ErrorCompletion handler) { endHandler_ = std::move(handler); }

void QMSSFTPClient::start() {
    if (closed_.load() || started_) return;
    startTransport();
}

void QMSSFTPClient::startTransport() {
    transportFinished_.store(false);
    started_ = true;
    transport()->start();
}

void QMSSFTPClient::reconnect() {
    if (closed_.load() || restartRequested_.load()) return;
    ready_.store(false);
    if (started_ && !transportFinished_.load()) {
        restartRequested_.store(true);
        transport()->stopAndWait(false);
        return;
    }
    restartSession();
}

void QMSSFTPClient::restartSession() {
    ended_.store(false);
    makeTransport();
    startTransport();
    // Tasks still queued had their blocks on the old transport, which dropped them.
    for (const auto &task : transfers())
        if (task->state() == SFTPTransferStateQueued) submitTask(task);
}

void QMSSFTPClient::close() {
    if (closed_.exchange(true)) return;
    bool transferring = false;
    for (const auto &task : transfers()) {
        transferring = transferring || task->state() == SFTPTransferStateRunning;
        task->cancel();
    }
    auto transport = this->transport();
    if (!transferring || !ready_.load()) {
        transport->stopAndWait(false);
        return;
    }
    // The transfer under way ends as a cancel does, its partial file removed over the session,
    // which stops right after it (the worker takes this block next) or after the grace at most.
    QMS_LOG_DEBUG("SFTP session closing after its transfer in progress is cancelled (session=%llu)",
                 static_cast<unsigned long long>(transport->diagnosticID()));
    std::weak_ptr<QMSLibSSH2Transport> weak = transport;
    transport->submitSFTPCommand([weak] {
        if (auto t = weak.lock()) t->stopAndWait(false);
    });
    foundation::DispatchQueue::global().asyncAfter(kSFTPCloseGrace, [weak] {
        if (auto t = weak.lock(); t && t->isRunning()) t->stopAndWait(false);
    });
}

void QMSSFTPClient::transportReady(const QMSLibSSH2Transport *sender, const std::optional<Error> &error) {
    if (sender != transport().get() || restartRequested_.load()) return;
    ready_.store(!error);
    if (closed_.load()) return;
    if (readyHandler_) readyHandler_(error);
}

void QMSSFTPClient::transportEnded(const QMSLibSSH2Transport *sender, const std::optional<Error> &error) {
    if (sender != transport().get()) return;
    ready_.store(false);
    transportFinished_.store(true);
    if (closed_.load()) return;
    if (restartRequested_.exchange(false)) {
        restartSession();
        return;
    }
    ended_.store(true);
    const Error endError = error ? *error : connectionClosed();
    for (const auto &task : transfers()) {
        const SFTPTransferState state = task->state();
        if (state != SFTPTransferStateQueued && state != SFTPTransferStateRunning) continue;
        if (task->isCancelled()) {
            task->setState(SFTPTransferStateCancelled);
        } else {
            task->setError(endError);
            task->setState(SFTPTransferStateFailed);
        }
    }
    if (changeHandler_) changeHandler_();
    if (endHandler_) endHandler_(error);
}

// ---- Client: requests ---------------------------------------------------------------------------

void QMSSFTPClient::submit(std::function<void()> block) {
    if (closed_.load()) return;
    transport()->submitSFTPCommand(std::move(block));
}

void QMSSFTPClient::submitWork(std::function<void(QMSSFTPWorker &)> work) {
    if (closed_.load()) return;
    auto transport = this->transport();
    QMSLibSSH2Transport *runner = transport.get();  // the block runs only on this transport's worker
    std::weak_ptr<QMSSFTPClient> weak = weak_from_this();
    transport->submitSFTPCommand([weak, runner, work = std::move(work)] {
        auto self = weak.lock();
        if (!self) return;
        QMSSFTPWorker worker(*self, *runner);
        work(worker);
        // The client goes on the main thread, never on its transport's own worker.
        foundation::DispatchQueue::main().async([self = std::move(self)] {});
    });
}

void QMSSFTPClient::deliver(std::function<void()> completion) {
    std::weak_ptr<QMSSFTPClient> weak = weak_from_this();
    foundation::DispatchQueue::main().async([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (self && !self->closed_.load()) completion();
    });
}

bool QMSSFTPClient::failedAtOnce(const std::function<void(const Error &)> &fail) {
    if (closed_.load()) return true;  // dropped: nothing runs after close
    if (!ended_.load()) return false;
    deliver([fail] { fail(connectionClosed()); });
    return true;
}

void QMSSFTPClient::listDirectory(const std::string &path, ListCompletion completion) {
    if (failedAtOnce([completion](const Error &e) { completion(std::nullopt, e); })) return;
    submitWork([this, path, completion](QMSSFTPWorker &worker) {
        std::optional<Error> error;
        auto files = worker.listDirectory(path, error);
        deliver([completion, files = std::move(files), error] { completion(files, error); });
    });
}

void QMSSFTPClient::statPath(const std::string &path, StatCompletion completion) {
    stat(path, false, std::move(completion));
}

void QMSSFTPClient::statUploadDestination(const std::string &path, StatCompletion completion) {
    stat(path, true, std::move(completion));
}

void QMSSFTPClient::stat(const std::string &path, bool missingIsAnswer, StatCompletion completion) {
    if (failedAtOnce([completion](const Error &e) { completion(std::nullopt, e); })) return;
    submitWork([this, path, missingIsAnswer, completion](QMSSFTPWorker &worker) {
        std::optional<Error> error;
        auto file = worker.statPath(path, error, nullptr, missingIsAnswer);
        deliver([completion, file, error] { completion(file, error); });
    });
}

void QMSSFTPClient::currentDirectory(PathCompletion completion) {
    if (failedAtOnce([completion](const Error &e) { completion(std::nullopt, e); })) return;
    submitWork([this, completion](QMSSFTPWorker &worker) {
        std::optional<Error> error;
        auto path = worker.currentDirectory(error);
        deliver([completion, path, error] { completion(path, error); });
    });
}

void QMSSFTPClient::mutate(const std::string &operation, Action action, ErrorCompletion completion) {
    if (failedAtOnce([completion](const Error &e) { completion(e); })) return;
    submitWork([this, operation, action = std::move(action), completion](QMSSFTPWorker &worker) {
        int rc;
        do {
            rc = action(worker.sftp());
        } while (isEAGAIN(rc) && worker.waitForSocket(nullptr));
        std::optional<Error> error;
        if (rc != 0) error = worker.errorForOperation(operation);
        deliver([completion, error] { completion(error); });
    });
}

void QMSSFTPClient::createDirectory(const std::string &path, ErrorCompletion completion) {
    mutate("mkdir", [path](LIBSSH2_SFTP *sftp) {
        return libssh2_sftp_mkdir_ex(sftp, path.data(), unsigned(path.size()), 0755);
    }, std::move(completion));
}

void QMSSFTPClient::removePath(const std::string &path, bool directory, ErrorCompletion completion) {
    if (directory) {
        mutate("rmdir", [path](LIBSSH2_SFTP *sftp) {
            return libssh2_sftp_rmdir_ex(sftp, path.data(), unsigned(path.size()));
        }, std::move(completion));
    } else {
        mutate("unlink", [path](LIBSSH2_SFTP *sftp) {
            return libssh2_sftp_unlink_ex(sftp, path.data(), unsigned(path.size()));
        }, std::move(completion));
    }
}

void QMSSFTPClient::renamePath(const std::string &oldPath, const std::string &newPath, ErrorCompletion completion) {
    if (failedAtOnce([completion](const Error &e) { completion(e); })) return;
    submitWork([this, oldPath, newPath, completion](QMSSFTPWorker &worker) {
        int rc;
        do {
            rc = libssh2_sftp_rename_ex(worker.sftp(), oldPath.data(), unsigned(oldPath.size()), newPath.data(),
                                        unsigned(newPath.size()), 0);
        } while (isEAGAIN(rc) && worker.waitForSocket(nullptr));
        std::optional<Error> error;
        if (rc != 0) {
            error = worker.errorForOperation("rename");
            // A server refuses a rename onto an existing name with its general failure: said as the
            // local side says it.
            const std::uint64_t status = error->userInfo[QMSSFTPStatusKey].integerValue();
            std::optional<Error> ignored;
            if ((status == LIBSSH2_FX_FAILURE || status == LIBSSH2_FX_FILE_ALREADY_EXISTS) &&
                worker.statPath(newPath, ignored, nullptr, true))
                error->userInfo.set(foundation::kLocalizedDescriptionKey, QMSSFTPNameExistsText(lastComponent(newPath)));
        }
        deliver([completion, error] { completion(error); });
    });
}

void QMSSFTPClient::setPermissions(std::uint64_t mode, const std::string &path, ErrorCompletion completion) {
    mutate("chmod", [mode, path](LIBSSH2_SFTP *sftp) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        attributes.permissions = static_cast<unsigned long>(mode);
        return libssh2_sftp_stat_ex(sftp, path.data(), unsigned(path.size()), LIBSSH2_SFTP_SETSTAT, &attributes);
    }, std::move(completion));
}

// ---- Client: transfers --------------------------------------------------------------------------

QMSSFTPTransferTask::Pointer QMSSFTPClient::enqueueUpload(const std::string &localPath, const std::string &remotePath) {
    return enqueueLocalPath(localPath, remotePath, true);
}

QMSSFTPTransferTask::Pointer QMSSFTPClient::enqueueDownload(const std::string &remotePath,
                                                           const std::string &localPath) {
    return enqueueLocalPath(localPath, remotePath, false);
}

QMSSFTPTransferTask::Pointer QMSSFTPClient::enqueueLocalPath(const std::string &localPath,
                                                            const std::string &remotePath, bool upload) {
    auto task = std::make_shared<QMSSFTPTransferTask>(localPath, remotePath, upload);
    {
        std::lock_guard lock(transfersMutex_);
        transfers_.push_back(task);
    }
    notifyChange();
    if (ended_.load() && !closed_.load()) {
        task->setError(connectionClosed());
        task->setState(SFTPTransferStateFailed);
        notifyChange();
        return task;
    }
    submitTask(task);
    return task;
}

void QMSSFTPClient::submitTask(const QMSSFTPTransferTask::Pointer &task) {
    submitWork([task](QMSSFTPWorker &worker) { worker.runTask(*task); });
}

void QMSSFTPClient::removePendingTask(const QMSSFTPTransferTask::Pointer &task) {
    if (!task || task->state() != SFTPTransferStateQueued) return;
    task->cancel();
    {
        std::lock_guard lock(transfersMutex_);
        std::erase(transfers_, task);
    }
    notifyChange();
}

void QMSSFTPClient::clearCompleted() {
    {
        std::lock_guard lock(transfersMutex_);
        std::erase_if(transfers_, [](const QMSSFTPTransferTask::Pointer &task) {
            auto state = task->state();
            return state == SFTPTransferStateCompleted || state == SFTPTransferStateCancelled;
        });
    }
    notifyChange();
}

std::vector<QMSSFTPTransferTask::Pointer> QMSSFTPClient::transfers() const {
    std::lock_guard lock(transfersMutex_);
    return transfers_;
}

void QMSSFTPClient::notifyChange() {
    std::weak_ptr<QMSSFTPClient> weak = weak_from_this();
    foundation::DispatchQueue::main().async([weak] {
        auto self = weak.lock();
        if (self && self->changeHandler_) self->changeHandler_();
    });
}

void QMSSFTPClient::setLinkFunctionForTesting(std::function<int(const char *, const char *)> function) {
    std::lock_guard lock(gLinkFunctionMutex);
    gLinkFunction = std::move(function);
}
