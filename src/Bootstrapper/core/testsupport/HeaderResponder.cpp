/*
 * Runs a small Python HTTP server as a child process so that tests can ask for a response by
 * spelling it in the URL. The constructor forks the child and reads the chosen port from a pipe;
 * the child writes its request count to a temporary file, which Served reads back. If any step of
 * the start fails, the port stays 0 and Running gives false.
 */
#include "src/Bootstrapper/core/testsupport/HeaderResponder.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Bootstrapper::testing {
namespace {

// The first and last pieces of the split path are ignored, so "/s204/A=b/" gives status 204 and
// header A: b, but "/s204" alone gives 200. "h4096" adds four filler headers. The count is written
// before the answer is sent, so a client that holds its response finds its own request counted.
const char kScript[] = R"(
import http.server, signal, sys
signal.alarm(60)
served = 0
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        global served
        served += 1
        with open(sys.argv[1], 'w') as f:
            f.write(str(served))
        status = 200
        headers = []
        body = 0
        for segment in self.path.split('/')[1:-1]:
            if segment.startswith('s') and segment[1:].isdigit():
                status = int(segment[1:])
            elif segment.startswith('b') and segment[1:].isdigit():
                body = int(segment[1:])
            elif segment.startswith('h') and segment[1:].isdigit():
                for i in range(int(segment[1:]) // 1024):
                    headers.append(('X-Filler-%d' % i, 'f' * 1000))
            elif '=' in segment:
                headers.append(segment.split('=', 1))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header('Content-Length', str(body))
        self.end_headers()
        try:
            for _ in range(body // 65536):
                self.wfile.write(b'x' * 65536)
            self.wfile.write(b'x' * (body % 65536))
        except OSError:
            pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

}  // namespace

HeaderResponder::HeaderResponder() {
  // Must be a writable array, since mkstemp puts the real name in place of the X characters.
  char pattern[] = "/tmp/qh-responder-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return;
  ::close(fd);
  countFile_ = pattern;
  int out[2];
  if (::pipe(out) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", "-c", kScript, countFile_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    return;
  }
  FILE* reader = ::fdopen(out[0], "r");
  int port = 0;
  // Blocks until the child prints its port or exits. The parent's write end is closed by now, so a
  // child that could not start python3 gives end of file here instead of a hang. The server is
  // already listening when it prints, so requests can follow at once.
  if (reader && std::fscanf(reader, "%d", &port) == 1) port_ = port;
  if (reader) std::fclose(reader);
}

HeaderResponder::~HeaderResponder() {
  // The guard matters: kill with a pid of -1 would signal every process this user may signal.
  // Waiting afterwards reaps the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!countFile_.empty()) ::unlink(countFile_.c_str());
}

std::string HeaderResponder::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HeaderResponder::Served() const {
  FILE* file = std::fopen(countFile_.c_str(), "r");
  if (!file) return 0;
  int served = 0;
  // The file is empty until the first request, and for a moment during each rewrite; both read as
  // 0.
  if (std::fscanf(file, "%d", &served) != 1) served = 0;
  std::fclose(file);
  return served;
}

}  // namespace Bootstrapper::testing
