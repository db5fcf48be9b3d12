#pragma once

#include <string>
#include <vector>

#include "peers/pki/TestAuthority.h"

namespace peers {

// The client's executable inside the folder it is installed in.
constexpr const char kClientStubExecutable[] = "Quillhaven.app/Contents/MacOS/Quillhaven";

// Lays out the client stub as "<folder>/Quillhaven.app" and signs it; the
// bundle's path. Throws when it cannot.
std::string MakeClientStubBundle(const std::string& folder, const TestAuthority::Leaf& signer);

struct StubLaunch {
  int pid = 0;
  std::vector<std::string> arguments;  // after the program name
};

// Waits (bounded, about 20 s) for the stub of the bundle to record a start;
// false when none came.
bool WaitForStubLaunch(const std::string& bundle, StubLaunch* launch);

// Whether a start is recorded, without waiting; the record is removed when taken.
bool TakeStubLaunch(const std::string& bundle, StubLaunch* launch);

}  // namespace peers
