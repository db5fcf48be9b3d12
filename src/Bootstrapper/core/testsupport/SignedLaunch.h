#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/file/testsupport/ScratchFolder.h"
#include "base/process/CodeSignature.h"
#include "peers/pki/TestAuthority.h"

namespace Bootstrapper::testing {

// A test authority in the folder ("Maker"), made the code-signature check's
// trust anchor; the caller puts the default settings back when done.
inline std::unique_ptr<peers::TestAuthority> TrustedAuthority(const std::string& folder) {
  auto authority = std::make_unique<peers::TestAuthority>(folder, "Maker");
  Corvanta::System::CodeSignatureSettings settings;
  settings.trustAnchorFile = authority->CertificateFile();
  Corvanta::System::SetCodeSignatureSettings(settings);
  return authority;
}

// The arguments a launched recorder wrote into "out" in the folder, one a
// line, once it has written them; empty when it never does.
inline std::string RecordedArguments(const std::string& folder) {
  const std::string out = folder + "/out";
  for (int i = 0; i < 1000 && ::access(out.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Corvanta::File::testing::ReadFileText(out);
}

}  // namespace Bootstrapper::testing
