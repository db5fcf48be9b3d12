/*
 * Decides whether a bundle is intact and signed by a trusted certificate. VerifyBundleSignature
 * finds the bundle root, checks the CMS signature over the stored manifest, then the signer's
 * chain and key usage, and last rebuilds the manifest from disk and compares the two texts. The
 * signature thus covers the manifest alone, and the files are covered through their digests in it.
 * The verified text goes back in the result, and OpenFileMatchesManifest can later check an opened
 * file against it.
 */
#include "platform/codesign/BundleSignature.h"

#include "platform/codesign/BundleManifest.h"

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace platform::codesign {
namespace {

// Turns an OpenSSL free function into a deleter type, so the many early returns below release what
// they hold.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

bool IsDirectory(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a link with a missing target still counts as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool ReadWhole(const std::string& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  // The test is on `in` because copying an empty file sets the fail bit of `ss`, although the file
  // was read correctly as an empty text.
  return !in.bad();
}

std::string OpenSslError() {
  // Reports the oldest queued error and drops the rest, so they cannot turn up in the message of a
  // later failure.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string OrganizationOf(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // A start index of -1 searches from the first entry, so the first organisation counts if the
  // subject has several.
  int idx = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
  if (idx < 0) return {};
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return {};
  std::string org(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return org;
}

// Names the first entry where two manifests part, for the log.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  // The split is at the first space, as a digest holds none: "ab12 Contents/a b.txt" gives the
  // path "Contents/a b.txt".
  auto parse = [](const std::string& text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      size_t sp = line.find(' ');
      if (sp != std::string::npos) m[line.substr(sp + 1)] = line.substr(0, sp);
    }
    return m;
  };
  auto want = parse(expected), have = parse(actual);
  // Files on disk are looked at first, in path order. A file renamed from "a" to "b" is therefore
  // reported as "b" not being in the manifest, not as "a" missing.
  for (const auto& [path, digest] : have) {
    auto it = want.find(path);
    if (it == want.end()) return "'" + path + "' is not in the manifest";
    if (it->second != digest) return "'" + path + "' was changed";
  }
  for (const auto& [path, digest] : want) {
    if (!have.count(path)) return "'" + path + "' is missing";
  }
  // Both texts hold the same paths and digests here, so they differ in form: another line order, a
  // repeated path or a line without a space.
  return "manifest is not in canonical form";
}

SignatureCheck Result(SignatureStatus s, std::string detail) {
  SignatureCheck r;
  r.status = s;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

std::string BundleRootFor(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (;;) {
    // For "/x/A.app/Contents/MacOS/Tool" the loop drops Tool, MacOS and Contents and stops at
    // "/x/A.app". The innermost bundle wins when bundles are nested, and a plain file ending in
    // ".app" is passed over.
    if (p.size() >= 4 && p.compare(p.size() - 4, 4, ".app") == 0 && IsDirectory(p)) return p;
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    p.resize(slash);
  }
}

SignatureCheck VerifyBundleSignature(const std::string& path, const TrustAnchors& anchors) {
  if (path.empty()) return Result(SignatureStatus::kFailed, "empty path");
  std::string root = BundleRootFor(path);
  if (root.empty()) {
    return Exists(path) ? Result(SignatureStatus::kUnsigned, "'" + path + "' is in no bundle")
                        : Result(SignatureStatus::kFailed, "'" + path + "' does not exist");
  }

  std::string manifest, signature;
  if (!ReadWhole(root + "/" + kManifestFile, &manifest) || !ReadWhole(root + "/" + kSignatureFile, &signature))
    return Result(SignatureStatus::kUnsigned, "no manifest or signature in '" + root + "'");

  BioPtr sigBio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  CmsPtr cms(d2i_CMS_bio(sigBio.get(), nullptr));
  if (!cms) return Result(SignatureStatus::kInvalid, "signature is not CMS: " + OpenSslError());

  // First the signature over the manifest alone, so that a damaged signature
  // and an untrusted signer are told apart.
  {
    BioPtr content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    // CMS_NO_SIGNER_CERT_VERIFY leaves out the certificate chain, so no store is needed yet.
    // CMS_BINARY keeps the manifest's bytes as they are, without converting line ends.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
      return Result(SignatureStatus::kInvalid, "signature does not verify: " + OpenSslError());
  }

  // Anchors are looked at after the signature itself, so a damaged signature gives kInvalid even
  // when none are configured.
  if (anchors.caFile.empty() && anchors.caFolder.empty())
    return Result(SignatureStatus::kFailed, "no trust anchors configured");
  StorePtr store(X509_STORE_new());
  if (!X509_STORE_load_locations(store.get(), anchors.caFile.empty() ? nullptr : anchors.caFile.c_str(),
                                 anchors.caFolder.empty() ? nullptr : anchors.caFolder.c_str()))
    return Result(SignatureStatus::kFailed, "cannot load trust anchors: " + OpenSslError());
  // CMS defaults to the e-mail signing purpose; bundles are signed by code
  // signing certificates, whose key usage is checked below instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  {
    // The first check has read its BIO to the end, so this one needs a fresh BIO over the same
    // text.
    BioPtr content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1)
      return Result(SignatureStatus::kUntrusted, "signer is not trusted: " + OpenSslError());
  }

  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* signer = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  std::string organization;
  if (signer) {
    uint32_t xku = X509_get_extended_key_usage(signer);
    // UINT32_MAX means the certificate has no extended key usage extension and so no such limit.
    // When the extension is there, it has to include code signing.
    if (xku != UINT32_MAX && !(xku & XKU_CODE_SIGN)) {
      sk_X509_free(signers);
      return Result(SignatureStatus::kUntrusted, "signer certificate is not for code signing");
    }
    organization = OrganizationOf(signer);
  }
  // The stack is ours to free but its certificates belong to `cms`, so they are not freed with it.
  sk_X509_free(signers);

  std::string actual, error;
  if (!BuildManifest(root, &actual, &error)) return Result(SignatureStatus::kInvalid, error);
  // One comparison of whole texts catches changed, added and removed files alike; FirstDifference
  // merely words the reason.
  if (actual != manifest) return Result(SignatureStatus::kInvalid, FirstDifference(manifest, actual));

  SignatureCheck ok = Result(SignatureStatus::kValid, {});
  ok.organization = std::move(organization);
  ok.manifest = std::move(manifest);
  return ok;
}

bool OpenFileMatchesManifest(const std::string& manifest, const std::string& relativePath, int fd) {
  std::string digest;
  std::istringstream in(manifest);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    if (sp != std::string::npos && line.compare(sp + 1, std::string::npos, relativePath) == 0) {
      digest = line.substr(0, sp);
      break;
    }
  }
  // The first line that names the path decides. A path that is not listed leaves the digest empty
  // and is refused without reading the file.
  if (digest.empty()) return false;
  std::string actual;
  return DigestOpenFile(fd, &actual) && actual == digest;
}

}  // namespace platform::codesign
