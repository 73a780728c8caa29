/*
 * Works out where the installed tree lies and derives paths and Info.plist values from it. main
 * and extension take the prefix from mainPrefix, which tries the override, the environment and
 * then the location of the executable. Each Bundle copies that prefix, so a later change does not
 * reach it. infoDictionary supplies the identifier, executable name and versions, and its
 * process-wide cache shares a mutex with the override.
 */
#include "platform/foundation/Bundle.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace foundation {

namespace {

// The bundle state lives until the process ends, never destroyed: worker threads (a broker
// request, a log writer) may still ask for the main bundle while exit runs the static destructors.
struct BundleState {
    std::mutex mutex;
    std::string prefixOverride;                  // guarded by mutex
    std::map<std::string, Dictionary> infoCache;  // bundle path -> Info.plist, guarded by mutex
    std::once_flag discoveredOnce;
    std::string discovered;                      // set once, under discoveredOnce
};

BundleState &state() {
    static BundleState *const shared = new BundleState;
    return *shared;
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything that exists and is not a directory counts; stat follows symbolic links, so a link to a
// file passes too.
bool isFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Gives "/usr/bin" for "/usr/bin/x", "/" for "/x" and "." for "x". The last two are fixed points,
// which is what ends the upward walk in discoverPrefix.
std::string dirname(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string basename(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string selfExecutable() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminating null, so the length has to come from its return value.
    return std::string(buf.data(), size_t(n));
}

bool endsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Finds the prefix from where the running executable sits in the tree.
std::string discoverPrefix() {
    std::string exe = selfExecutable();
    if (exe.empty())
        return {};
    std::string dir = dirname(exe);
    if (basename(dir) == "bin")
        return dirname(dir);
    if (endsWith(dir, "/libexec/tallowgate"))
        return dirname(dirname(dir));
    // lib/tallowgate/extensions/<identifier>[/...]
    size_t ext = dir.rfind("/lib/tallowgate/extensions/");
    // For "/opt/t/lib/tallowgate/extensions/a.b" this yields "/opt/t". A match at position 0 means
    // the tree sits at the root, where substr would give an empty prefix.
    if (ext != std::string::npos)
        return ext == 0 ? "/" : dir.substr(0, ext);
    // A build tree: test programs live in <build>/tests (or deeper) beside <build>/stage.
    for (std::string d = dir; d != "/" && d != "."; d = dirname(d)) {
        // From "/b/tests/unit" this tries "/b/tests/unit/stage", "/b/tests/stage" and then
        // "/b/stage". A stage folder counts only if it holds bin or share/tallowgate, so an
        // unrelated folder of that name is passed over.
        std::string stage = paths::join(d, "stage");
        if (isDirectory(paths::join(stage, "bin")) || isDirectory(paths::join(stage, "share/tallowgate")))
            return stage;
    }
    return dirname(dir);
}

std::string mainPrefix() {
    BundleState &bundles = state();
    {
        std::lock_guard lock(bundles.mutex);
        if (!bundles.prefixOverride.empty())
            return bundles.prefixOverride;
    }
    // The variable is read on each call and an empty value counts as unset, whereas the discovered
    // prefix is computed once and reused.
    if (const char *env = std::getenv("TALLOWGATE_PREFIX"); env && *env)
        return env;
    std::call_once(bundles.discoveredOnce, [&bundles] { bundles.discovered = discoverPrefix(); });
    return bundles.discovered;
}

}  // namespace

Bundle Bundle::main() { return Bundle(mainPrefix(), kMainBundleIdentifier); }

void Bundle::setMainPrefix(const std::string &prefix) {
    BundleState &bundles = state();
    std::lock_guard lock(bundles.mutex);
    bundles.prefixOverride = prefix;
}

Bundle Bundle::extension(const std::string &identifier) {
    Bundle b(mainPrefix(), identifier);
    // Must be cleared before infoDictionary or executablePath is used, since both choose the main
    // or the extension layout by this flag.
    b.isMain_ = false;
    // The identifier names one folder; anything that could step out of the extensions folder
    // leaves the bundle without a folder of its own.
    bool safe = !identifier.empty() && identifier != "." && identifier != ".." &&
                identifier.find('/') == std::string::npos;
    b.bundlePath_ = safe ? paths::join(b.extensionsPath(), identifier) : std::string();
    return b;
}

// bundlePath_ is copied from the member prefix_, because the parameter has already been moved
// from. This relies on prefix_ being declared before bundlePath_ in the class.
Bundle::Bundle(std::string prefix, std::string identifier)
    : prefix_(std::move(prefix)), bundlePath_(prefix_), identifier_(std::move(identifier)) {}

std::string Bundle::bundleIdentifier() const {
    std::string fromInfo = infoDictionary().string("CFBundleIdentifier");
    // infoDictionary fills in a missing identifier itself; this fallback covers an entry that is
    // present but reads as empty.
    return fromInfo.empty() ? identifier_ : fromInfo;
}

std::string Bundle::executablePath() const {
    if (isMain_)
        return selfExecutable();
    std::string name = infoDictionary().string("CFBundleExecutable");
    return name.empty() || bundlePath_.empty() ? std::string() : paths::join(bundlePath_, name);
}

std::string Bundle::binPath() const { return paths::join(prefix_, "bin"); }

std::string Bundle::resourcePath() const { return paths::join(prefix_, "share/tallowgate"); }

std::string Bundle::pathForResource(const std::string &name, const std::string &ext,
                                    const std::string &subdirectory) const {
    if (name.empty() || name.find("..") != std::string::npos || subdirectory.find("..") != std::string::npos)
        return {};
    std::string file = ext.empty() ? name : name + "." + ext;
    std::string path = paths::join(paths::join(resourcePath(), subdirectory), file);
    return isFile(path) ? path : std::string();
}

std::string Bundle::helperPath(const std::string &name) const {
    return paths::join(paths::join(prefix_, "libexec/tallowgate"), name);
}

std::string Bundle::libraryPath() const { return paths::join(prefix_, "lib/tallowgate"); }

std::string Bundle::extensionsPath() const { return paths::join(libraryPath(), "extensions"); }

// The mutex is released while the file is read, so two threads may both load the same plist; the
// later insert replaces the earlier. The result is cached even when the file was missing or
// unreadable, so a plist that appears afterwards is not picked up by this process.
Dictionary Bundle::infoDictionary() const {
    std::string plistPath = isMain_ ? paths::join(resourcePath(), "Info.plist")
                                    : (bundlePath_.empty() ? std::string() : paths::join(bundlePath_, "Info.plist"));
    BundleState &bundles = state();
    {
        std::lock_guard lock(bundles.mutex);
        if (auto it = bundles.infoCache.find(plistPath); it != bundles.infoCache.end())
            return it->second;
    }
    Dictionary info;
    if (!plistPath.empty() && isFile(plistPath)) {
        auto read = readPropertyListFile(plistPath);
        if (read.ok() && read->isDictionary())
            info = *read->asDictionary();
    }
    // Defaults only fill absent keys, so a value from the plist wins. An extension gets just the
    // identifier: without CFBundleExecutable in its plist, its executablePath is empty.
    if (!info.contains("CFBundleIdentifier"))
        info.set("CFBundleIdentifier", identifier_);
    if (isMain_) {
        if (!info.contains("CFBundleName"))
            info.set("CFBundleName", "Tallowgate");
        if (!info.contains("CFBundleExecutable"))
            info.set("CFBundleExecutable", "tallowgate");
#ifdef TALLOWGATE_VERSION
        if (!info.contains("CFBundleShortVersionString"))
            info.set("CFBundleShortVersionString", TALLOWGATE_VERSION);
#endif
#ifdef TALLOWGATE_BUILD_NUMBER
        if (!info.contains("CFBundleVersion"))
            info.set("CFBundleVersion", TALLOWGATE_BUILD_NUMBER);
#endif
    }
    std::lock_guard lock(bundles.mutex);
    bundles.infoCache.insert_or_assign(plistPath, info);
    return info;
}

std::string Bundle::shortVersion() const { return infoDictionary().string("CFBundleShortVersionString"); }

std::string Bundle::version() const { return infoDictionary().string("CFBundleVersion"); }

}  // namespace foundation
