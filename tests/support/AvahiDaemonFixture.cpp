/*
 * Runs an avahi-daemon inside Linux namespaces and reads back what it announces. startBus() comes
 * first, because the daemon, and the avahi-browse runs that query it, meet on that private bus;
 * startDaemon() then writes a configuration and launches a shell script under unshare, which
 * prepares interfaces and /run and finally becomes the daemon. browse() parses avahi-browse's
 * machine-readable output with the helpers at the top, and both wait functions poll it. The same
 * fixture can stop and start its daemon again while the bus and the configuration folder stay.
 */
#include "support/AvahiDaemonFixture.h"

#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/foundation/Process.h"
#include "support/PeerProcess.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"

namespace testsupport {

namespace {

// @HOST@ is a placeholder that startDaemon() fills with the fixture's host name before writing the
// file; only its first occurrence is replaced.
const char *kConfig = R"([server]
host-name=@HOST@
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
[reflector]
enable-reflector=no
)";

// The configuration Debian ships (/etc/avahi/avahi-daemon.conf): every interface with multicast
// but loopback, the host name the system's.
const char *kDebianConfig = R"([server]
use-ipv4=yes
use-ipv6=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=yes
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
)";

// The daemon's own start-up: the namespace's loopback up, a private /run for its pid file and
// socket, then the daemon in the foreground as root, without chroot.
const char *kLaunch =
    "ip link set lo up && mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/avahi-daemon && "
    "exec \"$0\" --no-drop-root --no-chroot --no-rlimits --no-proc-title -f \"$1\"";

// The same for Debian's configuration: the namespace also gets a host name of its own and a pair
// of veth interfaces, both ends inside it, one with a private address: the daemon's only relevant
// interface.
const char *kDebianLaunch =
    "ip link set lo up && ip link add tgavahi0 type veth peer name tgavahi1 && "
    "ip addr add 10.251.77.2/24 dev tgavahi0 && ip link set tgavahi1 up && ip link set tgavahi0 up && "
    "hostname \"$2\" && "
    "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/avahi-daemon && "
    "exec \"$0\" --no-drop-root --no-chroot --no-rlimits --no-proc-title -f \"$1\"";

// avahi-browse's escapes in names: "\DDD" (decimal) and "\c".
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Three digits are tested first, since the general branch below would take "\032" for an
        // escaped "0" followed by "32".
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            // The digits are read as decimal despite a leading zero: "My\032Mac" gives 32, a
            // space, so "My Mac". A UTF-8 letter arrives as several such escapes, one for each
            // byte.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    // getline yields no field after a final separator, so it is added here: "a;b;" gives "a", "b"
    // and "". Without it a resolved line with an empty TXT field would have nine fields and
    // browse() would drop it.
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// The TXT field of a resolved line: strings in double quotes separated by blanks.
std::vector<std::string> txtStrings(const std::string &field) {
    std::vector<std::string> out;
    size_t i = 0;
    while ((i = field.find('"', i)) != std::string::npos) {
        size_t end = field.find('"', i + 1);
        // A quote that is never closed ends the parse; the strings found before it are kept.
        if (end == std::string::npos) break;
        out.push_back(field.substr(i + 1, end - i - 1));
        i = end + 1;
    }
    return out;
}

}  // namespace

AvahiDaemonFixture::AvahiDaemonFixture(std::string hostName, Configuration configuration)
    : hostName_(std::move(hostName)), configuration_(configuration) {}

AvahiDaemonFixture::~AvahiDaemonFixture() {
    // The daemon goes before the bus it is connected to, and the folder goes last because the bus
    // has its socket there.
    stopDaemon();
    bus_.stop();
    if (!busFolder_.empty()) removeTemporaryTree(busFolder_);
}

bool AvahiDaemonFixture::canRun() { return ::geteuid() == 0; }

bool AvahiDaemonFixture::startBus() {
    // The process id makes the path the same for each fixture of one test program, so a folder
    // that already exists is accepted. It lies outside /run, which the launch scripts cover with
    // an empty tmpfs.
    busFolder_ = "/tmp/tallowgate-avahi-bus-" + std::to_string(::getpid());
    if (::mkdir(busFolder_.c_str(), 0700) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot make " << busFolder_;
        // An empty name tells the destructor that there is no folder to remove.
        busFolder_.clear();
        return false;
    }
    bus_.setSocketFolder(busFolder_);
    return bus_.start();
}

