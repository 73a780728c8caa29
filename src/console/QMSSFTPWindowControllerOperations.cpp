// The SFTP browser's operations: queuing uploads and downloads, the transfer actions, local and
// remote file operations, drag and drop between the tables, and file promises.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <sys/stat.h>

#include <libssh2_sftp.h>

#include "console/QMSSFTPPaths.h"
#include "console/QMSSFTPWindowController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Format.h"
#include "platform/system/Workspace.h"

using namespace appkit;
using foundation::Error;
namespace fs = std::filesystem;

namespace {




// Ends a file promise whose download was cancelled, removed from the queue or asked for after the
// window closed. An empty optional means success to the receiver, so a cancel needs an error of
// its own.
Error cancelledError() { return Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError); }

// The alert every question of the browser is: message, buttons, application-modal.
ModalResponse ask(const std::string &message, const std::string &informative, std::vector<std::string> buttons,
                  std::shared_ptr<View> accessory = nullptr) {
    // Buttons are added in the order given and callers compare the answer with AlertFirstButton,
    // so the title of the action to carry out must come first in the list.
    auto alert = Alert::make();
    alert->setMessageText(message);
    alert->setInformativeText(informative);
    for (const auto &title : buttons) alert->addButtonWithTitle(title);
    if (accessory) alert->setAccessoryView(std::move(accessory));
    return alert->runModal();
}

}  // namespace

// ---- Transfers ----------------------------------------------------------------------------

void QMSSFTPWindowController::refreshTransfers() {
    // Each call walks the client's whole list again, so it can run any number of times. The
    // identifiers kept in finishedTransferIDs and reportedLeftoverTransferIDs hold back what an
    // earlier call has already handled.
    if (closed) return;
    transferTable->reloadData();
    fitTransferColumnsToTheirTexts();
    // A transfer that starts running is brought into view, also when the list is longer than
    // its table.
    const auto all = client->transfers();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i]->state() != SFTPTransferStateRunning) continue;
        // The identifier is remembered so that the table scrolls once for a running transfer.
        // Scrolling on each refresh would pull the list away from the place the user moved it to.
        if (shownRunningTransferID != all[i]->identifier()) {
            shownRunningTransferID = all[i]->identifier();
            transferTable->scrollRowToVisible(int(i));
        }
        break;
    }
    // Finished uploads are only noted here, so that one remote listing follows the loop however
    // many of them ended since the last refresh.
    bool uploadCompleted = false;
    for (const auto &task : client->transfers()) {
        const SFTPTransferState state = task->state();
        // This relies on the order of the state enum: values below Completed are still waiting or
        // running, the others are ends. A new state has to be placed with that in mind;
        // writePromiseTo makes the same comparison.
        if (state < SFTPTransferStateCompleted) continue;
        // insert() reports true only the first time an identifier is added, so a completed
        // transfer counts as a success and refreshes its side once, though it stays in the list
        // for later calls.
        if (state == SFTPTransferStateCompleted && finishedTransferIDs.insert(task->identifier()).second) {
            operationSucceeded();
            if (task->isUpload()) uploadCompleted = true;
            else refreshLocal();
        }
        // A partial file the transfer could not remove is named in the status line as well.
        if (auto error = task->error(); error && error->userInfo.contains(QMSSFTPLeftPartialFileKey) &&
                                        reportedLeftoverTransferIDs.insert(task->identifier()).second)
            showError(Error::make(error->domain, error->code, QMSSFTPTransferErrorText(*error)));
        // The promise gets the task's own error first, then the cancel error if a cancelled task
        // carries none. A completed task without an error passes the empty optional, which means
        // success.
        if (filePromises.count(task->identifier())) {
            std::optional<Error> error = task->error();
            if (!error && state == SFTPTransferStateCancelled) error = cancelledError();
            finishPromise(task->identifier(), error);
        }
    }
    if (uploadCompleted) refreshRemote();
}

// Answers a promise at most once. The completion is moved out and its entry erased before the
// call, so a completion that leads back here finds nothing left. An identifier without a promise
// is ignored, which lets removePending call this for any task.
void QMSSFTPWindowController::finishPromise(const std::string &taskID, const std::optional<Error> &error) {
    auto it = filePromises.find(taskID);
    if (it == filePromises.end()) return;
    auto completion = std::move(it->second);
    filePromises.erase(it);
    completion(error);
}

