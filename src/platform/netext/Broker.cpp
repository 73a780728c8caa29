#include "platform/netext/Broker.h"

#include <cerrno>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/ProcessParent.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UnixSocket.h"
#include "platform/netext/NetAdmin.h"
#include "platform/netext/NetextLog.h"
#include "platform/netext/NetworkTypes.h"
#include "platform/netext/PolkitAuthority.h"
#include "platform/netext/Provider.h"
#include "platform/netext/SystemExtension.h"
#include "platform/netext/Wire.h"

namespace netext {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using ChannelPtr = std::shared_ptr<wire::Channel>;

namespace {

constexpr double kIdleExitSeconds = 10;
// The broker's tick: every second while idle, counting towards the idle exit; with an extension
// or a client it only checks the socket.
constexpr double kIdleTickSeconds = 1;
constexpr double kBusyTickSeconds = 5;
constexpr double kExtensionHelloSeconds = 10;
constexpr double kExtensionExitGraceSeconds = 3;
constexpr double kExtensionStopSeconds = 8;
constexpr const char *kPkexecPath = "/usr/bin/pkexec";
constexpr const char *kPkcheckPath = "/usr/bin/pkcheck";
// polkitd reads actions only from here: the installed helper is the one its action names.
constexpr const char *kPolkitActionFile = "/usr/share/polkit-1/actions/net.quillmoor.tallowgate.netadmin.policy";
constexpr double kPolkitCheckSeconds = 10;

bool statusIsActive(VPNStatus s) { return s != VPNStatus::Disconnected && s != VPNStatus::Invalid; }

struct Client {
    ChannelPtr channel;
    std::string identifier;      // the identifier its executable passed the check for
    std::string extensionId;     // set for extension processes
};

struct ExtensionProcess {
    std::string identifier;
    std::unique_ptr<foundation::Process> process;
    pid_t pid = 0;
    ChannelPtr channel;
    std::vector<Dictionary> queued;  // sent once the extension has connected
    std::set<std::string> activeKinds;
    bool released = false;  // the broker let it go: its end is expected
    bool ending = false;    // released, or its connection is gone: no new start goes to it
    // Started through the root helper, which names the extension's process on its standard
    // output ("extension <pid> <start time>") and ends it when its standard input closes.
    bool throughHelper = false;
    pid_t vouchedPid = 0;
    std::uint64_t vouchedStart = 0;
    std::string helperLine;    // an incomplete line of the helper's output
    std::string busyAccount;   // the helper refused: this account's interception runs
    std::string helperErrors;  // the last of the helper's (and pkexec's) error output
};

// A peer that may be the extension the helper started, waiting for the helper's word.
struct WaitingPeer {
    long id = 0;
    int fd = -1;
    security::PeerIdentity identity;
};

struct Session {
    std::string managerId;
    std::string extensionId;
    std::string kind;
    VPNStatus status = VPNStatus::Disconnected;
    std::optional<Error> failure;  // why it ended or could not start; sent with the next status
    long startId = 0;
    long stopId = 0;  // the stop under way (the extension names it in its answer)
    bool removed = false;
    std::optional<TransparentProxyNetworkSettings> settings;
};

struct PendingReply {
    std::weak_ptr<wire::Channel> client;
    long token = 0;
    std::string extensionId;
};

struct PendingFlow {
    std::weak_ptr<wire::Channel> client;
    long rid = 0;
    std::string extensionId;
};

struct SysextRequest {
    std::weak_ptr<wire::Channel> client;
    long token = 0;
    std::string identifier;
    std::string action;  // "activate" / "deactivate"
    Dictionary staged;   // the properties to install (activation)
};

// The extension that intercepts when the settings say so (through the root helper).
constexpr const char *kInterceptingExtensionIdentifier = security::kTransparentProxyIdentifier;

Error proxyFailure(const std::string &text) { return vpnError(kVPNErrorConnectionFailed, text); }

Error proxyFailure(const char *reason, const std::string &detail, const std::string &text) {
    return interceptionError(kVPNErrorDomain, kVPNErrorConnectionFailed, reason, detail, text);
}

// The last line of text that says something.
std::string lastLine(const std::string &text) {
    size_t end = text.find_last_not_of("\n ");
    if (end == std::string::npos) return {};
    size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

Error pkexecFailureError(int status, const std::string &errorOutput) {
    namespace why = interception_reason;
    // pkexec: 126 the user dismissed the prompt; 127 not authorised, or polkit could not be
    // asked at all (its own message says which).
    const std::string said = lastLine(errorOutput);
    auto error = [&](const char *reason, const std::string &detail, const std::string &text) {
        return interceptionError(kSystemExtensionErrorDomain, kSystemExtensionErrorAuthorizationRequired, reason, detail,
                                 "Interception was not approved: " + text);
    };
    if (status == 126) return error(why::kCancelled, {}, "the request was cancelled.");
    if (errorOutput.find("No authentication agent found") != std::string::npos ||
        errorOutput.find("Error creating textual authentication agent") != std::string::npos)
        return error(why::kNoAgent, {}, "no polkit authentication agent runs in this session to ask for it.");
    if (errorOutput.find("Error checking for authorization") != std::string::npos ||
        errorOutput.find("Cannot connect to the system bus") != std::string::npos ||
        errorOutput.find("Could not connect") != std::string::npos ||
        errorOutput.find("org.freedesktop.PolicyKit1") != std::string::npos)
        return error(why::kNoPolkit, said, "polkit could not be asked (" + said + ").");
    if (status == 127 && (errorOutput.find("Not authorized") != std::string::npos || said.empty()))
        return error(why::kRefused, {}, "the administrator's permission was refused.");
    std::string detail = "status " + std::to_string(status) + (said.empty() ? "" : ": " + said);
    return error(why::kPkexecFailed, detail, "pkexec failed (" + detail + ").");
}

namespace {

Error inactiveSessionError() {
    return interceptionError(kSystemExtensionErrorDomain, kSystemExtensionErrorAuthorizationRequired, interception_reason::kInactiveSession,
                             {}, "Interception is allowed only from an active local session.");
}

Error revokeFailedError(const std::string &detail) {
    return interceptionError(kSystemExtensionErrorDomain, kSystemExtensionErrorAuthorizationRequired, interception_reason::kRevokeFailed,
                             detail, "The permission to intercept could not be taken back (" + detail + "); it stays in place.");
}

using polkit::Standing;

Dictionary errorReply(long rid, const Error &error) {
    return Dictionary{{"op", "reply"}, {"rid", rid}, {"error", wire::errorDictionary(error)}};
}

class Broker {
public:
    explicit Broker(std::map<std::string, std::string> trusted) {
        for (auto &[id, path] : trusted) security::CodeRequirement::registerExecutable(id, path);
        wire::registerDefaultExecutables();
        dataDir_ = foundation::paths::join(foundation::paths::applicationSupport(), "netext");
    }

    int run() {
        if (auto made = foundation::paths::createDirectories(dataDir_); !made) {
            netextLog("ERROR", "%s", made.error().localizedDescription().c_str());
            return 1;
        }
        std::string runtime = foundation::paths::runtime();
        if (auto prepared = foundation::preparePrivateSocketFolder(runtime); !prepared) {
            netextLog("ERROR", "%s", prepared.error().localizedDescription().c_str());
            return 1;
        }
        // One broker per runtime folder.
        std::string lockPath = foundation::paths::join(runtime, "netext-broker.lock");
        lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return 0;
        loadState();
        // What a crash left of the interception (the table and the rules, with no running
        // extension that owns them) goes when the broker starts, through the helper; granted,
        // that asks nobody.
        if (settings().boolean("Interception")) runHelperJob("remove");
        socketPath_ = wire::brokerSocketPath();
        auto listening = wire::listenUnix(socketPath_);
        if (!listening) {
            netextLog("ERROR", "%s", listening.error().localizedDescription().c_str());
            return 1;
        }
        listenFd_ = *listening;
        struct stat st {};
        ::stat(socketPath_.c_str(), &st);
        socketInode_ = st.st_ino;
        ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
        acceptSource_.emplace(listenFd_, foundation::DispatchQueue::main());
        acceptSource_->setEventHandler([this] { acceptClients(); });
        acceptSource_->resume();
        tick_.emplace(foundation::DispatchQueue::main());
        tick_->schedule(tickSeconds_, tickSeconds_, tickSeconds_ / 10);
        tick_->setEventHandler([this] { onTick(); });
        tick_->resume();
        foundation::RunLoop::main().run();
        return 0;
    }

private:
    // ---- Persistent state

    std::string file(const char *name) const { return foundation::paths::join(dataDir_, name); }

    // A damaged list file is never lost: one that cannot be read as a list is moved aside to
    // "<file>.corrupt" at once; one with entries that are not records is kept there before the
    // first save drops those entries. The log names the file inside the data folder.
    std::vector<Dictionary> loadList(const char *name, const char *what, bool &keepBeforeSave) {
        keepBeforeSave = false;
        std::vector<Dictionary> list;
        const std::string path = file(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return list;
        auto v = foundation::readPropertyListFile(path);
        if (!v || !v->asArray()) {
            std::string reason = v ? "not a list" : v.error().localizedDescription();
            if (std::string aside = keepAside(path, true); !aside.empty())
                netextLog("ERROR", "%s file unreadable (%s), kept as \"%s\"; starting with none", what,
                             reason.c_str(), logName(aside).c_str());
            return list;
        }
        std::size_t unreadable = 0;
        for (const auto &r : *v->asArray()) {
            if (const Dictionary *d = r.asDictionary())
                list.push_back(*d);
            else
                ++unreadable;
        }
        if (unreadable > 0) {
            keepBeforeSave = true;
            netextLog("ERROR", "%s file \"%s\" has %zu unreadable entries; it is kept before the next save",
                         what, logName(path).c_str(), unreadable);
        }
        return list;
    }

    // Keeps path under the next free ".corrupt" name, moving it or (before a save replaces it)
    // keeping a second name for it; the name used, or empty when it could not be kept.
    static std::string keepAside(const std::string &path, bool move) {
        errno = EEXIST;  // every name taken, unless a move or link below fails otherwise
        for (int n = 0; n < 1000; ++n) {
            std::string aside = path + ".corrupt" + (n == 0 ? std::string() : "-" + std::to_string(n));
            struct stat st {};
            if (::lstat(aside.c_str(), &st) == 0) continue;
            if (move ? ::rename(path.c_str(), aside.c_str()) == 0 : ::link(path.c_str(), aside.c_str()) == 0) return aside;
            break;
        }
        netextLog("ERROR", "cannot keep \"%s\" aside: %s", logName(path).c_str(), std::strerror(errno));
        return {};
    }

    static std::string logName(const std::string &path) {
        return foundation::paths::relativeName(path, foundation::paths::applicationSupport());
    }

    // Before a save replaces a file read with unreadable entries: keeps it as it was. False
    // when it could not be kept (the save must not happen).
    bool keepDamagedBeforeSave(const char *name, const char *what, bool &keepBeforeSave) {
        if (!keepBeforeSave) return true;
        struct stat st {};
        if (::lstat(file(name).c_str(), &st) != 0 && errno == ENOENT) {
            keepBeforeSave = false;  // gone meanwhile: nothing left to keep
            return true;
        }
        std::string aside = keepAside(file(name), false);
        if (aside.empty()) return false;
        netextLog("WARN", "%s file with unreadable entries kept as \"%s\"", what, logName(aside).c_str());
        keepBeforeSave = false;
        return true;
    }

    void loadState() {
        records_ = loadList("managers.plist", "managers", keepManagers_);
        registry_ = loadList("extensions.plist", "extensions", keepRegistry_);
        for (const Dictionary &d : registry_)
            security::CodeRequirement::registerExecutable(d.string("identifier"), d.string("executable"));
    }

    // Writes a list file; an error when the damaged file it replaces could not be kept aside
    // or the write failed (nothing was stored then).
    foundation::Expected<void> saveList(const char *name, const char *what, bool &keepBeforeSave,
                                        const std::vector<Dictionary> &list) {
        if (!keepDamagedBeforeSave(name, what, keepBeforeSave))
            return vpnError(kVPNErrorConfigurationReadWriteFailed, std::string("The ") + what + " file could not be kept before saving.");
        Array a(list.begin(), list.end());
        if (auto w = foundation::writePropertyListFile(file(name), a, foundation::PropertyListFormat::XML, 0600); !w) {
            netextLog("ERROR", "cannot save %s: %s", what, w.error().localizedDescription().c_str());
            return vpnError(kVPNErrorConfigurationReadWriteFailed, std::string("The ") + what + " could not be saved.");
        }
        return {};
    }

    foundation::Expected<void> saveRecords() { return saveList("managers.plist", "managers", keepManagers_, records_); }

    foundation::Expected<void> saveRegistry() { return saveList("extensions.plist", "extensions", keepRegistry_, registry_); }

    Dictionary settings() const {
        auto v = foundation::readPropertyListFile(file("settings.plist"));
        return v && v->asDictionary() ? *v->asDictionary() : Dictionary{};
    }

    Dictionary *findRecord(const std::string &id) {
        for (auto &r : records_)
            if (r.string("identifier") == id) return &r;
        return nullptr;
    }

    Dictionary *findInstalled(const std::string &id) {
        for (auto &r : registry_)
            if (r.string("identifier") == id) return &r;
        return nullptr;
    }

    Dictionary publicRecord(const Dictionary &r) {
        Dictionary copy = r;
        copy.erase("owner");
        auto it = sessions_.find(r.string("identifier"));
        copy.set("status", int(it == sessions_.end() ? VPNStatus::Disconnected : it->second.status));
        return copy;
    }

    // ---- Connections

    void acceptClients() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            admit(fd);
        }
    }

    // A peer that fails every check is dropped before anything is read or sent.
    void admit(int fd) {
        auto identity = security::PeerIdentity::ofSocket(fd);
        if (!identity) {
            ::close(fd);
            return;
        }
        Client client;
        for (auto &[extId, proc] : extensions_) {
            if (proc.channel) continue;
            // The extension the helper named (its executable may be hidden from us: it holds
            // capabilities we lack), or one we started whose executable is the installed one.
            bool vouched = proc.vouchedPid > 0 && identity->pid == proc.vouchedPid && identity->startTime == proc.vouchedStart &&
                           identity->uid == ::geteuid();
            bool started = (proc.pid == identity->pid || foundation::parentProcessID(identity->pid) == proc.pid);
            if (vouched || (started && security::verifyPeer(*identity, extId))) {
                client.identifier = extId;
                client.extensionId = extId;
                break;
            }
            // The helper's child may connect before the helper's word has been read.
            if (started && proc.throughHelper && proc.vouchedPid == 0 && identity->executableHidden) {
                long id = ++nextId_;
                waitingPeers_.push_back(WaitingPeer{id, fd, *identity});
                foundation::DispatchQueue::main().asyncAfter(kExtensionHelloSeconds, [this, id] { dropWaitingPeer(id); });
                return;
            }
        }
        if (client.identifier.empty())
            for (const char *id : {security::kApplicationIdentifier, wire::kFlowInjectorIdentifier})
                if (security::verifyPeer(*identity, id)) {
                    client.identifier = id;
                    break;
                }
        if (client.identifier.empty()) {
            ::close(fd);
            return;
        }
        client.channel = wire::Channel::make(fd, foundation::DispatchQueue::main(), *identity);
        ChannelPtr ch = client.channel;
        std::weak_ptr<wire::Channel> weak = ch;
        ch->setMessageHandler([this, weak](wire::Message &m) {
            if (auto c = weak.lock()) onMessage(c, m);
        });
        ch->setCloseHandler([this, weak] { onClose(weak); });
        clients_[ch.get()] = client;
        if (!client.extensionId.empty()) {
            auto &proc = extensions_[client.extensionId];
            proc.channel = ch;
            for (auto &body : proc.queued) ch->send(body);
            proc.queued.clear();
        }
        ch->start();
        idleSeconds_ = 0;
    }

    // A waiting peer the helper never named is let go.
    void dropWaitingPeer(long id) {
        for (auto it = waitingPeers_.begin(); it != waitingPeers_.end(); ++it)
            if (it->id == id) {
                ::close(it->fd);
                waitingPeers_.erase(it);
                return;
            }
    }

    // The helper named its extension: a peer that waited for that word is checked again.
    void admitWaitingPeers() {
        std::vector<WaitingPeer> waiting;
        waiting.swap(waitingPeers_);
        for (auto &w : waiting) {
            auto now = security::PeerIdentity::ofSocket(w.fd);
            if (now && now->isSameProcess(w.identity)) admit(w.fd);
            else ::close(w.fd);
        }
    }

    void onClose(std::weak_ptr<wire::Channel> weak) {
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->second.channel == weak.lock() || (weak.expired() && it->second.channel->isClosed())) {
                std::string extId = it->second.extensionId;
                clients_.erase(it);
                if (!extId.empty()) extensionGone(extId);
                return;
            }
        }
        std::erase_if(clients_, [](auto &kv) { return kv.second.channel->isClosed(); });
    }

