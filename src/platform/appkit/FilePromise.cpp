/*
 * Carries a promised file from drag source to drop target: a provider goes into a pasteboard item,
 * each provider read back becomes a receiver, and the receiver has the provider's delegate name
 * and write the file, with success and failure both reported on the main queue.
 */
#include "platform/appkit/FilePromise.h"

#include "platform/foundation/Dispatch.h"

namespace appkit {

PasteboardItem FilePromiseProvider::pasteboardItem() {
    PasteboardItem item;
    // shared_from_this needs a provider already owned by a shared_ptr, as make() gives.
    item.setObject(shared_from_this(), kPasteboardTypeFilePromise);
    return item;
}

std::vector<std::shared_ptr<FilePromiseReceiver>> FilePromiseReceiver::readFromPasteboard(const Pasteboard &pasteboard) {
    std::vector<std::shared_ptr<FilePromiseReceiver>> receivers;
    for (const auto &item : pasteboard.pasteboardItems())
        if (auto provider = std::dynamic_pointer_cast<FilePromiseProvider>(item.objectForType(kPasteboardTypeFilePromise)))
            receivers.push_back(std::make_shared<FilePromiseReceiver>(provider));
    return receivers;
}

void FilePromiseReceiver::receivePromisedFiles(const std::string &folder, Reader reader) {
    auto provider = provider_;
    auto delegate = provider->delegate();
    // Goes through the main queue even for an immediate failure, so reader runs after this call
    // has queued it, not inside it.
    auto deliver = [reader](std::string path, std::optional<foundation::Error> error) {
        foundation::DispatchQueue::main().async([reader, path = std::move(path), error = std::move(error)] { reader(path, error); });
    };
    std::string name = delegate ? delegate->fileNameForType(*provider, provider->fileType()) : std::string();
    // A delegate that is gone also ends here, through the empty name, so the code below can use
    // delegate unchecked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        deliver(folder, foundation::Error{foundation::kCocoaErrorDomain, 4, {}});
        return;
    }
    std::string path = folder.empty() || folder.back() != '/' ? folder + "/" + name : folder + name;
    // The strong captures keep provider and delegate alive until the queued write runs.
    auto write = [provider, delegate, path, deliver] {
        delegate->writePromiseTo(*provider, path, [path, deliver](const std::optional<foundation::Error> &error) {
            deliver(path, error);
        });
    };
    if (auto *queue = delegate->operationQueueFor(*provider)) queue->addOperation(foundation::Block(write));
    else foundation::DispatchQueue::main().async(write);
}

}  // namespace appkit
