/*
 * Makes throw-away code-signing material and sample bundles for tests by running the openssl tool
 * and the source tree's sign-bundle script as child processes. Constructing a TestAuthority writes
 * a self-signed root; IssueSigner then signs leaf certificates with that root's key, and
 * SignBundle hands the leaf's key and certificate paths to the script. The steps share nothing but
 * files under the caller's folders, and nothing here removes them.
 */
#include "platform/codesign/testsupport/TestSigning.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace platform::codesign::testing {

// argv must hold at least the program's name, which is looked up on PATH. A failed start and a
// child ended by a signal both give -1, so callers need only compare with 0.
int RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // openssl chatters on stdout; keep test output readable.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const std::string& path, const std::string& text) {
    // The stream would not create missing folders itself; ones that exist already are left alone.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TestAuthority::TestAuthority(const std::string& folder, const std::string& name)
    : folder_(folder + "/" + name), caKey_(folder_ + "/ca.key"), caCert_(folder_ + "/ca.pem") {
    std::filesystem::create_directories(folder_);
    // -nodes leaves the key unencrypted, so openssl never stops to ask for a passphrase.
    int rc = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-nodes", "-keyout", caKey_, "-out", caCert_, "-days", "2", "-subj",
                         "/O=" + name + "/CN=" + name + " Root", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (rc != 0) throw std::runtime_error("cannot make test CA " + name);
}

TestAuthority::Signer TestAuthority::IssueSigner(const std::string& label, const std::string& organization) const {
    Signer s{folder_ + "/" + label + ".key", folder_ + "/" + label + ".pem"};
    std::string csr = folder_ + "/" + label + ".csr", ext = folder_ + "/" + label + ".ext";
    WriteFile(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    // Label "dev" with organization "Org" gives "/O=Org/CN=dev"; without an organization it is
    // "/CN=dev".
    std::string subject = (organization.empty() ? "" : "/O=" + organization) + "/CN=" + label;
    // The request must exist before the root can sign it; || skips the signing when the first
    // command fails.
    if (RunProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", s.key, "-out", csr, "-subj", subject}) != 0 ||
        RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", caCert_, "-CAkey", caKey_, "-CAcreateserial",
                    "-out", s.certificate, "-days", "2", "-extfile", ext}) != 0)
        throw std::runtime_error("cannot issue test certificate " + label);
    return s;
}

bool SignBundle(const std::string& bundle, const TestAuthority::Signer& signer) {
    return RunProgram({QH_SOURCE_DIR "/scripts/sign-bundle", bundle, signer.key, signer.certificate}) == 0;
}

void MakeBundle(const std::string& bundle) {
    WriteFile(bundle + "/Contents/Info.plist", "<plist><dict/></plist>\n");
    WriteFile(bundle + "/Contents/MacOS/Tool", "#!/bin/sh\nexit 0\n");
    // A file made through a stream has no execute bits.
    chmod((bundle + "/Contents/MacOS/Tool").c_str(), 0755);
    WriteFile(bundle + "/Contents/Resources/a b.txt", "resource with a space in its name\n");
    // The target is relative to the link's own folder, so the link survives moving the bundle. An
    // existing alias makes this throw, so each call needs a fresh folder.
    std::filesystem::create_symlink("a b.txt", bundle + "/Contents/Resources/alias");
}

}  // namespace platform::codesign::testing
