#include "src/Agent/AsyncStatusCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file/File.h"
#include "base/log/qhav/LineSafe.h"
#include "base/log/qhav/Message.h"
#include "base/process/CodeSignature.h"
#include "base/process/Launch.h"
#include "base/process/ProcessQueries.h"
#include "base/streaming/url/Download.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"
#include "base/system/Folders.h"
#include "base/thread/Thread.h"
#include "base/time/Time.h"
#include "src/Agent/HandshakeCallback.h"
#include "src/Agent/LocalFiles.h"
#include "src/Agent/SocketOwner.h"

namespace Agent {
namespace {

constexpr size_t kWorkPath = 1024;
constexpr size_t kLaunchPath = 2048;

using qhav::log::LineSafe;

// A bundle found where another user could have put or replaced it is not
// the Agent, whatever it is signed with: its options and port file beside it
// would steer the launch.
bool IsAgentBundle(const std::string& path) {
  if (!Corvanta::File::IsLocalDirectory(path.c_str())) return false;
  if (IsTrustedFolder(path)) return true;
  MAIN_LOG(LEVEL_ERROR) << "Ignoring Agent candidate " << LineSafe(path)
                        << ": it or a folder above it is another user's to change";
  return false;
}

bool HeldByAgentUser(int port) {
  uid_t listener = 0;
  if (!ListenerUid(port, &listener)) {
    // Before the Agent's first start, and whenever it is down: it gets launched.
    MAIN_LOG(LEVEL_INFO) << "Nothing listens on Agent port " << port;
    return false;
  }
  if (listener == AgentUser()) return true;
  MAIN_LOG(LEVEL_ERROR) << "Agent port " << port << " is not held by user " << AgentUser() << " but by user "
                        << listener;
  return false;
}

// The decimal number at the start of a text as atoi reads it (blanks, a
// sign, digits); false when there is none, or when it is beyond an int: cut
// to 32 bits it would name another port or process.
bool LeadingInt(const char* text, int* out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The value of "key" in an override text, up to the line's end; false when
// absent.
bool FindValue(const std::string& text, const char* key, std::string* value) {
  size_t at = text.find(key);
  if (at == std::string::npos) return false;
  size_t start = at + std::strlen(key);
  size_t end = text.find_first_of("\r\n", start);
  *value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return true;
}

void CopyOut(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

int32_t ModeOf(const std::string& text) {
  if (Corvanta::String::CompareNoCase(text.c_str(), "default") == 0) return 1;
  if (Corvanta::String::CompareNoCase(text.c_str(), "beta") == 0) return 3;
  if (Corvanta::String::CompareNoCase(text.c_str(), "ptr") == 0) return 4;
  return 2;
}

const char* SwitcherArgument(int32_t mode) {
  switch (mode) {
    case 1:
      return "";
    case 3:
      return "\n--switcherbeta";
    case 4:
      return "\n--switcherptr";
    default:
      return "\n--switcherretail";
  }
}

// A text taken from a caller into a launch argument: dropped when it could
// add arguments of its own.
std::string Argument(const std::string& text, const char* what) {
  if (!HasControlCharacter(text)) return text;
  MAIN_LOG(LEVEL_ERROR) << "Ignoring a " << what << " with control characters";
  return std::string();
}

}  // namespace

std::unique_ptr<AsyncStatusCheck> AsyncStatusCheck::Create(const std::string&, const std::string& ownPath,
                                                           const std::string& locale, const std::string& session,
                                                           const std::string& modeText) {
  std::unique_ptr<AsyncStatusCheck> check(new AsyncStatusCheck);
  check->impl_ = std::make_unique<Impl>();
  Impl& impl = *check->impl_;
  impl.ownPath = ownPath;
  impl.locale = Argument(locale, "locale");
  CopyOut(Argument(session, "session"), impl.session, sizeof impl.session);
  impl.mode = ModeOf(modeText);
  return check;
}

AsyncStatusCheck::~AsyncStatusCheck() { Stop(); }

void AsyncStatusCheck::Stop() { impl_->stopRequested = true; }

bool AsyncStatusCheck::FindAgent(char* out, size_t size) {
  std::string candidate;
  const std::string& own = impl_->ownPath;

  // 0. The folder the setup program was told to use.
  if (!impl_->agentFolder.empty()) {
    candidate = Corvanta::Path::Join(impl_->agentFolder, "/Agent.app");
    if (IsAgentBundle(candidate)) {
      CopyOut(candidate, out, size);
      return true;
    }
  }

  // 1. An override file beside the setup program.
  size_t dot = own.rfind('.');
  std::string text;
  if (dot != std::string::npos && ReadTrustedFile(own.substr(0, dot + 1) + "DEBUG", &text)) {
    std::string value;
    bool have = false;
    if (FindValue(text, "agentdir=", &value) && value.size() < size) {
      candidate = value + "/Agent.app";
      have = true;
    } else if (FindValue(text, "qhavdir=", &value) && value.size() < size) {
      candidate = value + "/Agent" + "/Agent.app";
      have = true;
    }
    if (have && IsAgentBundle(candidate)) {
      CopyOut(candidate, out, size);
      return true;
    }
  }

  // 2. Next to the setup program.
  std::string folder = own;
  if (IsFile(own)) {
    size_t slash = own.find_last_of("/\\");
    folder = slash == std::string::npos ? std::string() : own.substr(0, slash);
  }
  for (char& c : folder)
    if (c == '\\') c = '/';
  const char kApps[] = "/Apps/Quillhaven/";
  for (size_t i = 0; i + sizeof kApps - 1 <= folder.size(); ++i) {
    if (Corvanta::String::CompareNoCase(folder.c_str() + i, kApps, sizeof kApps - 1) == 0) {
      folder.resize(i);
      break;
    }
  }
  candidate = Corvanta::Path::Join(Corvanta::Path::Join(folder, "Apps/Quillhaven/Agent"), "/Agent.app");
  if (IsAgentBundle(candidate)) {
    CopyOut(candidate, out, size);
    return true;
  }

  // 3. The shared data folder.
  char shared[kWorkPath];
  if (!Corvanta::System::GetSharedDataFolder(shared, sizeof shared)) {
    CopyOut(candidate, out, size);
    return false;
  }
  candidate = Corvanta::Path::Join(Corvanta::Path::Join(shared, "Quillhaven/Agent"), "/Agent.app");
  CopyOut(candidate, out, size);
  return IsAgentBundle(candidate);
}

int AsyncStatusCheck::ReadPort() {
  impl_->portFilePid = 0;
  char path[kWorkPath];
  if (!FindAgent(path, sizeof path)) return kDefaultAgentPort;
  std::string file = path;
  const char* extension = Corvanta::Path::FindExtension(path);
  file.resize(static_cast<size_t>(extension - path));
  file += ".dat";
  std::string text;
  if (!ReadTrustedFile(file, &text) || text.empty()) return kDefaultAgentPort;
  const size_t line = text.find('\n');
  int port = 0;
  if (!LeadingInt(text.c_str(), &port) || port < 1 || port > 65535) {
    MAIN_LOG(LEVEL_ERROR) << "Ignoring Agent port '" << LineSafe(text.substr(0, line)) << "' from " << LineSafe(file);
    return kDefaultAgentPort;
  }
  // A second line names the process that listens there.
  int pid = 0;
  if (line != std::string::npos && LeadingInt(text.c_str() + line + 1, &pid) && pid > 0) impl_->portFilePid = pid;
  return port;
}

bool AsyncStatusCheck::TryUrl(const std::string& url, int port, uint32_t timeoutMs) {
  Impl& impl = *impl_;
  // The kernel's word on whose socket listens there, before anything is
  // sent to it and again once it has answered: a copy of the Agent run by
  // another user says whatever it likes about itself.
  if (!HeldByAgentUser(port)) return false;
  HandshakeCallback callback(timeoutMs, &impl.stopRequested);
  if (!Corvanta::URL::StartDownload(url.c_str(), &callback)) return false;

  if (callback.StatusCode() != 200) {
    MAIN_LOG(LEVEL_ERROR) << "Agent init returned status code=" << callback.StatusCode();
    return false;
  }
  const std::string& reply = callback.Reply();
  std::string version;
  if (!ScanReply(reply, "version", &version) || version.size() + 1 > sizeof impl.version) {
    MAIN_LOG(LEVEL_ERROR) << "Agent did not provide a version";
    return false;
  }
  int32_t pid = 0;
  if (!ScanPid(reply, &pid)) {
    MAIN_LOG(LEVEL_ERROR) << "Agent did not provide a pid";
    return false;
  }
  if (!HeldByAgentUser(port)) return false;
  // Whoever answers must be the process that owns the port: the one the port
  // file names when it names one, else the one the reply names.
  const int32_t expected = impl.portFilePid > 0 ? impl.portFilePid : pid;
  if (pid != expected || !ListenerBelongsTo(port, expected)) {
    MAIN_LOG(LEVEL_ERROR) << "Agent on port " << port << " is not process " << expected << " (reply pid=" << pid << ")";
    return false;
  }
  // The program behind the socket must be a signed Agent, not merely the
  // process that happens to hold the port.
  const std::string program = ExecutableOf(expected);
  const Corvanta::System::CodeSignatureResult signature =
      program.empty() ? Corvanta::System::CodeSignatureResult{} : Corvanta::System::CheckCodeSignature(program.c_str());
  if (signature.code != Corvanta::System::kSignatureValid) {
    MAIN_LOG(LEVEL_ERROR) << "Agent program '" << LineSafe(program) << "' on port " << port
                          << " failed its code signature check, err=" << signature.code;
    return false;
  }
  // Whose Agent it is decides whether it may work for this user.
  std::string userId;
  if (!ScanReply(reply, "user_id", &userId) || userId.empty()) {
    MAIN_LOG(LEVEL_ERROR) << "Agent did not provide a user id";
    return false;
  }

  CopyOut(version, impl.version, sizeof impl.version);
  impl.pid = pid;
  impl.userId = userId;
  std::string value;
  // The token and the session go into headers and command lines.
  if (ScanReply(reply, "authorization", &value) && value.size() + 1 <= sizeof impl.authorization &&
      !HasControlCharacter(value))
    CopyOut(value, impl.authorization, sizeof impl.authorization);
  if (ScanReply(reply, "session", &value) && value.size() + 1 <= sizeof impl.session && !HasControlCharacter(value))
    CopyOut(value, impl.session, sizeof impl.session);
  return true;
}

bool AsyncStatusCheck::QueryAgent(uint32_t timeoutMs) {
  Impl& impl = *impl_;
  impl.status = kCheckQuerying;
  int port = 0;
  bool ok = false;
  if (impl.lastGoodPort != 0) {
    port = impl.lastGoodPort;
    impl.lastGoodPort = 0;
    // The port file is read again for the process it names.
    int filePort = ReadPort();
    if (filePort != port) impl.portFilePid = 0;
    ok = TryUrl(impl.agentUrl, port, timeoutMs);
  }
  if (!ok) {
    port = ReadPort();
    char url[64];
    std::snprintf(url, sizeof url, "http://127.0.0.1:%d/agent", port);
    impl.agentUrl = url;
    ok = TryUrl(impl.agentUrl, port, timeoutMs);
  }
  if (!ok) return false;
  impl.lastGoodPort = port;
  impl.port = port;
  impl.status = kCheckIdle;
  impl.connected = true;
  return true;
}

bool AsyncStatusCheck::LaunchAgent(uint32_t pauseMs) {
  Impl& impl = *impl_;
  char path[kLaunchPath];
  if (!FindAgent(path, sizeof path)) {
    MAIN_LOG(LEVEL_ERROR) << "No Agent found";
    impl.status = kCheckNoAgent;
    return false;
  }
  Corvanta::System::CodeSignatureResult signature = Corvanta::System::CheckCodeSignature(path);
  if (signature.code != Corvanta::System::kSignatureValid) {
    MAIN_LOG(LEVEL_ERROR) << "Code sign verification failed for Agent, err=" << signature.code
                          << " OS err details1=" << signature.details1 << " OS err details2=" << signature.details2;
    impl.status = kCheckLaunchFailed;
    return false;
  }

  std::string argument = "--locale=" + impl.locale;
  if (impl.session[0]) argument += std::string("\n--session=") + impl.session;
  argument += SwitcherArgument(impl.mode);

  Corvanta::Process::LaunchOptions options;
  options.arguments = {argument};
  // The file that starts is the one whose signature was checked.
  options.requireSignature = true;
  Corvanta::Process::LaunchStatus launch;
  bool started = Corvanta::Process::Launch(path, options, &launch);
  if (started) {
    Corvanta::Thread::Sleep(pauseMs);
  } else {
    impl.status = kCheckLaunchFailed;
    MAIN_LOG(LEVEL_ERROR) << "Failed to launch Agent, launch status=" << launch.state.load()
                          << " launch result=" << launch.result.load() << " OS error=" << launch.osError;
  }
  Corvanta::Process::StopMonitor(&launch);
  return started;
}

bool AsyncStatusCheck::Check() {
  Impl& impl = *impl_;
  const CheckSchedule& s = impl.schedule;
  if (QueryAgent(s.firstTryMs)) return true;
  if (impl.stopRequested) return false;
  if (!LaunchAgent(s.launchPauseMs)) {
    if (!impl.stopRequested) {
      MAIN_LOG(LEVEL_ERROR) << "Failed to start Agent";
    }
    return false;
  }
  const uint32_t start = Corvanta::Time::GetTickMs();
  uint32_t attempts = 1;
  uint32_t timeoutMs = s.loopFirstTryMs;
  for (;;) {
    if (QueryAgent(timeoutMs)) return true;
    Corvanta::Thread::Sleep(s.loopPauseMs);
    ++attempts;
    if (Corvanta::Time::GetTickMs() - start > s.loopMs) break;
    timeoutMs = timeoutMs * 2 > s.loopMaxTryMs ? s.loopMaxTryMs : timeoutMs * 2;
    if (impl.stopRequested) break;
  }
  if (impl.stopRequested) return false;
  if (QueryAgent(s.lastTryMs)) return true;
  MAIN_LOG(LEVEL_ERROR) << "Failed to communicate with Agent after launch, attempts=" << attempts;
  return false;
}

}  // namespace Agent
