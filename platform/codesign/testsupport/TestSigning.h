#pragma once

#include <string>
#include <vector>

namespace platform::codesign::testing {

// Runs a program (never through a shell) and returns its exit status; output goes
// to the test log.
int RunProgram(const std::vector<std::string>& argv);

// A throw-away certificate authority in a folder of its own, made with the
// openssl tool: a root and any number of code-signing certificates under it.
class TestAuthority {
public:
    // Makes the CA key and certificate under folder/name.
    TestAuthority(const std::string& folder, const std::string& name);

    const std::string& CertificateFile() const { return caCert_; }

    struct Signer {
        std::string key;
        std::string certificate;
    };
    // A leaf certificate for code signing; organization may be empty (no O=).
    Signer IssueSigner(const std::string& label, const std::string& organization) const;

private:
    std::string folder_;
    std::string caKey_;
    std::string caCert_;
};

// Signs a bundle with scripts/sign-bundle of the source tree.
bool SignBundle(const std::string& bundle, const TestAuthority::Signer& signer);

// Makes a small bundle folder with an executable, a resource and a link.
void MakeBundle(const std::string& bundle);

void WriteFile(const std::string& path, const std::string& text);

}  // namespace platform::codesign::testing
