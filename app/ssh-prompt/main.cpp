// tallowgate-ssh-prompt: asks the application a question that OpenSSH's client asks while it
// signs with a security key, for the runner script, which reads nothing from the application.
//
//   tallowgate-ssh-prompt pin PROMPT          prints the PIN the user typed; exit 1 when cancelled
//   tallowgate-ssh-prompt touch-begin PROMPT  the application shows its touch alert
//   tallowgate-ssh-prompt touch-end           ... and closes it
//
// The socket and the run's token come from TALLOWGATE_PROMPT_SOCKET and TALLOWGATE_PROMPT_TOKEN.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char *why) {
    std::fprintf(stderr, "tallowgate-ssh-prompt: %s\n", why);
    return 1;
}

bool sendAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return fail("usage: tallowgate-ssh-prompt pin|touch-begin|touch-end [PROMPT]");
    const std::string command = argv[1];
    if (command != "pin" && command != "touch-begin" && command != "touch-end") return fail("unknown command");
    const char *path = std::getenv("TALLOWGATE_PROMPT_SOCKET");
    const char *token = std::getenv("TALLOWGATE_PROMPT_TOKEN");
    if (!path || !*path || !token || !*token) return fail("no prompt channel");
    std::string text = argc > 2 ? argv[2] : "";
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return fail("socket path too long");
    std::strcpy(address.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail("the application cannot be reached");
    if (!sendAll(fd, std::string(token) + " " + command + "\t" + text + "\n")) return fail("the application cannot be reached");

    // The answer: the user may take their time over a PIN.
    std::string answer;
    char c;
    while (answer.size() < 4096) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        answer += c;
    }
    ::close(fd);
    if (answer.rfind("ok", 0) != 0) return 1;
    if (command == "pin") {
        const std::size_t tab = answer.find('\t');
        const std::string pin = tab == std::string::npos ? std::string() : answer.substr(tab + 1);
        std::fwrite(pin.data(), 1, pin.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
