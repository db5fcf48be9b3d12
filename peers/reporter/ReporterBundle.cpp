/*
 * Builds a minimal application bundle around a given program, an executable plus the Info.plist
 * that names it, and signs it last.
 */
#include "peers/reporter/ReporterBundle.h"

#include <filesystem>
#include <fstream>

namespace peers {

std::string MakeReporterBundle(const std::string& folder, const std::string& program, const TestAuthority::Leaf& signer,
                               const std::string& name) {
  namespace fs = std::filesystem;
  const std::string bundle = folder + "/" + name;
  std::error_code error;
  fs::create_directories(bundle + "/Contents/MacOS", error);
  if (error) return {};
  fs::copy_file(program, bundle + "/Contents/MacOS/Corvanta Error", fs::copy_options::overwrite_existing, error);
  if (error) return {};
  // The temporary stream closes at the end of this statement, so the plist is written out before
  // SignBundle runs.
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>Corvanta Error</string></dict></plist>";
  return SignBundle(bundle, signer) ? bundle : std::string();
}

}  // namespace peers
