#pragma once
// What the SSH benchmarks share: a source server on loopback that sends as many bytes as a client
// asks for, the socket helpers, a local sshd, OpenSSH's client started against it with or without
// the cipher and MAC our session negotiated, and the table of results the ratios are printed from.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/QMSConnection.h"
#include "support/LoopbackSocket.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"
#include "tunnel/QMSLibSSH2Transport.h"

namespace sshbench {

inline std::uint64_t envNumber(const char *name, std::uint64_t fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

inline bool sendAll(int fd, const char *data, std::size_t length) { return testsupport::sendAllBytes(fd, data, length); }

inline int connectTo(std::uint16_t port) { return testsupport::connectLoopbackTCP(port); }

// Serves every client on its own thread: reads an 8-byte big-endian length, sends that many
// bytes, closes.
class SourceServer {
public:
    SourceServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 256);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (stopping_) return;
                    continue;
                }
                std::thread([client] { serve(client); }).detach();
            }
        });
    }
    ~SourceServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    static void serve(int client) {
        unsigned char header[8];
        std::size_t got = 0;
        while (got < 8) {
            ssize_t n = ::recv(client, header + got, 8 - got, 0);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        if (got == 8) {
            std::uint64_t length = 0;
            for (unsigned char c : header) length = (length << 8) | c;
            std::vector<char> chunk(256 * 1024, 'x');
            for (std::uint64_t left = length; left > 0;) {
                std::size_t n = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
                if (!sendAll(client, chunk.data(), n)) break;
                left -= n;
            }
        }
        ::close(client);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The 8-byte big-endian length a client sends the source server.
inline bool sendLengthRequest(int fd, std::uint64_t length) {
    unsigned char header[8];
    for (int i = 7; i >= 0; --i) header[i] = (unsigned char)((length >> (8 * (7 - i))) & 0xFF);
    return sendAll(fd, reinterpret_cast<char *>(header), 8);
}

// Reads fd to its end; the bytes read.
inline std::uint64_t drain(int fd) {
    std::uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) total += std::uint64_t(n);
    return total;
}

// The shared peers of every benchmark.
struct Environment {
    explicit Environment(testsupport::SSHServerOptions options = {}) : server(std::move(options)) {}
    testsupport::TempHome home;
    testsupport::SSHServerFixture server;
    SourceServer source;
    std::string cipher;  // what our session negotiated (client to server)
    std::string mac;
    std::map<std::string, double> results;
};

// The connection settings of a record that reaches env's sshd with its user key and listens on
// 127.0.0.1:port.
inline foundation::Dictionary ourSettings(const Environment &env, std::uint16_t port) {
    namespace Key = ConnectionConfigKey;
    return foundation::Dictionary{{Key::sshServer, "127.0.0.1"},
                                  {Key::sshPort, std::to_string(env.server.port())},
                                  {Key::sshUsername, env.server.userName()},
                                  {Key::strictHostKeys, false},
                                  {Key::useCustomIdentity, true},
                                  {Key::sshIdentityFile, env.server.userKeyPath()},
                                  {Key::localBindAddress, "127.0.0.1"},
                                  {Key::localBindPort, std::to_string(port)}};
}

// Starts transport and waits until it listens; then records the cipher and MAC it negotiated.
inline void startAndRecordMethods(Environment &env, QMSLibSSH2Transport &transport) {
    transport.start();
    for (int i = 0; i < 3000 && transport.listenerSocket() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (LIBSSH2_SESSION *session = transport.session()) {
        const char *cipher = libssh2_session_methods(session, LIBSSH2_METHOD_CRYPT_CS);
        const char *mac = libssh2_session_methods(session, LIBSSH2_METHOD_MAC_CS);
        env.cipher = cipher ? cipher : "";
        env.mac = mac ? mac : "";
    }
}

// OpenSSH's client with the forwarding arguments given (e.g. {"-L", spec} or {"-D", spec}), forced
// to the cipher and MAC our session negotiated when sameCipher; started until localPort listens.
inline void launchOpenSSH(testsupport::PeerProcess &process, const Environment &env, bool sameCipher,
                          const std::vector<std::string> &forwarding, std::uint16_t localPort) {
    std::vector<std::string> args = {"-N",
                                     "-F", "/dev/null",
                                     "-o", "StrictHostKeyChecking=no",
                                     "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes",
                                     "-o", "LogLevel=ERROR",
                                     "-i", env.server.userKeyPath(),
                                     "-p", std::to_string(env.server.port())};
    args.insert(args.end(), forwarding.begin(), forwarding.end());
    if (sameCipher && !env.cipher.empty()) {
        args.insert(args.end(), {"-c", env.cipher});
        if (!env.mac.empty()) args.insert(args.end(), {"-m", env.mac});
    }
    args.push_back(env.server.userName() + "@127.0.0.1");
    process.launch("/usr/bin/ssh", args);
    testsupport::waitForTCPPort(localPort, 30);
}

// Prints ours / theirs from the results table, when both were measured.
// theirsName names the reference in the printed line ("OpenSSH" unless told otherwise).
inline void printRatio(const Environment &env, const char *label, const std::string &ours, const std::string &theirs,
                       const char *theirsName = "OpenSSH") {
    auto a = env.results.find(ours), b = env.results.find(theirs);
    if (a == env.results.end() || b == env.results.end() || b->second <= 0) return;
    std::printf("%-56s %.3f  (ours %.4g, %s %.4g)\n", label, a->second / b->second, a->second, theirsName, b->second);
}

}  // namespace sshbench
