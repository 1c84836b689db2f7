/*
 * Starts the Python server as a child process on a port the system picks, and learns the address
 * from the first line it prints. Construction blocks until that line is there, so the URL and port
 * are valid for the object's whole life, and the control hooks are then reached over a plain
 * socket on that port. The unused port and the test certificates stand apart from the server and
 * can be used without it.
 */
#pragma once
// Test fixture: starts tests/server/zelko_server.py on 127.0.0.1 with a free
// port, drives its /_control hooks and stops it (when it goes). Header-only, POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../support/child_process.hpp"

namespace zelko::testing {

class LocalServer {
 public:
  explicit LocalServer(std::vector<std::string> extra = {"--user", "ann:pw", "--user", "bob:pw", "--invite",
                                                         "abc"})
      : process_(arguments(std::move(extra)), options()) {
    // Waits for the newline and not just for some output, so that the line is complete before it
    // is cut out. A server that printed nothing leaves an empty line, which fails the check below.
    process_.wait_until([&] { return process_.out().find('\n') != std::string::npos; },
                        std::chrono::seconds(15));
    const std::string line = process_.out().substr(0, process_.out().find('\n'));
    constexpr std::string_view kListening = "listening on ";
    const auto colon = line.rfind(':');
    if (!line.starts_with(kListening) || colon == std::string::npos) {
      process_.stop();
      throw std::runtime_error("the local server did not start: " + line);
    }
    url_ = line.substr(kListening.size());
    port_ = std::stoi(line.substr(colon + 1));
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // POST /_control/<hook> with a JSON body; returns the reply body. Plain HTTP only.
  std::string control(const std::string& hook, const std::string& body = "{}") const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection gives an empty string, the same as a reply with an empty body.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return {};
    }
    // HTTP/1.0 without keep-alive has the server close the connection after its reply. The read
    // loop below relies on that, as it does not look at the reply's own length.
    const std::string req = "POST /_control/" + hook +
                            " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, req.data(), req.size());
    std::string reply;
    char buf[4096];
    for (;;) {
      const auto n = read(fd, buf, sizeof buf);
      // Zero means the server closed the connection and a negative value an error; both end the
      // reply with what has come so far.
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // The body starts after the first blank line. The status line is dropped with the headers, so
    // callers see only the body.
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
  }

  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> arguments(std::vector<std::string> extra) {
    // Port 0 lets the system choose, so servers of several tests can run side by side.
    std::vector<std::string> argv{
        "/usr/bin/python3", std::string(ZELKO_SOURCE_DIR) + "/tests/server/zelko_server.py", "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  static ChildProcess::Options options() {
    ChildProcess::Options o;
    // Standard output keeps its default, since the constructor reads the address from it.
    o.err = ChildProcess::Output::Inherit;  // its own log, for the test's output
    return o;
  }

  ChildProcess process_;
  std::string url_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int unused_port() {
  // The port in addr stays 0, so bind picks a free one and getsockname reads back which. listen is
  // never called, so connections to it are refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A test CA and a server certificate for 127.0.0.1 and localhost, plus a
// self-signed one, made with openssl in a temporary folder.
struct TestCerts {
  std::string dir, ca, cert, key, self_cert, self_key;
  TestCerts() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelko-certs-XXXXXX";
    dir = mkdtemp(tmpl);
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    self_cert = dir + "/self.pem";
    self_key = dir + "/self.key";
    const std::string d = dir;
    const std::string script =
        "cd " + d +
        " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 "
        "-subj /CN=zelko-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key -out self.pem "
        "-days 2 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1";
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificates");
  }
  ~TestCerts() { (void)!std::system(("rm -rf " + dir).c_str()); }
};

}  // namespace zelko::testing
