/*
 * Drives the openssl command-line tool to make a root certificate and leaves signed by it, as
 * files in one folder. The constructor makes the root that the later calls sign with; IssueSigner
 * and IssueServer only compose a subject and extension text, and Issue turns these into a key, a
 * request and a certificate. Each step goes through RunProgram, and a failed openssl run becomes
 * an exception.
 */
#include "peers/pki/TestAuthority.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace peers {
namespace {

// The temporary stream closes at the end of the statement, so the text is on file before openssl
// is started to read it.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// Gives -1 when the program cannot be started or is ended by a signal, so a comparison with 0
// covers those cases too. The first element is the program, so the list must not be empty.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the caller's strings, which outlive the spawn; the cast only satisfies the
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; standard error is inherited, so the program's complaints
  // stay visible.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// folder_ must stay declared before caKey_ and caCert_: members are initialised in declaration
// order and both paths are built from it.
TestAuthority::TestAuthority(const std::string& folder, const std::string& name)
    : folder_(folder + "/" + name), caKey_(folder_ + "/ca.key"), caCert_(folder_ + "/ca.pem") {
  std::filesystem::create_directories(folder_);
  // -nodes leaves the key without a passphrase, so nothing prompts. The name "demo" gives the
  // subject "/O=demo/CN=demo Root".
  int rc = RunProgram({"openssl",
                       "req",
                       "-x509",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:P-256",
                       "-nodes",
                       "-keyout",
                       caKey_,
                       "-out",
                       caCert_,
                       "-days",
                       "2",
                       "-subj",
                       "/O=" + name + "/CN=" + name + " Root",
                       "-addext",
                       "basicConstraints=critical,CA:TRUE",
                       "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  if (rc != 0) throw std::runtime_error("cannot make test CA " + name);
}

// The label names all four files, so issuing twice under one label replaces the earlier leaf. The
// request carries only key and subject; the extensions are added at signing from the .ext file.
TestAuthority::Leaf TestAuthority::Issue(const std::string& label, const std::string& subject,
                                         const std::string& extensions, bool expired) const {
  Leaf leaf{folder_ + "/" + label + ".key", folder_ + "/" + label + ".pem"};
  std::string csr = folder_ + "/" + label + ".csr", ext = folder_ + "/" + label + ".ext";
  WriteText(ext, extensions);
  if (RunProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  leaf.key, "-out", csr, "-subj", subject}) != 0)
    throw std::runtime_error("cannot make a key for " + label);
  std::vector<std::string> sign = {"openssl", "x509",           "-req",     "-in",  csr,
                                   "-CA",     caCert_,          "-CAkey",   caKey_, "-CAcreateserial",
                                   "-out",    leaf.certificate, "-extfile", ext};
  if (expired) {
    // The certificate starts now and ends a day earlier: expired for any verifier.
    sign.insert(sign.end(), {"-days", "-1"});
  } else {
    sign.insert(sign.end(), {"-days", "2"});
  }
  if (RunProgram(sign) != 0) throw std::runtime_error("cannot issue certificate " + label);
  return leaf;
}

TestAuthority::Leaf TestAuthority::IssueSigner(const std::string& label, const std::string& organization) const {
  // Label "signer" with organization "Demo" gives "/O=Demo/CN=signer"; without one, "/CN=signer".
  std::string subject = (organization.empty() ? "" : "/O=" + organization) + "/CN=" + label;
  return Issue(label, subject,
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n", false);
}

TestAuthority::Leaf TestAuthority::IssueServer(const std::string& label, const std::vector<std::string>& dnsNames,
                                               const std::vector<std::string>& ipAddresses, bool expired) const {
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  std::string ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\n";
  if (!san.empty()) ext += "subjectAltName=" + san + "\n";
  return Issue(label, "/CN=" + (dnsNames.empty() ? label : dnsNames[0]), ext, expired);
}

bool SignBundle(const std::string& bundle, const TestAuthority::Leaf& signer) {
  // The path is joined at compile time, so QH_SOURCE_DIR must expand to a string literal.
  return RunProgram({QH_SOURCE_DIR "/scripts/sign-bundle", bundle, signer.key, signer.certificate}) == 0;
}

}  // namespace peers
