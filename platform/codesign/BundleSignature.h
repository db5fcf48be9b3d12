#pragma once

#include <string>

namespace platform::codesign {

// Where the certificates that may sign bundles are found. Both come from the
// program's settings; an empty value is not used.
struct TrustAnchors {
  std::string caFile;    // PEM file of one or more CA certificates
  std::string caFolder;  // folder of hashed CA certificates
};

// The outcome of checking a bundle, in the order of the checks.
enum class SignatureStatus {
  kValid,      // manifest matches the bundle, signature made by a trusted certificate
  kUnsigned,   // no manifest or no signature
  kInvalid,    // signature does not verify, or the bundle differs from its manifest
  kUntrusted,  // signature verifies but its certificate does not chain to an anchor
  kFailed,     // the check itself could not run (no such bundle, unreadable files, no anchors)
};

struct SignatureCheck {
  SignatureStatus status = SignatureStatus::kFailed;
  // The signer certificate's organisation (subject O=), when the signature is
  // valid and the certificate names one.
  std::string organization;
  // What failed, for the log.
  std::string detail;
  // The manifest that was verified, when the signature is valid: what a later
  // check of an opened file must compare with (never the file on disk again).
  std::string manifest;
};

// True when the open file's content has the digest the manifest lists for
// relativePath. Reads with pread, so the file position is left alone.
bool OpenFileMatchesManifest(const std::string& manifest, const std::string& relativePath, int fd);

// Resolves what path names: a bundle folder, or a file inside one (the nearest
// "*.app" folder above it). Empty when the path is in no bundle.
std::string BundleRootFor(const std::string& path);

// Checks the bundle that holds path: the CMS signature of its manifest against
// the anchors, then every file of the bundle against the manifest (a file that
// the manifest does not list fails the check too).
SignatureCheck VerifyBundleSignature(const std::string& path, const TrustAnchors& anchors);

}  // namespace platform::codesign
