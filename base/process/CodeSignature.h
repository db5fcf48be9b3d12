#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvanta::System {

// Result of a code-signature check. code: 0 valid and signed by the expected
// organisation, 1 unsigned, 2 invalid signature, 3 certificate trust failure,
// 4 any other failure, 5 valid without a signer organisation, 6 another
// organisation. The details are always 0 here.
struct CodeSignatureResult {
  int32_t code = 4;
  int32_t details1 = 0;
  int32_t details2 = 0;
};

enum : int32_t {
  kSignatureValid = 0,
  kSignatureUnsigned = 1,
  kSignatureInvalid = 2,
  kSignatureUntrusted = 3,
  kSignatureFailed = 4,
  kSignatureNoOrganization = 5,
  kSignatureOtherOrganization = 6,
};

// The settings every check compares against: the expected signer organisation
// and where the certificates that may sign bundles are found.
struct CodeSignatureSettings {
  std::string expectedOrganization = "Corvanta Entertainment, Inc.";
  std::string trustAnchorFile;
  std::string trustAnchorFolder;
};

void SetCodeSignatureSettings(const CodeSignatureSettings& settings);
CodeSignatureSettings GetCodeSignatureSettings();

// The whole check of the application at path (a bundle or a file inside one).
CodeSignatureResult CheckCodeSignature(const char* path);

// Its two steps: the validity of the signature (codes 0 to 4), and the signer's
// organisation (bounded copy, terminated; false when there is none).
int32_t CheckStaticCode(const char* path);
bool GetSignerOrganization(const char* path, char* buffer, size_t size);

// CheckCodeSignature that also gives the verified manifest (empty unless the
// signature is valid), for checking a file that was opened before the check.
CodeSignatureResult CheckCodeSignatureWithManifest(const char* path, std::string* manifest);

// Opens executable (a file of the bundle at path), then checks the bundle's
// signature, then checks that the opened file is the one the verified manifest
// lists: what is started from the descriptor is what was checked. -1 when any
// step fails, with the check's result in *result.
int OpenVerifiedExecutable(const char* path, const std::string& executable, CodeSignatureResult* result);

// The log line callers write before refusing to start a program.
std::string DescribeSignatureFailure(const char* path, const CodeSignatureResult& result);

}  // namespace Corvanta::System
