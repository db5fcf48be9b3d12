/*
 * Builds a signed app bundle around a stub executable and reads back the record that stub leaves
 * when started. MakeClientStubBundle comes first; starting the bundle makes the stub write its pid
 * and arguments beside it. TakeStubLaunch consumes that record, and WaitForStubLaunch polls for
 * it.
 */
#include "peers/client_stub/ClientStub.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Set by the build where the stub is built (not in fuzz builds).
#ifndef QH_CLIENT_STUB_PATH
#define QH_CLIENT_STUB_PATH ""
#endif

namespace peers {
namespace {

namespace fs = std::filesystem;

// The executable's name here must match the file copied into Contents/MacOS.
constexpr const char kInfo[] =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
    "<string>Quillhaven</string></dict></plist>";

// Reverses the stub's escaping; a lone backslash at the end of the line is kept.
std::string Unescaped(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out += line[i + 1] == 'n' ? '\n' : line[i + 1];
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Swaps the four characters of ".app", so "/t/Quillhaven.app" gives "/t/Quillhaven.argv", the name
// the stub writes.
std::string RecordOf(const std::string& bundle) { return bundle.substr(0, bundle.size() - 4) + ".argv"; }

}  // namespace

std::string MakeClientStubBundle(const std::string& folder, const TestAuthority::Leaf& signer) {
  const std::string bundle = folder + "/Quillhaven.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(QH_CLIENT_STUB_PATH, bundle + "/Contents/MacOS/Quillhaven", fs::copy_options::overwrite_existing);
  std::ofstream(bundle + "/Contents/Info.plist") << kInfo;
  // Signing comes last because the signature covers the files laid out above.
  if (!SignBundle(bundle, signer)) throw std::runtime_error("cannot sign the client stub's bundle");
  return bundle;
}

bool TakeStubLaunch(const std::string& bundle, StubLaunch* launch) {
  std::ifstream in(RecordOf(bundle));
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  launch->pid = std::atoi(line.c_str());
  launch->arguments.clear();
  while (std::getline(in, line)) launch->arguments.push_back(Unescaped(line));
  // Removed so that the same start is not reported twice.
  fs::remove(RecordOf(bundle));
  return true;
}

bool WaitForStubLaunch(const std::string& bundle, StubLaunch* launch) {
  for (int i = 0; i < 2000; ++i) {
    if (TakeStubLaunch(bundle, launch)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace peers