    void onMessage(const ChannelPtr &ch, wire::Message &m) {
        auto it = clients_.find(ch.get());
        if (it == clients_.end()) return;
        if (!it->second.extensionId.empty()) onExtensionMessage(it->second.extensionId, m);
        else onClientMessage(it->second, m);
    }

    void broadcastStatus(Session &s) {
        Dictionary event{{"op", "status"}, {"identifier", s.managerId}, {"status", int(s.status)}};
        if (s.failure && !statusIsActive(s.status)) {
            event.set("error", wire::errorDictionary(*s.failure));
            s.failure.reset();
        }
        for (auto &[key, client] : clients_)
            if (client.extensionId.empty() && client.identifier == security::kApplicationIdentifier) client.channel->send(event);
    }

    void setStatus(Session &s, VPNStatus status) {
        if (s.status == status) return;
        s.status = status;
        if (!statusIsActive(status)) s.settings.reset();
        broadcastStatus(s);
    }

    // ---- Application requests

    void onClientMessage(Client &client, wire::Message &m) {
        const Dictionary &b = m.body;
        std::string op = b.string("op");
        long rid = long(b.integer("rid"));
        const ChannelPtr &ch = client.channel;
        bool isApplication = client.identifier == security::kApplicationIdentifier;
        auto reply = [&](Dictionary extra = {}) {
            extra.set("op", "reply");
            extra.set("rid", rid);
            ch->send(extra);
        };
        if (op == "hello") return reply(Dictionary{{"pid", long(::getpid())}});
        if (op == "flow") return offerFlow(client, m);
        if (!isApplication) return void(ch->send(errorReply(rid, Error::posix(EACCES, "not allowed for this program"))));

        if (op == "loadAll") {
            Array list;
            for (auto &r : records_)
                if (r.string("owner") == client.identifier && r.string("kind") == b.string("kind")) list.push_back(publicRecord(r));
            return reply(Dictionary{{"records", list}});
        }
        if (op == "load") {
            std::string id = b.string("identifier");
            if (id.empty() && b.string("kind") == "dns-proxy") {
                for (auto &r : records_)
                    if (r.string("owner") == client.identifier && r.string("kind") == "dns-proxy")
                        return reply(Dictionary{{"record", publicRecord(r)}});
                return reply();
            }
            Dictionary *r = findRecord(id);
            if (!r || r->string("owner") != client.identifier)
                return void(ch->send(errorReply(rid, vpnError(kVPNErrorConfigurationInvalid, "The configuration does not exist."))));
            return reply(Dictionary{{"record", publicRecord(*r)}});
        }
        if (op == "save") return saveRecord(client, rid, b);
        if (op == "remove") {
            Dictionary *r = findRecord(b.string("identifier"));
            if (!r || r->string("owner") != client.identifier)
                return void(ch->send(errorReply(rid, vpnError(kVPNErrorConfigurationInvalid, "The configuration does not exist."))));
            std::string id = r->string("identifier");
            std::vector<Dictionary> before = records_;
            std::erase_if(records_, [&](const Dictionary &d) { return d.string("identifier") == id; });
            if (auto saved = saveRecords(); !saved) {
                records_ = std::move(before);
                return void(ch->send(errorReply(rid, saved.error())));
            }
            auto s = sessions_.find(id);
            if (s != sessions_.end()) {
                s->second.removed = true;
                if (statusIsActive(s->second.status)) stopSession(s->second, ProviderStopReason::ConfigurationRemoved);
                else sessions_.erase(s);
            }
            return reply();
        }
        if (op == "startTunnel") return startTunnel(client, rid, b);
        if (op == "stopTunnel") {
            auto s = sessions_.find(b.string("identifier"));
            Dictionary *r = findRecord(b.string("identifier"));
            if (r && r->string("owner") == client.identifier && s != sessions_.end() && statusIsActive(s->second.status))
                stopSession(s->second, ProviderStopReason::UserInitiated);
            return reply();
        }
        if (op == "message") return relayMessage(client, rid, b);
        if (op == "sysext") return systemExtensionRequest(ch, b);
        if (op == "interception") {
            // Answered once polkit has: the main queue serves everyone else meanwhile.
            std::weak_ptr<wire::Channel> asker = ch;
            return interceptionState([asker, rid](const Dictionary &state) {
                Dictionary answer = state;
                answer.set("op", "reply");
                answer.set("rid", rid);
                if (auto c = asker.lock()) c->send(answer);
            });
        }
        if (op == "extensionProcess") {
            // The application asks who a process is whose executable it may not read: one of
            // the extensions connected here, as the broker admitted it.
            for (auto &[key, c] : clients_) {
                const security::PeerIdentity &peer = c.channel->peer();
                if (!c.extensionId.empty() && !c.channel->isClosed() && peer.pid == pid_t(b.integer("pid")) &&
                    peer.startTime == std::uint64_t(b.integer("startTime")))
                    return reply(Dictionary{{"identifier", c.extensionId}});
            }
            return reply();
        }
        if (op == "sysextReplaceAnswer") return replaceAnswer(b);
        if (op == "approve") {
            approve(b.string("identifier"));
            return reply();
        }
        ch->send(errorReply(rid, Error::posix(EINVAL, "unknown request")));
    }

