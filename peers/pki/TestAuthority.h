#pragma once

#include <string>
#include <vector>

namespace peers {

// Runs a program (never through a shell) and returns its exit status; its
// standard output is discarded.
int RunProgram(const std::vector<std::string>& argv);

// A throw-away certificate authority in a folder of its own, made at run time
// with the openssl tool, for tests and the demo: a root, and leaf certificates
// for code signing and for TLS servers under it.
class TestAuthority {
 public:
  // Makes the CA key and certificate under folder/name; throws on failure.
  TestAuthority(const std::string& folder, const std::string& name);

  const std::string& CertificateFile() const { return caCert_; }

  struct Leaf {
    std::string key;
    std::string certificate;
  };
  // A code-signing certificate; organization may be empty (no O=).
  Leaf IssueSigner(const std::string& label, const std::string& organization) const;

  // A TLS server certificate for the given DNS names and IP addresses. An
  // expired one was valid only in the past.
  Leaf IssueServer(const std::string& label, const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses, bool expired = false) const;

 private:
  Leaf Issue(const std::string& label, const std::string& subject, const std::string& extensions, bool expired) const;

  std::string folder_;
  std::string caKey_;
  std::string caCert_;
};

// Signs a bundle folder with scripts/sign-bundle.
bool SignBundle(const std::string& bundle, const TestAuthority::Leaf& signer);

}  // namespace peers
