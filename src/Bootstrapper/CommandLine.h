#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/Bootstrapper/ArgumentFormatter.h"

namespace Bootstrapper {

// A table of "--name[=value]" options. Remembers which options were given (or
// set by the program) and every argument it did not recognise, so that the
// command line can be written out again for a restart or a launch.
class CommandLine {
 public:
  CommandLine() = default;
  virtual ~CommandLine() = default;

  // The process's own arguments.
  void ParseProcessArguments();
  // May be called more than once; later calls add to what was given.
  void Parse(const std::vector<std::string>& arguments);

  void AddStringOption(const std::string& name, std::string* target);
  void AddIntOption(const std::string& name, int32_t* target);
  void AddBoolOption(const std::string& name, bool* target);
  void AddFormatter(const std::shared_ptr<ArgumentFormatterBase>& formatter);

  // Stores the value and marks the option given, so that it is re-emitted.
  template <typename T>
  void SetOption(const std::shared_ptr<ArgumentFormatter<T>>& formatter, const T& value) {
    *formatter->Target() = value;
    given_[formatter->Name()] = formatter;
  }

  // Appends the given options sorted by name, then the unrecognised arguments.
  void FormatArguments(std::vector<std::string>& output) const;

  bool IsGiven(const std::string& name) const { return given_.count(name) != 0; }
  // Forgets every given option not named, and every unrecognised argument
  // unless asked to keep them, so that only those are written out.
  void KeepOnly(const std::set<std::string>& names, bool keepUnrecognised = false);
  const std::vector<std::string>& Unrecognised() const { return unrecognised_; }

 protected:
  CommandLine(const CommandLine&) = default;
  CommandLine& operator=(const CommandLine&) = default;

  std::map<std::string, std::shared_ptr<ArgumentFormatterBase>> formatters_;
  std::map<std::string, std::shared_ptr<ArgumentFormatterBase>> given_;
  std::vector<std::string> unrecognised_;
};

// The process arguments as the parser wants them: the program path dropped,
// each argument stripped of blanks and quotes around its name and value, and the
// single "--elevated --..." argument of an elevated restart cut into options.
std::vector<std::string> NormaliseProcessArguments(const std::vector<std::string>& argv);

// An argument as a log line may show it: the values of "--session",
// "--metadata" and the client's "Client.ExternalMetadata" identify the user
// and are replaced.
std::string RedactArgument(const std::string& argument);

}  // namespace Bootstrapper