    void saveRecord(Client &client, long rid, const Dictionary &b) {
        const Dictionary *incoming = b.dictionary("record");
        std::string kind = incoming ? incoming->string("kind") : "";
        if (!incoming || (kind != "transparent-proxy" && kind != "dns-proxy"))
            return void(client.channel->send(errorReply(rid, vpnError(kVPNErrorConfigurationInvalid, "Invalid configuration."))));
        std::string id = incoming->string("identifier");
        if (kind == "dns-proxy")
            for (auto &r : records_)
                if (r.string("owner") == client.identifier && r.string("kind") == "dns-proxy") id = r.string("identifier");
        if (Dictionary *existing = findRecord(id); existing && existing->string("owner") != client.identifier) id.clear();
        if (id.empty()) id = foundation::makeUUID();
        // Only these keys are stored: nothing a caller adds (such as start options) is written.
        Dictionary record{{"identifier", id}, {"kind", kind}, {"owner", client.identifier},
                          {"localizedDescription", incoming->string("localizedDescription")},
                          {"enabled", incoming->boolean("enabled")}};
        if (const Dictionary *p = incoming->dictionary("protocol")) record.set("protocol", TunnelProviderProtocol::fromDictionary(*p).dictionary());
        std::vector<Dictionary> before = records_;
        if (Dictionary *existing = findRecord(id)) *existing = record;
        else records_.push_back(record);
        if (auto saved = saveRecords(); !saved) {
            records_ = std::move(before);
            return void(client.channel->send(errorReply(rid, saved.error())));
        }
        client.channel->send(Dictionary{{"op", "reply"}, {"rid", rid}, {"record", publicRecord(record)}});

        auto s = sessions_.find(id);
        bool active = s != sessions_.end() && statusIsActive(s->second.status);
        if (!record.boolean("enabled") && active) stopSession(s->second, ProviderStopReason::ConfigurationDisabled);
        if (kind == "dns-proxy" && record.boolean("enabled") && !active) beginSession(id, Dictionary{});
        // Switched on again while its stop is still under way: it starts once that stop ends.
        if (kind == "dns-proxy" && record.boolean("enabled") && active && s->second.status == VPNStatus::Disconnecting)
            restartAfterStop_.insert(id);
        if (!record.boolean("enabled")) restartAfterStop_.erase(id);
    }

    void startTunnel(Client &client, long rid, const Dictionary &b) {
        std::string id = b.string("identifier");
        Dictionary *r = findRecord(id);
        if (!r || r->string("owner") != client.identifier)
            return void(client.channel->send(errorReply(rid, vpnError(kVPNErrorConfigurationInvalid, "The configuration does not exist."))));
        if (!r->boolean("enabled"))
            return void(client.channel->send(errorReply(rid, vpnError(kVPNErrorConfigurationDisabled, "The configuration is disabled."))));
        client.channel->send(Dictionary{{"op", "reply"}, {"rid", rid}});
        const Dictionary *options = b.dictionary("options");
        beginSession(id, options ? *options : Dictionary{});
    }

    // Moves a session to connecting and asks its extension to start the provider. options live
    // only in the message to the extension.
    void beginSession(const std::string &id, const Dictionary &options) {
        Dictionary *r = findRecord(id);
        if (!r) return;
        Session &s = sessions_[id];
        if (statusIsActive(s.status)) return;
        s.managerId = id;
        const Dictionary *protocol = r->dictionary("protocol");
        TunnelProviderProtocol p = protocol ? TunnelProviderProtocol::fromDictionary(*protocol) : TunnelProviderProtocol{};
        s.extensionId = p.providerBundleIdentifier;
        s.kind = r->string("kind");
        s.removed = false;
        setStatus(s, VPNStatus::Connecting);
        if (activeSession(s.extensionId, s.kind, &s)) {
            // Another configuration of the same extension and kind runs already.
            setStatus(s, VPNStatus::Disconnected);
            return;
        }
        // The extension's previous process is still ending (a stop just asked for, as when the
        // extension is reinstalled while it runs): the start waits for its end.
        if (auto ending = extensions_.find(s.extensionId); ending != extensions_.end() && (ending->second.released || ending->second.ending)) {
            deferredStarts_[id] = options;
            return;
        }
        launchSession(s, options);
    }

    // Starts the session's provider in its extension (started if it does not run). Whether a new
    // intercepting extension runs through the root helper is what polkit says of the grant: the
    // start goes on once it has answered, unless the session was stopped or started anew meanwhile.
    void launchSession(Session &s, const Dictionary &options) {
        auto running = extensions_.find(s.extensionId);
        if (s.extensionId != kInterceptingExtensionIdentifier || (running != extensions_.end() && !running->second.released && !running->second.ending))
            return startInExtension(s, options, false);
        const long asked = s.startId = ++nextId_;
        const std::string managerId = s.managerId;
        interceptionState([this, managerId, asked, options](const Dictionary &state) {
            auto it = sessions_.find(managerId);
            if (it == sessions_.end() || it->second.status != VPNStatus::Connecting || it->second.startId != asked) return;
            startInExtension(it->second, options, state.boolean("on"));
        });
    }

