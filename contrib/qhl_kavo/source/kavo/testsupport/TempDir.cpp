/*
 * Makes a uniquely named folder on construction, offers file helpers with names relative to it,
 * and removes the tree on destruction.
 */
#include "kavo/testsupport/TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kavo/DirectoryTree.h"

namespace kavo::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so the string holds
  // the real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavo-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Restore permissions a test may have taken away, then remove everything.
  chmod(path_.c_str(), 0700);
  RemoveDirectoryTree(path_.c_str());
}

void TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream out(*this / name, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::string TempDir::ReadFile(const std::string& name) const {
  std::ifstream in(*this / name, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

// Makes a single level, so the parent folder must already exist.
void TempDir::MakeDir(const std::string& name) const { mkdir((*this / name).c_str(), 0777); }

}  // namespace kavo::test