bool AvahiDaemonFixture::startDaemon() {
    const std::string avahi = requireProgram("avahi-daemon", "avahi-daemon");
    const std::string unshare = requireProgram("unshare", "util-linux");
    if (avahi.empty() || unshare.empty() || requireProgram("ip", "iproute2").empty() ||
        requireProgram("avahi-browse", "avahi-utils").empty())
        return false;
    if (!folder_) folder_ = std::make_unique<TempFolder>("tallowgate-avahi");
    const bool debian = configuration_ != Configuration::LoopbackOnly;
    std::string config = debian ? kDebianConfig : kConfig;
    // The 6 is the length of "@HOST@". Debian's text has no such placeholder; there the launch
    // script sets the name with hostname.
    if (!debian) config.replace(config.find("@HOST@"), 6, hostName_);
    // The 9 characters of the section heading are put back with the extra line right after them,
    // so that the setting falls inside [server].
    if (configuration_ == Configuration::DebianWithoutLoopback)
        config.replace(config.find("[server]\n"), 9, "[server]\ndeny-interfaces=lo\n");
    const std::string configPath = folder_->write("avahi-daemon.conf", config, 0600);
    daemon_ = std::make_unique<PeerProcess>();
    // The arguments after the script become its $0, $1 and $2: the daemon's path, the
    // configuration file and the host name, which only Debian's script reads. Private propagation
    // keeps the script's mount over /run from reaching the host.
    if (!daemon_->launch(unshare, {"--net", "--mount", "--uts", "--propagation", "private", "--", "/bin/sh", "-c",
                                   debian ? kDebianLaunch : kLaunch, avahi, configPath, hostName_}))
        return false;
    // The wait also ends when the process exits, so a failed start is reported at once instead of
    // after the full ten seconds. That is why the check below asks again whether it is running.
    const bool started = waitFor(
        [&] {
            return daemon_->output().find("Server startup complete") != std::string::npos || !daemon_->isRunning();
        },
        10, 0.02);
    if (!started || !daemon_->isRunning()) {
        ADD_FAILURE() << "avahi-daemon did not start: " << daemon_->output();
        daemon_.reset();
        return false;
    }
    return true;
}

void AvahiDaemonFixture::pauseDaemon(bool paused) {
    if (daemon_) daemon_->signalGroup(paused ? SIGSTOP : SIGCONT);
}

void AvahiDaemonFixture::stopDaemon() {
    // A process halted by SIGSTOP does not act on a catchable signal such as SIGTERM until it is
    // continued, so it is resumed before being stopped.
    pauseDaemon(false);
    if (daemon_) daemon_->stop();
    daemon_.reset();
}

std::vector<BrowsedService> AvahiDaemonFixture::browse(const std::string &type) const {
    std::vector<BrowsedService> services;
    // The options resolve each service (r), print parsable lines (p), exit after the current list
    // (t) and keep raw type names such as "_http._tcp" instead of descriptions (k).
    auto result = foundation::runProcess("/usr/bin/avahi-browse", {"-rptk", type}, std::nullopt, 10);
    if (!result) return services;
    std::istringstream lines(result->standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        std::vector<std::string> f = split(line, ';');
        // Lines starting with "+" only report that a service was found and carry no host, port or
        // TXT, so they are skipped. A service resolved on several interfaces or protocols appears
        // once for each.
        if (f.size() < 10 || f[0] != "=") continue;
        BrowsedService s;
        s.name = unescape(f[3]);
        s.type = f[4];
        s.host = f[6];
        s.port = std::atoi(f[8].c_str());
        s.txt = txtStrings(f[9]);
        services.push_back(std::move(s));
    }
    return services;
}

bool AvahiDaemonFixture::waitForService(const std::string &type,
                                        const std::function<bool(const BrowsedService &)> &match) const {
    return waitFor(
        [&] {
            // Each poll runs avahi-browse afresh, so match may see the same service many times.
            for (const auto &s : browse(type))
                if (match(s)) return true;
            return false;
        },
        10, 0.2);
}

bool AvahiDaemonFixture::waitForNoService(const std::string &type, const std::string &name) const {
    return waitFor(
        [&] {
            // The first browse without the name ends the wait, so this also succeeds for a service
            // that has not appeared yet. The name is compared in its unescaped form.
            for (const auto &s : browse(type))
                if (s.name == name) return false;
            return true;
        },
        10, 0.2);
}

}  // namespace testsupport