    void startInExtension(Session &s, const Dictionary &options, bool throughHelper) {
        Dictionary *r = findRecord(s.managerId);
        if (!r) return finishSession(s);
        const Dictionary *protocol = r->dictionary("protocol");
        TunnelProviderProtocol p = protocol ? TunnelProviderProtocol::fromDictionary(*protocol) : TunnelProviderProtocol{};
        std::string whyNot;
        ExtensionProcess *proc = ensureExtension(s.extensionId, throughHelper, whyNot);
        if (!proc) {
            s.failure = proxyFailure(whyNot);
            setStatus(s, VPNStatus::Disconnected);
            return;
        }
        s.startId = ++nextId_;
        Dictionary start{{"op", "start"}, {"id", s.startId}, {"kind", s.kind}, {"options", options}, {"protocol", p.dictionary()}};
        // The settings are kept while their list is read (a temporary would be gone by then).
        const Dictionary brokerSettings = settings();
        if (const Array *dns = brokerSettings.array("SystemDNSServers")) start.set("dnsServers", *dns);
        sendToExtension(*proc, start);
    }

    Session *activeSession(const std::string &extId, const std::string &kind, const Session *except = nullptr) {
        for (auto &[id, s] : sessions_)
            if (&s != except && s.extensionId == extId && s.kind == kind && statusIsActive(s.status)) return &s;
        return nullptr;
    }

    void stopSession(Session &s, ProviderStopReason reason) {
        if (deferredStarts_.erase(s.managerId) > 0) {
            setStatus(s, VPNStatus::Disconnecting);
            return finishSession(s);
        }
        setStatus(s, VPNStatus::Disconnecting);
        auto it = extensions_.find(s.extensionId);
        if (it == extensions_.end()) return finishSession(s);
        s.stopId = ++nextId_;
        sendToExtension(it->second, Dictionary{{"op", "stop"}, {"id", s.stopId}, {"kind", s.kind}, {"reason", int(reason)}});
        // A stop the extension does not answer in time (hung): this stop, not a later one of the
        // same session, which has a time of its own.
        std::string extId = s.extensionId, managerId = s.managerId;
        pid_t pid = it->second.pid;
        const long stopId = s.stopId;
        foundation::DispatchQueue::main().asyncAfter(kExtensionStopSeconds, [this, extId, managerId, pid, stopId] {
            auto p = extensions_.find(extId);
            auto session = sessions_.find(managerId);
            if (p == extensions_.end() || p->second.pid != pid || session == sessions_.end() ||
                session->second.status != VPNStatus::Disconnecting || session->second.stopId != stopId)
                return;
            stopUnanswered(p->second, session->second);
        });
    }

    // A stop went unanswered. The provider is let go; its extension is ended only when it carries
    // no other provider: one provider's stop never ends the process that carries the other.
    void stopUnanswered(ExtensionProcess &proc, Session &s) {
        for (auto &[id, other] : sessions_) {
            const bool carried = other.extensionId == proc.identifier && statusIsActive(other.status) &&
                                 other.status != VPNStatus::Disconnecting;
            if (&other != &s && carried) {
                netextLog("ERROR", "extension %s did not confirm the stop of its %s provider in time; it goes on with the other",
                          proc.identifier.c_str(), s.kind.c_str());
                proc.activeKinds.erase(s.kind);
                s.stopId = 0;  // its answer, should it come, is for nobody
                return finishSession(s);
            }
        }
        netextLog("ERROR", "extension %s did not stop in time; ended", proc.identifier.c_str());
        proc.released = proc.ending = true;
        signalExtension(proc, true);
    }

    void finishSession(Session &s) {
        std::string id = s.managerId;
        setStatus(s, VPNStatus::Disconnected);
        const bool restart = restartAfterStop_.erase(id) > 0 && !s.removed;
        if (s.removed) {
            setStatus(s, VPNStatus::Invalid);
            sessions_.erase(id);
        }
        if (const Dictionary *r = restart ? findRecord(id) : nullptr; r && r->boolean("enabled")) beginSession(id, Dictionary{});
    }

    void relayMessage(Client &client, long rid, const Dictionary &b) {
        std::string id = b.string("identifier");
        Dictionary *r = findRecord(id);
        auto s = sessions_.find(id);
        if (!r || r->string("owner") != client.identifier || s == sessions_.end() || s->second.status != VPNStatus::Connected)
            return void(client.channel->send(errorReply(rid, vpnError(kVPNErrorConnectionFailed, "The session is not connected."))));
        auto proc = extensions_.find(s->second.extensionId);
        if (proc == extensions_.end())
            return void(client.channel->send(errorReply(rid, vpnError(kVPNErrorConnectionFailed, "The session is not connected."))));
        bool wantsReply = b.boolean("wantsReply");
        long id2 = ++nextId_;
        if (wantsReply) pendingReplies_[id2] = PendingReply{client.channel, long(b.integer("token")), s->second.extensionId};
        const Data *data = b.data("data");
        sendToExtension(proc->second, Dictionary{{"op", "message"}, {"id", id2}, {"kind", s->second.kind},
                                                 {"data", data ? *data : Data{}}, {"wantsReply", wantsReply}});
        client.channel->send(Dictionary{{"op", "reply"}, {"rid", rid}});
    }

    // A flow from the injector: offered to the running provider that claims it, else declined.
    void offerFlow(Client &client, wire::Message &m) {
        const Dictionary &b = m.body;
        long rid = long(b.integer("rid"));
        std::string protocol = b.string("protocol");
        std::string kind = b.string("kind", "transparent-proxy");
        const Dictionary *remoteD = b.dictionary("remote");
        Endpoint remote = remoteD ? Endpoint::fromDictionary(*remoteD) : Endpoint{};
        Session *target = nullptr;
        for (auto &[id, s] : sessions_) {
            if (s.status != VPNStatus::Connected || s.kind != kind) continue;
            if (kind == "transparent-proxy") {
                auto flowProtocol = protocol == "udp" ? NetworkRuleProtocol::UDP : NetworkRuleProtocol::TCP;
                if (!s.settings || !s.settings->claims(flowProtocol, remote)) continue;
            }
            target = &s;
            break;
        }
        auto proc = target ? extensions_.find(target->extensionId) : extensions_.end();
        if (!target || proc == extensions_.end() || !proc->second.channel || m.fds.empty()) {
            client.channel->send(Dictionary{{"op", "reply"}, {"rid", rid}, {"accepted", false}});
            return;
        }
        long id = ++nextId_;
        pendingFlows_[id] = PendingFlow{client.channel, rid, target->extensionId};
        Dictionary forward{{"op", "flow"}, {"id", id}, {"kind", kind}, {"protocol", protocol}, {"remote", remote.dictionary()}};
        if (const Dictionary *meta = b.dictionary("metadata")) forward.set("metadata", *meta);
        if (!proc->second.channel->send(forward, {m.fds[0]})) {
            pendingFlows_.erase(id);
            client.channel->send(Dictionary{{"op", "reply"}, {"rid", rid}, {"accepted", false}});
        }
    }

    // ---- Extension processes

    // throughHelper: a new process of the intercepting extension runs through the root helper.
    ExtensionProcess *ensureExtension(const std::string &extId, bool throughHelper, std::string &whyNot) {
        auto it = extensions_.find(extId);
        if (it != extensions_.end() && !it->second.released && !it->second.ending) return &it->second;
        if (it != extensions_.end()) {
            whyNot = "The proxy extension is still ending; start again in a moment.";
            return nullptr;  // still ending; a new start waits for that
        }
        Dictionary *installed = findInstalled(extId);
        if (!installed || !installed->boolean("enabled") || installed->boolean("uninstalling")) {
            netextLog("ERROR", "extension %s is not installed", extId.c_str());
            whyNot = "The proxy extension is not installed. Initialize it first.";
            return nullptr;
        }
        std::string executable = installed->string("executable");
        std::vector<std::string> arguments;
        // With interception granted the transparent proxy's extension runs through the root
        // helper, which gives it the network capabilities and removes the table after it.
        throughHelper = throughHelper && extId == kInterceptingExtensionIdentifier;
        if (throughHelper) {
            arguments = netAdminExtensionCommand(netAdminPath());
            executable = arguments.front();
            arguments.erase(arguments.begin());
        }
        auto process = std::make_unique<foundation::Process>(executable, arguments);
        std::string id = extId;
        if (throughHelper) {
            // The helper's standard input is its lifeline, its output its word about the
            // extension; its errors (and pkexec's) are kept to say why it failed.
            process->setStandardInput(foundation::ProcessStream::pipe());
            process->setStandardOutput(foundation::ProcessStream::pipe());
            process->setStandardError(foundation::ProcessStream::pipe());
            process->setStandardOutputHandler([this, id](std::string_view chunk) {
                foundation::DispatchQueue::main().async([this, id, text = std::string(chunk)] { helperSaid(id, text); });
            });
            process->setStandardErrorHandler([this, id](std::string_view chunk) {
                std::fwrite(chunk.data(), 1, chunk.size(), stderr);
                foundation::DispatchQueue::main().async([this, id, text = std::string(chunk)] {
                    auto p = extensions_.find(id);
                    if (p == extensions_.end()) return;
                    std::string &kept = p->second.helperErrors;
                    kept += text;
                    if (kept.size() > 4096) kept.erase(0, kept.size() - 4096);
                });
            });
        } else {
            process->setStandardInput(foundation::ProcessStream::nullDevice());
        }
        process->setTerminationHandler([this, id](const foundation::ProcessExit &exit) {
            foundation::DispatchQueue::main().async([this, id, exit] { extensionExited(id, exit); });
        });
        if (auto launched = process->launch(); !launched) {
            netextLog("ERROR", "cannot start %s: %s", executable.c_str(), launched.error().localizedDescription().c_str());
            whyNot = "The proxy extension could not be started: " + launched.error().localizedDescription();
            return nullptr;
        }
        ExtensionProcess &proc = extensions_[extId];
        proc.identifier = extId;
        proc.pid = process->pid();
        proc.process = std::move(process);
        proc.throughHelper = throughHelper;
        pid_t pid = proc.pid;
        // Through pkexec the administrator may first be asked: the time to connect counts from
        // the helper's word that the extension runs.
        if (!throughHelper) armHelloTimeout(id, pid);
        return &proc;
    }