// Asks the server about the destination first and queues the upload only when the answer is that
// nothing exists there. The queueing therefore happens in the callback, possibly after this method
// has returned.
void QMSSFTPWindowController::enqueueUploadURL(const std::string &fileURL, const std::string &remoteDirectory) {
    const auto local = pathForFileURL(fileURL);
    if (!local || remoteDirectory.empty() || uploadBatchCancelled) return;
    const std::string destination = QMSSFTPJoinPath(remoteDirectory, QMSSFTPLastPathComponent(*local));
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    // The paths are captured by value because the answer may come after the caller's strings are
    // gone, and the controller weakly so that an open request does not keep a closed browser
    // alive.
    client->statUploadDestination(destination, [weak, local = *local, destination](const std::optional<QMSSFTPFile> &found,
                                                                      const std::optional<Error> &error) {
        auto self = weak.lock();
        // The batch flag is tested again because several files of one batch can be waiting for
        // their answers together. A Cancel given for one of them drops the others whose answers
        // come later; uploads already queued stay queued.
        if (!self || self->closed || self->uploadBatchCancelled) return;
        if (found) {
            const auto answer = ask(QMSLocalizedString(QMSSFTPDestinationExistsText), "", {QMSLocalizedString("Skip"), QMSLocalizedString("Cancel")});
            // Skip, the first button, leaves out this file alone. Any other response ends the
            // whole batch.
            if (answer != Response::AlertFirstButton) self->uploadBatchCancelled = true;
            return;
        }
        // Status 2 is LIBSSH2_FX_NO_SUCH_FILE, the one failure that means the name is free. Any
        // other, such as a refused permission, says nothing about the destination and is shown
        // instead.
        if (error && error->userInfo.integer(QMSSFTPStatusKey) == 2) {
            self->client->enqueueUpload(local, destination);
            return;
        }
        self->showError(error.value_or(Error()));
    });
}

void QMSSFTPWindowController::uploadSelected(Object *) {
    // The flag outlives the batch it was set in. Without this reset, one Cancel would make
    // enqueueUploadURL drop the files of all later batches; acceptDrop resets it for the same
    // reason.
    uploadBatchCancelled = false;
    for (int row : localTable->selectedRowIndexes())
        if (row >= 0 && size_t(row) < localFiles.size()) enqueueUploadURL(fileURLForPath(localFiles[size_t(row)]), remotePath);
}

// No question goes to the server first, unlike for an upload: the download is handed to the client
// at once, under the remote name in the given folder.
void QMSSFTPWindowController::enqueueDownloadTo(const QMSSFTPFile &file, const std::string &folder) {
    client->enqueueDownload(file.path, QMSSFTPJoinPath(folder, file.name));
}

void QMSSFTPWindowController::downloadSelected(Object *) {
    for (int row : remoteTable->selectedRowIndexes())
        if (row >= 0 && size_t(row) < remoteFiles.size()) enqueueDownloadTo(remoteFiles[size_t(row)], localPath);
}

void QMSSFTPWindowController::cancelTransfer(Object *) {
    // Table rows are indexes into the client's list, so the row is looked up in one copy of that
    // list and checked against its size.
    const auto transfers = client->transfers();
    const int row = transferTable->selectedRow();
    if (row >= 0 && size_t(row) < transfers.size()) {
        // Only the cancel is requested here. A file promise waiting for this task is answered by
        // refreshTransfers once the task reports an end state.
        transfers[size_t(row)]->cancel();
        return;
    }
    // With no row chosen, the transfer that runs is the one meant.
    for (const auto &task : transfers)
        if (task->state() == SFTPTransferStateRunning) task->cancel();
}

void QMSSFTPWindowController::removePending(Object *) {
    const auto transfers = client->transfers();
    const int row = transferTable->selectedRow();
    if (row < 0 || size_t(row) >= transfers.size()) return;
    const auto &task = transfers[size_t(row)];
    // Only a task that has not started can be taken out of the list; a running one has to go
    // through cancelTransfer.
    if (task->state() != SFTPTransferStateQueued) return;
    // The promise is answered here because refreshTransfers looks only at tasks in the client's
    // list. Once the task is removed from it, nothing else would end the promise.
    finishPromise(task->identifier(), cancelledError());
    client->removePendingTask(task);
}

void QMSSFTPWindowController::clearCompleted(Object *) { client->clearCompleted(); }

// ---- Local file operations ----------------------------------------------------------------

