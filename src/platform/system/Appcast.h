#pragma once
// The update feed: an RSS 2.0 document whose items announce versions of the application.
//
//   <rss version="2.0" xmlns:tg="https://tallowgate.quillmoor.net/xmlns/updates">
//     <channel>
//       <item>
//         <title>Tallowgate 2.1</title>
//         <tg:version>2.1.0</tg:version>                  compared with the running version
//         <tg:shortVersionString>2.1</tg:shortVersionString>   shown to the user (optional)
//         <description>What changed (plain text).</description>
//         <enclosure url="https://.../tallowgate_2.1.0_amd64.deb" length="123456"
//                    type="application/vnd.debian.binary-package" tg:edSignature="BASE64"/>
//       </item>
//     </channel>
//   </rss>
//
// The signature is Ed25519 over the enclosure's bytes. Documents with a DTD (and so with entity
// declarations) are refused; nothing is loaded from the network and no entity is expanded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace sys {

// Errors of the updater.
inline constexpr const char *kUpdaterErrorDomain = "app.tallowgate.updater";
inline constexpr long kUpdaterAppcastError = 1000;          // the feed could not be read or parsed
inline constexpr long kUpdaterNoUpdateError = 1001;         // nothing newer than the running version
inline constexpr long kUpdaterFeedURLError = 1002;          // no feed address, or not HTTPS
inline constexpr long kUpdaterDownloadError = 2001;         // the enclosure could not be downloaded
inline constexpr long kUpdaterSignatureError = 3001;        // length or signature did not match
inline constexpr long kUpdaterInstallationError = 4005;     // the installer failed
inline constexpr long kUpdaterInstallationCancelledError = 4007;  // the user dismissed the installer's prompt
inline constexpr long kUpdaterInstallationRefusedError = 4008;    // the installer was not authorised

inline constexpr const char *kAppcastNamespace = "https://tallowgate.quillmoor.net/xmlns/updates";

struct AppcastItem {
    std::string title;
    // The version compared with the running one; never empty in a parsed item.
    std::string versionString;
    // The version shown to the user; may be empty.
    std::string displayVersionString;
    std::string releaseNotes;
    std::string enclosureURL;
    std::uint64_t enclosureLength = 0;
    std::string enclosureType;
    // The enclosure's Ed25519 signature, base64 as the feed gives it.
    std::string edSignature;

    // displayVersionString, else versionString.
    const std::string &shownVersion() const { return displayVersionString.empty() ? versionString : displayVersionString; }
};

// The items of a feed in document order; items without a version or without an enclosure URL
// are left out. An error (kUpdaterErrorDomain, kUpdaterAppcastError) for text that is not
// well-formed XML, not RSS, or holds a DTD.
foundation::Expected<std::vector<AppcastItem>> parseAppcast(std::string_view xml);

}  // namespace sys
