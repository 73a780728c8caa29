#pragma once
// The SFTP session of one connection as the browser sees it: asynchronous file operations whose
// completions run on the main thread, and a transfer queue of uploads and downloads of files and
// whole folders with progress and cancellation.
//
// Every SFTP call runs inside a block submitted to the client's own SFTP-mode transport, so
// requests and transfers run one at a time on the transport's worker, in the order they were asked
// for. Transfers write to a partial file (".tallowgate-part-<task id>" after the destination) and
// put it in place only at the end, never over an existing destination.
//
// Threads: the operations below are called on the main thread unless marked "worker"; handlers
// and completions run on the main thread, in the order the worker produced them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnection.h"
#include "platform/foundation/Error.h"
#include "tunnel/QMSLibSSH2Transport.h"
#include "tunnel/QMSSFTPTransportClient.h"

// Texts of the client (English keys of the localisation tables).
inline constexpr const char *QMSSFTPConnectionClosedText = "SFTP connection closed.";
inline constexpr const char *QMSSFTPDestinationExistsText = "The destination already exists.";
inline constexpr const char *QMSSFTPSourceMissingText = "The file to upload does not exist.";
inline constexpr const char *QMSSFTPFileTypeNotTransferableText = "This file type cannot be transferred.";
inline constexpr const char *QMSSFTPPartialFileLeftText = "The partial file “%@” could not be removed from the server.";
// The text of a transfer's error in the current language: the client's own fixed texts (an
// existing destination, a missing source, a file type that cannot be sent) are looked up again,
// so they follow a change of language; any other error says what it said when it happened. A
// partial file left on the server is named after it.
std::string QMSSFTPTransferErrorText(const foundation::Error &error);
// The refusal of a rename onto name, which exists already (on either side).
std::string QMSSFTPNameExistsText(const std::string &name);
// User-info keys of a failed SFTP request.
inline constexpr const char *QMSSFTPLibSSH2MessageKey = "libssh2Message";
inline constexpr const char *QMSSFTPStatusKey = "sftpStatus";
// User-info key of a transfer's error: the remote path of the partial file it could not remove.
inline constexpr const char *QMSSFTPLeftPartialFileKey = "leftPartialFile";
// What follows the destination path in a transfer's partial file; the task's identifier follows.
inline constexpr const char *QMSSFTPPartialFileMarker = ".tallowgate-part-";
// Bytes per read and write of a transfer.
inline constexpr std::size_t kSFTPTransferChunkSize = 32768;
// Chunks an upload keeps sent ahead of the server's acknowledgements, so a long round trip (a jump
// host between us and the server) does not stall every chunk.
inline constexpr std::size_t kSFTPUploadChunksInFlight = 8;
// Bytes a download asks libssh2 for per read. libssh2 keeps four times the size of a read asked
// for ahead of it, so reads of one chunk left only 128 KiB in flight, which a jump host's longer
// round trip stalled on; this keeps as many chunks in flight as an upload does, four times over.
inline constexpr std::size_t kSFTPDownloadReadSize = kSFTPTransferChunkSize * kSFTPUploadChunksInFlight;
// Most bytes of the session's socket one download read decrypts before it returns what it has.
inline constexpr std::size_t kSFTPDownloadReceiveSlice = 65536;
// Longest time a close gives a transfer under way to end as a cancel before the session stops.
inline constexpr double kSFTPCloseGrace = 1.0;
// Least time between two progress announcements of a client.
inline constexpr double kSFTPProgressInterval = 0.15;

// One remote directory entry.
struct QMSSFTPFile {
    std::string name;              // last path component of path
    std::string path;              // absolute remote path
    bool directory = false;        // file-type bits of permissions are S_IFDIR
    bool symbolicLink = false;     // file-type bits are S_IFLNK
    std::uint64_t size = 0;        // 0 when the server sent none
    std::uint64_t permissions = 0; // POSIX mode with file-type bits; 0 when absent
};

enum SFTPTransferState : std::int64_t {
    SFTPTransferStateQueued = 0,
    SFTPTransferStateRunning = 1,
    SFTPTransferStateCompleted = 2,
    SFTPTransferStateFailed = 3,
    SFTPTransferStateCancelled = 4,
};

