/*
 * Builds errors whose description sits in the user-info dictionary and reads it back from there.
 */
#include "platform/foundation/Error.h"

#include <cstring>

namespace foundation {

Error Error::make(std::string domain, long code, const std::string &description) {
    Dictionary info;
    info.set(kLocalizedDescriptionKey, description);
    return Error(std::move(domain), code, std::move(info));
}

Error Error::posix(int errnum, const std::string &description) {
    // An empty description counts as none and selects the system's text for errnum.
    if (!description.empty()) return make(kPOSIXErrorDomain, errnum, description);
    char buf[256];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    const char *text = strerror_r(errnum, buf, sizeof buf);
    return make(kPOSIXErrorDomain, errnum, text ? text : "Unknown error");
}

std::string Error::localizedDescription() const {
    // A missing or non-string entry falls through to the generic text, which for ENOENT ends in
    // "(NSPOSIXErrorDomain error 2.)".
    if (auto *v = userInfo.find(kLocalizedDescriptionKey); v && v->isString()) return *v->asString();
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

}  // namespace foundation
