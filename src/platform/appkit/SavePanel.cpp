/*
 * Runs save and open panels. Each way of starting a run builds a ModalRequest, asks the
 * application's responder and passes the answer to finishRun, which has the virtual applyAnswer
 * hold it to the panel's rules and then records the response. When a responder exists but leaves
 * the request unanswered, presentToUser takes over, and what the user chose returns through
 * finishRun as well, with its paths in chosen_. The type checks rest on a small table that links
 * type identifiers to a parent type and to file name extensions.
 */
#include "platform/appkit/SavePanel.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/foundation/Dispatch.h"

namespace appkit {

namespace {
std::string lowercasedASCII(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// One row of the type table. A type has a single parent, and "" as parent ends the chain.
// Extensions are written in lower case without the dot, since lookups compare them with lowercased
// text, and the first one is the preferred one.
struct TypeInfo {
    const char *type;
    const char *parent;
    std::vector<const char *> extensions;
};

const std::vector<TypeInfo> &types() {
    static const std::vector<TypeInfo> list = {
        {ContentType::Item, "", {}},
        {ContentType::Data, ContentType::Item, {}},
        {ContentType::Folder, ContentType::Item, {}},
        {ContentType::Text, ContentType::Data, {}},
        {ContentType::PlainText, ContentType::Text, {"txt", "text"}},
        {ContentType::JSON, ContentType::Text, {"json"}},
        {ContentType::PropertyList, ContentType::Data, {"plist"}},
        {ContentType::AppleScript, ContentType::PlainText, {"applescript"}},
        {"com.apple.applescript.script", ContentType::Data, {"scpt"}},
        {ContentType::ShellScript, ContentType::PlainText, {"sh", "command"}},
        {"public.log", ContentType::PlainText, {"log"}},
        {"public.comma-separated-values-text", ContentType::Text, {"csv"}},
        {"public.png", ContentType::Data, {"png"}},
        {"public.html", ContentType::Text, {"html", "htm"}},
        {ContentType::Executable, ContentType::Data, {}},
    };
    return list;
}

const TypeInfo *info(const std::string &type) {
    for (auto &t : types())
        if (type == t.type) return &t;
    return nullptr;
}

std::string extensionOf(const std::string &path) {
    // Only the last path component is searched, so a dot in a folder name does not count:
    // "/a.b/notes" gives "". A leading dot marks a hidden file rather than an extension, so
    // ".profile" also gives "", while "x.tar.GZ" gives "gz".
    auto name = std::filesystem::path(path).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return lowercasedASCII(name.substr(dot + 1));
}
}  // namespace

std::string ContentType::forFilenameExtension(const std::string &extension) {
    std::string ext = lowercasedASCII(extension);
    // The first row listing the extension wins, so an extension added to two rows would resolve to
    // the earlier one.
    for (auto &t : types())
        for (auto e : t.extensions)
            if (ext == e) return t.type;
    return "dyn." + ext;
}

std::string ContentType::preferredFilenameExtension(const std::string &type) {
    if (auto i = info(type); i && !i->extensions.empty()) return i->extensions.front();
    // Reverses the form forFilenameExtension makes for unknown extensions: "dyn.xyz" gives back
    // "xyz".
    if (type.rfind("dyn.", 0) == 0) return type.substr(4);
    return {};
}

bool ContentType::conforms(const std::string &type, const std::string &conformsTo) {
    if (conformsTo == Item) return true;
    std::string t = type;
    // Climbs from the type through its parents until it meets conformsTo or runs out. The type for
    // "sh" reaches public.text on the third pass: shell script, plain text, text. The guard ends
    // the loop should an edit to the table make the parents circular.
    for (int guard = 0; guard < 16 && !t.empty(); ++guard) {
        if (t == conformsTo) return true;
        auto i = info(t);
        // A type outside the table has no parent to climb to. The "dyn." ones still count as data;
        // others conform only to themselves and to Item.
        if (!i) return conformsTo == Data && t.rfind("dyn.", 0) == 0;
        t = i->parent;
    }
    return false;
}

// ---- SavePanel

SavePanel::SavePanel() : Panel(Rect{0, 0, 520, 400}, WindowStyle::Titled | WindowStyle::Closable | WindowStyle::Resizable) {}

OpenPanel::OpenPanel() { setPrompt("Open"); }

// The two lists are alternatives: a match in either is enough, and a path passes unchecked only
// when both are empty.
bool SavePanel::typeAllowed(const std::string &path) const {
    if (allowedContentTypes().empty() && allowedFileTypes().empty()) return true;
    std::string ext = extensionOf(path);
    for (auto &e : allowedFileTypes())
        if (!ext.empty() && lowercasedASCII(e) == ext) return true;
    // Without an extension there is no type to look up, so such a name is refused as soon as
    // either list has an entry, even public.item.
    if (ext.empty()) return false;
    std::string type = ContentType::forFilenameExtension(ext);
    for (auto &t : allowedContentTypes())
        if (ContentType::conforms(type, t)) return true;
    return false;
}

std::string SavePanel::firstAllowedExtension() const {
    // Abstract types have no extension and are passed over: public.data followed by public.json
    // gives "json".
    for (auto &t : allowedContentTypes())
        if (auto e = ContentType::preferredFilenameExtension(t); !e.empty()) return e;
    if (!allowedFileTypes().empty()) return allowedFileTypes().front();
    return {};
}

ModalRequest SavePanel::request(bool asSheet) {
    ModalRequest r;
    r.kind = kind();
    r.asSheet = asSheet;
    r.messageText = message().empty() ? title() : message();
    r.buttonTitles = {prompt(), "Cancel"};
    // The request points at the panel without owning it, so callers keep a shared_ptr to the panel
    // while the request is in use.
    r.panel = this;
    r.window = this;
    return r;
}

ModalResponse SavePanel::applyAnswer(const ModalAnswer &answer) {
    urls_.clear();
    if (answer.response != Response::OK) return Response::Cancel;
    std::string url;
    if (!answer.urls.empty())
        url = answer.urls.front();
    else if (!directoryURL().empty() && !nameFieldStringValue().empty())
        url = directoryURL() + "/" + nameFieldStringValue();
    if (url.empty()) return Response::OK;  // OK without a location, as some callers must handle
    // The extension is appended, not exchanged: with only public.json allowed, "report" becomes
    // "report.json" and "report.txt" becomes "report.txt.json".
    if (!typeAllowed(url) && !allowsOtherFileTypes()) {
        std::string ext = firstAllowedExtension();
        if (!ext.empty()) url += "." + ext;
    }
    // The delegate judges the final path, extension included. Nothing has been stored yet, so a
    // refusal leaves the name and folder properties as they were.
    if (auto d = delegate())
        if (auto error = d->validateURL(*this, url)) {
            log("save panel: \"" + url + "\" refused by the delegate (" + error->localizedDescription() + "); answered Cancel");
            return Response::Cancel;
        }
    std::filesystem::path p(url);
    setNameFieldStringValue(p.filename().string());
    setDirectoryURL(p.parent_path().string());
    urls_ = {url};
    return Response::OK;
}

// All paths are checked before any is stored, so one refused path refuses the whole answer. An OK
// answer without paths passes the loop and stays OK, with URLs() empty.
ModalResponse OpenPanel::applyAnswer(const ModalAnswer &answer) {
    urls_.clear();
    if (answer.response != Response::OK) return Response::Cancel;
    auto refuse = [&](const std::string &why) {
        log("open panel: " + why + "; answered Cancel");
        return Response::Cancel;
    };
    if (answer.urls.size() > 1 && !allowsMultipleSelection()) return refuse("several paths without multiple selection");
    for (auto &url : answer.urls) {
        std::error_code ec;
        // The error_code form does not throw; a path that does not exist yields false and is then
        // treated as a file.
        bool folder = std::filesystem::is_directory(url, ec);
        // A package (a folder whose extension is an allowed type, such as ".app") is chosen as a file.
        if (folder && !treatsFilePackagesAsDirectories() && !extensionOf(url).empty() &&
            !(allowedContentTypes().empty() && allowedFileTypes().empty()) && typeAllowed(url))
            folder = false;
        if (folder && !canChooseDirectories()) return refuse("\"" + url + "\" is a folder");
        if (!folder && !canChooseFiles()) return refuse("\"" + url + "\" is a file");
        if (!folder && !typeAllowed(url)) return refuse("\"" + url + "\" is not of an allowed type");
        if (auto d = delegate()) {
            if (!d->shouldEnableURL(*this, url)) return refuse("\"" + url + "\" is not enabled by the delegate");
            if (auto error = d->validateURL(*this, url)) return refuse("\"" + url + "\" refused by the delegate");
        }
    }
    urls_ = answer.urls;
    if (!urls_.empty()) setDirectoryURL(std::filesystem::path(urls_.front()).parent_path().string());
    return Response::OK;
}

// An answer counts only if a responder was there to give it; otherwise the run is Cancel and the
// previous run's paths are dropped.
ModalResponse SavePanel::finishRun(const std::optional<ModalAnswer> &answer, bool hadResponder) {
    ModalResponse code = Response::Cancel;
    if (hadResponder && answer)
        code = applyAnswer(*answer);
    else
        urls_.clear();
    lastResponse_ = code;
    return code;
}

ModalResponse SavePanel::runModal() {
    // Keeps the panel alive through the run, whatever the responder or the user's actions release.
    // The panel must therefore be owned by a shared_ptr.
    auto keep = shared_from_this();
    bool hadResponder = Application::shared().modalResponder() != nullptr;
    bool answered = false;
    auto answer = Application::shared().askResponder(request(false), &answered);
    if (hadResponder && !answered) {
        // Left to the user: the desktop's chooser or the own panel, which ends the modal run.
        std::optional<ModalResponse> done;
        // The callback writes to a local by reference, so it may run only while this call is in
        // progress; a run that ends without calling it counts as Cancel.
        presentToUser([&done](ModalResponse code) { done = code; }, true);
        if (!done) done = Response::Cancel;
        orderOut();
        // The user's choice passes the same checks as a responder's answer.
        return finishRun(ModalAnswer{*done, chosen_, {}}, true);
    }
    return finishRun(answer, hadResponder);
}

void SavePanel::beginSheetModal(const std::shared_ptr<Window> &window, std::function<void(ModalResponse)> completion) {
    auto self = sharedAs<SavePanel>();
    auto done = [self, completion](ModalResponse code) {
        self->lastResponse_ = code;
        if (completion) completion(code);
    };
    if (!window) {
        begin(std::move(completion));
        return;
    }
    if (!window->attachSheet(self, done)) {
        // Queued rather than called directly, so the completion arrives from the main queue on
        // this path too.
        foundation::DispatchQueue::main().async([done] { done(Response::Cancel); });
        return;
    }
    // The queued block holds the panel weakly and looks up its parent again, because the sheet may
    // have ended, or the panel gone, before the block runs.
    std::weak_ptr<SavePanel> weak = self;
    foundation::DispatchQueue::main().async([weak] {
        auto panel = weak.lock();
        if (!panel) return;
        auto parent = panel->sheetParent();
        if (!parent) return;  // already ended
        bool hadResponder = Application::shared().modalResponder() != nullptr;
        bool answered = false;
        ModalRequest req = panel->request(true);
        req.parent = parent.get();
        auto answer = Application::shared().askResponder(req, &answered);
        if (hadResponder && !answered) {
            // Left to the user: the desktop's chooser or the own panel ends the sheet.
            panel->presentToUser(
                [weak](ModalResponse code) {
                    auto p = weak.lock();
                    if (!p) return;
                    // The parent is looked up again since the sheet can end while the user is
                    // choosing. finishRun is evaluated before endSheet is entered, so URL()
                    // already holds the choice by then.
                    if (auto parent = p->sheetParent()) parent->endSheet(p, p->finishRun(ModalAnswer{code, p->chosen_, {}}, true));
                },
                false);
            return;
        }
        parent->endSheet(panel, panel->finishRun(answer, hadResponder));
    });
}

void SavePanel::begin(std::function<void(ModalResponse)> completion) {
    auto self = sharedAs<SavePanel>();
    // The block owns the panel, so a caller may drop its own reference right after begin returns.
    foundation::DispatchQueue::main().async([self, completion] {
        bool hadResponder = Application::shared().modalResponder() != nullptr;
        bool answered = false;
        auto answer = Application::shared().askResponder(self->request(false), &answered);
        if (hadResponder && !answered) {
            self->presentToUser(
                [self, completion](ModalResponse code) {
                    self->orderOut();
                    ModalResponse result = self->finishRun(ModalAnswer{code, self->chosen_, {}}, true);
                    if (completion) completion(result);
                },
                false);
            return;
        }
        ModalResponse code = self->finishRun(answer ? answer : ModalAnswer{}, hadResponder);
        if (completion) completion(code);
    });
}

}  // namespace appkit