bool QMSSFTPWindowController::isAcceptableName(const std::string &name) {
    // The name must be a single new path component. "a/b" would reach into another folder, and "."
    // and ".." already name existing ones; ".profile" is accepted.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// An empty optional means the question was declined, while an empty string can be a confirmed
// answer. Callers therefore have to check both.
std::optional<std::string> QMSSFTPWindowController::askForText(const std::string &message, const std::string &initial) {
    auto field = TextField::make({0, 0, 300, 24});
    field->setStringValue(initial);
    if (ask(message, "", {QMSLocalizedString("Save"), QMSLocalizedString("Cancel")}, field) != Response::AlertFirstButton) return std::nullopt;
    return field->stringValue();
}

void QMSSFTPWindowController::createLocalFolder(Object *) {
    const auto name = askForText(QMSLocalizedString("New Folder"), "");
    if (!name || !isAcceptableName(*name)) return;
    std::error_code ec;
    // create_directory returns false without setting an error when the folder already exists. That
    // case is turned into file_exists, so the user sees a failure and not a silent success.
    if (!fs::create_directory(QMSSFTPJoinPath(localPath, *name), ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) {
        showError(Error::posix(ec.value()));
        return;
    }
    operationSucceeded();
    refreshLocal();
}

void QMSSFTPWindowController::renameLocal(Object *) {
    const auto path = selectedLocalPath();
    if (!path) return;
    const std::string current = QMSSFTPLastPathComponent(*path);
    const auto name = askForText(QMSLocalizedString("Rename"), current);
    // An unchanged name ends here, because renaming an item to itself with RENAME_NOREPLACE would
    // fail with EEXIST and show a pointless error.
    if (!name || !isAcceptableName(*name) || *name == current) return;
    // The new path is built from the item's own parent folder, not from localPath, so the item
    // stays in its folder whatever the browser lists by now.
    const std::string target = QMSSFTPJoinPath(fs::path(*path).parent_path().string(), *name);
    // A rename never replaces an item of the new name, not even one made after the name was asked.
    if (::renameat2(AT_FDCWD, path->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // errno is copied at once, since building the error text calls functions that may
        // overwrite it.
        const int failure = errno;
        showError(failure == EEXIST ? Error::posix(failure, QMSSFTPNameExistsText(*name)) : Error::posix(failure));
        return;
    }
    operationSucceeded();
    refreshLocal();
}

void QMSSFTPWindowController::trashLocal(Object *) {
    std::optional<Error> failure;
    for (int row : localTable->selectedRowIndexes()) {
        if (row < 0 || size_t(row) >= localFiles.size()) continue;
        // One failure does not stop the loop. The remaining rows are still tried, and the first
        // error is the one shown.
        if (auto error = sys::Workspace::moveToTrash(localFiles[size_t(row)]); error && !failure) failure = error;
    }
    if (failure) showError(*failure);
    else operationSucceeded();
    // The list is read again even after a failure, because other items of the selection may have
    // been moved.
    refreshLocal();
}

void QMSSFTPWindowController::showProperties(const std::string &name, const std::string &path, std::uint64_t size,
                                             std::uint64_t mode) {
    // The mask drops the file type and special bits, and the format pads to three octal digits:
    // mode 0100644 is shown as 644, mode 0007 as 007.
    ask(name, foundation::QMSFormat("%@\n%@\n%03lo", path, foundation::formatByteCount(size), (unsigned long)(mode & 0777)),
        {});
}

void QMSSFTPWindowController::showLocalProperties(Object *) {
    const auto path = selectedLocalPath();
    if (!path) return;
    // stat follows symbolic links, so for a link the size and mode shown are those of its target.
    struct stat st{};
    if (::stat(path->c_str(), &st) != 0) {
        showError(Error::posix(errno));
        return;
    }
    showProperties(QMSSFTPLastPathComponent(*path), *path, std::uint64_t(st.st_size), st.st_mode);
}

// ---- Remote file operations ---------------------------------------------------------------

namespace {

// A completion that refreshes the remote side on success and shows a failure.
QMSSFTPClient::ErrorCompletion refreshingCompletion(std::weak_ptr<QMSSFTPWindowController> weak) {
    // The weak pointer and the closed flag cover an answer that arrives after the browser has gone
    // or been closed: then neither an error nor a new listing is wanted.
    return [weak](const std::optional<Error> &error) {
        auto self = weak.lock();
        if (!self || self->closed) return;
        if (error) {
            self->showError(*error);
            return;
        }
        self->operationSucceeded();
        self->refreshRemote();
    };
}

}  // namespace

void QMSSFTPWindowController::createRemoteFolder(Object *) {
    const auto name = askForText(QMSLocalizedString("New Folder"), "");
    // An empty remotePath means there is no remote folder to create the new one in, so no request
    // is sent.
    if (!name || !isAcceptableName(*name) || remotePath.empty()) return;
    client->createDirectory(QMSSFTPJoinPath(remotePath, *name), refreshingCompletion(weak_from_this()));
}

void QMSSFTPWindowController::renameRemote(Object *) {
    const auto file = selectedRemoteFile();
    if (!file) return;
    const auto name = askForText(QMSLocalizedString("Rename"), file->name);
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == file->name) return;
    client->renamePath(file->path, QMSSFTPJoinPath(remotePath, *name), refreshingCompletion(weak_from_this()));
}

void QMSSFTPWindowController::deleteRemote(Object *) {
    const auto file = selectedRemoteFile();
    if (!file) return;
    if (ask(foundation::QMSFormat(QMSLocalizedString("Delete %@?"), file->name), "", {QMSLocalizedString("Delete"), QMSLocalizedString("Cancel")}) != Response::AlertFirstButton)
        return;
    if (!file->directory) {
        client->removePath(file->path, false, refreshingCompletion(weak_from_this()));
        return;
    }
    // A server answers rmdir of a folder that still holds entries with the general failure
    // status alone: the folder is listed to say why.
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    const std::string path = file->path;
    // Removing a folder can take two requests: the removal, and after a general failure a listing
    // that finds out whether the folder still has entries.
    client->removePath(path, true, [weak, path](const std::optional<Error> &error) {
        auto self = weak.lock();
        if (!self || self->closed) return;
        // Success and all failures with a more telling status take the common path, the same as
        // for a file.
        if (!error || error->userInfo[QMSSFTPStatusKey].integerValue() != LIBSSH2_FX_FAILURE) {
            refreshingCompletion(weak)(error);
            return;
        }
        // The removal's error is copied into the second callback because that one runs later. An
        // error of the listing itself is ignored: the removal's failure is what the user has to
        // see.
        self->client->listDirectory(path, [weak, failure = *error](const std::optional<std::vector<QMSSFTPFile>> &files,
                                                                   const std::optional<Error> &) {
            auto self = weak.lock();
            if (!self || self->closed) return;
            // Only the description is replaced, and only when entries were found; domain and code
            // stay those of the removal. If the listing fails or is empty, the error is shown
            // unchanged.
            Error shown = failure;
            if (files && !files->empty())
                shown.userInfo.set(foundation::kLocalizedDescriptionKey, QMSLocalizedString("The folder is not empty."));
            self->showError(shown);
        });
    });
}

void QMSSFTPWindowController::chmodRemote(Object *) {
    const auto file = selectedRemoteFile();
    if (!file) return;
    const auto answer = askForText(QMSLocalizedString("Permissions"), foundation::QMSFormat("%03lo", (unsigned long)(file->permissions & 0777)));
    // Three digits set the usual permissions; a fourth, leading one sets the special bits. Input
    // of another length is dropped without a request.
    if (!answer || answer->size() < 3 || answer->size() > 4) return;
    std::uint64_t mode = 0;
    for (char c : *answer) {
        if (c < '0' || c > '7') return;
        // Each octal digit shifts the value by three bits: "755" gives 7, then 61, then 493, which
        // is 0755. Four digits reach at most 4095, so the sum cannot overflow.
        mode = mode * 8 + std::uint64_t(c - '0');
    }
    client->setPermissions(mode, file->path, refreshingCompletion(weak_from_this()));
}

void QMSSFTPWindowController::showRemoteProperties(Object *) {
    const auto file = selectedRemoteFile();
    if (file) showProperties(file->name, file->path, file->size, file->permissions);
}

// ---- Drag and drop ------------------------------------------------------------------------

unsigned QMSSFTPWindowController::validateDrop(TableView &table, DraggingInfo &info, int row, DropOperation) {
    // The two tables take different things: the remote one files by path, the local one only file
    // promises, which is how remote rows are dragged. A drop on any other table is refused.
    bool acceptable = false, folderRow = false;
    if (&table == remoteTable.get()) {
        acceptable = !remotePath.empty() && !info.pasteboard->filePaths().empty();
        folderRow = row >= 0 && size_t(row) < remoteFiles.size() && remoteFiles[size_t(row)].directory;
    } else if (&table == localTable.get()) {
        acceptable = info.pasteboard->availableTypeFrom(FilePromiseReceiver::readableDraggedTypes()).has_value();
        // With an error code, is_directory answers false for an item that has vanished since the
        // listing, where the plain overload could throw during the drag.
        std::error_code ec;
        folderRow = row >= 0 && size_t(row) < localFiles.size() && fs::is_directory(localFiles[size_t(row)], ec);
    }
    if (!acceptable) return DragOperation::None;
    // A drop proposed between rows is moved onto the folder row, so that acceptDrop receives it as
    // On and uses that folder. Elsewhere the files go to the folder being listed.
    if (folderRow) table.setDropRow(row, DropOperation::On);
    return DragOperation::Copy;
}

bool QMSSFTPWindowController::acceptDrop(TableView &table, DraggingInfo &info, int row, DropOperation op) {
    const bool on = op == DropOperation::On && row >= 0;
    if (&table == remoteTable.get()) {
        const auto paths = info.pasteboard->filePaths();
        if (paths.empty()) return false;
        std::string folder = remotePath;
        // The row is checked again because the listing may have changed since the drop was
        // validated. If it is no longer a folder, the files go to remotePath.
        if (on && size_t(row) < remoteFiles.size() && remoteFiles[size_t(row)].directory) folder = remoteFiles[size_t(row)].path;
        uploadBatchCancelled = false;
        for (const auto &path : paths) enqueueUploadURL(fileURLForPath(path), folder);
        // True says that the drop was taken, not that anything was uploaded: each file still waits
        // for the server's answer about its destination.
        return true;
    }
    if (&table != localTable.get()) return false;
    const auto receivers = FilePromiseReceiver::readFromPasteboard(*info.pasteboard);
    if (receivers.empty()) return false;
    std::string folder = localPath;
    std::error_code ec;
    if (on && size_t(row) < localFiles.size() && fs::is_directory(localFiles[size_t(row)], ec)) folder = localFiles[size_t(row)];
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    // Each receiver reports for itself, so the local list is refreshed as files arrive, and one
    // failure does not hold back the others.
    for (const auto &receiver : receivers)
        receiver->receivePromisedFiles(folder, [weak](const std::string &, const std::optional<Error> &error) {
            auto self = weak.lock();
            if (!self || self->closed) return;
            if (error) self->showError(*error);
            else self->refreshLocal();
        });
    return true;
}

std::optional<PasteboardItem> QMSSFTPWindowController::pasteboardWriterForRow(TableView &table, int row) {
    if (row < 0) return std::nullopt;
    // A local row already has a file, so its URL is enough for the drag.
    if (&table == localTable.get()) {
        if (size_t(row) >= localFiles.size()) return std::nullopt;
        PasteboardItem item;
        item.setString(fileURLForPath(localFiles[size_t(row)]), kPasteboardTypeFileURL);
        return item;
    }
    if (&table != remoteTable.get() || size_t(row) >= remoteFiles.size()) return std::nullopt;
    const QMSSFTPFile &file = remoteFiles[size_t(row)];
    auto provider = FilePromiseProvider::make(file.directory ? kContentTypeFolder : kContentTypeData, weak_from_this());
    // A remote row has no local file yet, so the drag carries a promise. The remote path travels
    // as its user info, where fileNameForType and writePromiseTo read it back.
    provider->setUserInfo(file.path);
    return provider->pasteboardItem();
}

std::string QMSSFTPWindowController::fileNameForType(FilePromiseProvider &provider, const std::string &) {
    const auto *path = provider.userInfo().asString();
    return path ? QMSSFTPLastPathComponent(*path) : std::string();
}

void QMSSFTPWindowController::writePromiseTo(FilePromiseProvider &provider, const std::string &path,
                                             PromiseCompletion completion) {
    const auto *remote = provider.userInfo().asString();
    const std::string source = remote ? *remote : std::string();
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    // The path is copied out of the provider first because the block runs later on the main queue.
    // There the completion is stored under the new task's identifier, and refreshTransfers finds
    // it when the task ends.
    foundation::DispatchQueue::main().async([weak, source, path, completion] {
        auto self = weak.lock();
        // The completion is called even when the browser is gone; otherwise the receiver of the
        // drag would wait for a file that never comes.
        if (!self || self->closed) {
            completion(cancelledError());
            return;
        }
        auto task = self->client->enqueueDownload(source, path);
        // The identifier exists only once the task does, so a refresh that ran inside
        // enqueueDownload could not have found this entry. The state check that follows makes up
        // for that.
        self->filePromises[task->identifier()] = completion;
        // A download the client failed at once (a lost session) ends its promise here.
        if (task->state() >= SFTPTransferStateCompleted) self->refreshTransfers();
    });
}
