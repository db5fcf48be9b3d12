#pragma once

#include <exception>
#include <string>

namespace Agent {

// The Agent could not be found, started or reached; carries the path of the
// Agent application looked for (the last candidate when none was found).
class AgentLaunchException : public std::exception {
 public:
  explicit AgentLaunchException(std::string path) : path_(std::move(path)) {}
  const char* what() const noexcept override { return path_.c_str(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Agent
