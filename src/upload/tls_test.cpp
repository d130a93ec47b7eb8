// HTTPS against a real TLS server on loopback (nginx with HTTP/2), trusted
// only through the system's own trust store. The test CA must be in that
// store without changing the machine, so the test re-runs itself inside a
// private mount namespace (unshare -m) and bind-mounts a bundle holding the
// CA over the system bundle there; the mount vanishes with the namespace.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "upload/http_error.h"
#include "upload/upload_testutil.h"
#include "upload/uploader.h"

namespace tavel {
namespace {

using ::testing::HasSubstr;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestHttpServer;

// Set for the inner run only, and the sign by which the test knows it is already inside the
// namespace. The string handed to putenv at the end must use the same name, or the inner run would
// start yet another one.
constexpr char kInsideNamespace[] = "TAVEL_TLS_TEST_NAMESPACE";
// The target of the bind mount, so it must exist and be the bundle the client reads by default.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

const char* NoEnvironment(const char*) { return nullptr; }

// Runs a program with its output in `log`; its exit status, or -1.
int RunProgram(std::vector<std::string> argv, const std::string& log = "/dev/null",
               const char* extraEnv = nullptr) {
  // The child sends its output to the log and becomes the program; the parent waits for it, so
  // calls run strictly one after another.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, 1);
    dup2(out, 2);
    // putenv keeps the pointer and makes no copy, so the string must stay valid until exec.
    if (extraEnv != nullptr) putenv(const_cast<char*>(extraEnv));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer. The others point into argv,
    // which must not change before the call.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if exec failed. _exit skips the exit handlers and the buffered output copied
    // from the parent, which would otherwise run and be written twice; 127 is the shell's code for
    // a command not found.
    _exit(127);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait and a program ended by a signal, so it cannot be
  // mistaken for an exit status of 0 to 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// nginx needs its port numbers written in the configuration, so a server is opened to be given a
// free one and closed again on return.
int FreePort() {
  TestHttpServer probe([](const ReceivedRequest&) { return Reply::Status(200); });
  return probe.port();
}

// Tests for a listener with a bare TCP connect. No TLS and no request follow, so the probe adds no
// line to the access log.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, so Diagnostics also works when nginx never
// got as far as writing a log.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test CA, a certificate for "localhost" it signed, a self-signed
// stranger, and nginx serving both over TLS with HTTP/2.
class TlsServer {
 public:
  TlsServer(const std::string& dir, int plainPort) : dir_(dir) {
    const std::string log = dir + "/openssl.log";
    const std::string ec = "ec_paramgen_curve:prime256v1";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(dir + "/ext.cnf") << "subjectAltName=DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
    // The steps build on each other: the CA signs the server's request, and the && chain stops at
    // the first failure. The stranger carries the same name, localhost, but signs itself.
    ok_ = RunProgram({"openssl", "req",
                      "-x509",   "-newkey",
                      "ec",      "-pkeyopt",
                      ec,        "-nodes",
                      "-keyout", dir + "/ca.key",
                      "-out",    dir + "/ca.pem",
                      "-days",   "2",
                      "-subj",   "/CN=tavel test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign"},
                     log) == 0 &&
          RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                      dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
                     log) == 0 &&
          RunProgram({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
                      "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
                      dir + "/ext.cnf", "-out", dir + "/server.pem"},
                     log) == 0 &&
          RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes",
                      "-keyout", dir + "/stranger.key", "-out", dir + "/stranger.pem", "-days", "2",
                      "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                     log) == 0;
    trusted_port_ = FreePort();
    stranger_port_ = FreePort();
    const std::string d = dir + "/";
    // Without a daemon or a master process, the forked child is the server itself, so its pid is
    // the one to stop. Temporary paths and logs lie in the test's directory. The access log ends
    // with protocol and Authorization header, which the test searches for as text.
    std::ofstream(d + "nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << d << "nginx.pid; error_log " << d << "error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  client_body_temp_path " << d << "b; proxy_temp_path " << d << "p;\n"
        << "  fastcgi_temp_path " << d << "f; uwsgi_temp_path " << d << "u; scgi_temp_path " << d
        << "s;\n"
        << "  log_format proto '$server_port $request_method $uri $server_protocol "
           "auth=$http_authorization';\n"
        << "  access_log " << d << "access.log proto;\n"
        << "  server { listen 127.0.0.1:" << trusted_port_ << " ssl http2;\n"
        << "    ssl_certificate " << d << "server.pem; ssl_certificate_key " << d << "server.key;\n"
        << "    location /to-plain { return 307 http://127.0.0.1:" << plainPort << "/plain; }\n"
        << "    location / { return 200 'ok'; } }\n"
        << "  server { listen 127.0.0.1:" << stranger_port_ << " ssl http2;\n"
        << "    ssl_certificate " << d << "stranger.pem; ssl_certificate_key " << d
        << "stranger.key;\n"
        << "    location / { return 200 'ok'; } }\n"
        << "}\n";
    // Returns with pid_ still -1, so the destructor has nothing to stop.
    if (!ok_) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open((d + "nginx.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (d + "error.log").c_str(), "-c",
             (d + "nginx.conf").c_str(), nullptr);
      _exit(127);
    }
    // Polls until both ports accept, for at least 10 seconds (1000 rounds of 10 ms) if nginx does
    // not come up. The loop also ends when the rounds run out, hence the check after it.
    for (int i = 0; i < 1000 && !(Accepts(trusted_port_) && Accepts(stranger_port_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok_ = Accepts(trusted_port_) && Accepts(stranger_port_);
  }
  ~TlsServer() {
    // The guard matters: pid_ is -1 when no child was started, and kill(-1, ...) would signal
    // every process the caller may signal, here as root.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  std::string Trusted(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(trusted_port_) + path;
  }
  std::string Stranger(const std::string& path) const {
    return "https://localhost:" + std::to_string(stranger_port_) + path;
  }
  std::string AccessLog() const { return Slurp(dir_ + "/access.log"); }
  std::string Diagnostics() const {
    return Slurp(dir_ + "/openssl.log") + Slurp(dir_ + "/error.log") + Slurp(dir_ + "/nginx.out");
  }

 private:
  std::string dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
  int trusted_port_ = 0;
  int stranger_port_ = 0;
};

Status Put(const std::string& url) {
  // A new uploader per call also means that no connection accepted earlier is used again, so each
  // call makes its own handshake.
  Uploader uploader("", ProxyConfig::FromEnvironment(NoEnvironment));  // a fresh trust store
  CancellationContext ctx;
  return RunBlocking(uploader.sendRequest(ctx, url, std::make_shared<const std::string>("{}"),
                                          "application/json", "k3y"));
}

// The part that runs inside the private mount namespace.
void CheckInsideNamespace() {
  // The order of these three matters: nginx's configuration needs the plain server's port, and the
  // directory, destroyed last, must outlast the nginx that writes into it.
  testing::TempDir dir;
  TestHttpServer plain([](const ReceivedRequest&) { return Reply::Status(200); });
  TlsServer server(dir.path(), plain.port());
  ASSERT_TRUE(server.ok()) << server.Diagnostics();

  // Not yet in the system store: refused.
  const Status before = Put(server.Trusted("localhost", "/api/incident/generic"));
  ASSERT_FALSE(before.ok());
  // No HTTPError means that the request failed without an answer, as a refused certificate does.
  EXPECT_EQ(before.error().Find<HTTPError>(), nullptr);

  // The CA is added to the system's certificates rather than replacing them, and the bundle must
  // be read before the mount hides it.
  const std::string bundle =
      dir.Write("bundle.crt", Slurp(kSystemBundle) + Slurp(dir.path() + "/ca.pem"));
  // Outside a private namespace this would cover the bundle of the whole machine, so this function
  // must run only in the inner run.
  ASSERT_EQ(mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr), 0) << errno;

  const Status trusted = Put(server.Trusted("localhost", "/api/incident/generic"));
  EXPECT_TRUE(trusted.ok()) << trusted.error().text();
  EXPECT_THAT(server.AccessLog(), HasSubstr("PUT /api/incident/generic HTTP/2.0 auth=Bearer k3y"));

  // Each refusal differs from the accepted request in one thing: here the name fits but the issuer
  // is unknown, and below the issuer is trusted but the name does not fit.
  const Status stranger = Put(server.Stranger("/api/incident/generic"));
  ASSERT_FALSE(stranger.ok());
  EXPECT_THAT(stranger.error().text(), HasSubstr("certificate"));
  const Status wrongHost = Put(server.Trusted("127.0.0.1", "/api/incident/generic"));
  ASSERT_FALSE(wrongHost.ok());
  EXPECT_THAT(wrongHost.error().text(), HasSubstr("127.0.0.1"));
  std::cerr << "refused: " << before.error().text() << "\nstranger: " << stranger.error().text()
            << "\nwrong host: " << wrongHost.error().text() << "\n";

  // A redirect from https to plain http keeps the token out of the clear.
  ASSERT_TRUE(Put(server.Trusted("localhost", "/to-plain")).ok());
  // The 307 keeps the method, so a PUT arrives. The redirect changes the host as well, from
  // localhost to 127.0.0.1.
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].method, "PUT");
  EXPECT_FALSE(plain.Requests()[0].Has("Authorization"));
  // Only the two requests that were trusted ever reached the server.
  const std::string log = server.AccessLog();
  // nginx writes one line per request: the accepted PUT and the one to /to-plain. The refused
  // connections ended in the handshake and left none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(Tls, Http2AndVerificationThroughTheSystemTrustStore) {
  // Must come before the other checks, or the inner run would go on to start a further copy of
  // itself.
  if (std::getenv(kInsideNamespace) != nullptr) {
    CheckInsideNamespace();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a private mount namespace";
  // Tries the namespace with a harmless program first, so that a container that forbids it skips
  // the test instead of failing it.
  if (RunProgram({"unshare", "-m", "--propagation", "private", "true"}) != 0) {
    GTEST_SKIP() << "unshare -m is not available here";
  }
  if (RunProgram({"nginx", "-v"}) != 0 || RunProgram({"openssl", "version"}) != 0) {
    GTEST_SKIP() << "nginx and openssl are needed (scripts/setup.sh installs them)";
  }
  char self[4096];
  // readlink does not end the string with a zero, so one byte is held back for the one written
  // below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  static char env[] = "TAVEL_TLS_TEST_NAMESPACE=1";
  // The filter must name this very test; by default a filter that matches nothing also exits with
  // 0. Private propagation keeps the mount from spreading to the machine, and the log goes to
  // stderr so that failures in the inner run can be read.
  EXPECT_EQ(RunProgram({"unshare", "-m", "--propagation", "private", self,
                        "--gtest_filter=Tls.Http2AndVerificationThroughTheSystemTrustStore"},
                       "/dev/stderr", env),
            0);
}

}  // namespace
}  // namespace tavel
