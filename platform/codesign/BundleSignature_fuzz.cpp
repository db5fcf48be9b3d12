/*
 * Feeds arbitrary manifests and signatures to the bundle check and aborts when a verdict breaks a
 * rule. The fixture builds one bundle, key and certificate; an input then rewrites just the two
 * files in the signature folder, so the bundle's content and true manifest stay the same from run
 * to run. The verdict is compared with what the input's mode implies, and then the fixed files are
 * checked against the input's manifest directly.
 */
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/BundleSignature.h"

namespace {

namespace fs = std::filesystem;
using platform::codesign::SignatureStatus;

// A fixed bundle, and a signer made at start-up that is its own trust anchor.
struct Fixture {
  std::string root, bundle, caFile, manifest;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, digest

  Fixture() {
    char tmpl[] = "/tmp/qh-sigfuzz-XXXXXX";
    root = mkdtemp(tmpl);
    bundle = root + "/Fixed.app";
    const std::pair<const char*, const char*> content[] = {
        {"Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>"},
        {"Contents/MacOS/Fixed", "#!/bin/sh\necho fixed\n"},
        {"Contents/Resources/a b.txt", "spaces in a name"},
        {"Contents/Resources/empty", ""},
    };
    for (const auto& [path, text] : content) {
      fs::create_directories(fs::path(bundle + "/" + path).parent_path());
      std::ofstream(bundle + "/" + path, std::ios::binary) << text;
    }
    fs::create_directories(bundle + "/" + platform::codesign::kSignatureFolder);
    std::string error;
    // The true manifest can be taken once, because later writes go to the signature folder, which
    // it does not list.
    if (!platform::codesign::BuildManifest(bundle, &manifest, &error)) abort();
    for (const auto& [path, text] : content) {
      FILE* f = std::fopen((bundle + "/" + path).c_str(), "rb");
      std::string hex;
      if (!f || !platform::codesign::DigestOpenFile(fileno(f), &hex)) abort();
      std::fclose(f);
      files.emplace_back(path, hex);
    }

    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) abort();
    // The version field counts from 0, so 2 stands for X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from an hour ago until 31,536,000 seconds, or 365 days, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Corvanta Entertainment, Inc."), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz signer"), -1, -1,
                               0);
    // Subject and issuer are the same and the certificate is signed with its own key, so it chains
    // to itself once loaded as an anchor. It gets no extended key usage, which the verifier
    // accepts as unrestricted.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) <= 0) abort();
    // The file lies beside the bundle. Inside it, it would be an extra file that the true manifest
    // does not list, and no input could be valid.
    caFile = root + "/ca.pem";
    FILE* f = std::fopen(caFile.c_str(), "w");
    if (!f || PEM_write_X509(f, cert) != 1) abort();
    std::fclose(f);
  }
  ~Fixture() {
    X509_free(cert);
    EVP_PKEY_free(key);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string Sign(const std::string& text) const {
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // CMS_DETACHED leaves the text out of the signature, as the verifier supplies it from the
    // manifest file. CMS_BINARY matches the verifier's flag, so both sides digest the same bytes.
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_BINARY | CMS_DETACHED);
    BIO_free(in);
    if (!cms) abort();
    unsigned char* der = nullptr;
    // Writes DER, the form d2i_CMS_bio reads back, into a buffer that OpenSSL allocates and
    // OPENSSL_free releases.
    int n = i2d_CMS_ContentInfo(cms, &der);
    CMS_ContentInfo_free(cms);
    if (n <= 0) abort();
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }

  void Write(const std::string& manifestText, const std::string& signature) const {
    // Both streams are temporaries that close at the end of their statements, so the files are
    // complete before the check reads them.
    std::ofstream(bundle + "/" + platform::codesign::kManifestFile, std::ios::binary | std::ios::trunc) << manifestText;
    std::ofstream(bundle + "/" + platform::codesign::kSignatureFile, std::ios::binary | std::ios::trunc) << signature;
  }
};

// Compares whole lines instead of splitting them, so it does not share the parsing of
// OpenFileMatchesManifest that it is used to judge.
bool Lists(const std::string& manifest, const std::string& path, const std::string& digest) {
  std::istringstream in(manifest);
  std::string line;
  while (std::getline(in, line))
    if (line == digest + " " + path) return true;
  return false;
}

}  // namespace

// The first byte picks what is fuzzed over the fixed bundle: a manifest signed by
// the trusted signer, a signature over the true manifest, or both raw (split at
// the second byte). Only the bundle's own manifest, properly signed, is valid; a
// file checked against a fuzzed manifest matches only where that manifest lists
// the file's true digest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept for the later ones, which saves making a key and a bundle for
  // each input.
  static Fixture fixture;
  if (size < 2) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string manifest, signature;
  bool signedByAnchor = false;
  switch (data[0] % 3) {
    case 0:
      manifest = body;
      signature = fixture.Sign(manifest);
      signedByAnchor = true;
      break;
    case 1:
      manifest = fixture.manifest;
      signature = body;
      break;
    default: {
      // The second byte sets the share that goes to the manifest: 0 gives it nothing, 255 the
      // whole body, and 51 with a 510-byte body cuts at 102.
      size_t cut = body.size() * data[1] / 255;
      manifest = body.substr(0, cut);
      signature = body.substr(cut);
    }
  }
  fixture.Write(manifest, signature);
  platform::codesign::SignatureCheck check =
      platform::codesign::VerifyBundleSignature(fixture.bundle + "/Contents/MacOS/Fixed", {fixture.caFile, {}});
  if (check.status == SignatureStatus::kValid && manifest != fixture.manifest) abort();
  // With a good signature the verdict has to hold both ways: the true manifest must pass, and a
  // differing one must not.
  if (signedByAnchor && (manifest == fixture.manifest) != (check.status == SignatureStatus::kValid)) abort();
  if (check.status == SignatureStatus::kValid && check.manifest != fixture.manifest) abort();

  for (const auto& [path, digest] : fixture.files) {
    FILE* f = std::fopen((fixture.bundle + "/" + path).c_str(), "rb");
    if (!f) abort();
    bool matches = platform::codesign::OpenFileMatchesManifest(manifest, path, fileno(f));
    std::fclose(f);
    // The rule runs one way. If a path is listed twice and its first line has a wrong digest, the
    // file does not match although a later line lists the right one.
    if (matches && !Lists(manifest, path, digest)) abort();
  }
  return 0;
}
