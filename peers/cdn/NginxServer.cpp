/*
 * Runs a private nginx for as long as an NginxServer object lives. Start makes a temporary folder,
 * and Launch writes the configuration there, spawns nginx under a time limit and polls until it
 * serves. Logs, pid file and scratch folders all stay in that folder, which is where the access
 * log readers look. The destructor stops the process first and then removes the folder.
 */
#include "peers/cdn/NginxServer.h"

#include "platform/launch/ChildWatch.h"
#include "platform/launch/Spawn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace peers {
namespace {

namespace fs = std::filesystem;

// A path as one nginx argument: folders of tests and the demo may hold blanks.
std::string Quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr const char* kNginx = "/usr/sbin/nginx";

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is closed again, so the port is not reserved; 0 means that none was found.
int FreePort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

bool Accepts(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened reads as empty text, so a log not yet created looks like one
// without lines.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(const NginxOptions& options, std::string* error) {
  std::unique_ptr<NginxServer> s(new NginxServer);
  s->options_ = options;
  char tmpl[] = "/tmp/qh-nginx-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = std::string("cannot make a folder for nginx: ") + std::strerror(errno);
    return nullptr;
  }
  s->dir_ = tmpl;
  // A port picked here can be taken by someone else before nginx binds it:
  // try again with another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = options.port ? options.port : FreePort(options.address);
    if (s->Launch(error)) return s;
    // A port the caller fixed gets a single attempt, since trying again could not choose another.
    // Otherwise the error left after five failures is that of the last one.
    if (options.port) break;
  }
  return nullptr;
}

bool NginxServer::Launch(std::string* error) {
  const bool tls = !options_.tlsCertificate.empty() && !options_.tlsKey.empty();
  fs::create_directories(dir_ + "/temp");
  // A pid file left by an earlier attempt would make the wait below take this one for ready too
  // soon.
  fs::remove(dir_ + "/nginx.pid");
  std::ostringstream conf;
  // Staying in the foreground as one process keeps nginx a direct child of the timeout command,
  // which can then end it. The connection number and its request count in the log format show
  // which requests shared a connection.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << Quoted(dir_ + "/nginx.pid") << ";\nerror_log " << Quoted(dir_ + "/error.log") << " warn;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  log_format q '$remote_addr \"$request\" $status $bytes_sent $connection $connection_requests';\n"
       << "  access_log " << Quoted(dir_ + "/access.log") << " q;\n";
  // Each scratch folder is named explicitly, as nginx's built-in defaults may lie where this user
  // cannot write.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << t << "_temp_path " << Quoted(dir_ + "/temp/" + t) << ";\n";
  conf << "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
       << "  keepalive_requests " << options_.keepaliveRequests << ";\n  keepalive_timeout 30s;\n"
       << "  server {\n    listen " << options_.address << ":" << port_ << (tls ? " ssl" : "") << ";\n"
       << "    server_name localhost;\n    root " << Quoted(options_.root) << ";\n";
  if (tls)
    conf << "    ssl_certificate " << Quoted(options_.tlsCertificate) << ";\n    ssl_certificate_key "
         << Quoted(options_.tlsKey) << ";\n";
  // The extra text goes in unquoted inside the server block, so it must consist of complete
  // directives.
  conf << options_.extraServerConfig << "\n    location / { }\n  }\n}\n";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // nginx reads it.
  std::ofstream(dir_ + "/nginx.conf") << conf.str();

  platform::launch::SpawnRequest r;
  r.executable = "/usr/bin/timeout";
  // The timeout command ends nginx after maxSeconds even if this process dies without running the
  // destructor. The pid kept below is that of timeout, which passes a SIGTERM on to nginx.
  r.arguments = {std::to_string(options_.maxSeconds), kNginx, "-p", dir_, "-c", dir_ + "/nginx.conf"};
  platform::launch::SpawnedChild child;
  if (int rc = platform::launch::Spawn(r, &child); rc != 0) {
    *error = std::string("cannot start nginx: ") + std::strerror(rc);
    return false;
  }
  pid_ = child.pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // nginx writes its pid file after it has bound its sockets; a connection
    // alone could reach another server on the same port.
    if (fs::exists(dir_ + "/nginx.pid") && Accepts(options_.address, port_)) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its number may be reused, so the destructor must not signal
      // it.
      pid_ = -1;
      *error = "nginx ended at start: " + ReadText(dir_ + "/error.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "nginx did not start listening on " + options_.address + ":" + std::to_string(port_);
  return false;
}

NginxServer::~NginxServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting comes before the folder is removed, because the server may still write its logs
    // there; a wait interrupted by a signal is resumed.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  // Setting QH_KEEP_SERVER_FILES to anything keeps the configuration and logs for a look
  // afterwards. The error code keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty() && !std::getenv("QH_KEEP_SERVER_FILES")) std::filesystem::remove_all(dir_, ec);
}

std::string NginxServer::BaseUrl() const {
  const bool tls = !options_.tlsCertificate.empty() && !options_.tlsKey.empty();
  return std::string(tls ? "https://" : "http://") + options_.address + ":" + std::to_string(port_);
}

std::string NginxServer::ReadAccessLog() const { return ReadText(AccessLogPath()); }

// nginx logs a request when it finishes it, so a client can hold the response before the line
// exists. The log is read before the clock is checked, so even a timeout of 0 reads once. On
// timeout the shorter log is returned, and callers must count the lines themselves.
std::string NginxServer::WaitForAccessLog(size_t lines, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string log = ReadAccessLog();
    size_t have = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    if (have >= lines || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace peers
