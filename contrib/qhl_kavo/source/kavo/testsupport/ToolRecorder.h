#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kavo/tools/InstallerTool.h"

namespace kavo::test {

// What an installer tool reported: its errors with their codes, its
// messages one by one, and the files it installed, in order.
struct ToolRecorder : InstallerToolCallback {
  std::vector<std::pair<int, std::string>> errors;
  std::vector<std::string> messages, installed;

  void OnInstallFile(const char* path, uint64_t) override { installed.push_back(path); }
  void OnError(int code, const char* text) override { errors.emplace_back(code, text); }
  void OnMessage(const char* text) override { messages.push_back(text); }

  // Whether one message contains the text.
  bool Said(const std::string& part) const;
  // The messages run together, for failure output.
  std::string All() const;
};

}  // namespace kavo::test
