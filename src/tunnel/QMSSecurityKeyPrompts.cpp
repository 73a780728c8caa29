#include "tunnel/QMSSecurityKeyPrompts.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "tunnel/QMSAuthenticationPrompter.h"
#include "tunnel/QMSFIDO2Signer.h"

namespace {

constexpr std::size_t kLineLimit = 4096;

std::string randomToken() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += std::size_t(n);
    }
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) out += {hex[b >> 4], hex[b & 15]};
    return out;
}

// Reads one line (without its line feed) from fd, waiting at most timeoutMs for each part.
bool readLine(int fd, std::string &line, int timeoutMs) {
    line.clear();
    char c;
    while (line.size() < kLineLimit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

void writeAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

}  // namespace

struct QMSSecurityKeyPromptChannel::Impl {
    std::string logContext, displayContext, folder, path, token;
    std::function<void()> onCancel;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> promptStop{false};  // the prompter's own: a dismissed prompt sets it
    QMSAuthenticationPrompter prompter{promptStop};
    std::shared_ptr<QMSFIDO2Signer> touch;  // the touch alert's announcer while one is up

    void cancelled() {
        QMS_LOG_INFO("%@ event=security_key_prompt_cancelled", logContext);
        if (onCancel) onCancel();
    }

    void endTouch() {
        if (!touch) return;
        touch->setCancellationHandler(nullptr);
        touch->setTouchWaiting(false);
        touch.reset();
    }

    void beginTouch(const std::string &text) {
        endTouch();
        touch = QMSFIDO2Signer::create();
        touch->setDeviceName(QMSLocalizedString("Security key"));
        touch->setCancellationHandler([this] { cancelled(); });
        QMS_LOG_INFO("%@ event=security_key_touch_wait prompt=\"%@\"", logContext, text);
        touch->setTouchWaiting(true);
    }

    std::string askPIN() {
        endTouch();
        foundation::Dictionary prompt;
        prompt.set(QMSSSHAuthenticationPromptTextKey, QMSLocalizedString(QMSFIDO2PINPromptText));
        prompt.set(QMSSSHAuthenticationPromptEchoKey, false);
        auto answer = prompter.requestAuthenticationInput("", QMSLocalizedString(QMSFIDO2PINInstructionText),
                                                          foundation::Array{foundation::Value(prompt)});
        if (!answer || answer->empty() || answer->front().empty() ||
            answer->front().find_first_of("\r\n") != std::string::npos) {
            if (!stop) cancelled();
            promptStop = stop.load();
            return "cancel\n";
        }
        return "ok\t" + answer->front() + "\n";
    }

    // One question: the helper's line, checked, and its answer.
    void serve(int fd) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
        std::string line;
        if (!readLine(fd, line, 5000)) return;
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || line.compare(0, space, token) != 0) {
            QMS_LOG_WARN("%@ event=security_key_prompt_refused reason=token", logContext);
            return;
        }
        const std::size_t tab = line.find('\t', space);
        const std::string command = line.substr(space + 1, tab == std::string::npos ? std::string::npos : tab - space - 1);
        const std::string text = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        if (command == "pin") {
            writeAll(fd, askPIN());
        } else if (command == "touch-begin") {
            beginTouch(text);
            writeAll(fd, "ok\n");
        } else if (command == "touch-end") {
            endTouch();
            writeAll(fd, "ok\n");
        }
    }

    void run() {
        while (!stop) {
            pollfd p[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents) break;
            if (!(p[0].revents & POLLIN)) continue;
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
        endTouch();
    }
};

QMSSecurityKeyPromptChannel::QMSSecurityKeyPromptChannel() : impl_(std::make_unique<Impl>()) {}

std::shared_ptr<QMSSecurityKeyPromptChannel> QMSSecurityKeyPromptChannel::open(std::string logContext, std::string displayContext,
                                                                               std::function<void()> onCancel, std::string *error) {
    auto fail = [&](const std::string &why) -> std::shared_ptr<QMSSecurityKeyPromptChannel> {
        if (error) *error = why;
        return nullptr;
    };
    std::shared_ptr<QMSSecurityKeyPromptChannel> channel(new QMSSecurityKeyPromptChannel());
    Impl &d = *channel->impl_;
    d.logContext = std::move(logContext);
    d.displayContext = std::move(displayContext);
    d.onCancel = std::move(onCancel);
    d.prompter.setDisplayContext(d.displayContext);
    d.prompter.setLogContext(d.logContext);
    d.token = randomToken();
    if (d.token.empty()) return fail("no random token");
    const std::string runtime = foundation::paths::runtime();
    if (auto made = foundation::paths::createDirectories(runtime, 0700); !made)
        return fail(made.error().localizedDescription());
    // A folder of this run's own, so that nobody else can even reach the socket.
    std::string pattern = runtime + "/ssh-prompt-XXXXXX";
    if (!::mkdtemp(pattern.data())) return fail(std::strerror(errno));
    d.folder = pattern;
    d.path = d.folder + "/socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (d.path.size() >= sizeof address.sun_path) return fail("the runtime folder's path is too long for a socket");
    std::memcpy(address.sun_path, d.path.c_str(), d.path.size() + 1);
    d.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.listener < 0 || ::bind(d.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(d.path.c_str(), 0600) != 0 || ::listen(d.listener, 4) != 0 || ::pipe2(d.wake, O_CLOEXEC) != 0)
        return fail(std::strerror(errno));
    d.thread = std::thread([&d] { d.run(); });
    return channel;
}

QMSSecurityKeyPromptChannel::~QMSSecurityKeyPromptChannel() {
    Impl &d = *impl_;
    d.stop = true;
    d.promptStop = true;
    d.prompter.cancelCurrentRequest();
    if (d.wake[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(d.wake[1], &c, 1);
    }
    if (d.thread.joinable()) d.thread.join();
    for (int fd : {d.listener, d.wake[0], d.wake[1]})
        if (fd >= 0) ::close(fd);
    if (!d.path.empty()) ::unlink(d.path.c_str());
    if (!d.folder.empty()) ::rmdir(d.folder.c_str());
}

foundation::Environment QMSSecurityKeyPromptChannel::environment() const {
    return {{kSocketVariable, impl_->path},
            {kTokenVariable, impl_->token},
            {kHelperVariable, foundation::Bundle::main().helperPath(kHelperName)}};
}

const std::string &QMSSecurityKeyPromptChannel::socketPath() const { return impl_->path; }
