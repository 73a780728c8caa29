/*
 * Runs an application's update cycle: fetch a feed over HTTPS, pick its newest usable item, offer
 * it or download it unasked, check the package and pass it to an installer command. A fetch ends
 * in feedArrived, which opens a session that lasts through the user's choice, the download and the
 * installation until finishSession closes it. Network completions and the installer's result hop
 * to the main queue before they touch the updater. checking_ marks a feed on its way, session_ an
 * update being handled, and generation_ lets late answers for a closed session be recognised and
 * dropped.
 */
#include "platform/system/Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace sys {

namespace {

// The holder is built on first use and starts empty, so Updater::shared() returns null until
// setShared() has stored an updater.
std::shared_ptr<Updater> &sharedUpdater() {
    static std::shared_ptr<Updater> updater;
    return updater;
}

// The underlying error is flattened into a dictionary of domain, code and description; its own
// userInfo is not carried along.
foundation::Error updaterError(long code, const std::string &description, const std::optional<foundation::Error> &underlying = {}) {
    foundation::Error error = foundation::Error::make(kUpdaterErrorDomain, code, description);
    if (underlying) {
        foundation::Dictionary inner;
        inner.set("domain", foundation::Value(underlying->domain));
        inner.set("code", foundation::Value(underlying->code));
        inner.set(foundation::kLocalizedDescriptionKey, foundation::Value(underlying->localizedDescription()));
        error.userInfo.set(foundation::kUnderlyingErrorKey, foundation::Value(std::move(inner)));
    }
    return error;
}

// The last path component of url when it is a plain file name, else a fixed one.
std::string packageFileName(const std::string &url) {
    auto parsed = foundation::URL::parse(url);
    std::string name = parsed ? parsed->path() : std::string();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // A path that ends in a slash gives an empty name and so the fixed one.
    name = name.substr(name.find_last_of('/') + 1);
    // The name becomes part of a local path. Refusing a leading dot rules out "." and "..", and
    // the character list has no slash, so the result stays inside the download folder:
    // "/pool/app_2.1.deb" gives "app_2.1.deb", while "/pool/.deb" gives "update.deb".
    const bool plain = !name.empty() && name.front() != '.' &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._+-~") == std::string::npos;
    return plain ? name : "update.deb";
}

// Copies from into a new 0600 file at to; false (and nothing left at to) on failure.
bool copyPrivately(const std::string &from, const std::string &to) {
    ::unlink(to.c_str());
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // O_EXCL makes the open fail if something has reappeared at this name since the unlink. The
    // file is therefore a new one, created with mode 0600 rather than keeping an older file's
    // owner or mode.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // interrupted call is repeated; a result of 0 or any other error ends the copy as failed.
        for (ssize_t written = 0; ok && written < n;) {
            const ssize_t w = ::write(out, buffer + written, size_t(n - written));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            written += std::max<ssize_t>(w, 0);
        }
    }
    // close can report a write error that was held back until then, so its result counts too;
    // otherwise a damaged copy could pass as complete.
    if (out >= 0 && ::close(out) != 0) ok = false;
    ::close(in);
    if (!ok) ::unlink(to.c_str());
    return ok;
}

}  // namespace

// ---- Checking a package

std::optional<std::string> debianPackageVersion(const std::string &path) {
    // A tool that cannot be run, is ended by a signal or exits with another status than 0 gives no
    // version, which downloadArrived reports as not being a Debian package. The output is trimmed
    // because the version is later compared for equality, where a line end would make it differ.
    auto result = foundation::runProcess("/usr/bin/dpkg-deb", {"--field", path, "Version"}, std::nullopt, 60);
    if (!result || result->reason != foundation::ProcessTerminationReason::Exit || result->exitStatus != 0) return std::nullopt;
    std::string version = foundation::text::trim(result->standardOutput, true);
    if (version.empty()) return std::nullopt;
    return version;
}

