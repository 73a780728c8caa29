#pragma once
// What the toolkit's web view and its engine program (libexec/tallowgate/tallowgate-webview) say
// to each other over their socket pair, and the rule for what a page may load.
//
// A frame is a 4-byte big-endian length and that many bytes of JSON text: an object whose
// "kind" is one of the kinds its direction knows. Each side checks every frame (its size, the
// JSON, the kind) and gives up the connection at the first bad one: the engine exits, the
// application takes it as the web content process ending.
//
// Application to engine:
//   embed      {window, javaScript}          first: the X window to plug into
//   load       {navigation, url, readAccess} a file URL; readAccess is the folder granted
//   loadHTML   {navigation, html, baseURL}   the folder of baseURL is granted
//   evaluate   {id, script}                  in the main frame
//   handlers   {names}                       the script-message names a page may post to
//   scripts    {scripts: [{source, atStart, mainFrameOnly}]}
//   appearance {background: [r,g,b,a] or null, hideScrollers, dark}
//   stop       {}
// Engine to application:
//   started    {navigation}
//   finished   {navigation, title}
//   failed     {navigation, provisional, code, message}
//   evaluated  {id, result} or {id, error: {code, message}}
//   message    {name, body, url, mainFrame}
//   refused    {url, newWindow}              a navigation of the page that was not allowed
//   painted    {}                            the first page was drawn (once per engine)
// Focus goes the XEmbed way over X, not here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace appkit::webview {

// Scripts and HTML the application sends may be long; the engine's answers are short.
inline constexpr std::size_t kMaxCommandBytes = 32u << 20;
inline constexpr std::size_t kMaxEventBytes = 2u << 20;
// A script message whose body (as JSON) is longer is dropped by the engine.
inline constexpr std::size_t kMaxMessageBodyBytes = 64u << 10;

const std::set<std::string, std::less<>> &commandKinds();
const std::set<std::string, std::less<>> &eventKinds();

// The frame of message (which must fit the receiver's limit).
std::string encodeFrame(const foundation::Dictionary &message);

// Cuts a byte stream into checked messages.
class FrameReader {
public:
    FrameReader(std::size_t maxBytes, const std::set<std::string, std::less<>> &kinds) : max_(maxBytes), kinds_(kinds) {}
    // Takes more bytes; false once the stream is bad (and from then on).
    bool append(std::string_view bytes);
    // The next whole message, if one is there; sets the reader bad when it is malformed.
    std::optional<foundation::Dictionary> next();
    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }

private:
    std::size_t max_;
    const std::set<std::string, std::less<>> &kinds_;
    std::string buffer_, error_;
};

// The local path of a file URL ("file:///p" or "file://localhost/p", percent-escapes decoded,
// "." and ".." resolved); nullopt for anything else.
std::optional<std::string> filePathFromURL(std::string_view url);
// The folder a load grants: readAccessURL itself, or for an HTML string the folder of its base
// URL (the base itself when it ends in "/"). Empty when it is not a file URL.
std::string grantedFolder(std::string_view url, bool isBaseURL);
// Whether url is a file URL at or below folder (a local path), after symbolic links are
// resolved, so a link inside the folder cannot lead out of it.
bool isInsideFolder(std::string_view url, const std::string &folder);

// The engine serves the granted folder's files itself under this scheme ("file:///p" is shown
// to the page as "tallowgate-file:///p"), so that every file it hands out passes
// openInsideFolder; the application only ever sees file URLs.
inline constexpr std::string_view kEngineFileScheme = "tallowgate-file";
// url with a "file:" scheme put into the engine's scheme, and back; other URLs stay as they are.
std::string engineURLFromFileURL(std::string_view url);
std::string fileURLFromEngineURL(std::string_view url);
// Opens the regular file at path (a local path) for reading when it lies below folder and no
// component below folder is a symbolic link: each one is opened with O_NOFOLLOW from the
// descriptor of the one above, so a link put in meanwhile cannot lead out either. -1 with errno
// set otherwise (ELOOP for a link, EACCES for a path outside the folder or not a regular file).
int openInsideFolder(const std::string &folder, const std::string &path);

}  // namespace appkit::webview
