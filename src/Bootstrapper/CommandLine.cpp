/*
 * Reads command-line options into bound fields and writes them out again. The raw arguments are
 * fetched, then stripped and cut by NormaliseProcessArguments, and Parse looks up a formatter for
 * each. A value that parses puts its formatter into given_, an unknown argument goes to
 * unrecognised_, and a known option with a refused value goes to neither. FormatArguments writes
 * from those two. Options have to be added before Parse, or they count as unrecognised.
 */
#include "src/Bootstrapper/CommandLine.h"

#include <pcreposix.h>

#include <cstring>
#include <iterator>

#include "base/log/qhav/Message.h"
#include "base/process/ProcessQueries.h"
#include "base/string/Compare.h"

namespace Bootstrapper {
namespace {

// Blanks, control white space and double quotes around a name or a value.
const std::string kStripSet = " \f\n\r\t\v\"";
const std::string kEquals = "=";
// Group 1 is the name, group 2 the value, unset when there is no "=". The name cannot hold "=", so
// "--mode=a=b" has the value "a=b"; nor can it hold digits, so "--a1=2" does not match.
const char kOptionPattern[] = "^--([a-z_-]+)(?:=(.*))?$";
const char kElevatedPrefix[] = "--elevated --";

std::string Strip(const std::string& text) {
  const auto first = text.find_first_not_of(kStripSet);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kStripSet) - first + 1);
}

std::string Normalise(const std::string& argument) {
  const auto equals = argument.find(kEquals);
  if (equals == std::string::npos) return Strip(argument);
  // Cut at the first "=", so later ones stay in the value.
  return Strip(argument.substr(0, equals)) + kEquals + Strip(argument.substr(equals + 1));
}

// The arguments of this process, program path first, launcher items left out.
std::vector<std::string> ProcessArgumentVector() {
  Corvanta::Process::ArgumentList list;
  std::vector<std::string> argv;
  if (!Corvanta::Process::GetCommandLine(&list)) return argv;
  for (const char* argument : list.arguments)
    if (argument) argv.emplace_back(argument);
  return argv;
}

}  // namespace

std::vector<std::string> NormaliseProcessArguments(const std::vector<std::string>& argv) {
  std::vector<std::string> arguments;
  // Applies to a program path with exactly one argument; with more, each argument is taken as it
  // came.
  if (argv.size() == 2 && argv[1].rfind(kElevatedPrefix, 0) == 0) {
    // An elevated restart hands the whole option list over as one argument.
    const std::string& all = argv[1];
    for (size_t start = 0; start < all.size();) {
      // Searching from start + 1 skips the piece's own leading dashes. In "--elevated
      // --locale=enUS" the first cut is at 11. Dashes inside a value cut it as well.
      const auto next = all.find("--", start + 1);
      std::string piece = Normalise(all.substr(start, next == std::string::npos ? std::string::npos : next - start));
      // Drops a lone "--" that has no name.
      if (piece.size() > 2) arguments.push_back(std::move(piece));
      if (next == std::string::npos) break;
      start = next;
    }
    return arguments;
  }
  for (size_t i = 1; i < argv.size(); ++i) arguments.push_back(Normalise(argv[i]));
  return arguments;
}

void CommandLine::ParseProcessArguments() { Parse(NormaliseProcessArguments(ProcessArgumentVector())); }

void CommandLine::Parse(const std::vector<std::string>& arguments) {
  regex_t pattern;
  if (regcomp(&pattern, kOptionPattern, REG_ICASE) != 0) {
    MAIN_LOG(LEVEL_ERROR) << "Failed to compile command line argument regex!";
    return;
  }
  for (const std::string& argument : arguments) {
    regmatch_t groups[3];
    const bool matched = regexec(&pattern, argument.c_str(), 3, groups, 0) == 0;
    if (matched && groups[1].rm_so >= 0) {
      const std::string name =
          argument.substr(static_cast<size_t>(groups[1].rm_so), static_cast<size_t>(groups[1].rm_eo - groups[1].rm_so));
      // The pattern ignores case but this lookup does not: "--Locale" matches, is not found and is
      // kept as unrecognised.
      auto it = formatters_.find(name);
      if (it != formatters_.end()) {
        MAIN_LOG(LEVEL_DEBUG) << "Found known command line argument: " << name;
        std::string value;
        if (groups[2].rm_so >= 0)
          value = argument.substr(static_cast<size_t>(groups[2].rm_so),
                                  static_cast<size_t>(groups[2].rm_eo - groups[2].rm_so));
        if (it->second->Parse(value)) {
          // Holds the formatter and not the text, so a repeated option is written once, with the
          // field's latest value.
          given_[name] = it->second;
        } else {
          MAIN_LOG(LEVEL_WARNING) << "Failed to parse command line argument \"" << name << "\" with value \"" << value
                                  << "\"";
        }
        // Also reached after a refused value, which keeps it from being written out again as
        // unrecognised.
        continue;
      }
    }
    unrecognised_.push_back(argument);
  }
  regfree(&pattern);
}

void CommandLine::AddStringOption(const std::string& name, std::string* target) {
  // The formatter keeps the bare pointer, so the field must outlive it. Adding a name again
  // replaces its formatter, and two names may share one field.
  formatters_[name] = std::make_shared<ArgumentFormatter<std::string>>(name, target);
}

void CommandLine::AddIntOption(const std::string& name, int32_t* target) {
  formatters_[name] = std::make_shared<ArgumentFormatter<int32_t>>(name, target);
}

void CommandLine::AddBoolOption(const std::string& name, bool* target) {
  formatters_[name] = std::make_shared<ArgumentFormatter<bool>>(name, target);
}

void CommandLine::AddFormatter(const std::shared_ptr<ArgumentFormatterBase>& formatter) {
  formatters_[formatter->Name()] = formatter;
}

void CommandLine::FormatArguments(std::vector<std::string>& output) const {
  for (const auto& [name, formatter] : given_) {
    std::string text;
    formatter->Format(text);
    // A flag that was set to false formats to nothing and must not become an empty argument.
    if (!text.empty()) output.push_back(std::move(text));
  }
  output.insert(output.end(), unrecognised_.begin(), unrecognised_.end());
}

void CommandLine::KeepOnly(const std::set<std::string>& names, bool keepUnrecognised) {
  for (auto it = given_.begin(); it != given_.end();) {
    // erase returns the next entry, so the loop header does not advance. The fields keep their
    // values; what goes is the mark that they were given.
    it = names.count(it->first) ? std::next(it) : given_.erase(it);
  }
  if (!keepUnrecognised) unrecognised_.clear();
}

std::string RedactArgument(const std::string& argument) {
  // The metadata reaches the client as "Client.ExternalMetadata=".
  for (const char* name : {"--session", "--metadata", "Client.ExternalMetadata"}) {
    const size_t length = std::strlen(name);
    // The "=" must follow the name directly, so "--sessionx=1" is returned unchanged. The size
    // test comes first to keep the index in range.
    if (argument.size() > length && argument[length] == '=' &&
        Corvanta::String::CompareNoCase(argument.c_str(), name, length) == 0) {
      // Keeps the argument's own spelling of the name.
      return argument.substr(0, length + 1) + "<redacted>";
    }
  }
  return argument;
}

}  // namespace Bootstrapper
