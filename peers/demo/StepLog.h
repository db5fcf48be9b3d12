#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace peers::demo {

// The demo's printed record: each step and check with the time since the
// start, and a count of the checks that failed.
class StepLog {
 public:
  void Step(const std::string& text) { Print("  ", text); }
  // The start of a scene: a line of its own that says what it shows.
  void Scene(const std::string& text) const {
    std::printf("scene: %s\n", text.c_str());
    std::fflush(stdout);
  }
  void Check(bool ok, const std::string& text) {
    Print(ok ? "ok" : "FAILED", text);
    if (!ok) ++failures_;
  }
  void Fail(const std::string& text) { Check(false, text); }
  // Fail, for a caller that then returns false.
  bool Failed(const std::string& text) {
    Fail(text);
    return false;
  }
  int Failures() const { return failures_; }
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  void Print(const char* mark, const std::string& text) const {
    std::printf("[%7.2fs] %-6s %s\n", Seconds(), mark, text.c_str());
    std::fflush(stdout);
  }

  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int failures_ = 0;
};

}  // namespace peers::demo
