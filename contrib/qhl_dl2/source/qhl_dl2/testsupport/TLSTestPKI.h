#pragma once
// Certificates for TLS tests, made once per test process in a private
// folder: a trusted CA with a good, a wrongly named and an expired server
// certificate, and a server certificate from a CA nobody trusts. The folder
// goes with the process.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "peers/pki/TestAuthority.h"

namespace qhl::testing {

struct TLSTestPKI {
  std::string folder;
  std::unique_ptr<peers::TestAuthority> ca;
  std::unique_ptr<peers::TestAuthority> stranger;
  peers::TestAuthority::Leaf good;  // localhost and 127.0.0.1
  peers::TestAuthority::Leaf wrongName;
  peers::TestAuthority::Leaf expired;
  peers::TestAuthority::Leaf unknownCA;

  static const TLSTestPKI& Get() {
    static const TLSTestPKI pki;
    return pki;
  }

 private:
  TLSTestPKI() {
    char pattern[] = "/tmp/qhl-tls-XXXXXX";
    folder = mkdtemp(pattern);
    ca = std::make_unique<peers::TestAuthority>(folder, "ca");
    stranger = std::make_unique<peers::TestAuthority>(folder, "stranger");
    good = ca->IssueServer("good", {"localhost"}, {"127.0.0.1"});
    wrongName = ca->IssueServer("wrong", {"elsewhere.test"}, {"10.9.8.7"});
    expired = ca->IssueServer("expired", {"localhost"}, {"127.0.0.1"}, true);
    unknownCA = stranger->IssueServer("unknown", {"localhost"}, {"127.0.0.1"});
  }
  ~TLSTestPKI() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace qhl::testing