namespace {

// dpkg's order of one character of a version part: digits sort as the end of the part ("~" before
// it, letters before everything else).
int debianCharacterOrder(char c) {
    if (std::isdigit(static_cast<unsigned char>(c))) return 0;
    if (std::isalpha(static_cast<unsigned char>(c))) return c;
    if (c == '~') return -1;
    if (c) return static_cast<unsigned char>(c) + 256;
    // The '\0' that debianPartCompare reads past the end of a part lands here and ranks as 0, like
    // a digit: "~" (-1) < end (0) < "a" (97) < "+" (43 + 256 = 299).
    return 0;
}

// dpkg's comparison of an upstream version or a revision: alternating runs of non-digits and
// numbers.
int debianPartCompare(std::string_view a, std::string_view b) {
    // Example: for "1.10" and "1.9" the "1" and the "." match, then 1 against 9 is noted as a
    // difference, but the left number still has a digit, so it is the larger and the result is 1.
    // "2.1.0~rc1" against "2.1.0" meets "~" (-1) against the end (0) and gives -1.
    size_t i = 0, j = 0;
    auto digit = [](std::string_view s, size_t k) { return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])); };
    auto at = [](std::string_view s, size_t k) { return k < s.size() ? s[k] : '\0'; };
    while (i < a.size() || j < b.size()) {
        // Runs while either side is at a non-digit. A side that is already at a number or at its
        // end ranks as 0 there, so the two runs are compared even when their lengths differ.
        while ((i < a.size() && !digit(a, i)) || (j < b.size() && !digit(b, j))) {
            const int x = debianCharacterOrder(at(a, i)), y = debianCharacterOrder(at(b, j));
            if (x != y) return x < y ? -1 : 1;
            ++i, ++j;
        }
        while (at(a, i) == '0') ++i;
        while (at(b, j) == '0') ++j;
        // Leading zeros are gone by now, so the longer run of digits is the larger number. The
        // first differing digit decides only when both runs have the same length. Comparing digits
        // in place avoids overflow with long numbers, and "1.01" equals "1.1".
        int firstDifference = 0;
        for (; digit(a, i) && digit(b, j); ++i, ++j)
            if (!firstDifference) firstDifference = a[i] - b[j];
        if (digit(a, i)) return 1;
        if (digit(b, j)) return -1;
        if (firstDifference) return firstDifference < 0 ? -1 : 1;
    }
    return 0;
}

// The views point into the string given to splitDebianVersion, which must outlive this value. A
// version without an epoch has epoch 0, and one without a dash has an empty revision.
struct DebianVersion {
    unsigned long long epoch = 0;
    std::string_view upstream, revision;
};

DebianVersion splitDebianVersion(std::string_view version) {
    DebianVersion v;
    // The epoch ends at the first colon and the revision starts after the last dash, so an
    // upstream version may itself contain dashes: "1:2.0-rc-3" splits into 1, "2.0-rc" and "3".
    if (auto colon = version.find(':'); colon != std::string_view::npos) {
        for (char c : version.substr(0, colon))
            if (std::isdigit(static_cast<unsigned char>(c))) v.epoch = v.epoch * 10 + unsigned(c - '0');
        version.remove_prefix(colon + 1);
    }
    if (auto dash = version.rfind('-'); dash != std::string_view::npos) {
        v.revision = version.substr(dash + 1);
        version = version.substr(0, dash);
    }
    v.upstream = version;
    return v;
}

}  // namespace