// One queued transfer. Written on the worker, read anywhere.
class QMSSFTPTransferTask {
public:
    using Pointer = std::shared_ptr<QMSSFTPTransferTask>;
    QMSSFTPTransferTask(std::string localPath, std::string remotePath, bool upload);

    // A random UUID in upper case, made at creation.
    const std::string &identifier() const { return identifier_; }
    // Source of an upload, destination of a download.
    const std::string &localPath() const { return localPath_; }
    // Destination of an upload, source of a download.
    const std::string &remotePath() const { return remotePath_; }
    bool isUpload() const { return upload_; }
    // Bytes known so far to belong to the transfer (grows file by file in a folder).
    std::uint64_t totalBytes() const { return totalBytes_.load(); }
    std::uint64_t transferredBytes() const { return transferredBytes_.load(); }
    SFTPTransferState state() const { return state_.load(); }
    // Why the task failed (state 3).
    std::optional<foundation::Error> error() const;
    bool isCancelled() const { return cancelled_.load(); }
    // Asks the worker to stop the task at its next check.
    void cancel() { cancelled_.store(true); }

    // Worker side.
    void addTotalBytes(std::uint64_t n) { totalBytes_.fetch_add(n); }
    void addTransferredBytes(std::uint64_t n) { transferredBytes_.fetch_add(n); }
    void setState(SFTPTransferState state) { state_.store(state); }
    void setError(std::optional<foundation::Error> error);

private:
    const std::string identifier_;
    const std::string localPath_;
    const std::string remotePath_;
    const bool upload_;
    std::atomic<std::uint64_t> totalBytes_{0};
    std::atomic<std::uint64_t> transferredBytes_{0};
    std::atomic<SFTPTransferState> state_{SFTPTransferStateQueued};
    std::atomic<bool> cancelled_{false};
    mutable std::mutex errorMutex_;
    std::optional<foundation::Error> error_;
};

class QMSSFTPWorker;

class QMSSFTPClient : public QMSSFTPTransportClient, public std::enable_shared_from_this<QMSSFTPClient> {
public:
    using Pointer = std::shared_ptr<QMSSFTPClient>;
    using ErrorCompletion = std::function<void(const std::optional<foundation::Error> &)>;
    using ListCompletion =
        std::function<void(const std::optional<std::vector<QMSSFTPFile>> &, const std::optional<foundation::Error> &)>;
    using StatCompletion =
        std::function<void(const std::optional<QMSSFTPFile> &, const std::optional<foundation::Error> &)>;
    using PathCompletion =
        std::function<void(const std::optional<std::string> &, const std::optional<foundation::Error> &)>;
    // A libssh2 call of a mutating request; its result (0 success, LIBSSH2_ERROR_EAGAIN retried).
    using Action = std::function<int(LIBSSH2_SFTP *sftp)>;

    // A client for connection with an empty transfer list and its first transport (not started).
    static Pointer initWithConnection(const QMSConnection::Pointer &connection);
    ~QMSSFTPClient() override;

    // ---- Session ------------------------------------------------------------------------------

    void setChangeHandler(std::function<void()> handler);
    void setReadyHandler(ErrorCompletion handler);
    // Told once when a session ends without a restart (and not by close), with its error.
    void setEndHandler(ErrorCompletion handler);
    // Starts the first session; nothing once started (reconnect makes a new session).
    void start();
    // A new session (after the user trusted a host key): waits for the current one to end first.
    // Tasks still queued are carried over to the new session. Nothing after close.
    void reconnect();
    // Final: cancels every task and stops the transport; nothing is submitted from here on and
    // no completion of a later request runs. A transfer under way first ends as a cancel does
    // (its partial file removed), for kSFTPCloseGrace at most.
    void close();
    // YES after a ready notification without error; NO again on reconnect and at the end.
    bool isReady() const { return ready_.load(); }
    bool isClosed() const { return closed_.load(); }
    // The session ended without a restart: requests and new tasks fail at once.
    bool isEnded() const { return ended_.load(); }
    std::shared_ptr<QMSLibSSH2Transport> transport() const;
    const QMSConnection::Pointer &connection() const { return connection_; }

