#pragma once
// The desktop's file chooser through the XDG desktop portal (org.freedesktop.portal.FileChooser
// OpenFile and SaveFile on the session bus, as a PortalRequest). Chosen URIs must be file://
// URIs of absolute paths on this host; an answer holding any other is refused as a whole. The
// answer arrives on the main queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/PortalRequest.h"

namespace sys {

class PortalFileChooser {
public:
    struct Filter {
        std::string name;
        std::vector<std::string> patterns;  // glob patterns ("*.json")
    };
    struct Request {
        bool save = false;
        std::string title, acceptLabel, currentFolder, currentName;
        bool multiple = false, directories = false;
        std::vector<Filter> filters;
    };
    struct Result {
        enum class Outcome { Chosen, Cancelled, Unavailable } outcome = Outcome::Unavailable;
        std::vector<std::string> paths;
        std::string reason;  // why it was unavailable
    };

    // address: the bus (the session bus when empty). callTimeout: seconds the portal has to
    // take the call (the user's choosing itself has no time limit).
    explicit PortalFileChooser(std::string address = {}, double callTimeout = 10);

    // Asks the portal; done runs once, on the main queue.
    void choose(const Request &request, std::function<void(Result)> done);

    // The paths of uris, or nothing (false) when one is not a local absolute file:// URI.
    static bool pathsFromURIs(const std::vector<std::string> &uris, std::vector<std::string> *paths);

    static constexpr const char *kBusName = PortalRequest::kBusName;
    static constexpr const char *kObjectPath = PortalRequest::kObjectPath;
    static constexpr const char *kInterface = "org.freedesktop.portal.FileChooser";

private:
    std::string address_;
    double callTimeout_;
};

}  // namespace sys
