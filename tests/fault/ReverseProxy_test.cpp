// The HTTP echo behind a real reverse proxy (nginx, as users run it), both in the test's own
// network namespace: large POSTs announced with "Expect: 100-continue", a client that stalls
// behind the proxy while a bystander comes, and a GET whose body the echo does not read.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ServerTest.h"

using testing_support::bodyOf;
using testing_support::LoopbackClient;

namespace {

constexpr std::uint16_t kProxyPort = 8080;
const char* const kNginx = "/usr/sbin/nginx";

/// A path as one nginx configuration argument: quoted, so a space stays inside it.
std::string nginxQuoted(const std::filesystem::path& path) {
  std::string quoted = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

/// A word for /bin/sh, single-quoted.
std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

/// nginx in one process (no daemon, no master), proxying 127.0.0.1:8080 to the echo on 5000,
/// streaming request bodies through as they come; ended by its pid.
class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto in = [&dir](const char* name) { return nginxQuoted(dir / name); };
    std::ofstream(dir / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\npid " << in("nginx.pid")
        << ";\nerror_log " << in("error.log") << " info;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << in("body") << ";\n  proxy_temp_path "
        << in("proxy") << ";\n  fastcgi_temp_path " << in("fastcgi") << ";\n  uwsgi_temp_path " << in("uwsgi")
        << ";\n  scgi_temp_path " << in("scgi") << ";\n  server {\n    listen 127.0.0.1:" << kProxyPort
        << ";\n    client_max_body_size 0;\n    location / {\n      proxy_pass http://127.0.0.1:5000;\n"
        << "      proxy_request_buffering off;\n    }\n  }\n}\n";
    const pid_t parent = ::getpid();
    std::string d = dir.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, also when the test is killed
      if (::getppid() != parent) ::_exit(126);
      std::string conf = d + "/nginx.conf";
      ::execl(kNginx, kNginx, "-p", d.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    errorLog_ = dir / "error.log";
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string errorLog() const {
    std::ifstream in(errorLog_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path errorLog_;
};

/// What curl printed (the body, then the status code) and how long it took, in seconds.
struct CurlResult {
  std::string output;
  double seconds = 0;
};

CurlResult curl(const std::string& arguments) {
  auto start = std::chrono::steady_clock::now();
  std::string command = "curl -sS --max-time 30 -w '\\n%{http_code}' " + arguments + " 2>&1";
  CurlResult result;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) result.output.append(buffer, n);
    ::pclose(p);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

class ReverseProxy : public testing_support::ServerTest {};

TEST_F(ReverseProxy, ExpectContinuePostsStalledClientsAndUnreadBodiesThroughNginx) {
  ASSERT_TRUE(std::filesystem::exists(kNginx)) << "nginx missing: scripts/install-deps.sh test installs it";
  const std::filesystem::path dir = std::filesystem::path(PROXY_WORK_DIR);
  Nginx nginx(dir);
  ASSERT_TRUE(testing_support::eventually(
      [] {
        try {
          LoopbackClient probe(kProxyPort);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(60)))
      << nginx.errorLog();
  const std::string url = "http://127.0.0.1:" + std::to_string(kProxyPort);

  // A client that announces its body, takes the proxy's 100 Continue, sends part and stalls:
  // the proxy has passed the request on, and the echo is holding that connection.
  LoopbackClient stalled(kProxyPort);
  ASSERT_TRUE(stalled.trySend("POST /stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n"
                           "Expect: 100-continue\r\n\r\n"));
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    std::string c = stalled.receive(1, std::chrono::seconds(60));
    if (c.empty()) break;
    interim += c;
  }
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_TRUE(stalled.trySend("only a part"));

  CurlResult bystander = curl("'" + url + "/bystander?b=1'");
  std::printf("bystander answered through the proxy after %.2f s behind a stalled client\n", bystander.seconds);
  EXPECT_EQ(bystander.output, "Your Path: /bystander\r\nYour Data: b=1\r\n\n200") << nginx.errorLog();

  // curl announces a large body with "Expect: 100-continue"; the proxy answers that itself.
  const std::filesystem::path bodyFile = dir / "post-body";
  const std::string body(2 << 20, 'p');
  std::ofstream(bodyFile, std::ios::binary) << body;
  const std::string bodyArgument = "--data-binary " + shellQuoted("@" + bodyFile.string());
  CurlResult post = curl("-H 'Expect: 100-continue' " + bodyArgument + " '" + url + "/post?q'");
  std::printf("2 MiB POST with Expect: 100-continue answered through the proxy after %.2f s\n", post.seconds);
  EXPECT_EQ(post.output.size(), 29 + body.size() + 6);
  EXPECT_TRUE(post.output == "Your Path: /post\r\nYour Data: " + body + "\r\n\n200")
      << post.output.substr(0, 200) << nginx.errorLog();

  // A GET with a body the echo never reads: the proxy must still get the whole response.
  CurlResult get = curl("-X GET " + bodyArgument + " '" + url + "/get?g'");
  EXPECT_EQ(get.output, "Your Path: /get\r\nYour Data: g\r\n\n200") << nginx.errorLog();

  expectServing("requests through a proxy");
}

}  // namespace
