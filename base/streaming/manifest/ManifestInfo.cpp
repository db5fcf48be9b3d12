/*
 * Reads text manifests of tag=value lines into maps of files, servers, server paths, parameters,
 * timeslots and transports, then answers queries from those maps. A load runs from Load through
 * ReadManifest to a local file or an HTTP download; both end in ReadDirectFileFromBuffer, which
 * calls back into ReadManifest for includes. Resolve has to follow the parse, since it turns names
 * stored in files and servers into paths, transports and schedules. Nested reads share the include
 * stack, the walk's start time and the HTTP callback. The free functions at the end forward to one
 * global manifest made on first use.
 */
#include "base/streaming/manifest/ManifestInfo.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/file/ErrorState.h"
#include "base/file/File.h"
#include "base/hash/Hex.h"
#include "base/streaming/core/FileKey.h"
#include "base/streaming/url/UrlParts.h"
#include "base/string/Compare.h"
#include "base/string/Copy.h"
#include "base/string/Path.h"
#include "base/thread/Thread.h"
#include "base/time/Time.h"

namespace Corvanta::Streaming {
namespace {

constexpr int kManifestCategory = 20;
constexpr int kDownloadCategory = 21;
// Upper bound on the tries for one download; the walk's time limit can end them sooner.
constexpr int kIndirectAttempts = 10;

using namespace Manifests;

// The attribute lets the compiler check the arguments from the fourth on against the format, which
// is the third.
void Push(int code, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Push(int code, int category, const char* format, ...) {
  char message[1024];
  // vsnprintf cuts a longer message at 1023 characters and still terminates it.
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  Corvanta::PushError(code, message, category);
}

bool IsHttp(const char* text) { return text && String::CompareNoCase(text, "http://", 7) == 0; }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims [begin, end) in place; returns the trimmed start (terminated).
char* Trim(char* begin, char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  *end = '\0';
  return begin;
}

// Reads one line at `pos` (text ends at `end` or at a NUL). Gives the tag
// (null for a blank line) and the value, and the bytes used with the line end.
bool GetItemTag(char* pos, char* end, char** tag, char** value, size_t* consumed) {
  if (pos >= end || *pos == '\0') return false;
  char* lineEnd = pos;
  while (lineEnd < end && *lineEnd && !IsLineEnd(*lineEnd)) ++lineEnd;
  // Swallows the whole run of line ends, so "\r\n" and empty lines after it go in one step.
  // Overwriting them with NUL also terminates the value in place.
  char* next = lineEnd;
  while (next < end && IsLineEnd(*next)) *next++ = '\0';
  *consumed = static_cast<size_t>(next - pos);
  char* firstEquals = nullptr;
  char* lastEquals = nullptr;
  // The tag ends at the first "=" and the value starts after the last, so "a==b" gives "a" and
  // "b".
  for (char* c = pos; c < lineEnd; ++c) {
    if (*c != '=') continue;
    if (!firstEquals) firstEquals = c;
    lastEquals = c;
  }
  if (!firstEquals) {
    // Only a blank line may lack the "=".
    char* rest = pos;
    while (rest < lineEnd && IsBlank(*rest)) ++rest;
    // Text without an "=" is a syntax error, which makes the caller give up the whole manifest.
    if (rest != lineEnd) return false;
    *tag = nullptr;
    *value = nullptr;
    return true;
  }
  for (char* c = firstEquals; c <= lastEquals; ++c)
    if (*c == '=') *c = '\0';
  *tag = Trim(pos, firstEquals);
  *value = Trim(lastEquals + 1, lineEnd < end ? lineEnd : end);
  return true;
}

// Supplies the number that GetServerState reports first; while unset, 0 is reported.
int (*g_rateSource)() = nullptr;

// Brings a folder into the form localPath is stored in: absolute, with forward slashes, plus a
// closing slash. "C:\data" becomes "C:/data/". Empty when the path cannot be made absolute.
std::string AbsoluteFolder(const char* folder) {
  char absolute[1024];
  if (!Corvanta::File::GetAbsolutePath(folder ? folder : "", absolute, sizeof absolute, false)) return {};
  std::string result = absolute;
  for (char& c : result)
    if (c == '\\') c = '/';
  // The closing slash keeps a prefix test for "/data/" from matching "/database/a.bin".
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

}  // namespace

// Gives 0 to n - 1; an n of 0 or less gives 0, which avoids a division by zero.
int ManifestRandomNumberGenerator::Next(int n) { return n > 0 ? std::rand() % n : 0; }

// Accepts only relative paths whose parts are neither empty, "." nor "..". "a/b" passes; "a/../b"
// fails at its second part, and "a//b" and "a/" fail because they contain an empty part.
bool IsSafeManifestPath(const char* path) {
  if (!path || !*path || *path == '/' || *path == '\\') return false;
  const char* part = path;
  // The terminating NUL is handled like a separator, so the last part gets the same test before
  // the path is accepted.
  for (const char* c = path;; ++c) {
    if (*c == '/' || *c == '\\' || *c == '\0') {
      size_t n = static_cast<size_t>(c - part);
      if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.')) return false;
      if (*c == '\0') return true;
      part = c + 1;
    }
  }
}

void SetDownloadRateSource(int (*source)()) { g_rateSource = source; }

// The list's reference taken here is given back in the destructor. srand seeds the process-wide
// generator that Next draws from, so each new manifest seeds it again.
ManifestInfo::ManifestInfo() : serverList(new Corvanta::URL::ServerList), random(new ManifestRandomNumberGenerator) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  serverList->AddRef();
}

ManifestInfo::~ManifestInfo() { serverList->Release(); }

// A null source counts as success and changes nothing. A good load refreshes the fallback copy,
// and a failure to write that copy does not fail the load.
bool ManifestInfo::LoadManifest(const char* pathOrUrl, const char* folder, const char* fallbackPath) {
  if (!pathOrUrl) return true;
  if (Load(pathOrUrl, folder, false)) {
    if (fallbackPath) WriteManifest(fallbackPath);
    return true;
  }
  // Drops whatever the failed load had already stored, so the fallback is not mixed with half a
  // manifest.
  Reset();
  return fallbackPath && Load(fallbackPath, folder, true);
}

bool ManifestInfo::Load(const char* pathOrUrl, const char* folder, bool fromCache) {
  // Must be set before reading, because GetItem builds each file's local path from it. A null
  // folder keeps the previous one.
  if (folder) baseFolder = folder;
  if (!ReadManifest(pathOrUrl)) return false;
  if (!Resolve()) return false;
  if (fromCache) loadedFromCache = true;
  return true;
}

bool ManifestInfo::ReadManifest(const char* pathOrUrl) {
  if (!pathOrUrl) return false;
  // Only the outermost read starts the clock; includes run on the time that is left.
  if (m_includes.empty()) m_walkStartMs = Corvanta::Time::GetTickMs();
  return IsHttp(pathOrUrl) ? ReadManifestFromUrl(pathOrUrl) : ReadDirectFile(pathOrUrl);
}

bool ManifestInfo::ReadManifestFromUrl(const char* url) {
  // Has to outlive the call, since the file name passed on points into it.
  Corvanta::URL::UrlParts parts(url);
  return ReadIndirectFile(parts.servers, parts.file.c_str());
}

bool ManifestInfo::ReadDirectFile(const char* path) {
  Corvanta::File::Handle* handle = nullptr;
  char* buffer = nullptr;
  int64_t length = 0;
  bool loaded = Corvanta::File::Open(path, Corvanta::File::MODE_READ_EXISTING_SHARED, &handle);
  if (loaded) {
    loaded = Corvanta::File::ReadWhole(handle, &buffer, &length);
    Corvanta::File::Close(handle);
  }
  if (!loaded) {
    Push(0, kManifestCategory, "Manifests::ReadDirectFile - LoadFile failed");
    return false;
  }
  // The parser copies names into the items, so the buffer can be freed straight afterwards.
  bool parsed = ReadDirectFileFromBuffer(buffer, length);
  std::free(buffer);
  if (!parsed) Push(0, kManifestCategory, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
  return parsed;
}

// Guards the recursion by depth and by name. The stack holds only the includes now being read, so
// a manifest may be included twice one after the other, but not inside itself.
bool ManifestInfo::EnterInclude(const std::string& name) {
  if (static_cast<int>(m_includes.size()) >= m_maxIncludeDepth ||
      std::find(m_includes.begin(), m_includes.end(), name) != m_includes.end()) {
    Push(0, kManifestCategory, "ManifestInfo::ReadDirectFileFromBuffer - include refused: %s", name.c_str());
    return false;
  }
  m_includes.push_back(name);
  return true;
}

// Must be called once for each EnterInclude that returned true, and not after a refusal.
void ManifestInfo::LeaveInclude() { m_includes.pop_back(); }

bool ManifestInfo::ReadDirectFileFromBuffer(char* text, int64_t length) {
  // Hashed before parsing, because GetItemTag writes NULs into the text. A parent's digest
  // therefore comes before those of its includes, and an empty text adds one as well.
  digests.push_back(Corvanta::Hash::MD5(text, length > 0 ? static_cast<size_t>(length) : 0));
  // An empty manifest is valid and just adds no items.
  if (length < 1 || text[0] == '\0') return true;
  // The item that attribute lines belong to. It is kept across an include, so attributes after the
  // include still go to the outer item.
  ManifestItem* current = nullptr;
  char* pos = text;
  char* const end = text + length;
  while (pos < end && *pos) {
    char* tag = nullptr;
    char* value = nullptr;
    size_t consumed = 0;
    if (!GetItemTag(pos, end, &tag, &value, &consumed)) {
      Push(0, kManifestCategory, "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed");
      return false;
    }
    pos += consumed;
    if (!tag) continue;
    if (String::CompareNoCase(tag, "version") == 0) {
      version = std::atoi(value);
      // Version 1 is refused outright; any other number is stored, and a later version line
      // overwrites it.
      if (version == 1) return false;
      continue;
    }
    if (String::CompareNoCase(tag, "manifest") == 0) {
      bool ok = false;
      if (IsHttp(value) || IsSafeManifestPath(value)) {
        std::string name = value;
        // Local names are made absolute so that two spellings of one file are recognized as the
        // same include.
        if (!IsHttp(value)) {
          char absolute[1024];
          if (Corvanta::File::GetAbsolutePath(value, absolute, sizeof absolute, false)) name = absolute;
        }
        if (EnterInclude(name)) {
          // Receives the value as written, since the absolute name serves only the include check.
          ok = ReadManifest(value);
          LeaveInclude();
        }
      }
      if (!ok) {
        Push(0, kManifestCategory, "ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed");
        return false;
      }
      continue;
    }
    if (String::CompareNoCase(tag, "manifest_partial") == 0) {
      bool ok = false;
      // The prefix keeps partial names apart from full manifest names in the include stack.
      if (EnterInclude(std::string("partial:") + value)) {
        // Resolve has not run yet, so the servers parsed so far are put in the list here for the
        // download to use.
        if (serverList->IsEmpty()) AddServersToList();
        if (serverList->IsEmpty() && ReadManifestFromUrl(value))
          ok = true;
        else
          ok = ReadIndirectFile(serverList, value);
        LeaveInclude();
      }
      if (!ok) {
        Push(0, kManifestCategory, "ManifestInfo::ReadDirectFileFromBuffer - manifest_partial tag failed");
        return false;
      }
      continue;
    }
    // The current item gets the first chance at a tag; only one it does not take can start a new
    // item.
    if (current && current->ParseAttribute(tag, value)) continue;
    current = GetItem(tag, value);
    // An unknown tag is logged but does not fail the manifest. With no current item, the lines
    // after it are tried as item tags until one fits.
    if (!current) Push(0, kManifestCategory, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed");
  }
  return true;
}

// Makes the item a tag opens, or returns null for an unknown tag or a refused file name. The
// pointer leads into the manifest's own maps, so it ends with Reset.
ManifestItem* ManifestInfo::GetItem(const char* tag, const char* name) {
  if (String::CompareNoCase(tag, "file") == 0) {
    // The name becomes a local path: it must stay inside the base folder.
    if (!IsSafeManifestPath(name)) return nullptr;
    int32_t key = FileStack_Streaming::GetFileKey(name);
    if (key == 0) return nullptr;
    FileItem item;
    item.itemName = name;
    char joined[1025];
    Corvanta::Path::Combine(joined, sizeof joined, baseFolder.c_str(), name);
    char absolute[1024];
    // If no absolute form can be had, the joined path is used as it is.
    if (!Corvanta::File::GetAbsolutePath(joined, absolute, sizeof absolute, false))
      Corvanta::String::Copy(absolute, joined, sizeof absolute);
    for (char* c = absolute; *c; ++c)
      if (*c == '\\') *c = '/';
    item.localPath = absolute;
    item.enabled = true;
    // A repeated file name replaces the earlier item completely, including its attributes.
    FileItem& stored = files[key] = std::move(item);
    return &stored;
  }
  if (String::CompareNoCase(tag, "server") == 0) {
    // Assigning a fresh item clears what an earlier server of this name had set; server paths and
    // parameters do the same.
    ServerItem& item = servers[name] = ServerItem();
    item.itemName = name;
    return &item;
  }
  if (String::CompareNoCase(tag, "serverpath") == 0) {
    ServerPathItem& item = serverPaths[name] = ServerPathItem();
    item.itemName = name;
    return &item;
  }
  if (String::CompareNoCase(tag, "parameter") == 0) {
    ParameterItem& item = parameters[name] = ParameterItem();
    item.itemName = name;
    return &item;
  }
  if (String::CompareNoCase(tag, "timeslot") == 0) {
    // Unlike a server, a repeated timeslot keeps its earlier values and the new attributes are
    // added to them; transports behave likewise.
    TimeslotItem& item = timeslots[name];
    item.itemName = name;
    return &item;
  }
  if (String::CompareNoCase(tag, "transport") == 0) {
    TransportItem& item = transports[name];
    item.itemName = name;
    return &item;
  }
  return nullptr;
}

bool ManifestInfo::ReadIndirectFile(Corvanta::URL::ServerList* list, const char* fileName) {
  // After a cancel the includes still to come fail here without starting a download.
  if (http.cancelled) return false;
  if (!fileName) fileName = "";
  // Outside an include this download is the whole walk.
  if (m_includes.empty()) m_walkStartMs = Corvanta::Time::GetTickMs();
  // The callback is shared with earlier downloads of the walk, so its state and timeout are set
  // anew.
  http.Reset();
  http.SetTimeoutMs(static_cast<int>(m_firstTimeoutMs));
  uint32_t delayMs = m_firstRetryDelayMs;
  bool valid = false;
  for (int attempt = 0; attempt < kIndirectAttempts && !valid; ++attempt) {
    // No download of the walk may end after the walk's limit.
    const uint32_t spent = Corvanta::Time::GetTickMs() - m_walkStartMs;
    if (spent >= m_walkLimitMs) {
      Push(0, kManifestCategory, "%s - Gave up on %s after %u ms", "ReadIndirectFile", fileName,
           static_cast<unsigned>(spent));
      break;
    }
    const uint32_t left = m_walkLimitMs - spent;
    // With 3000 ms left and a timeout of 5000, the timeout drops to 3000.
    if (static_cast<uint64_t>(http.timeoutMs) > left) http.SetTimeoutMs(static_cast<int>(left));
    if (Transport::DownloadFromServerList(list, fileName, &http, 1000)) {
      if (http.cancelled) {
        Push(0, kManifestCategory, "FileManifest::ReadIndirectFile - DownloadURL canceled");
        return false;
      }
      // The download call can report success while the HTTP result is an error, so the result is
      // tested separately.
      if (http.result != Corvanta::URL::URL_OK) {
        Push(http.result, kDownloadCategory, "%s - HTTP Download failed for %s. Error Code: %d", "ReadIndirectFile",
             fileName, static_cast<int>(http.result));
      } else if (ValidateMD5(fileName, http.body.data(), http.body.size())) {
        valid = true;
        break;
      } else {
        Push(0, kManifestCategory, "%s - MD5 validation failed for %s", "ReadIndirectFile", fileName);
      }
    }
    // The body of a failed try must go, or the next try's data would be added to it.
    http.body.clear();
    http.received = 0;
    // Only a timeout earns a longer one next time: it doubles up to the maximum, and the loop's
    // start cuts it to the time left.
    if (http.result == Corvanta::URL::URL_TIMEOUT)
      http.SetTimeoutMs(static_cast<int>(std::min<uint64_t>(uint64_t(http.timeoutMs) * 2, m_maxTimeoutMs)));
    const uint32_t elapsed = Corvanta::Time::GetTickMs() - m_walkStartMs;
    // Waits no longer than the walk has left. A first delay of 100 ms would give pauses of 100,
    // 200, 400 and so on.
    Corvanta::Thread::Sleep(elapsed < m_walkLimitMs ? std::min(delayMs, m_walkLimitMs - elapsed) : 0);
    delayMs *= 2;
  }
  if (!valid) {
    // The result can be fine here when each body failed its MD5 check, hence the separate message.
    if (http.result != Corvanta::URL::URL_OK)
      Push(http.result, kManifestCategory, "FileManifest::ReadIndirectFile - DownloadURL failed - %s", fileName);
    else
      Push(http.result, kManifestCategory, "FileManifest::ReadIndirectFile - DownloadURL failed with no error");
    return false;
  }
  // Included manifests reuse the callback, so parse a copy.
  std::string text = http.body;
  return ReadDirectFileFromBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// Takes the expected digest from the file name: the 32 hex digits after its last dash. Anything
// behind them, such as an extension, is ignored. "list-abc.txt" has 7 characters after the dash,
// too few for a digest, so it is accepted with a warning.
bool ManifestInfo::ValidateMD5(const char* fileName, const char* data, size_t length) {
  std::string name = fileName ? fileName : "";
  // The folder is cut off first, so a dash in a folder name is not taken for the digest's.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  size_t dash = name.rfind('-');
  if (dash == std::string::npos || name.size() - dash - 1 < 32) {
    Push(0, kManifestCategory, "%s - Warning, failed to find MD5 from %s", "ValidateMD5", name.c_str());
    return true;
  }
  const char* digits = name.c_str() + dash + 1;
  uint8_t expected[16];
  // Two digits make one byte, high half first: "a7" becomes 0xA7.
  for (int i = 0; i < 16; ++i)
    expected[i] = static_cast<uint8_t>(Corvanta::Hash::HexValue(digits[2 * i]) << 4 |
                                       Corvanta::Hash::HexValue(digits[2 * i + 1]));
  uint8_t actual[16];
  Corvanta::Hash::MD5(actual, data, length);
  return std::memcmp(expected, actual, 16) == 0;
}

bool ManifestInfo::WriteManifest(const char* path) {
  Corvanta::File::Handle* handle = nullptr;
  if (!Corvanta::File::Open(path, Corvanta::File::MODE_UPDATE_NEW, &handle)) return false;
  bool ok = true;
  // After the first failure the later calls do nothing, so the code still runs on to Close and
  // reports the failure.
  auto write = [&](const char* text) {
    if (!ok) return;
    int32_t count = static_cast<int32_t>(std::strlen(text));
    if (count == 0) return;
    int32_t expected = count;
    // Write changes `count` to what it wrote, so a short write shows as a difference from
    // `expected`.
    ok = Corvanta::File::Write(handle, text, &count) && count == expected;
  };
  char line[1024];
  std::snprintf(line, sizeof line, "version=%d\r\n", version);
  write(line);
  auto writeItem = [&](const ManifestItem& item) {
    // Each item is written through this buffer, so its text is bounded by 1024 bytes; an item that
    // writes nothing is skipped.
    char buffer[1024] = "";
    item.Write(buffer, sizeof buffer);
    write(buffer);
  };
  for (const auto& [name, item] : transports) writeItem(item);
  for (const auto& [name, item] : servers) writeItem(item);
  for (const auto& [name, item] : serverPaths) writeItem(item);
  for (const auto& [key, item] : files) writeItem(item);
  Corvanta::File::Close(handle);
  return ok;
}

// Empties the parsed items, digests and cached hash. The base folder, the server list and
// loadedFromCache are kept.
void ManifestInfo::Reset() {
  servers.clear();
  timeslots.clear();
  serverPaths.clear();
  parameters.clear();
  transports.clear();
  files.clear();
  digests.clear();
  hash.clear();
  version = 0;
  http.Reset();
}

// Links the items by name once the whole manifest is read, so they may appear in any order. It
// goes on after a missing name and reports the failure at the end.
bool ManifestInfo::Resolve() {
  bool result = true;
  AddServersToList();
  for (auto& [key, file] : files) {
    // Files of size 0 are left unresolved and cannot fail the manifest.
    if (file.size == 0) continue;
    if (!file.path.empty()) {
      auto found = serverPaths.find(file.path);
      if (found != serverPaths.end()) {
        // Replaces the server path's name with its value, so GetFileUrl can join it directly.
        file.path = found->second.path;
      } else {
        // A written manifest holds resolved paths: a server path's value
        // counts as resolved already, so the fallback copy loads again.
        const std::string& written = file.path;
        bool resolved = std::any_of(serverPaths.begin(), serverPaths.end(),
                                    [&written](const auto& entry) { return entry.second.path == written; });
        if (!resolved) result = false;
      }
    }
    if (!file.transportItem.empty()) {
      auto found = transports.find(file.transportItem);
      if (found != transports.end())
        file.transport = &found->second.values;
      else if (version >= 2)
        result = false;
    }
  }
  for (auto& [name, server] : servers) {
    for (const std::string& id : server.timeslotIds) {
      auto found = timeslots.find(id);
      if (found == timeslots.end()) {
        result = false;
        continue;
      }
      AddTimeslot(&server.schedule, found->second);
    }
  }
  return result;
}

void ManifestInfo::AddServersToList() {
  for (const auto& [name, server] : servers) serverList->AddServer(server.location.c_str());
}

// Draws a server at random, weighted by its usage at this time of day. Usages of 3 and 5 give
// running totals of 3 and 8 and an r from 0 to 7: 0 to 2 picks the first, 3 to 7 the second. Empty
// when no server has any usage.
std::string ManifestInfo::ChooseServer(const std::vector<std::string>& names) {
  const int64_t now = Corvanta::Time::GetTimeOfDay().Ns();
  std::vector<ServerItem*> candidates;
  if (names.empty()) {
    for (auto& [name, server] : servers) candidates.push_back(&server);
  } else {
    for (const std::string& name : names) {
      // Names the manifest does not know are passed over.
      auto found = servers.find(name);
      if (found != servers.end()) candidates.push_back(&found->second);
    }
  }
  constexpr size_t kDrawSize = 5;
  std::vector<std::pair<ServerItem*, int64_t>> draw;
  int64_t total = 0;
  for (ServerItem* server : candidates) {
    // Only the first five usable candidates take part; those with no usage do not fill a place.
    if (draw.size() == kDrawSize) break;
    int usage = server->UsageAt(now);
    if (usage <= 0) continue;
    total += usage;
    draw.emplace_back(server, total);
  }
  if (total <= 0) return {};
  // The 64-bit total is capped to fit Next's int parameter.
  int r = random->Next(static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
  for (auto& [server, running] : draw) {
    if (running > r) {
      // Counted for GetServerState, which lists only servers that have been drawn.
      ++server->useCount;
      return server->location;
    }
  }
  return {};
}

std::string ManifestInfo::GetFileUrl(int32_t fileKey) {
  auto found = files.find(fileKey);
  if (found == files.end() || !found->second.enabled) return {};
  // The three pieces are joined as they stand, with no separator added, so the slashes must
  // already be in them.
  return ChooseServer(found->second.validServers) + found->second.path + found->second.name;
}

// Visits enabled files with a size and updates their remotePath on the way. Returns false as soon
// as the callback does, leaving the rest unvisited.
bool ManifestInfo::EnumerateFiles(FileEnumerator callback, void* user) {
  for (auto& [key, file] : files) {
    if (!file.enabled || file.size == 0) continue;
    file.remotePath = file.path + file.name;
    FileRecord record{file.localPath, file.remotePath, file.flags, file.size};
    if (!callback(user, record)) return false;
  }
  return true;
}

std::vector<FileRecord> ManifestInfo::ListFiles() {
  std::vector<FileRecord> records;
  EnumerateFiles(
      [](void* user, const FileRecord& record) {
        static_cast<std::vector<FileRecord>*>(user)->push_back(record);
        return true;
      },
      &records);
  return records;
}

std::vector<std::string> ManifestInfo::ListLocalPaths() {
  std::vector<std::string> paths;
  for (const auto& [key, file] : files)
    if (file.enabled && file.size > 0) paths.push_back(file.localPath);
  return paths;
}

std::vector<std::string> ManifestInfo::ListDirectory(const char* folder) {
  std::vector<std::string> names;
  const std::string prepared = AbsoluteFolder(folder);
  if (prepared.empty()) return names;
  for (const auto& [key, file] : files) {
    if (!file.enabled || file.size <= 0) continue;
    size_t cut = file.localPath.rfind('/');
    if (cut == std::string::npos) continue;
    // Compares the whole folder part, so files in deeper folders are not listed. Case is ignored.
    if (String::CompareNoCase(file.localPath.substr(0, cut + 1).c_str(), prepared.c_str()) == 0)
      names.push_back(file.localPath.substr(cut + 1));
  }
  return names;
}

std::vector<std::string> ManifestInfo::ListSubdirectories(const char* folder) {
  std::vector<std::string> folders;
  const std::string prepared = AbsoluteFolder(folder);
  if (prepared.empty()) return folders;
  for (const auto& [key, file] : files) {
    if (!file.enabled || file.size == 0) continue;
    // Compares only the first prepared.size() characters, which makes this a prefix test.
    if (String::CompareNoCase(file.localPath.c_str(), prepared.c_str(), prepared.size()) != 0) continue;
    // For "/data/" and "/data/maps/a.bin" this leaves "maps/a.bin", whose directory part is then
    // listed once.
    std::string rest = file.localPath.substr(prepared.size());
    char directory[1024];
    Corvanta::Path::Split(rest.c_str(), directory, sizeof directory, nullptr, 0);
    // Files directly in the folder have no directory part and add nothing.
    if (directory[0] && std::find(folders.begin(), folders.end(), directory) == folders.end())
      folders.emplace_back(directory);
  }
  return folders;
}

// Searches file by file, ignoring case, and skips disabled files; GetExcludedFile finds those by
// key.
FileItem* ManifestInfo::FindFile(const char* itemName) {
  if (!itemName) return nullptr;
  for (auto& [key, file] : files)
    if (file.enabled && String::CompareNoCase(file.itemName.c_str(), itemName) == 0) return &file;
  return nullptr;
}

void ManifestInfo::SetFileEnabled(int32_t fileKey, bool enabled) {
  auto found = files.find(fileKey);
  if (found != files.end()) found->second.enabled = enabled;
}

FileItem* ManifestInfo::GetExcludedFile(int32_t fileKey) {
  auto found = files.find(fileKey);
  return found != files.end() && !found->second.enabled ? &found->second : nullptr;
}

const Transport::TransportValues* ManifestInfo::GetFileTransport(int32_t fileKey) {
  auto found = files.find(fileKey);
  return found != files.end() ? found->second.transport : nullptr;
}

const Transport::TransportValues* ManifestInfo::GetTransport(const char* name) {
  auto found = transports.find(name ? name : "");
  return found != transports.end() ? &found->second.values : nullptr;
}

// Enables a file only if each of its tags is in the list. Tags {a, b} against the list {a} disable
// it, while a file without tags is always enabled. This overwrites earlier SetFileEnabled choices.
void ManifestInfo::ApplyTags(const std::vector<std::string>& tags) {
  for (auto& [key, file] : files) {
    file.enabled = std::all_of(file.tags.begin(), file.tags.end(), [&](const std::string& tag) {
      return std::find(tags.begin(), tags.end(), tag) != tags.end();
    });
  }
}

// Matches servers whose location is the start of the URL, ignoring case. The key only has to name
// an enabled file, and servers that do not allow deactivation stay active.
void ManifestInfo::DeactivateServer(const char* url, int32_t fileKey) {
  auto found = files.find(fileKey);
  if (!url || found == files.end() || !found->second.enabled) return;
  for (auto& [name, server] : servers)
    if (String::CompareNoCase(url, server.location.c_str(), server.location.size()) == 0 && server.canDeactivate > 0)
      server.active = false;
}

// Takes the limit of the first server whose location starts the URL; an unknown URL or a missing
// or disabled file gets 10.
int ManifestInfo::GetMaxRetry(const char* url, int32_t fileKey) {
  auto found = files.find(fileKey);
  if (!url || found == files.end() || !found->second.enabled) return 10;
  for (const auto& [name, server] : servers)
    if (String::CompareNoCase(url, server.location.c_str(), server.location.size()) == 0) return server.maxRetry;
  return 10;
}

std::string ManifestInfo::GetServerState() {
  char text[1024];
  // With a rate of 1200 and server s1 drawn three times and still active, the result is
  // "b,1200,s1,3,1".
  std::snprintf(text, sizeof text, "b,%d", g_rateSource ? g_rateSource() : 0);
  std::string state = text;
  for (const auto& [name, server] : servers) {
    if (server.useCount <= 0) continue;
    std::snprintf(text, sizeof text, ",%s,%d,%d", server.itemName.c_str(), server.useCount, server.active ? 1 : 0);
    state += text;
  }
  return state;
}

// Joins the digests in reading order with ";", so two of them give 32 + 1 + 32 = 65 characters.
// The result is cached until Reset, so digests added after the first call do not show.
std::string ManifestInfo::GetManifestHash() {
  if (!hash.empty() || digests.empty()) return hash;
  for (const Corvanta::Hash::MD5Digest& digest : digests) {
    char hex[33];
    Corvanta::Hash::DigestToHex(digest.data(), hex, sizeof hex);
    hash += hex;
    hash += ';';
  }
  // Removes the last ";"; the early return above ensures that there is one.
  hash.pop_back();
  return hash;
}

std::string ManifestInfo::GetParameter(const char* name) {
  auto found = parameters.find(name ? name : "");
  return found != parameters.end() ? found->second.value : std::string();
}

// The name must not be null, as it becomes the map key; a null value is stored as empty text.
void ManifestInfo::SetParameter(const char* name, const char* value) {
  ParameterItem& item = parameters[name];
  item.itemName = name;
  item.value = value ? value : "";
}

void ManifestInfo::SetParameter(const char* name, int value) {
  // Enough for the longest int, "-2147483648", which needs 12 bytes with its NUL.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  SetParameter(name, text);
}

void ManifestInfo::SetServerPath(const char* name, const char* path) {
  ServerPathItem& item = serverPaths[name];
  item.itemName = name;
  item.path = path ? path : "";
}

void ManifestInfo::SetTransport(const char* name, const Transport::TransportValues& values) {
  TransportItem& item = transports[name];
  item.itemName = name;
  item.values = values;
}

void ManifestInfo::SetFile(int32_t fileKey, const FileItem& item) {
  FileItem copy = item;
  // A transport or server path that bears the file's own name takes precedence over what the item
  // brought along.
  if (transports.count(item.itemName)) copy.transportItem = item.itemName;
  if (serverPaths.count(item.itemName)) copy.path = item.itemName;
  files[fileKey] = std::move(copy);
}

void ManifestInfo::SetFileTransportItem(const char* fileName, const char* transportName) {
  auto found = files.find(FileStack_Streaming::GetFileKey(fileName));
  // Changes only the name; the transport pointer that GetFileTransport returns is not updated
  // here.
  if (found != files.end()) found->second.transportItem = transportName ? transportName : "";
}

void ManifestInfo::SetFilePath(const char* fileName, const char* path) {
  auto found = files.find(FileStack_Streaming::GetFileKey(fileName));
  if (found != files.end()) found->second.path = path ? path : "";
}

void ManifestInfo::SetServer(const char* name, const ServerItem& item) {
  servers[name] = item;
  serverList->AddServer(item.location.c_str());
}

void ManifestInfo::RemoveFile(int32_t fileKey) { files.erase(fileKey); }

// The buffer must come from malloc or a relative, because it goes to std::free.
bool ManifestInfo::FreeBuffer(void* buffer) {
  std::free(buffer);
  return true;
}

namespace {
// Guards the global pointer only, not the manifest's contents; the streamed file queries lock the
// storage's manifest mutex for those.
std::mutex g_manifestMutex;
ManifestInfo* g_manifest = nullptr;
}  // namespace

ManifestInfo* GetManifest() {
  std::lock_guard<std::mutex> guard(g_manifestMutex);
  if (!g_manifest) g_manifest = new ManifestInfo;
  return g_manifest;
}

// Pointers from earlier GetManifest calls dangle after this, and the next call makes a new, empty
// manifest.
void DestroyGlobalManifest() {
  std::lock_guard<std::mutex> guard(g_manifestMutex);
  delete g_manifest;
  g_manifest = nullptr;
}

bool LoadManifest(const char* pathOrUrl, const char* baseFolder, const char* fallbackPath) {
  return GetManifest()->LoadManifest(pathOrUrl, baseFolder, fallbackPath);
}

bool EnumerateManifestFiles(FileEnumerator callback, void* user) {
  return GetManifest()->EnumerateFiles(callback, user);
}
std::vector<FileRecord> ListManifestFiles() { return GetManifest()->ListFiles(); }
std::vector<std::string> ListManifestDirectory(const char* folder) { return GetManifest()->ListDirectory(folder); }
std::vector<std::string> ListManifestLocalPaths() { return GetManifest()->ListLocalPaths(); }
std::vector<std::string> ListManifestSubdirectories(const char* folder) {
  return GetManifest()->ListSubdirectories(folder);
}
std::string GetManifestServerState() { return GetManifest()->GetServerState(); }
std::string GetManifestHash() { return GetManifest()->GetManifestHash(); }

}  // namespace Corvanta::Streaming
