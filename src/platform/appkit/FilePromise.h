#pragma once
// File promises inside the application: a dragged item that stands for files not yet written
// (a remote file the drag's source still has to fetch). The source puts a provider on the drag
// pasteboard; the table it is dropped on reads receivers from the pasteboard and asks each to
// deliver its file into a folder. The provider's delegate names the file and writes it, on the
// operation queue it names, and reports the end through a completion it must call once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Object.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace appkit {

// The pasteboard type of a promised file.
inline constexpr const char *kPasteboardTypeFilePromise = "com.apple.NSFilePromiseItemMetaData";
// Content types a provider names its file by.
inline constexpr const char *kContentTypeFolder = "public.folder";
inline constexpr const char *kContentTypeData = "public.data";

class FilePromiseProvider;

class FilePromiseProviderDelegate {
public:
    using WriteCompletion = std::function<void(const std::optional<foundation::Error> &)>;
    virtual ~FilePromiseProviderDelegate() = default;
    // The name of the promised file (a single path component).
    virtual std::string fileNameForType(FilePromiseProvider &provider, const std::string &fileType) = 0;
    // Writes the file at path (called on the delegate's operation queue); completion is called
    // once, from any thread, with nullopt on success.
    virtual void writePromiseTo(FilePromiseProvider &provider, const std::string &path, WriteCompletion completion) = 0;
    // The queue the write is asked on; nullptr: the main queue.
    virtual foundation::OperationQueue *operationQueueFor(FilePromiseProvider &provider) { return nullptr; }
};

class FilePromiseProvider : public Object {
public:
    FilePromiseProvider(std::string fileType, std::weak_ptr<FilePromiseProviderDelegate> delegate)
        : fileType_(std::move(fileType)), delegate_(std::move(delegate)) {}
    static std::shared_ptr<FilePromiseProvider> make(std::string fileType,
                                                     std::weak_ptr<FilePromiseProviderDelegate> delegate) {
        return std::make_shared<FilePromiseProvider>(std::move(fileType), std::move(delegate));
    }
    const std::string &fileType() const { return fileType_; }
    std::shared_ptr<FilePromiseProviderDelegate> delegate() const { return delegate_.lock(); }
    // What the source keeps with the promise (the remote path).
    APPKIT_PROPERTY(foundation::Value, userInfo, setUserInfo)
public:
    // The drag item that carries this provider.
    PasteboardItem pasteboardItem();

private:
    std::string fileType_;
    std::weak_ptr<FilePromiseProviderDelegate> delegate_;
};

class FilePromiseReceiver : public Object {
public:
    // Called once per promised file, on the main queue: its path, or the error that kept it.
    using Reader = std::function<void(const std::string &path, const std::optional<foundation::Error> &)>;

    // The types a destination registers to accept promised files.
    static std::vector<std::string> readableDraggedTypes() { return {kPasteboardTypeFilePromise}; }
    // One receiver per promise on the pasteboard, in item order.
    static std::vector<std::shared_ptr<FilePromiseReceiver>> readFromPasteboard(const Pasteboard &pasteboard);

    explicit FilePromiseReceiver(std::shared_ptr<FilePromiseProvider> provider) : provider_(std::move(provider)) {}
    std::vector<std::string> fileTypes() const { return {provider_->fileType()}; }
    // Asks the provider to write its file into folder (as folder/<its name>) and tells reader
    // when it is written or failed. A provider whose delegate is gone, or that names no valid
    // single component, fails at once (NSCocoaErrorDomain 4, no such file).
    void receivePromisedFiles(const std::string &folder, Reader reader);

private:
    std::shared_ptr<FilePromiseProvider> provider_;
};

}  // namespace appkit
