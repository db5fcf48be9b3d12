/*
 * Builds a bundle from the project's resources in a temporary folder and lets tests run against
 * it. Path creates it on first call, and Use makes it the main bundle and then touches the string
 * table and the settings so that both load from it. InstallResolvers connects the toolkit to those
 * two, so Use comes first.
 */
#include "src/ui/testsupport/ShippedBundle.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/bundle/Bundle.h"
#include "src/ui/LocalizedStrings.h"
#include "src/ui/ProductInfo.h"
#include "src/ui/Settings.h"
#include "src/ui/Toolkit.h"

namespace ui::testing {
namespace {

namespace fs = std::filesystem;

// Copies only the files directly in the folder and drops them side by side into the target, so
// names must be unique across sources or the later copy wins.
void CopyMatching(const fs::path& from, const std::string& extension, const fs::path& to) {
  for (const auto& entry : fs::directory_iterator(from))
    if (entry.is_regular_file() && entry.path().extension() == extension)
      fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
}

std::string MakeBundle() {
  char pattern[] = "/tmp/qh_shipped.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  // Static so that the exit handler, a lambda without captures, can reach it. It is constructed
  // before the handler is registered and therefore destroyed after the handler has run.
  static const std::string root = pattern;
  std::atexit([] { fs::remove_all(root); });
  const std::string bundle = root + "/Quillhaven Setup.app";
  const fs::path resources = platform::bundle::ResourcesPath(bundle);
  fs::create_directories(resources);
  const fs::path source = fs::path(QH_SOURCE_DIR) / "resources";
  const fs::path built = fs::path(QH_BINARY_DIR) / "resources";
  fs::copy_file(source / "Settings.json", resources / "Settings.json");
  fs::copy_file(built / "Strings.bin", resources / "Strings.bin");
  CopyMatching(source / "screens", ".json", resources);
  CopyMatching(built / "images", ".png", resources);
  return bundle;
}

}  // namespace

const std::string& ShippedBundle::Path() {
  static const std::string path = MakeBundle();
  return path;
}

void ShippedBundle::Use() {
  platform::bundle::SetMainBundlePath(Path());
  if (!Bootstrapper::LocalizedStrings::Instance().Valid())
    throw std::runtime_error("the string table was read before the shipped bundle was in place");
  if (!Bootstrapper::Settings::Instance().loaded)
    throw std::runtime_error("the settings were read before the shipped bundle was in place");
}

std::string ResolveText(const std::string& text) {
  std::string resolved = text;
  // A resource map entry may name another entry; a loop in it ends here.
  for (int depth = 0; depth < 8; ++depth) {
    if (!(resolved.size() > 2 && resolved.front() == '{' && resolved.back() == '}')) return resolved;
    std::string name = resolved.substr(1, resolved.size() - 2);
    // On success name holds the entry's value, which the next round examines. With "{A}" mapped to
    // "{B}" and "{B}" to "x", the third round finds no braces and returns "x". A name not in the
    // map ends the search in the string table.
    if (!Bootstrapper::ProductInfo::Instance().GetResource(name))
      return Bootstrapper::LocalizedStrings::Translate(resolved.substr(1, resolved.size() - 2));
    resolved = name;
  }
  return resolved;
}

void InstallResolvers() {
  SetTextResolver(&ResolveText);
  SetAssetResolver(&ResolveText);
  RefreshDefaultFace();
}

void Render(Screen& screen, OffscreenCanvas& canvas) {
  // Without this, pixels of an earlier render would show through.
  canvas.Clear();
  screen.Draw(canvas.Context());
}

}  // namespace ui::testing