// Checks the form that debianVersionCompare takes for granted; feedArrived uses it to pass over
// feed items whose version cannot be ordered sensibly.
bool isDebianVersion(std::string_view version) {
    const auto allowed = [](std::string_view part, std::string_view extra) {
        return std::all_of(part.begin(), part.end(), [&](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
        });
    };
    std::string_view upstream = version;
    if (auto colon = upstream.find(':'); colon != std::string_view::npos) {
        const std::string_view epoch = upstream.substr(0, colon);
        // Nine digits at most keep the epoch at or below 999999999, far from overflowing when
        // splitDebianVersion adds it up.
        if (epoch.empty() || epoch.size() > 9 || !std::all_of(epoch.begin(), epoch.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return false;
        upstream.remove_prefix(colon + 1);
    }
    std::string_view revision;
    if (auto dash = upstream.rfind('-'); dash != std::string_view::npos) {
        revision = upstream.substr(dash + 1);
        upstream = upstream.substr(0, dash);
        // A dash announces a revision, so "1.0-" is refused rather than read as "1.0". The
        // revision may not contain a colon, though the upstream part may once an epoch has been
        // split off.
        if (revision.empty() || !allowed(revision, ".+~")) return false;
    }
    return !upstream.empty() && std::isdigit(static_cast<unsigned char>(upstream.front())) && allowed(upstream, ".+~-:");
}

// Returns -1, 0 or 1, with the epoch outranking everything else: "1:1.0" is newer than "9.0". An
// empty revision compares equal to "0", so "1.0" and "1.0-0" are the same version, while "1.0-1"
// is newer than both.
int debianVersionCompare(std::string_view a, std::string_view b) {
    const DebianVersion x = splitDebianVersion(a), y = splitDebianVersion(b);
    if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
    if (int c = debianPartCompare(x.upstream, y.upstream)) return c;
    return debianPartCompare(x.revision, y.revision);
}

foundation::Expected<void> checkUpdatePackageVersion(const std::string &packageVersion, const std::string &feedVersion,
                                                     const std::string &installedVersion) {
    // The feed names upstream versions; a package may add an epoch ("1:") and a revision ("-1").
    // The version must be the feed's as written ("2.1.0" is not "2.1"), exactly as the install
    // step (tallowgate-install-update) compares it, so that no package passes here only to be
    // refused there after its download.
    std::string upstream = packageVersion;
    // "1:2.1.0-1" loses "1:" and then "-1" and is compared as "2.1.0". A feed that names the full
    // package version matches through the direct comparison below instead.
    if (auto colon = upstream.find(':'); colon != std::string::npos) upstream.erase(0, colon + 1);
    if (auto dash = upstream.rfind('-'); dash != std::string::npos) upstream.erase(dash);
    if (packageVersion != feedVersion && upstream != feedVersion)
        return updaterError(kUpdaterSignatureError, "The update's package is version " + packageVersion + ", not the version the feed announced.");
    // An equal version is refused as well, so the installed package is not installed again. The
    // full version counts here, which lets "2.1.0-2" replace "2.1.0-1".
    if (debianVersionCompare(packageVersion, installedVersion) <= 0)
        return updaterError(kUpdaterSignatureError, "The update's package is not newer than the installed version.");
    return {};
}

foundation::Expected<void> verifyUpdatePackage(const std::string &path, std::uint64_t length, const std::string &signature,
                                               const std::string &publicKeyFile) {
    struct stat st {};
    // Comparing the size first keeps a file of another length from being read into memory at all.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != length)
        return updaterError(kUpdaterSignatureError, "The update does not have the length the feed announced.");
    // The feed may wrap the signature; any other character outside the alphabet makes it invalid.
    std::string clean = signature;
    std::erase_if(clean, [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
    const auto decoded = foundation::base64Decode(clean);
    // An Ed25519 signature is 64 bytes long; anything else is refused before the key file is
    // opened.
    if (!decoded || decoded->size() != 64) return updaterError(kUpdaterSignatureError, "The update's signature is not valid.");

    std::FILE *keyFile = std::fopen(publicKeyFile.c_str(), "r");
    if (!keyFile) return updaterError(kUpdaterSignatureError, "The key that signs updates is missing.");
    EVP_PKEY *key = PEM_read_PUBKEY(keyFile, nullptr, nullptr, nullptr);
    std::fclose(keyFile);
    // Takes ownership before the key is tested, so the early returns below free it too. A null key
    // is fine here, as unique_ptr does not call its deleter for null.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> ownedKey(key, EVP_PKEY_free);
    if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) return updaterError(kUpdaterSignatureError, "The key that signs updates is not usable.");

    const std::string data = foundation::readFile(path).valueOr("");
    // A file that cannot be read counts as empty and fails here, because feedArrived passes over
    // items with an announced length of 0. The test also catches a file whose size changed after
    // the stat.
    if (data.size() != length) return updaterError(kUpdaterSignatureError, "The update does not have the length the feed announced.");

    // Ed25519 takes no separate digest, hence the null digest argument, and OpenSSL verifies it in
    // one call over the whole message, which is why the package is read into memory complete.
    // Results other than 1, errors included, count as not verified.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool verified = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) == 1 &&
                          EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(decoded->data()), decoded->size(),
                                           reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    if (!verified) return updaterError(kUpdaterSignatureError, "The update's signature is not valid.");
    return {};
}

// ---- Set-up

UpdaterConfiguration UpdaterConfiguration::standard() {
    const foundation::Bundle bundle = foundation::Bundle::main();
    UpdaterConfiguration configuration;
    configuration.currentVersion = bundle.version().empty() ? bundle.shortVersion() : bundle.version();
    configuration.publicKeyFile = bundle.resourcePath() + "/update_signing_key.pem";
    // The first element is the program and the rest are its leading arguments; install() appends
    // the details of the package after them.
    configuration.installerCommand = {"/usr/bin/pkexec", bundle.resourcePath() + "/tallowgate-install-update"};
    return configuration;
}

// The updater has to be owned by a shared_ptr: its callbacks hold weak_from_this(), which would be
// empty otherwise, and they would then do nothing.
std::shared_ptr<Updater> Updater::make(UpdaterConfiguration configuration) { return std::make_shared<Updater>(std::move(configuration)); }

Updater::Updater(UpdaterConfiguration configuration) : configuration_(std::move(configuration)) {}

// The timer and the network callbacks hold the updater weakly, so one that still arrives finds it
// gone and does not touch it.
Updater::~Updater() {
    if (scheduleTimer_) scheduleTimer_->invalidate();
    if (urlSession_) urlSession_->invalidateAndCancel();
}

std::shared_ptr<Updater> Updater::shared() { return sharedUpdater(); }

void Updater::setShared(std::shared_ptr<Updater> updater) { sharedUpdater() = std::move(updater); }

// Created on first use and kept for feeds and downloads alike, so a later change of requestTimeout
// would not reach it. No queue is passed, so completions run on the session's own serial queue,
// not on the main one.
std::shared_ptr<URLSession> Updater::urlSession() {
    if (!urlSession_) {
        URLSessionConfiguration session = URLSessionConfiguration::ephemeral();
        session.timeoutIntervalForRequest = configuration_.requestTimeout;
        urlSession_ = URLSession::make(session);
    }
    return urlSession_;
}

// ---- Settings

std::optional<foundation::Date> Updater::lastUpdateCheckDate() const {
    auto value = foundation::UserDefaults::standard().object(kLastCheckTimeKey);
    if (!value || !value->asDate()) return std::nullopt;
    return *value->asDate();
}

bool Updater::automaticallyChecksForUpdates() const {
    return foundation::UserDefaults::standard().boolean(kEnableAutomaticChecksKey, true);
}

double Updater::updateCheckInterval() const {
    const double interval = foundation::UserDefaults::standard().real(kScheduledCheckIntervalKey, kDefaultCheckInterval);
    // A stored interval of zero or less counts as unset and gives the default; the result is then
    // raised to the minimum, so a small setting cannot cause constant checks.
    return std::max(interval > 0 ? interval : kDefaultCheckInterval, kMinimumCheckInterval);
}

void Updater::resetFeedURL() {
    auto &defaults = foundation::UserDefaults::standard();
    defaults.remove(kFeedURLKey);
    (void)defaults.synchronize();
}

void Updater::recordCheckTime() {
    auto &defaults = foundation::UserDefaults::standard();
    // Kept in the user defaults, so resetUpdateCycle can count the interval from this check even
    // after a restart.
    defaults.set(kLastCheckTimeKey, foundation::Value(foundation::Date{foundation::wallTime()}));
    (void)defaults.synchronize();
}

// ---- Schedule

void Updater::startUpdater() {
    // Must be set before the call below, which arms no timer for an updater that has not been
    // started.
    started_ = true;
    resetUpdateCycle();
}

// The timer fires once, so the paths that end a check or skip a scheduled one have to come back
// here, or scheduled checks would stop. The old timer is dropped first, so two never run side by
// side.
void Updater::resetUpdateCycle() {
    if (scheduleTimer_) scheduleTimer_->invalidate();
    scheduleTimer_.reset();
    if (!started_ || !automaticallyChecksForUpdates()) return;
    const double interval = updateCheckInterval();
    double delay = interval;
    std::optional<double> last;
    if (auto date = lastUpdateCheckDate()) last = date->secondsSince1970;
    // A failed check is remembered in memory only and not stored as a check date. The later of the
    // two times counts, so a feed that is down is not asked again at once.
    if (failedCheckTime_) last = std::max(last.value_or(*failedCheckTime_), *failedCheckTime_);
    // With an interval of 86400, a check 80000 seconds ago gives a delay of 6400, and one 100000
    // seconds ago gives -13600, raised to 1. A date in the future, as after the clock was set
    // back, waits one interval at most. std::clamp needs an interval of at least 1, so the minimum
    // must not fall below that.
    if (last) delay = std::clamp(*last + interval - foundation::wallTime(), 1.0, interval);
    std::weak_ptr<Updater> weak = weak_from_this();
    scheduleTimer_ = foundation::Timer::scheduled(delay, false, [weak](foundation::Timer &) {
        if (auto self = weak.lock()) self->checkForUpdatesInBackground();
    });
}

// ---- Checks

void Updater::checkForUpdates() {
    if (session_) {
        // A waiting update (or one whose window is open) is shown again rather than fetched anew;
        // one being installed keeps its window as it is.
        if (session_->item && !session_->installing) {
            // Read before showFoundUpdate, which sets shown: the delegate hears of the user's
            // attention only for an update that had been waiting without a window.
            const bool waiting = !session_->shown;
            session_->check = UpdateCheck::UserInitiated;
            // A copy, because showFoundUpdate ends the session when there is no user driver, and
            // the delegate call below still needs the item.
            const AppcastItem item = *session_->item;
            showFoundUpdate(UpdateCheck::UserInitiated);
            if (waiting)
                if (auto d = delegate()) d->didReceiveUserAttention(item);
        }
        if (auto d = delegate()) d->didFinishUpdateCycle(UpdateCheck::UserInitiated, std::nullopt);
        return;
    }
    // A feed already on its way is left to finish as the kind of check it was started as.
    if (checking_) return;
    fetchFeed(UpdateCheck::UserInitiated);
}

void Updater::checkForUpdatesInBackground() {
    if (checking_ || session_) {
        resetUpdateCycle();
        return;
    }
    fetchFeed(UpdateCheck::Scheduled);
}

void Updater::fetchFeed(UpdateCheck check) {
    std::optional<std::string> address;
    // An address from the delegate wins over the one in the user defaults. If neither gives one,
    // the empty string takes its place and the check ends with the feed address error.
    if (auto d = delegate()) address = d->feedURLString();
    if (!address) address = foundation::UserDefaults::standard().string(kFeedURLKey);
    auto url = foundation::URL::parse(address.value_or(""));
    if (!url || url->scheme() != "https")
        return endCheckWithoutUpdate(updaterError(kUpdaterFeedURLError, "The update feed has no secure (HTTPS) address."), check, false);
    // Set only once the address is accepted, since the return above never reaches feedArrived,
    // which clears it.
    checking_ = true;
    URLRequest request(*url);
    request.maximumResponseBytes = configuration_.maximumFeedBytes;
    request.setValue("application/rss+xml, application/xml", "Accept");
    std::weak_ptr<Updater> weak = weak_from_this();
    urlSession()
        ->dataTask(request,
                   [weak, check](std::optional<std::string> data, std::optional<HTTPURLResponse> response, std::optional<foundation::Error> error) {
                       // The completion runs on the URL session's queue; the updater's state is
                       // changed on the main queue.
                       foundation::DispatchQueue::main().async([weak, check, data = std::move(data), response = std::move(response),
                                                                error = std::move(error)]() mutable {
                           if (auto self = weak.lock()) self->feedArrived(check, std::move(data), std::move(response), std::move(error));
                       });
                   })
        ->resume();
}

void Updater::feedArrived(UpdateCheck check, std::optional<std::string> data, std::optional<HTTPURLResponse> response,
                          std::optional<foundation::Error> error) {
    // Cleared before any return, so that a failed check does not block the next one.
    checking_ = false;
    // Only a feed that was read counts as a check; a failed one is tried again at the next interval.
    if (error || !response || response->statusCode != 200 || !data) {
        std::string reason = error ? error->localizedDescription()
                                   : "HTTP " + std::to_string(response ? response->statusCode : 0);
        return endCheckWithoutUpdate(updaterError(kUpdaterAppcastError, "The update feed could not be loaded: " + reason, error), check, false);
    }
    auto items = parseAppcast(*data);
    if (!items) return endCheckWithoutUpdate(items.error(), check, false);
    failedCheckTime_.reset();
    recordCheckTime();

    // dpkg's order, as the package's own check and the install step use: "2.0.0+1" is newer than
    // "2.0.0", "2.1.0~rc1" older than "2.1.0".
    const AppcastItem *best = nullptr;
    for (const auto &item : *items) {
        // An item must have a well-formed version newer than the current one, plus the signature
        // and length that verifyUpdatePackage will need. One without them is passed over here
        // instead of failing after its download.
        if (!isDebianVersion(item.versionString) || debianVersionCompare(item.versionString, configuration_.currentVersion) <= 0 ||
            item.edSignature.empty() || item.enclosureLength == 0)
            continue;
        // The comparison is strict, so of two items with equal versions the one listed first is
        // kept.
        if (!best || debianVersionCompare(item.versionString, best->versionString) > 0) best = &item;
    }
    if (!best) return endCheckWithoutUpdate(updaterError(kUpdaterNoUpdateError, "You're up to date."), check, true);

    // Copies the item, as best points into the local list. The new generation makes answers meant
    // for an earlier session stale.
    session_ = Session{check, *best, false, false};
    ++generation_;
    auto d = delegate();
    if (d) d->didFindValidUpdate(*best);
    // A scheduled find has three ways on: download without a window if automatic updates are on,
    // wait unshown if the delegate prefers its own reminder, or open the window. A waiting session
    // stays until checkForUpdates shows it, and scheduled checks are skipped meanwhile.
    if (check == UpdateCheck::Scheduled && foundation::UserDefaults::standard().boolean(kAutomaticallyUpdateKey, false)) {
        if (d) d->willHandleShowingUpdate(false, *best, check);
        download();
    } else if (check == UpdateCheck::Scheduled && d && d->supportsGentleScheduledUpdateReminders() &&
               !d->shouldHandleShowingScheduledUpdate(*best)) {
        d->willHandleShowingUpdate(false, *best, check);
    } else {
        showFoundUpdate(check);
    }
    // Ends the check, not the session: the window may still be open or a download running.
    if (auto dd = delegate()) dd->didFinishUpdateCycle(check, std::nullopt);
    resetUpdateCycle();
}

void Updater::endCheckWithoutUpdate(const foundation::Error &failure, UpdateCheck check, bool notFound) {
    // notFound means that the feed was read and had nothing newer. Other outcomes are failures,
    // whose time delays the next scheduled check.
    if (!notFound) failedCheckTime_ = foundation::wallTime();
    if (notFound)
        if (auto d = delegate()) d->didNotFindUpdate(failure);
    abort(failure, check, true);
    // No session was opened, so finishSession would not send this call; a check the user asked for
    // still gets its closing notice.
    if (check == UpdateCheck::UserInitiated)
        if (auto d = delegate()) d->willFinishUpdateSession();
    resetUpdateCycle();
}

void Updater::showFoundUpdate(UpdateCheck check) {
    if (!session_ || !session_->item) return;
    const AppcastItem item = *session_->item;
    if (auto d = delegate()) d->willHandleShowingUpdate(true, item, check);
    // Without a user driver nobody could answer, and a session left open would hold up later
    // checks.
    if (!userDriver_) {
        finishSession();
        return;
    }
    session_->shown = true;
    std::weak_ptr<Updater> weak = weak_from_this();
    const std::uint64_t generation = generation_;
    userDriver_->showUpdateFound(item, [weak, generation](UpdateChoice choice) {
        if (auto self = weak.lock()) self->choiceMade(generation, choice);
    });
}

void Updater::choiceMade(std::uint64_t generation, UpdateChoice choice) {
    // An answer counts once and only for the session it was asked for. If the window belongs to
    // generation 3 and the session has closed, generation_ is 4 and the click is dropped; a second
    // click finds installing already set.
    if (generation != generation_ || !session_ || session_->installing) return;
    if (choice == UpdateChoice::Later) finishSession();
    else download();
}

// ---- Download, check, install

void Updater::download() {
    if (!session_ || !session_->item) return;
    // Covers the download as well as the installation: from here on the user's choice is ignored
    // and checkForUpdates leaves the window as it is.
    session_->installing = true;
    const AppcastItem item = *session_->item;
    if (userDriver_ && session_->shown) userDriver_->showInstalling(item);
    if (auto d = delegate()) d->willDownloadUpdate(item);
    auto url = foundation::URL::parse(item.enclosureURL);
    // The announced length is tested before anything is requested; it then becomes the request's
    // own limit below.
    if (!url || url->scheme() != "https" || item.enclosureLength > configuration_.maximumDownloadBytes) {
        return downloadFailed(updaterError(kUpdaterDownloadError, "The update cannot be downloaded from its address or is too large."),
                              std::nullopt);
    }
    URLRequest request(*url);
    // A body longer than announced is cut off and fails.
    request.maximumResponseBytes = size_t(item.enclosureLength);
    std::weak_ptr<Updater> weak = weak_from_this();
    const std::uint64_t generation = generation_;
    // The temporary file goes away when the completion returns: it is copied there, off the
    // main thread, into the private download folder.
    std::string folder = configuration_.downloadFolder.empty() ? foundation::paths::caches() + "/updates" : configuration_.downloadFolder;
    const std::string target = folder + "/" + packageFileName(item.enclosureURL);
    urlSession()
        ->downloadTask(request, [weak, generation, folder, target](std::optional<std::string> location, std::optional<HTTPURLResponse> response,
                                                                 std::optional<foundation::Error> error) {
            std::optional<std::string> kept;
            if (location && !error && response && response->statusCode == 200 && foundation::paths::createDirectories(folder, 0700) &&
                copyPrivately(*location, target))
                kept = target;
            foundation::DispatchQueue::main().async([weak, generation, kept, response = std::move(response), error = std::move(error)]() mutable {
                auto self = weak.lock();
                // The session may have ended, or the updater gone away, during the download.
                // Nobody would use the copy then, so it is removed here.
                if (!self || generation != self->generation_) {
                    if (kept) ::unlink(kept->c_str());
                    return;
                }
                self->downloadArrived(kept, std::move(response), std::move(error));
            });
        })
        ->resume();
}

void Updater::downloadArrived(std::optional<std::string> package, std::optional<HTTPURLResponse> response,
                              std::optional<foundation::Error> error) {
    if (!session_ || !session_->item) return;
    const AppcastItem item = *session_->item;
    if (!package) {
        std::string reason = error ? error->localizedDescription() : "HTTP " + std::to_string(response ? response->statusCode : 0);
        // A body that outgrows the announced length is reported as a failed package check, like
        // the other mismatches with the feed, and not as a network problem.
        if (error && error->is(kURLErrorDomain, kURLErrorDataLengthExceedsMaximum))
            return downloadFailed(updaterError(kUpdaterSignatureError, "The update is longer than the feed announced.", error), std::nullopt);
        return downloadFailed(updaterError(kUpdaterDownloadError, "The update could not be downloaded: " + reason, error), std::nullopt);
    }
    // The signature comes first, so dpkg-deb is run only on a package that has passed it. Failures
    // from here on pass the package along so that downloadFailed deletes it.
    if (auto checked = verifyUpdatePackage(*package, item.enclosureLength, item.edSignature, configuration_.publicKeyFile); !checked)
        return downloadFailed(checked.error(), package);
    // The signature covers the package, not the feed: an older signed package listed under a newer
    // version must not go to the installer.
    const auto packageVersion = debianPackageVersion(*package);
    if (!packageVersion)
        return downloadFailed(updaterError(kUpdaterSignatureError, "The update is not a Debian package."), package);
    if (auto checked = checkUpdatePackageVersion(*packageVersion, item.versionString, configuration_.currentVersion); !checked)
        return downloadFailed(checked.error(), package);
    if (auto d = delegate()) d->didDownloadUpdate(item);
    install(*package);
}

void Updater::downloadFailed(const foundation::Error &failure, const std::optional<std::string> &package) {
    if (package) ::unlink(package->c_str());
    // Needs an open session. The item is copied because the delegate is called with it before
    // finishSession discards the session.
    const AppcastItem item = *session_->item;
    if (auto d = delegate()) d->failedToDownloadUpdate(item, failure);
    // The cycle's end is not reported here, because feedArrived does that itself.
    abort(failure, session_->check, false);
    finishSession();
}

void Updater::install(const std::string &package) {
    if (auto d = delegate()) d->willInstallUpdate(*session_->item);
    // With no installer configured the update fails with status -1, and installerEnded removes the
    // package and closes the session as usual.
    if (configuration_.installerCommand.empty()) return installerEnded(package, -1);
    std::vector<std::string> arguments(configuration_.installerCommand.begin() + 1, configuration_.installerCommand.end());
    // The package stays the user's file until root reads it: the installer copies it where only
    // root writes and checks the copy again with these.
    const AppcastItem &item = *session_->item;
    // These follow the command's own arguments, and the installer reads them by position, so their
    // order must change in both places together.
    arguments.insert(arguments.end(), {package, item.edSignature, configuration_.publicKeyFile, item.versionString,
                                       configuration_.currentVersion});
    const std::string program = configuration_.installerCommand.front();
    std::weak_ptr<Updater> weak = weak_from_this();
    // The installer waits for the administrator's password: no time-out.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([weak, program, arguments, package] {
        // Blocks until the installer ends, which is why it runs on a global queue and leaves the
        // main one free.
        auto result = foundation::runProcess(program, arguments);
        // A program that could not be started or was ended by a signal becomes -1, which cannot be
        // mistaken for an exit status such as 126.
        const int status = result && result->reason == foundation::ProcessTerminationReason::Exit ? result->exitStatus : -1;
        foundation::DispatchQueue::main().async([weak, package, status] {
            if (auto self = weak.lock()) self->installerEnded(package, status);
            else ::unlink(package.c_str());
        });
    });
}

void Updater::installerEnded(const std::string &package, int status) {
    ::unlink(package.c_str());
    if (!session_) return;
    if (status != 0) {
        // pkexec: 126 the user dismissed the password prompt, 127 not authorised.
        if (status == 126) abort(updaterError(kUpdaterInstallationCancelledError, "The installation was cancelled."), session_->check, false);
        else if (status == 127) abort(updaterError(kUpdaterInstallationRefusedError, "The installation was not authorised."), session_->check, false);
        else abort(updaterError(kUpdaterInstallationError, "The installer failed (status " + std::to_string(status) + ")."), session_->check, false);
    }
    // Reached after success too: the window closes and the session ends either way, and a failure
    // has already been reported above.
    finishSession();
}

// Reports to the delegate and nothing more; closing the session is left to the caller.
void Updater::abort(const foundation::Error &error, UpdateCheck check, bool endCycle) {
    auto d = delegate();
    if (!d) return;
    d->didAbortWithError(error);
    if (endCycle) d->didFinishUpdateCycle(check, error);
}

void Updater::finishSession() {
    if (!session_) return;
    // The session is cleared and the generation raised before anyone is told, so a choice that
    // closing the window might still send is ignored. A second call returns early and sends no
    // second notice.
    session_.reset();
    ++generation_;
    if (userDriver_) userDriver_->dismissUpdate();
    if (auto d = delegate()) d->willFinishUpdateSession();
}

}  // namespace sys
