/*
 * Binds the setup program's option names to the fields of an InstallerOptions and keeps the one
 * process-wide table. ParseCommandLine fills that table from the process arguments and then turns
 * a relative install path into a full one, so it has to run before code reads the options. Both
 * constructors go through Register, which gives each table formatters that point at its own
 * fields.
 */
#include "src/Bootstrapper/InstallerCommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/folders/SpecialFolders.h"

namespace Bootstrapper {
namespace {

template <typename T>
std::shared_ptr<ArgumentFormatter<T>> Retained(const char* name, T* target) {
  return std::make_shared<ArgumentFormatter<T>>(name, target);
}

}  // namespace

InstallerCommandLine::InstallerCommandLine() { Register(); }

InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other)
    : CommandLine(), options_(other.options_) {
  // The formatters hold pointers into an options object, so they are made anew for options_
  // instead of copied. given_ is then rebuilt by name to refer to this table's formatters; at()
  // throws for a name that was not registered.
  Register();
  for (const auto& [name, formatter] : other.given_) given_[name] = formatters_.at(name);
  unrecognised_ = other.unrecognised_;
}

void InstallerCommandLine::Register() {
  InstallerOptions& o = options_;
  AddStringOption("agentdir", &o.agentdir);
  AddIntOption("agenterror", &o.agenterror);
  AddStringOption("qhavdir", &o.qhavdir);
  AddStringOption("clientdir", &o.clientdir);
  AddIntOption("crashdelay", &o.crashdelay);
  AddIntOption("error", &o.error);
  AddBoolOption("forceupdate", &o.forceupdate);
  AddStringOption("game", &o.game);
  AddStringOption("gamepath", &o.gamepath);
  // "lang" and the retained "locale" below share one field.
  AddStringOption("lang", &o.locale);
  AddStringOption("patchurl", &o.patchurl);
  AddStringOption("setupdir", &o.setupdir);
  AddBoolOption("selectlang", &o.selectlang);
  AddIntOption("transport", &o.transport);

  cmdver = Retained("cmdver", &o.cmdver);
  elevated = Retained("elevated", &o.elevated);
  locale = Retained("locale", &o.locale);
  region = Retained("region", &o.region);
  mediadir = Retained("mediadir", &o.mediadir);
  metadata = Retained("metadata", &o.metadata);
  mode = Retained("mode", &o.mode);
  processpath = Retained("processpath", &o.processpath);
  session = Retained("session", &o.session);
  tomepath = Retained("tomepath", &o.tomepath);
  installpath = Retained("installpath", &o.installpath);
  for (const std::shared_ptr<ArgumentFormatterBase>& f : std::initializer_list<std::shared_ptr<ArgumentFormatterBase>>{
           cmdver, elevated, locale, region, mediadir, metadata, mode, processpath, session, tomepath, installpath})
    AddFormatter(f);
}

void ParseCommandLine() {
  InstallerCommandLine& line = GetInstallerCommandLine();
  line.ParseProcessArguments();
  std::string& path = line.Options().installpath;
  if (!path.empty() && path[0] != '/') {
    char current[4096];
    if (::getcwd(current, sizeof current)) {
      // Copied because path is overwritten next and the message needs the text as given.
      const std::string given = path;
      path = AbsoluteInstallPath(given, current, platform::folders::HomeFolder());
      if (path.empty()) {
        std::fprintf(stderr, "--installpath=%s starts at the home folder, which is not known; the install form asks\n",
                     given.c_str());
      }
    }
  }
}

std::string AbsoluteInstallPath(const std::string& path, const std::string& current, const std::string& home) {
  if (path.empty()) return path;
  std::filesystem::path full;
  if (path == "~" || path.rfind("~/", 0) == 0) {
    if (home.empty()) return {};
    // For "~" alone the minimum is 1 and the rest is empty; substr(2) would throw there. "~/Games"
    // leaves "Games".
    full = std::filesystem::path(home) / path.substr(std::min<size_t>(path.size(), 2));
  } else {
    full = path[0] == '/' ? std::filesystem::path(path) : std::filesystem::path(current) / path;
  }
  std::string text = full.lexically_normal().string();
  // Normalising keeps a trailing separator, so "~" with the home "/home/a" arrives as "/home/a/"
  // and is cut to "/home/a"; the root "/" stays.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

InstallerCommandLine& GetInstallerCommandLine() {
  static InstallerCommandLine commandLine;
  return commandLine;
}

InstallerOptions& GetInstallerOptions() { return GetInstallerCommandLine().Options(); }

}  // namespace Bootstrapper