    void armHelloTimeout(const std::string &id, pid_t pid) {
        foundation::DispatchQueue::main().asyncAfter(kExtensionHelloSeconds, [this, id, pid] {
            auto p = extensions_.find(id);
            if (p != extensions_.end() && p->second.pid == pid && !p->second.channel) {
                netextLog("ERROR", "extension %s did not connect", id.c_str());
                signalExtension(p->second, true);
            }
        });
    }

    // A line of the helper: "extension <pid> <start time>" or "busy <account>".
    void helperSaid(const std::string &id, const std::string &text) {
        auto p = extensions_.find(id);
        if (p == extensions_.end()) return;
        ExtensionProcess &proc = p->second;
        proc.helperLine += text;
        for (size_t nl; (nl = proc.helperLine.find('\n')) != std::string::npos;) {
            std::string line = proc.helperLine.substr(0, nl);
            proc.helperLine.erase(0, nl + 1);
            if (line.rfind("busy ", 0) == 0) {
                proc.busyAccount = line.substr(5);
                continue;
            }
            long long pid = 0;
            unsigned long long start = 0;
            if (proc.vouchedPid == 0 && std::sscanf(line.c_str(), "extension %lld %llu", &pid, &start) == 2 && pid > 0) {
                proc.vouchedPid = pid_t(pid);
                proc.vouchedStart = start;
                armHelloTimeout(id, proc.pid);
                admitWaitingPeers();
            }
        }
    }

    // Asks an extension to end (SIGTERM) or ends it (SIGKILL). Through the helper: its lifeline
    // closes and the extension itself gets the signal (the helper runs as root and takes no
    // signal of ours; the extension runs as our user).
    void signalExtension(ExtensionProcess &proc, bool kill) {
        if (!proc.process) return;
        if (proc.throughHelper) {
            proc.process->closeStandardInput();
            if (proc.vouchedPid > 0 && foundation::processStartTime(proc.vouchedPid) == proc.vouchedStart &&
                ::kill(proc.vouchedPid, kill ? SIGKILL : SIGTERM) != 0)
                netextLog("ERROR", "cannot signal the extension (process %d): %s", int(proc.vouchedPid), std::strerror(errno));
        }
        // The helper itself, or pkexec while it asks: allowed for a broker of the same user.
        if (proc.process->isRunning()) (void)(kill ? proc.process->kill() : proc.process->terminate());
    }

    void sendToExtension(ExtensionProcess &proc, const Dictionary &body) {
        if (proc.channel) proc.channel->send(body);
        else proc.queued.push_back(body);
    }

    void onExtensionMessage(const std::string &extId, wire::Message &m) {
        auto pit = extensions_.find(extId);
        if (pit == extensions_.end()) return;
        ExtensionProcess &proc = pit->second;
        const Dictionary &b = m.body;
        std::string op = b.string("op");
        std::string kind = b.string("kind");
        if (op == "started") {
            long id = long(b.integer("id"));
            for (auto &[mid, s] : sessions_) {
                if (s.startId != id || s.extensionId != extId) continue;
                if (s.status != VPNStatus::Connecting) break;
                if (const Dictionary *error = b.dictionary("error")) {
                    s.failure = wire::errorFromDictionary(*error);
                    finishSession(s);
                    releaseIfIdle(proc);
                } else {
                    proc.activeKinds.insert(s.kind);
                    setStatus(s, VPNStatus::Connected);
                }
                break;
            }
            return;
        }
        if (op == "stopped") {
            // The answer to one stop: a session stopped again meanwhile, or started again after a
            // stop that went unanswered, is not this stop's.
            const long stopId = long(b.integer("id"));
            Session *s = activeSession(extId, kind);
            if (!s || s->status != VPNStatus::Disconnecting || s->stopId != stopId) return;
            proc.activeKinds.erase(kind);
            finishSession(*s);
            releaseIfIdle(proc);
            return;
        }
        if (op == "cancel") {
            if (Session *s = activeSession(extId, kind)) stopSession(*s, ProviderStopReason::ProviderFailed);
            return;
        }
        if (op == "settings") {
            Dictionary answer{{"op", "settingsResult"}, {"id", b.integer("id")}};
            Session *s = activeSession(extId, kind);
            if (!s) {
                answer.set("error", wire::errorDictionary(vpnError(kVPNErrorConnectionFailed, "The provider is not running.")));
            } else if (const Dictionary *settingsD = b.dictionary("settings")) {
                s->settings = TransparentProxyNetworkSettings::fromDictionary(*settingsD);
            } else {
                s->settings.reset();
            }
            proc.channel->send(answer);
            return;
        }
        if (op == "reply") {
            auto it = pendingReplies_.find(long(b.integer("id")));
            if (it == pendingReplies_.end()) return;
            PendingReply pending = it->second;
            pendingReplies_.erase(it);
            Dictionary event{{"op", "providerReply"}, {"token", pending.token}};
            if (const Data *d = b.data("data")) event.set("data", *d);
            if (auto c = pending.client.lock()) c->send(event);
            return;
        }
        if (op == "flowResult") {
            auto it = pendingFlows_.find(long(b.integer("id")));
            if (it == pendingFlows_.end()) return;
            PendingFlow pending = it->second;
            pendingFlows_.erase(it);
            if (auto c = pending.client.lock())
                c->send(Dictionary{{"op", "reply"}, {"rid", pending.rid}, {"accepted", b.boolean("accepted")}});
            return;
        }
    }

    // An extension with no running provider is let go: its connection is closed, which ends it.
    void releaseIfIdle(ExtensionProcess &proc) {
        if (!proc.activeKinds.empty() || proc.released) return;
        for (auto &[id, s] : sessions_)
            if (s.extensionId == proc.identifier && statusIsActive(s.status)) return;
        proc.released = proc.ending = true;
        if (proc.channel) proc.channel->close();
        std::string id = proc.identifier;
        pid_t pid = proc.pid;
        foundation::DispatchQueue::main().asyncAfter(kExtensionExitGraceSeconds, [this, id, pid] {
            auto p = extensions_.find(id);
            if (p != extensions_.end() && p->second.pid == pid && p->second.process->isRunning()) signalExtension(p->second, true);
        });
    }

    void extensionGone(const std::string &extId) {
        auto it = extensions_.find(extId);
        if (it == extensions_.end()) return;
        it->second.channel.reset();
        // Gone on its own (it crashed, or was killed): it ends, and its end is reported.
        if (!it->second.ending) {
            it->second.ending = true;
            if (it->second.process->isRunning()) signalExtension(it->second, false);
        }
    }

    // Why an extension's end stopped its sessions, in words a user can act on; nullopt when the
    // broker had let it go.
    std::optional<Error> endReason(const ExtensionProcess &proc, const foundation::ProcessExit &exit) {
        namespace why = interception_reason;
        const bool exited = exit.reason == foundation::ProcessTerminationReason::Exit;
        if (proc.throughHelper && !proc.busyAccount.empty())
            return proxyFailure(why::kBusy, proc.busyAccount,
                                "Interception is already on for another account on this computer (" + proc.busyAccount +
                                    "); only one account can intercept at a time.");
        if (proc.throughHelper && proc.vouchedPid == 0) {
            if (exited && exit.status == kNetAdminExitUnsafeExtension)
                return proxyFailure(why::kUnsafeExtension, {},
                                    "The interception helper refused the installed proxy extension: others than root can "
                                    "change it. Install Tallowgate again with scripts/install.");
            if (exited && (exit.status == 126 || exit.status == 127) && ::geteuid() != 0)
                return pkexecFailureError(exit.status, proc.helperErrors);
            std::string said = lastLine(proc.helperErrors);
            if (said.empty()) said = exited ? "exit status " + std::to_string(exit.status) : "signal " + std::to_string(exit.status);
            return proxyFailure(why::kHelperFailed, said, "The interception helper could not start the proxy extension: " + said);
        }
        if (proc.released) return std::nullopt;
        // The helper itself was ended by a signal (it exits with its extension's status,
        // 128 + the signal, when the extension was): its extension ended with it.
        if (proc.throughHelper && !exited) {
            const std::string number = std::to_string(exit.status);
            return proxyFailure(why::kHelperSignal, number,
                                "The interception helper ended unexpectedly (signal " + number + "); the proxy extension ended with it.");
        }
        const bool signalled = !exited || (proc.throughHelper && exit.status > 128 && exit.status < 128 + 65);
        const std::string number = std::to_string(exited && signalled ? exit.status - 128 : exit.status);
        return !signalled ? proxyFailure(why::kExtensionExit, number, "The proxy extension ended unexpectedly (exit status " + number + ").")
                      : proxyFailure(why::kExtensionSignal, number, "The proxy extension ended unexpectedly (signal " + number + ").");
    }

