/*
 * Runs a Python HTTP server as a child process and steers it through files in a temp folder.
 * start() writes the script and the routes, launches python3 and learns the port from the line the
 * script prints. setRoute() and clearRoutes() rewrite routes.json, which the server loads again
 * for each request, so a change takes effect without a restart. In the other direction the server
 * appends each request to requests.jsonl, and requests() parses that file.
 */
#include "support/HTTPFixtureServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/foundation/JSON.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"

namespace testsupport {

namespace {

const char *kServerScript = R"PY(
import fnmatch, json, os, ssl, sys, threading, time, base64
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder = sys.argv[1]
lock = threading.Lock()

def routes():
    try:
        with open(os.path.join(folder, "routes.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return []

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        record = {"method": self.command, "path": self.path,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with lock:
            with open(os.path.join(folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
        route = None
        for pattern, candidate in routes():
            method, _, path = pattern.rpartition(" ")
            if (not method or method == self.command) and fnmatch.fnmatchcase(self.path, path):
                route = candidate
                break
        if route is None:
            self.reply(404, {}, b"")
            return
        time.sleep(float(route.get("delay", 0)))
        if route.get("drop"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        auth = route.get("basicAuth")
        if auth:
            expected = "Basic " + base64.b64encode(auth.encode()).decode()
            if self.headers.get("Authorization") != expected:
                self.reply(401, {"WWW-Authenticate": 'Basic realm="fixture"'}, b"")
                return
        text = route.get("body", "")
        if route.get("echoUUID"):
            obj = json.loads(text)
            obj["UUID"] = self.path.split("/")[4]
            text = json.dumps(obj)
        data = text.encode() * int(route.get("repeat", 1))
        self.reply(int(route.get("status", 200)), route.get("headers", {}), data)

    def reply(self, status, headers, data):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

// The destructor's body runs before the members go, so the server is stopped while its folder
// still exists.
HTTPFixtureServer::~HTTPFixtureServer() { stop(); }

bool HTTPFixtureServer::start(std::optional<TestCertificate> certificate) {
    const std::string script = folder_.write("server.py", kServerScript);
    writeRoutes();
    std::vector<std::string> arguments = {script, folder_.path()};
    // The script turns to HTTPS when it has more than three arguments, counting its own name:
    // script, folder, certificate, key. The certificate must therefore come before the key.
    if (certificate) arguments.insert(arguments.end(), {certificate->certificateFile, certificate->keyFile});
    tls_ = certificate.has_value();
    const std::string python = requireProgram("python3", "python3");
    if (python.empty() || !process_.launch(python, arguments)) return false;
    std::string announced;
    const bool started = waitFor([&] {
        const std::string out = process_.output();
        // The port counts only once its newline is there, because the output may arrive in pieces
        // and "PORT 43" could be the start of "PORT 43127". For "PORT 43127\n" at 0 the newline is
        // at 10, and 10 - 0 - 5 leaves the five digits.
        const auto at = out.find("PORT ");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        announced = out.substr(at + 5, out.find('\n', at) - at - 5);
        return true;
    }, 30);
    if (!started) {
        ADD_FAILURE() << "the HTTP fixture server (python3) did not start:\n" << process_.output();
        return false;
    }
    port_ = std::uint16_t(std::stoi(announced));
    // The script prints its port before it enters serve_forever(), so the announcement alone isn't
    // taken as readiness.
    return waitForTCPPort(port_, 30);
}

void HTTPFixtureServer::stop() { process_.stop(); }

std::string HTTPFixtureServer::baseURL() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void HTTPFixtureServer::setRoute(const std::string &pattern, const foundation::Dictionary &route) {
    // A pattern set again moves to the end of the order. After "/a*", "/a1" and "/a*" once more, a
    // request for "/a1" is answered by the "/a1" route, which the wildcard had covered before.
    std::erase_if(routes_, [&](const auto &r) { return r.first == pattern; });
    routes_.emplace_back(pattern, route);
    writeRoutes();
}

void HTTPFixtureServer::clearRoutes() {
    routes_.clear();
    writeRoutes();
}

void HTTPFixtureServer::writeRoutes() const {
    foundation::Array list;
    for (const auto &[pattern, route] : routes_) {
        // Each route is written as a [pattern, route] pair in an array, the form the script's loop
        // unpacks; the array keeps the order that decides which pattern wins.
        foundation::Array pair;
        pair.emplace_back(pattern);
        pair.emplace_back(route);
        list.emplace_back(std::move(pair));
    }
    // Written aside and renamed, so the server never reads half a file.
    folder_.write("routes.json.new", foundation::toJSON(list));
    std::rename(folder_.file("routes.json.new").c_str(), folder_.file("routes.json").c_str());
}

std::vector<foundation::Dictionary> HTTPFixtureServer::requests() const {
    std::vector<foundation::Dictionary> result;
    // Before the first request there is no file, and the result is empty. The file isn't cleared
    // by clearRoutes() or stop(), so requests add up over the object's life.
    std::ifstream in(folder_.file("requests.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        auto value = foundation::parseJSON(line);
        // A line the server is still writing doesn't parse and is left out; a later call finds it
        // whole.
        if (value && value->asDictionary()) result.push_back(*value->asDictionary());
    }
    return result;
}

}  // namespace testsupport
