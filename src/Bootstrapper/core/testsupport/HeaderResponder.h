#pragma once

#include <sys/types.h>

#include <string>

namespace Bootstrapper::testing {

// A python3 HTTP server on a free loopback port that answers each GET with
// the status and headers its path spells: "/s204/Name=value/Other=value/..."
// (a missing status segment means 200; "b<N>" adds a body of N bytes, "h<N>"
// about N bytes of filler headers), and counts the requests it served. The
// process ends by itself after a minute and is stopped when the object goes.
class HeaderResponder {
 public:
  HeaderResponder();
  ~HeaderResponder();
  HeaderResponder(const HeaderResponder&) = delete;
  HeaderResponder& operator=(const HeaderResponder&) = delete;

  bool Running() const { return port_ > 0; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string Url(const std::string& path) const;
  int Served() const;

 private:
  std::string countFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace Bootstrapper::testing
