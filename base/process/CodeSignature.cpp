/*
 * Judges the signature of an application bundle against settings shared by the whole process and
 * reduces the outcome to the codes in the header. Each check takes a copy of the settings under
 * the mutex, has the platform library verify the bundle, and maps its status. The full check goes
 * on to compare the signer's organisation, but only once the signature is valid. Opening an
 * executable builds on that check and ties the result to a descriptor that is already open.
 */
#include "base/process/CodeSignature.h"

#include "base/string/Compare.h"
#include "platform/codesign/BundleSignature.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Corvanta::System {
namespace {

constexpr size_t kOrganizationBufferSize = 512;

std::mutex g_mutex;
CodeSignatureSettings g_settings;

// Turns "a\b" into "a/b", so callers may pass paths in either style. Null becomes an empty path.
std::string SlashPath(const char* path) {
  std::string p = path ? path : "";
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

platform::codesign::SignatureCheck Verify(const char* path) {
  // Working from a copy means the lock is not held during the verification.
  CodeSignatureSettings s = GetCodeSignatureSettings();
  return platform::codesign::VerifyBundleSignature(SlashPath(path), {s.trustAnchorFile, s.trustAnchorFolder});
}

int32_t StatusCode(platform::codesign::SignatureStatus status) {
  using platform::codesign::SignatureStatus;
  switch (status) {
    case SignatureStatus::kValid:
      return kSignatureValid;
    case SignatureStatus::kUnsigned:
      return kSignatureUnsigned;
    case SignatureStatus::kInvalid:
      return kSignatureInvalid;
    case SignatureStatus::kUntrusted:
      return kSignatureUntrusted;
    case SignatureStatus::kFailed:
      break;
  }
  // kFailed ends up here, as would a status the switch does not name, so an unknown outcome never
  // counts as valid.
  return kSignatureFailed;
}

}  // namespace

void SetCodeSignatureSettings(const CodeSignatureSettings& settings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = settings;
}

CodeSignatureSettings GetCodeSignatureSettings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_settings;
}

CodeSignatureResult CheckCodeSignature(const char* path) { return CheckCodeSignatureWithManifest(path, nullptr); }

CodeSignatureResult CheckCodeSignatureWithManifest(const char* path, std::string* manifest) {
  CodeSignatureResult result;
  if (manifest) manifest->clear();
  if (!path || !*path) return result;
  // One verification serves both steps, so that they judge the same files.
  platform::codesign::SignatureCheck check = Verify(path);
  if (manifest) *manifest = check.manifest;
  result.code = StatusCode(check.status);
  if (result.code != kSignatureValid) return result;
  // At most 511 characters take part in the comparison.
  std::string organization = check.organization.substr(0, kOrganizationBufferSize - 1);
  if (organization.empty()) {
    result.code = kSignatureNoOrganization;
    return result;
  }
  std::string expected = GetCodeSignatureSettings().expectedOrganization;
  if (String::CompareNoCase(organization.c_str(), expected.c_str(), kOrganizationBufferSize) != 0)
    result.code = kSignatureOtherOrganization;
  return result;
}

int32_t CheckStaticCode(const char* path) {
  if (!path || !*path) return kSignatureFailed;
  return StatusCode(Verify(path).status);
}

bool GetSignerOrganization(const char* path, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  if (!path || !*path) return false;
  platform::codesign::SignatureCheck check = Verify(path);
  if (check.status != platform::codesign::SignatureStatus::kValid || check.organization.empty()) return false;
  // Leaves room for the terminator: with size 8, "Another Works" is cut to "Another" and the
  // result is still true.
  size_t n = std::min(check.organization.size(), size - 1);
  std::memcpy(buffer, check.organization.data(), n);
  buffer[n] = '\0';
  return true;
}

int OpenVerifiedExecutable(const char* path, const std::string& executable, CodeSignatureResult* result) {
  *result = CodeSignatureResult{};
  // Opened before the check on purpose. The descriptor keeps referring to this file even if
  // another one is put at the path later.
  int fd = open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string manifest;
  *result = CheckCodeSignatureWithManifest(path, &manifest);
  std::string root = platform::codesign::BundleRootFor(executable);
  // The manifest is looked up by the path inside the bundle: with root "/A/C.app",
  // "/A/C.app/Contents/MacOS/C" becomes "Contents/MacOS/C". The length test makes sure something
  // follows the slash.
  bool ok = result->code == kSignatureValid && !root.empty() && executable.size() > root.size() + 1 &&
            platform::codesign::OpenFileMatchesManifest(manifest, executable.substr(root.size() + 1), fd);
  if (!ok) {
    // The signature held but the opened file did not match, so the code is changed: a return of -1
    // never comes with kSignatureValid.
    if (result->code == kSignatureValid) result->code = kSignatureInvalid;
    close(fd);
    return -1;
  }
  return fd;
}

std::string DescribeSignatureFailure(const char* path, const CodeSignatureResult& r) {
  return "Corvanta code signature check failed on '" + std::string(path ? path : "") +
         "', not launching. Error=" + std::to_string(r.code) + " OS err details1=" + std::to_string(r.details1) +
         " OS err details2=" + std::to_string(r.details2);
}

}  // namespace Corvanta::System