    void extensionExited(const std::string &extId, const foundation::ProcessExit &exit) {
        auto it = extensions_.find(extId);
        if (it == extensions_.end() || it->second.pid != exit.pid) return;
        if (it->second.channel) it->second.channel->close();
        const std::optional<Error> reason = endReason(it->second, exit);
        if (reason) netextLog("ERROR", "%s", reason->localizedDescription().c_str());
        // (A session whose start waits for this end is not this process's.)
        // The helper removes the table after its extension; a helper that was killed itself
        // could not, and what is left goes now rather than at the next start of the broker.
        if (it->second.throughHelper && exit.reason != foundation::ProcessTerminationReason::Exit) runHelperJob("remove");
        for (auto &[id, s] : sessions_)
            if (s.extensionId == extId && statusIsActive(s.status) && !deferredStarts_.count(id)) {
                if (reason) s.failure = *reason;
                s.status = VPNStatus::Disconnecting;
                broadcastStatus(s);
            }
        std::vector<std::string> ended;
        for (auto &[id, s] : sessions_)
            if (s.extensionId == extId && statusIsActive(s.status) && !deferredStarts_.count(id)) ended.push_back(id);
        for (auto &id : ended) finishSession(sessions_[id]);
        for (auto p = pendingReplies_.begin(); p != pendingReplies_.end();) {
            if (p->second.extensionId != extId) { ++p; continue; }
            if (auto c = p->second.client.lock()) c->send(Dictionary{{"op", "providerReply"}, {"token", p->second.token}});
            p = pendingReplies_.erase(p);
        }
        for (auto p = pendingFlows_.begin(); p != pendingFlows_.end();) {
            if (p->second.extensionId != extId) { ++p; continue; }
            if (auto c = p->second.client.lock()) c->send(Dictionary{{"op", "reply"}, {"rid", p->second.rid}, {"accepted", false}});
            p = pendingFlows_.erase(p);
        }
        auto process = std::move(it->second.process);
        extensions_.erase(it);
        // Let the Process object go after its termination handler has returned.
        foundation::DispatchQueue::global().async([p = std::shared_ptr<foundation::Process>(std::move(process))] {});
        // Starts that waited for this end go on now.
        std::vector<std::pair<std::string, Dictionary>> waiting;
        for (auto d = deferredStarts_.begin(); d != deferredStarts_.end();) {
            auto session = sessions_.find(d->first);
            if (session == sessions_.end() || session->second.extensionId != extId) {
                ++d;
                continue;
            }
            waiting.emplace_back(d->first, d->second);
            d = deferredStarts_.erase(d);
        }
        for (auto &[managerId, options] : waiting)
            if (auto session = sessions_.find(managerId); session != sessions_.end() && session->second.status == VPNStatus::Connecting)
                launchSession(session->second, options);
    }

    // ---- System extensions

    void sysextEvent(const std::weak_ptr<wire::Channel> &client, long token, Dictionary event) {
        event.set("op", "sysextEvent");
        event.set("token", token);
        if (auto c = client.lock()) c->send(event);
    }

    void sysextFail(const std::weak_ptr<wire::Channel> &client, long token, long code, const std::string &text) {
        sysextEvent(client, token, Dictionary{{"event", "failed"},
                                              {"error", wire::errorDictionary(Error::make(kSystemExtensionErrorDomain, code, text))}});
    }

    void systemExtensionRequest(const ChannelPtr &ch, const Dictionary &b) {
        std::string action = b.string("action");
        std::string id = b.string("identifier");
        long token = long(b.integer("token"));
        std::weak_ptr<wire::Channel> client = ch;
        if (id.empty()) return sysextFail(client, token, kSystemExtensionErrorExtensionMissingIdentifier, "No extension identifier.");
        if (action == "properties") {
            Array list;
            if (Dictionary *r = findInstalled(id)) {
                Dictionary p = *r;
                p.erase("executable");
                list.push_back(p);
            }
            return sysextEvent(client, token, Dictionary{{"event", "found"}, {"properties", list}});
        }
        SysextRequest request{client, token, id, action, {}};
        if (action == "activate") {
            foundation::Bundle staged = foundation::Bundle::extension(id);
            std::string executable = staged.executablePath();
            if (staged.bundlePath().empty() || executable.empty() || ::access(executable.c_str(), X_OK) != 0)
                return sysextFail(client, token, kSystemExtensionErrorExtensionNotFound, "The extension is not in the application.");
            request.staged = Dictionary{{"identifier", id}, {"shortVersion", staged.shortVersion()}, {"version", staged.version()},
                                        {"enabled", true}, {"uninstalling", false}, {"executable", executable}};
            Dictionary *installed = findInstalled(id);
            if (installed && installed->boolean("enabled") && installed->string("shortVersion") == staged.shortVersion() &&
                installed->string("version") == staged.version() && installed->string("executable") == executable)
                return sysextEvent(client, token, Dictionary{{"event", "finished"}, {"result", 0}});
            if (installed) {
                Dictionary existing = *installed, incoming = request.staged;
                existing.erase("executable");
                incoming.erase("executable");
                waiting_[token] = request;
                return sysextEvent(client, token, Dictionary{{"event", "replace"}, {"existing", existing}, {"extension", incoming}});
            }
            return afterReplace(request);
        }
        if (action == "deactivate") {
            if (!findInstalled(id)) return sysextFail(client, token, kSystemExtensionErrorExtensionNotFound, "The extension is not installed.");
            return afterReplace(request);
        }
        sysextFail(client, token, kSystemExtensionErrorUnknown, "Unknown request.");
    }

    void replaceAnswer(const Dictionary &b) {
        auto it = waiting_.find(long(b.integer("token")));
        if (it == waiting_.end()) return;
        SysextRequest request = it->second;
        waiting_.erase(it);
        if (SystemExtensionReplacementAction(b.integer("action")) != SystemExtensionReplacementAction::Replace)
            return sysextFail(request.client, request.token, kSystemExtensionErrorRequestCanceled, "The replacement was cancelled.");
        afterReplace(request);
    }

    void afterReplace(SysextRequest request) {
        if (settings().boolean("RequiresUserApproval") && !approved_.count(request.identifier + "/" + request.action)) {
            awaitingApproval_.push_back(request);
            return sysextEvent(request.client, request.token, Dictionary{{"event", "needsApproval"}});
        }
        complete(request);
    }

