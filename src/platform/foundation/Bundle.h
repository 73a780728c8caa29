#pragma once
// The application's installed tree. A prefix holds executables in bin/, helpers in
// libexec/tallowgate/, resources in share/tallowgate/, libraries in lib/tallowgate/ and the
// extension bundles in lib/tallowgate/extensions/<identifier>/. The build stages the same tree
// under <build>/stage, so programs run from the build tree exactly as when installed.

#include <string>

#include "platform/foundation/Lifetime.h"
#include "platform/foundation/Value.h"

namespace foundation {

// The main bundle's identifier.
inline constexpr const char *kMainBundleIdentifier = "net.quillmoor.tallowgate";

class Bundle {
public:
    // The running program's bundle. The prefix is, in order: what setMainPrefix() set, the
    // TALLOWGATE_PREFIX environment variable, or found from /proc/self/exe (bin/, libexec/tallowgate/,
    // an extension folder, or a build's tests/ folder beside its stage/).
    static Bundle main();
    // Overrides the main bundle's prefix for this process (tests); an empty prefix restores discovery.
    static void setMainPrefix(const std::string &prefix);
    // The bundle of an installed extension: lib/tallowgate/extensions/<identifier>/ under the main prefix.
    static Bundle extension(const std::string &identifier);

    // A bundle rooted at prefix with the given identifier (the main layout).
    Bundle(std::string prefix, std::string identifier);

    // The bundle's identifier, from its Info.plist when that names one.
    std::string bundleIdentifier() const;
    // The installed prefix (for an extension: the main prefix it belongs to).
    const std::string &prefix() const FOUNDATION_LIFETIMEBOUND { return prefix_; }
    // The bundle's own folder: the prefix for the main bundle, the extension's folder otherwise.
    const std::string &bundlePath() const FOUNDATION_LIFETIMEBOUND { return bundlePath_; }
    // The running executable (/proc/self/exe) for the main bundle; the extension's executable
    // (CFBundleExecutable in its folder) for an extension.
    std::string executablePath() const;
    // <prefix>/bin
    std::string binPath() const;
    // <prefix>/share/tallowgate
    std::string resourcePath() const;
    // The resource file "<name>.<ext>" (just name when ext is empty), optionally in a subfolder of
    // the resources; empty when no such file exists.
    std::string pathForResource(const std::string &name, const std::string &ext,
                                const std::string &subdirectory = {}) const;
    // <prefix>/libexec/tallowgate/<name> (whether or not it exists).
    std::string helperPath(const std::string &name) const;
    // <prefix>/lib/tallowgate
    std::string libraryPath() const;
    // <prefix>/lib/tallowgate/extensions
    std::string extensionsPath() const;

    // The Info.plist dictionary: <resources>/Info.plist for the main bundle, <bundlePath>/Info.plist
    // for an extension; missing keys fall back to built-in values (identifier, name, executable and,
    // when the build defines it, the version). Read once per bundle path and cached.
    Dictionary infoDictionary() const;
    // CFBundleShortVersionString, or empty.
    std::string shortVersion() const;
    // CFBundleVersion, or empty.
    std::string version() const;

private:
    std::string prefix_;
    std::string bundlePath_;
    std::string identifier_;
    bool isMain_ = true;
};

}  // namespace foundation
