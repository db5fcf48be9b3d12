/*
 * Creates an empty bundle in a unique temporary folder and points the process at it; the
 * destructor clears that path rather than restoring an earlier one, so a test needing another
 * bundle must set it again.
 */
#include "src/ui/testsupport/TempBundle.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/bundle/Bundle.h"

namespace ui::testing {

TempBundle::TempBundle() {
  char pattern[] = "/tmp/qh_bundle.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  bundle_ = root_ + "/Setup.app";
  // mkdir makes one level at a time, so parents come before children.
  for (const std::string& dir : {bundle_, bundle_ + "/Contents", Resources()}) ::mkdir(dir.c_str(), 0700);
  platform::bundle::SetMainBundlePath(bundle_);
}

TempBundle::~TempBundle() {
  platform::bundle::SetMainBundlePath("");
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::string TempBundle::Resources() const { return platform::bundle::ResourcesPath(bundle_); }

void TempBundle::AddResource(const std::string& fileName, const std::string& content) const {
  std::ofstream(Resources() + "/" + fileName, std::ios::binary) << content;
}

}  // namespace ui::testing