    void approve(const std::string &identifier) {
        std::vector<SysextRequest> ready;
        for (auto it = awaitingApproval_.begin(); it != awaitingApproval_.end();) {
            if (it->identifier == identifier) {
                ready.push_back(*it);
                it = awaitingApproval_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto &r : ready) complete(r);
    }

    // The helper beside the broker's own executable.
    static std::string netAdminPath() {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : (self.parent_path() / kNetAdminExecutableName).string();
    }

    // Activating the intercepting extension is where a user grants interception, once: the
    // helper, through pkexec, lets this user start it later without asking. Refused or
    // cancelled, the activation fails and nothing is installed. Root needs no grant (it sets
    // "Interception" itself); without pkexec or the helper there is nothing to grant.
    bool grantBeforeActivation(const SysextRequest &request) {
        if (request.action != "activate" || request.identifier != kInterceptingExtensionIdentifier ||
            settings().boolean("Interception") || !helperInstalled())
            return false;
        if (::geteuid() == 0) {
            // Root needs nobody's permission: interception is on from this activation, unless
            // the settings turn it off ("Interception": false, kept as it is).
            if (settings().find("Interception")) return false;
            if (auto w = setInterception(true); !w) {
                sysextFail(request.client, request.token, kSystemExtensionErrorUnknown, w.error().localizedDescription());
                return true;
            }
            netextLog("INFO", "interception on (root needs no grant)");
            return false;
        }
        if (::access(kPkexecPath, X_OK) != 0) return false;
        // Asked first without asking anyone (off the main queue: polkit may be slow): a grant
        // still in place (the settings lost it) is taken as it is, and a session polkit refuses
        // outright is told so, not sent to pkexec.
        askGrantStanding([this, request](Standing standing, const std::string &) {
            if (standing == Standing::Granted) {
                if (auto w = setInterception(true); !w)
                    return sysextFail(request.client, request.token, kSystemExtensionErrorUnknown, w.error().localizedDescription());
                netextLog("INFO", "interception granted already");
                return finishCompletion(request);
            }
            if (standing == Standing::Refused) {
                Error refused = inactiveSessionError();
                netextLog("ERROR", "interception not granted: %s", refused.localizedDescription().c_str());
                return sysextEvent(request.client, request.token, Dictionary{{"event", "failed"}, {"error", wire::errorDictionary(refused)}});
            }
            askForGrant(request);
        });
        return true;
    }

    // Runs the helper's "grant" through pkexec, which asks the user; the activation goes on
    // once granted.
    void askForGrant(const SysextRequest &request) {
        const std::string helper = netAdminPath();
        auto process = std::make_shared<foundation::Process>(kPkexecPath, std::vector<std::string>{helper, "grant"});
        process->setStandardInput(foundation::ProcessStream::nullDevice());
        auto errors = std::make_shared<std::string>();
        process->setStandardError(foundation::ProcessStream::pipe());
        process->setStandardErrorHandler([errors](std::string_view chunk) {
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
            if (errors->size() < 8192) errors->append(chunk);
        });
        foundation::Process *key = process.get();
        grantProcesses_[key] = process;
        process->setTerminationHandler([this, request, key, errors](const foundation::ProcessExit &exit) {
            int status = exit.reason == foundation::ProcessTerminationReason::Exit ? exit.status : -1;
            std::string said = *errors;
            foundation::DispatchQueue::main().async([this, request, status, key, said] {
                forgetHelperProcess(key);
                if (status == 0) {
                    if (auto w = setInterception(true); !w)
                        return sysextFail(request.client, request.token, kSystemExtensionErrorUnknown, w.error().localizedDescription());
                    netextLog("INFO", "interception granted");
                    return finishCompletion(request);
                }
                Error refused = pkexecFailureError(status, said);
                netextLog("ERROR", "%s", refused.localizedDescription().c_str());
                sysextEvent(request.client, request.token, Dictionary{{"event", "failed"}, {"error", wire::errorDictionary(refused)}});
            });
        });
        if (auto launched = process->launch(); !launched) {
            grantProcesses_.erase(key);
            Error failed = interceptionError(kSystemExtensionErrorDomain, kSystemExtensionErrorAuthorizationRequired,
                                             interception_reason::kPkexecFailed, launched.error().localizedDescription(),
                                             "Interception was not approved: " + launched.error().localizedDescription());
            netextLog("ERROR", "%s", failed.localizedDescription().c_str());
            sysextEvent(request.client, request.token, Dictionary{{"event", "failed"}, {"error", wire::errorDictionary(failed)}});
        }
    }

    // Lets a finished pkexec or helper run go (main queue), after its termination handler has
    // returned: the last reference is dropped on another queue.
    void forgetHelperProcess(foundation::Process *key) {
        if (auto it = grantProcesses_.find(key); it != grantProcesses_.end()) {
            foundation::DispatchQueue::global().async([done = it->second] {});
            grantProcesses_.erase(it);
        }
    }

    foundation::Expected<void> setInterception(bool on) {
        Dictionary updated = settings();
        if (on) updated.set("Interception", true);
        else updated.erase("Interception");
        return foundation::writePropertyListFile(file("settings.plist"), updated, foundation::PropertyListFormat::XML, 0600);
    }

    // The helper beside the broker, installed: one that nobody but root can change and that
    // the installed polkit action names (a build tree's own is neither, for root as for anyone:
    // pkexec would not run it as that action).
    bool helperInstalled() const {
        const std::string helper = netAdminPath();
        return !helper.empty() && ::access(helper.c_str(), X_OK) == 0 && ownedByRootAlone(helper) && actionNames(helper);
    }

    // Whether the installed polkit action's exec.path is helper.
    static bool actionNames(const std::string &helper) {
        auto text = foundation::readFile(kPolkitActionFile);
        if (!text) return false;
        const std::string key = "\"org.freedesktop.policykit.exec.path\">";
        size_t at = text->find(key);
        if (at == std::string::npos) return false;
        at += key.size();
        size_t end = text->find('<', at);
        if (end == std::string::npos) return false;
        std::string named = text->substr(at, end - at);
        named.erase(0, named.find_first_not_of(" \t\n"));
        named.erase(named.find_last_not_of(" \t\n") + 1);
        std::error_code ec;
        auto canonical = std::filesystem::canonical(named, ec);
        return !ec && canonical == std::filesystem::path(helper);
    }

    // Asks polkit, as pkcheck without --allow-user-interaction does, whether this process may
    // run the helper now: granted (the user's rule, or a kept authorisation), would ask (no grant
    // in place), refused outright (allowed only from an active local session) or unknown (polkit
    // could not be asked; said holds why). Root is always granted.
    // pkcheck may take up to kPolkitCheckSeconds: it runs off the main queue, and done gets the
    // answer on the main queue. An answer known at once (root, no pkcheck) is given at once.
    void askGrantStanding(polkit::StandingDone done) const {
        if (::geteuid() == 0) return done(Standing::Granted, {});
        if (::access(kPkcheckPath, X_OK) != 0) return done(Standing::Unknown, "pkcheck is missing");
        polkit::checkStanding(kPkcheckPath, kNetAdminPolkitAction, ::getpid(), kPolkitCheckSeconds, std::move(done));
    }

    // Whether the intercepting extension runs with interception, and if not why, in words a user
    // can act on: {"on": bool, "reason": text}, given to done (on the main queue; at once when
    // polkit need not be asked).
    void interceptionState(std::function<void(const Dictionary &)> done) {
        namespace why = interception_reason;
        auto off = [](const char *reason, const char *text) { return Dictionary{{"on", false}, {"reason", reason}, {"text", text}}; };
        if (!helperInstalled())
            return done(off(why::kHelperMissing, "The machine's traffic is not intercepted: the interception helper is not installed. "
                                                 "Install Tallowgate with scripts/install (as administrator)."));
        if (::geteuid() != 0 && ::access(kPkexecPath, X_OK) != 0)
            return done(off(why::kPkexecMissing, "The machine's traffic is not intercepted: pkexec is missing, so the administrator "
                                                 "cannot allow it. Install the package pkexec."));
        const Dictionary current = settings();
        if (!current.boolean("Interception")) {
            // Before the first Initialize nobody was asked yet (root is never asked).
            const Dictionary *installed = findInstalled(kInterceptingExtensionIdentifier);
            if (!current.find("Interception") && (!installed || !installed->boolean("enabled")))
                return done(off(why::kNotInitialized, "The machine's traffic is not intercepted yet: initialize the system extension first."));
            return done(off(why::kNotGranted, "The machine's traffic is not intercepted: interception was not approved. "
                                              "Initialize the system extension to ask again."));
        }
        // "Granted" in the settings is what this broker was told; polkit says whether it stands.
        askGrantStanding([done, off](Standing standing, const std::string &) {
            switch (standing) {
            case Standing::WouldAsk:
                return done(off(why::kGrantGone, "The machine's traffic is not intercepted: the administrator's permission is no longer "
                                                 "in place. Initialize the system extension to ask again."));
            case Standing::Refused: return done(off(why::kInactiveSession, "Interception is allowed only from an active local session."));
            case Standing::Granted:
            case Standing::Unknown: break;  // pkexec tells why when polkit cannot be asked
            }
            done(Dictionary{{"on", true}});
        });
    }

    // Runs the helper once for a short job ("remove", "revoke"), through pkexec when not root;
    // never asks anyone: a job polkit would not allow without asking is not started. done (main
    // queue) gets the helper's status (-1: not run or killed) and its error output.
    using HelperJobDone = std::function<void(int status, const std::string &errors)>;
    void runHelperJob(const std::string &job, HelperJobDone done = nullptr) {
        auto notRun = [job, done](const std::string &why) {
            netextLog("INFO", "the interception helper's \"%s\" is not run: %s", job.c_str(), why.c_str());
            if (done) foundation::DispatchQueue::main().async([done, why] { done(-1, why); });
        };
        if (!helperInstalled()) return notRun("the helper is not installed");
        if (::geteuid() != 0 && ::access(kPkexecPath, X_OK) != 0) return notRun("pkexec is missing");
        askGrantStanding([this, job, done, notRun](Standing standing, const std::string &) {
            switch (standing) {
            case Standing::Granted:
            case Standing::Unknown: break;  // pkexec says why when polkit cannot be asked
            case Standing::WouldAsk: return notRun("not granted (polkit would ask)");
            case Standing::Refused: return notRun("allowed only from an active local session");
            }
            launchHelperJob(job, done);
        });
    }

    // Runs the helper's job, polkit having allowed it (or root).
    void launchHelperJob(const std::string &job, HelperJobDone done) {
        std::vector<std::string> arguments{netAdminPath(), job};
        std::string executable = arguments.front();
        if (::geteuid() != 0) {
            executable = kPkexecPath;
            arguments.insert(arguments.begin(), "--disable-internal-agent");
        } else {
            arguments.erase(arguments.begin());
        }
        auto process = std::make_shared<foundation::Process>(executable, arguments);
        process->setStandardInput(foundation::ProcessStream::nullDevice());
        auto errors = std::make_shared<std::string>();
        process->setStandardError(foundation::ProcessStream::pipe());
        process->setStandardErrorHandler([errors](std::string_view chunk) {
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
            if (errors->size() < 8192) errors->append(chunk);
        });
        foundation::Process *key = process.get();
        grantProcesses_[key] = process;
        process->setTerminationHandler([this, key, job, done, errors](const foundation::ProcessExit &exit) {
            const int status = exit.reason == foundation::ProcessTerminationReason::Exit ? exit.status : -1;
            foundation::DispatchQueue::main().async([this, key, job, status, done, said = *errors] {
                if (status != 0)
                    netextLog("ERROR", "the interception helper's \"%s\" did not succeed (status %d%s%s)", job.c_str(), status,
                              lastLine(said).empty() ? "" : ": ", lastLine(said).c_str());
                forgetHelperProcess(key);
                if (done) done(status, said);
            });
        });
        if (auto launched = process->launch(); !launched) {
            grantProcesses_.erase(key);
            netextLog("ERROR", "cannot run the interception helper: %s", launched.error().localizedDescription().c_str());
            if (done) foundation::DispatchQueue::main().async([done, said = launched.error().localizedDescription()] { done(-1, said); });
        }
    }

    // Takes the grant back before the intercepting extension goes, and waits for it: done gets
    // nothing when it is gone (or was not in place), else why it stays. "Interception" is
    // cleared only then.
    void revokeGrant(std::function<void(std::optional<Error>)> done) {
        askGrantStanding([this, done](Standing standing, const std::string &) {
            if (standing == Standing::Refused) return done(inactiveSessionError());
            // Once the grant is gone, so is what polkit keeps of its prompts for this session
            // (another process of the session could take it for the grant in place).
            auto revoked = [this, done] { revokeOwnTemporaryAuthorizations([done] { done(std::nullopt); }); };
            if (standing == Standing::WouldAsk) {
                // polkit would ask: no grant of the helper's is in place.
                (void)setInterception(false);
                return revoked();
            }
            std::string helperCannot;
            if (!helperInstalled()) helperCannot = "the interception helper is not installed";
            else if (::geteuid() != 0 && ::access(kPkexecPath, X_OK) != 0) helperCannot = "pkexec is missing";
            if (!helperCannot.empty()) {
                // Nobody here can remove the user's rule file: taken back only when it is not there.
                const std::string rule = grantRuleFile();
                struct stat st {};
                if (!rule.empty() && ::lstat(rule.c_str(), &st) == 0) return done(revokeFailedError(rule + ": " + helperCannot));
                if (!rule.empty() && errno != ENOENT)
                    netextLog("WARN", "the interception grant may remain in %s (%s: %s); an administrator can remove it", rule.c_str(),
                              helperCannot.c_str(), std::strerror(errno));
                (void)setInterception(false);
                return revoked();
            }
            launchHelperJob("revoke", [this, done, revoked](int status, const std::string &errors) {
                if (status != 0) {
                    // The helper's own words, without its name: which file stayed and why.
                    std::string line = lastLine(errors);
                    const std::string name = std::string(kNetAdminExecutableName) + ": ";
                    if (line.rfind(name, 0) == 0) line.erase(0, name.size());
                    return done(revokeFailedError("status " + std::to_string(status) + (line.empty() ? "" : ": " + line)));
                }
                if (auto w = setInterception(false); !w) return done(revokeFailedError(w.error().localizedDescription()));
                netextLog("INFO", "interception grant revoked");
                revoked();
            });
        });
    }

    // Ends polkit's temporary authorisations of the helper's action in this process's session,
    // and only those; then runs done (main queue). A failure is logged: the rule file, the
    // grant itself, is gone already.
    void revokeOwnTemporaryAuthorizations(std::function<void()> done) {
        if (::geteuid() == 0) return done();
        const std::string session = polkit::sessionOfProcess(::getpid());
        if (session.empty()) {
            netextLog("INFO", "no login session: no temporary polkit authorisation to end");
            return done();
        }
        polkit::revokeTemporaryAuthorizations(session, kNetAdminPolkitAction, kPolkitCheckSeconds,
                                              [done, session](std::optional<size_t> ended, const std::string &error) {
                                                  if (!ended)
                                                      netextLog("WARN", "polkit's temporary authorisations of session %s were not ended: %s",
                                                                session.c_str(), error.c_str());
                                                  else if (*ended > 0)
                                                      netextLog("INFO", "ended %zu temporary polkit authorisation(s) of session %s", *ended,
                                                                session.c_str());
                                                  done();
                                              });
    }

    // The polkit rule file of this user's grant; empty when the user has no name.
    static std::string grantRuleFile() {
        struct passwd *pw = ::getpwuid(::geteuid());
        return pw ? netAdminGrantRuleFile(pw->pw_name) : std::string();
    }

    void complete(const SysextRequest &request) {
        if (grantBeforeActivation(request)) return;
        finishCompletion(request);
    }

    // The registry is stored first: when that fails nothing changes and the request fails.
    // Deactivating the intercepting extension takes the grant back first; while that fails the
    // extension and the grant stay, and the request fails with why.
    void finishCompletion(const SysextRequest &request, bool revoked = false) {
        std::string id = request.identifier;
        if (!revoked && request.action != "activate" && id == kInterceptingExtensionIdentifier && settings().boolean("Interception")) {
            return revokeGrant([this, request](std::optional<Error> failed) {
                if (!failed) return finishCompletion(request, true);
                netextLog("ERROR", "%s", failed->localizedDescription().c_str());
                sysextEvent(request.client, request.token, Dictionary{{"event", "failed"}, {"error", wire::errorDictionary(*failed)}});
            });
        }
        std::vector<Dictionary> before = registry_;
        if (request.action == "activate") {
            if (Dictionary *installed = findInstalled(id)) *installed = request.staged;
            else registry_.push_back(request.staged);
        } else {
            std::erase_if(registry_, [&](const Dictionary &d) { return d.string("identifier") == id; });
        }
        if (auto saved = saveRegistry(); !saved) {
            registry_ = std::move(before);
            return sysextFail(request.client, request.token, kSystemExtensionErrorUnknown, saved.error().localizedDescription());
        }
        if (request.action == "activate") {
            security::CodeRequirement::registerExecutable(id, request.staged.string("executable"));
        } else {
            // stopSession may finish and erase a session at once (its extension is gone): collect first.
            std::vector<std::string> affected;
            for (auto &[mid, s] : sessions_)
                if (s.extensionId == id && statusIsActive(s.status)) affected.push_back(mid);
            for (const auto &mid : affected)
                if (auto s = sessions_.find(mid); s != sessions_.end() && statusIsActive(s->second.status))
                    stopSession(s->second, ProviderStopReason::ProviderDisabled);
        }
        sysextEvent(request.client, request.token, Dictionary{{"event", "finished"}, {"result", int(SystemExtensionRequestResult::Completed)}});
    }

    // ---- Lifetime

    // Ends the broker when its socket was removed or replaced, or after kIdleExitSeconds with no
    // extension and no client. While busy only the socket is checked, at a slower pace.
    void onTick() {
        struct stat st {};
        if (::stat(socketPath_.c_str(), &st) != 0 || st.st_ino != socketInode_) return shutdown();
        bool busy = !extensions_.empty();
        for (auto &[key, c] : clients_)
            if (!c.channel->isClosed()) busy = true;
        // Idle time counts from the first idle tick at the idle pace.
        idleSeconds_ = busy || tickSeconds_ != kIdleTickSeconds ? 0 : idleSeconds_ + kIdleTickSeconds;
        if (idleSeconds_ >= kIdleExitSeconds) shutdown();
        const double wanted = busy ? kBusyTickSeconds : kIdleTickSeconds;
        if (wanted != tickSeconds_) {
            tickSeconds_ = wanted;
            tick_->schedule(wanted, wanted, wanted / 10);
        }
    }

    void shutdown() {
        for (auto &[id, proc] : extensions_)
            if (proc.process && proc.process->isRunning()) signalExtension(proc, false);
        struct stat st {};
        if (::stat(socketPath_.c_str(), &st) == 0 && st.st_ino == socketInode_) ::unlink(socketPath_.c_str());
        std::fflush(nullptr);
        ::_exit(0);
    }

    std::string dataDir_;
    bool keepManagers_ = false;
    bool keepRegistry_ = false;
    std::string socketPath_;
    ino_t socketInode_ = 0;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::optional<foundation::ReadSource> acceptSource_;
    std::optional<foundation::TimerSource> tick_;
    double idleSeconds_ = 0;
    double tickSeconds_ = kIdleTickSeconds;
    long nextId_ = 0;
    std::map<wire::Channel *, Client> clients_;
    std::map<std::string, ExtensionProcess> extensions_;
    std::map<std::string, Session> sessions_;
    std::vector<Dictionary> records_;
    std::vector<Dictionary> registry_;
    std::map<long, PendingReply> pendingReplies_;
    std::map<long, PendingFlow> pendingFlows_;
    std::map<long, SysextRequest> waiting_;
    std::vector<SysextRequest> awaitingApproval_;
    std::set<std::string> approved_;
    std::map<foundation::Process *, std::shared_ptr<foundation::Process>> grantProcesses_;
    std::vector<WaitingPeer> waitingPeers_;
    std::map<std::string, Dictionary> deferredStarts_;
    std::set<std::string> restartAfterStop_;  // managers switched on again while their stop was under way  // manager → start options, waiting for the extension's end
};

}  // namespace

int runBroker(const std::vector<std::string> &arguments) {
    std::map<std::string, std::string> trusted;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--trust" && i + 1 < arguments.size()) {
            std::string pair = arguments[++i];
            size_t eq = pair.find('=');
            std::string id = pair.substr(0, eq);
            // Only the application and the injector can be named; extensions come from the registry.
            if (eq != std::string::npos && (id == security::kApplicationIdentifier || id == wire::kFlowInjectorIdentifier))
                trusted[id] = pair.substr(eq + 1);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    openNetextLog("netext-broker", kBrokerSystemLogTag);
    Broker broker(std::move(trusted));
    return broker.run();
}

}  // namespace netext