    // QMSSFTPTransportClient
    // Calls from a transport that is not the current one, and a ready call from the one a
    // reconnect is replacing, are ignored.
    void transportReady(const QMSLibSSH2Transport *transport, const std::optional<foundation::Error> &error) override;
    void transportEnded(const QMSLibSSH2Transport *transport, const std::optional<foundation::Error> &error) override;

    // ---- Requests -----------------------------------------------------------------------------

    void listDirectory(const std::string &path, ListCompletion completion);
    // Follows symbolic links.
    void statPath(const std::string &path, StatCompletion completion);
    // statPath of the destination of an upload before it is queued: there, finding nothing is the
    // usual answer ("not there yet") and is logged at INFO rather than as a failure.
    void statUploadDestination(const std::string &path, StatCompletion completion);
    void currentDirectory(PathCompletion completion);
    // Mode 0755.
    void createDirectory(const std::string &path, ErrorCompletion completion);
    // rmdir for a directory, unlink otherwise; nothing recursive.
    void removePath(const std::string &path, bool directory, ErrorCompletion completion);
    // Fails when newPath exists.
    void renamePath(const std::string &oldPath, const std::string &newPath, ErrorCompletion completion);
    void setPermissions(std::uint64_t mode, const std::string &path, ErrorCompletion completion);
    // Runs action on the worker until it is not EAGAIN; a non-zero result is operation's error.
    void mutate(const std::string &operation, Action action, ErrorCompletion completion);
    // Hands a block to the transport (any thread); dropped once closed.
    void submit(std::function<void()> block);

    // ---- Transfers ----------------------------------------------------------------------------

    QMSSFTPTransferTask::Pointer enqueueUpload(const std::string &localPath, const std::string &remotePath);
    QMSSFTPTransferTask::Pointer enqueueDownload(const std::string &remotePath, const std::string &localPath);
    QMSSFTPTransferTask::Pointer enqueueLocalPath(const std::string &localPath, const std::string &remotePath,
                                                  bool upload);
    // Only for a queued task: cancels it and takes it off the list.
    void removePendingTask(const QMSSFTPTransferTask::Pointer &task);
    // Takes completed and cancelled tasks off the list; failed ones stay.
    void clearCompleted();
    // A copy of the list, in enqueue order (any thread).
    std::vector<QMSSFTPTransferTask::Pointer> transfers() const;
    // Schedules the change handler on the main queue (any thread).
    void notifyChange();

    // Makes the final name of a downloaded file (tests replace it to act as a file system without
    // hard links); returns 0 or -1 with errno, like link(2).
    static void setLinkFunctionForTesting(std::function<int(const char *, const char *)> function);

private:
    friend class QMSSFTPWorker;
    explicit QMSSFTPClient(const QMSConnection::Pointer &connection);
    void makeTransport();
    // A new transport, started, with the still queued tasks submitted to it.
    void restartSession();
    void startTransport();
    // Submits work to run with the current transport's worker; dropped once closed.
    void submitWork(std::function<void(QMSSFTPWorker &)> work);
    // statPath and statUploadDestination.
    void stat(const std::string &path, bool missingIsAnswer, StatCompletion completion);
    // Runs completion on the main queue unless the client is gone or closed by then.
    void deliver(std::function<void()> completion);
    void submitTask(const QMSSFTPTransferTask::Pointer &task);
    // Runs completion with the closed error on the main queue when the session has ended;
    // true when it did (the request is not submitted).
    bool failedAtOnce(const std::function<void(const foundation::Error &)> &fail);

    const QMSConnection::Pointer connection_;
    mutable std::mutex transportMutex_;
    std::shared_ptr<QMSLibSSH2Transport> transport_;
    mutable std::mutex transfersMutex_;
    std::vector<QMSSFTPTransferTask::Pointer> transfers_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> transportFinished_{false};
    bool started_ = false;  // main thread
    std::atomic<double> lastProgressUpdate_{0};
    std::function<void()> changeHandler_;  // main thread
    ErrorCompletion readyHandler_;
    ErrorCompletion endHandler_;
};
