/*
 * Records when container entries were last used, favouring large ones, and keeps that record on
 * disk across runs. ContainerLRU::Init reads the status file, builds the shards and loads either
 * all of them or just the current one, moving on to the next shard if the last run changed it.
 * Touch passes on keys that belong to the current shard, and the shard keeps a bounded table
 * ordered by size and key prefix under its own mutex. SaveStatus, which the destructor also calls,
 * writes the status and then the shards that hold a table. Access times in the tables are minutes,
 * while the interface and the status file use seconds.
 */
#include "kavo/container/ContainerLRU.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "base/log/crv/Record.h"
#include "base/string/LittleEndian.h"
#include "kavo/ConfigEntries.h"
#include "kavo/Path.h"
#include "kavo/Timestamp.h"
#include "qhl_shmem/SharedFile.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "ContainerLRU";
constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// Puts the first byte highest, so comparing the numbers orders keys as comparing their first four
// bytes does. Prune depends on this for its binary search. Bytes 12 34 56 78 give 0x12345678.
uint32_t Prefix(const Key& key) {
  return uint32_t{key.bytes[0]} << 24 | uint32_t{key.bytes[1]} << 16 | uint32_t{key.bytes[2]} << 8 | key.bytes[3];
}

// Size comes first, so the smallest entry sits at index 0, where Update evicts. The access time
// takes no part, which lets a candidate with time 0 find its entry and lets the time change
// without moving it.
bool Less(const LRUEntry& a, const LRUEntry& b) {
  return a.size != b.size ? a.size < b.size : a.keyPrefix < b.keyPrefix;
}

// The folder the files live in: the directory, or its branch folder, which is
// made when named.
bool Folder(const ContainerLRUSettings& s, std::string* folder) {
  if (s.branch.empty()) {
    *folder = s.directory;
    return !s.directory.empty();
  }
  char joined[kMaxNativePath + 1];
  if (JoinPath(joined, s.directory.c_str(), s.branch.c_str()) == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "malformed base path '%s'").AddString(s.directory.c_str()).Emit();
    return false;
  }
  qhl::MakeSharedFolder(joined);
  *folder = joined;
  return true;
}

// getline removes just the newline, so the carriage return of a CRLF file has to be taken off
// here.
void StripLine(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  line.erase(0, start);
}

// Returns false for a malformed value alone. A missing entry is a success with *present false and
// *seconds untouched, so callers keep their default.
bool ReadTime(const ConfigEntries& entries, const char* name, bool* present, uint32_t* seconds) {
  const ConfigEntry* e = entries.Find(name);
  *present = e != nullptr && !e->values.empty();
  if (!*present) return true;
  // A plain 0 stands for no time and bypasses the timestamp parser.
  if (e->values[0] == "0") {
    *seconds = 0;
    return true;
  }
  const char* cursor = e->values[0].c_str();
  // The whole value must be consumed, so trailing text after a good timestamp is an error.
  return ParseTimestamp(&cursor, seconds) && *cursor == '\0';
}

// The whole file, opened beneath its folder without following a link.
bool ReadSharedFile(const std::string& path, std::istringstream* in) {
  const int fd = qhl::OpenSharedFile(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string bytes;
  char buffer[8192];
  ssize_t n;
  // The loop ends with n at 0 for end of file or negative for a real error, and the check after
  // the close relies on that. An interrupted read is tried again.
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) return false;
  in->str(bytes);
  return true;
}

// Writes under a temporary name of its own and renames, so that a reader
// never sees half a file and two savers never write into one file.
bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
  // The process id separates processes and the counter separates savers within one process.
  static std::atomic<uint32_t> counter{0};
  const std::string temporary = path + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
  int fd = qhl::OpenSharedFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0 && errno == EEXIST) {  // left by a dead process of the same id
    ::unlink(temporary.c_str());
    fd = qhl::OpenSharedFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  }
  if (fd < 0) return false;
  bool ok = true;
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
  // of 0 counts as failure, since retrying it could loop forever.
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The close stands first in the condition so that the descriptor is released even after a failed
  // write, and a close error also fails the save.
  ok = ::close(fd) == 0 && ok;
  // On failure the temporary file is removed and the previous file at the path stays as it was.
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

using Corvanta::LittleEndian::Load32;

std::string Line(const char* name, uint32_t value) { return std::string(name) + " = " + std::to_string(value) + "\n"; }
std::string TimeLine(const char* name, uint32_t seconds) {
  char text[32];
  return std::string(name) + " = " + FormatTimestamp(text, seconds) + "\n";
}

}  // namespace

// Undoes Prefix: the result has just the four bytes that the table stores, not the full key.
Key LRUEntry::ToKey() const {
  const uint8_t bytes[4] = {static_cast<uint8_t>(keyPrefix >> 24), static_cast<uint8_t>(keyPrefix >> 16),
                            static_cast<uint8_t>(keyPrefix >> 8), static_cast<uint8_t>(keyPrefix)};
  return Key(bytes, 4);
}

// --- shard ------------------------------------------------------------------

LRUShard::LRUShard(const ContainerLRUSettings& settings, uint32_t index) : settings_(settings), index_(index) {}

// The constants split the modulus as 48271 * 44488 + 3399. For seed 44488 the difference is 0 -
// 3399, and adding the modulus gives 2147480248, which equals 48271 * 44488. Seed 0 would map to
// itself, so it must stay out.
uint32_t LRUShard::NextSeed(uint32_t seed) {
  // Schrage's method: 48271 * seed mod (2^31 - 1) without overflow.
  const int64_t next = 48271 * static_cast<int64_t>(seed % 44488) - 3399 * static_cast<int64_t>(seed / 44488);
  return static_cast<uint32_t>(next < 0 ? next + kModulus : next);
}

// Returns a uniform number from 0 to 1000. The limit is 2147483338, so the top 308 values are
// redrawn; keeping them would favour small results. With a seed of 0 the loop would not end. It
// changes the seed, so the caller holds the mutex.
uint32_t LRUShard::Draw() {
  // The generator gives 1 .. 2^31 - 2; values past the last whole run of 1001 are redrawn.
  constexpr uint32_t kLimit = (kModulus - 1) / 1001 * 1001;
  for (;;) {
    seed_ = NextSeed(seed_);
    const uint32_t value = seed_ - 1;
    if (value < kLimit) return value % 1001;
  }
}

Error LRUShard::GetPath(std::string* path) const {
  std::string folder;
  if (!Folder(settings_, &folder)) return E_INVALID_ARGUMENT;
  char joined[kMaxNativePath + 1];
  if (JoinPath(joined, folder.c_str(), "lru_shard_") == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "malformed base path '%s'").AddString(folder.c_str()).Emit();
    return E_INVALID_ARGUMENT;
  }
  // The length is measured before the shard number is added. Shard 3 ends up as lru_shard_3 in the
  // folder.
  if (std::strlen(joined) >= 1009) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "shard file path too long").Emit();
    return E_INVALID_ARGUMENT;
  }
  *path = std::string(joined) + std::to_string(index_);
  return E_SUCCESS;
}

// Starts the counters and the time anew but keeps the entries.
void LRUShard::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  time_ = Now() / 60;
  hits_ = 0;
  updates_ = 0;
}

void LRUShard::Drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapping with an empty vector gives the memory back, which clear() would not promise.
  std::vector<LRUEntry>().swap(table_);
  count_ = 0;
}

// Table, count and counters are replaced after the header and all entries have been read, so a bad
// file leaves them as they were.
Error LRUShard::Load() {
  std::string path;
  const Error formed = GetPath(&path);
  if (formed != E_SUCCESS) return formed;
  std::lock_guard<std::mutex> lock(mutex_);
  // A file that is missing or not readable starts an empty shard and is not an error.
  if (::access(path.c_str(), R_OK) != 0) {
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "initializing LRU table shard %d").AddUInt(index_).Emit();
    // The table has its full size from the start and count_ marks the used front part, so Update
    // can insert without allocating.
    table_.assign(settings_.tableSize, LRUEntry{});
    count_ = 0;
    time_ = Now() / 60;
    hits_ = updates_ = 0;
    return E_SUCCESS;
  }
  std::istringstream in;
  if (!ReadSharedFile(path, &in)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error opening shard file '%s'").AddString(path.c_str()).Emit();
    return E_IO_ERROR;
  }
  ConfigEntries header;
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    StripLine(line);
    // The blank line ends the text header. Reading must stop exactly here because the binary
    // entries follow directly.
    if (line.empty()) {
      ended = true;
      break;
    }
    if (line[0] == '#') continue;
    if (line.find('=') == std::string::npos || !header.ParseLine(line.c_str())) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error in shard file '%s'").AddString(path.c_str()).Emit();
      return E_INTERNAL_DATA_ERROR;
    }
  }
  uint32_t version = 0, count = 0, hits = 0, updates = 0, seed = 0;
  if (!ended) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid header in shard file '%s'").AddString(path.c_str()).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  if (!GetConfigUInt(header, "version", &version, 0) || version != 1) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "version mismatch in shard file '%s'").AddString(path.c_str()).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  if (!GetConfigUInt(header, "count", &count, 0) || !GetConfigUInt(header, "num-hits", &hits, 0) ||
      !GetConfigUInt(header, "num-updates", &updates, 0)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid header in shard file '%s'").AddString(path.c_str()).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  bool present = false;
  uint32_t seconds = 0;
  if (!ReadTime(header, "time", &present, &seconds)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid in time header of shard file '%s'")
        .AddString(path.c_str())
        .Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  if (!present || seconds == 0) seconds = Now();
  // Brings the seed into 1 .. 2^31 - 2, the range the generator needs.
  if (GetConfigUInt(header, "seed", &seed, 0)) {
    seed %= kModulus;
    seed_ = seed == 0 ? 1 : seed;
  }
  // Checked before the count sizes the buffer and indexes the table.
  if (count > settings_.tableSize) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid entry count (%d) in header of shard file '%s'")
        .AddUInt(count)
        .AddString(path.c_str())
        .Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  std::vector<unsigned char> raw(size_t{count} * 12);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (static_cast<size_t>(in.gcount()) != raw.size()) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "truncated shard file '%s'").AddString(path.c_str()).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  table_.assign(settings_.tableSize, LRUEntry{});
  for (uint32_t i = 0; i < count; ++i) {
    // An entry takes 12 bytes: size, key prefix, last access. Entry 1 therefore has its size at
    // byte 12, its prefix at 16 and its time at 20.
    table_[i] = {Load32(&raw[i * 12]), Load32(&raw[i * 12 + 4]), Load32(&raw[i * 12 + 8])};
  }
  // Bytes from outside: keep the table's order whatever the file held.
  std::sort(table_.begin(), table_.begin() + count, Less);
  count_ = count;
  hits_ = hits;
  updates_ = updates;
  time_ = seconds / 60;
  return E_SUCCESS;
}

Error LRUShard::Save() {
  std::string path;
  const Error formed = GetPath(&path);
  if (formed != E_SUCCESS) return formed;
  std::lock_guard<std::mutex> lock(mutex_);
  // Advancing the seed before writing it means the next run does not repeat this run's first draw.
  seed_ = NextSeed(seed_);
  std::string bytes = "# Shard file\nversion = 1\n";
  bytes += Line("count", count_) + Line("num-hits", hits_) + Line("num-updates", updates_) + Line("seed", seed_);
  // Minutes become seconds for the text form. A time of 0 is left out, and Load then uses the
  // current time.
  if (time_ != 0) bytes += TimeLine("time", time_ * 60);
  bytes += "\n";
  // The field order must match the offsets that Load reads.
  for (uint32_t i = 0; i < count_; ++i) {
    Corvanta::LittleEndian::Append32(bytes, table_[i].size);
    Corvanta::LittleEndian::Append32(bytes, table_[i].keyPrefix);
    Corvanta::LittleEndian::Append32(bytes, table_[i].lastAccess);
  }
  return WriteFileAtomically(path, bytes) ? E_SUCCESS : E_IO_ERROR;
}

// Returns true if the entry was stored or its time renewed. Entries below largeFileSize are
// sampled in proportion to size, and new ones must pass a second draw. With a limit of 1000000, a
// size of 250000 has weight 250 and passes a draw in 251 of 1001 cases, so a new entry gets in
// about 6 times in 100.
bool LRUShard::Update(const Key& key, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (table_.empty() && settings_.tableSize != 0) return false;  // not loaded
  uint32_t weight = 1000;
  // With a limit of 0 this is false for any size, so the division below cannot divide by zero.
  if (size < settings_.largeFileSize) {
    const uint32_t draw = Draw();
    weight = static_cast<uint32_t>(size * 1000 / settings_.largeFileSize);
    if (weight < draw) return false;
  }
  ++hits_;
  // The size is cut to 32 bits. Prune and GetLastAccess cut it the same way, so their comparisons
  // still match.
  const LRUEntry candidate{static_cast<uint32_t>(size), Prefix(key), 0};
  LRUEntry* begin = table_.data();
  uint32_t place = static_cast<uint32_t>(std::lower_bound(begin, begin + count_, candidate, Less) - begin);
  const bool known =
      place < count_ && table_[place].size == candidate.size && table_[place].keyPrefix == candidate.keyPrefix;
  if (!known) {
    // Full weight skips the draw, as no draw exceeds 1000.
    if (weight <= 999 && weight < Draw()) return false;
    if (count_ == settings_.tableSize) {
      // A table size of 0 also ends here, because place is then 0.
      if (place == 0) return false;  // smaller than everything kept
      // Drops entry 0, the smallest, and closes the gap up to the insertion point. With place 3,
      // entries 1 and 2 move to 0 and 1 and the candidate goes to index 2.
      std::memmove(begin, begin + 1, sizeof(LRUEntry) * (place - 1));
      --place;
    } else {
      std::memmove(begin + place + 1, begin + place, sizeof(LRUEntry) * (count_ - place));
      ++count_;
    }
    table_[place] = candidate;
  }
  ++updates_;
  table_[place].lastAccess = Now() / 60;
  return true;
}

// Drops entries for which no listed key has the same prefix and size with flags of 0. The keys
// must be sorted, with infos and found running parallel to them. Marks in found are set but not
// cleared here, so the caller zeroes it first.
bool LRUShard::Prune(const Key* keys, const LRUKeyInfo* infos, uint8_t* found, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  for (uint32_t e = 0; e < count_; ++e) {
    LRUEntry& entry = table_[e];
    // Keys are in key order, so those sharing a four-byte prefix are adjacent.
    const Key* first = std::lower_bound(keys, keys + count, entry.keyPrefix,
                                        [](const Key& k, uint32_t prefix) { return Prefix(k) < prefix; });
    bool keep = false;
    // Goes through all keys with the prefix without stopping at a match, so that each matching key
    // is marked in found.
    for (const Key* k = first; k < keys + count && Prefix(*k) == entry.keyPrefix; ++k) {
      const LRUKeyInfo& info = infos[k - keys];
      if (static_cast<uint32_t>(info.size) == entry.size && info.flags == 0) {
        keep = true;
        if (found) found[k - keys] = 1;
      }
    }
    if (!keep) {
      // Zeroing marks the entry for removal; the table is closed up once, after the loop.
      entry = LRUEntry{};
      changed = true;
    }
  }
  if (changed) {
    // Moves the remaining entries forward in their old order, so the table stays sorted for the
    // binary searches.
    uint32_t out = 0;
    for (uint32_t e = 0; e < count_; ++e) {
      const LRUEntry& entry = table_[e];
      if (entry.size != 0 || entry.keyPrefix != 0 || entry.lastAccess != 0) table_[out++] = entry;
    }
    for (uint32_t e = out; e < count_; ++e) table_[e] = LRUEntry{};
    count_ = out;
  }
  return changed;
}

// Returns seconds, or 0 for an unknown entry or an empty table. Times are kept in whole minutes,
// so the result can be up to 59 seconds early.
uint32_t LRUShard::GetLastAccess(const Key& key, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const LRUEntry candidate{static_cast<uint32_t>(size), Prefix(key), 0};
  const LRUEntry* begin = table_.data();
  const LRUEntry* it = std::lower_bound(begin, begin + count_, candidate, Less);
  if (it == begin + count_ || it->size != candidate.size || it->keyPrefix != candidate.keyPrefix) return 0;
  return it->lastAccess * 60;
}

// --- LRU --------------------------------------------------------------------

ContainerLRU::ContainerLRU(const ContainerLRUSettings& settings) : settings_(settings) {
  // Settings come from configuration: keep them within what the files and a key byte can address.
  uint32_t shards = std::clamp<uint32_t>(settings_.numShards, 1, kMaxShards);
  while (shards & (shards - 1)) shards &= shards - 1;  // down to a power of 2
  // Clearing the lowest set bit until one remains turns 12 into 8, and the clamp has already
  // raised 0 to 1. A power of 2 lets a key byte be masked to a shard number.
  settings_.numShards = shards;
  settings_.tableSize = std::min(settings_.tableSize, kMaxTableSize);
}

// A save error is dropped here, so a caller who needs the result must call SaveStatus first.
ContainerLRU::~ContainerLRU() { SaveStatus(); }

Error ContainerLRU::StatusPath(std::string* path) const {
  std::string folder;
  char joined[kMaxNativePath + 1];
  if (!Folder(settings_, &folder) || JoinPath(joined, folder.c_str(), "lru_status") == nullptr) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "malformed base path '%s'").AddString(settings_.directory.c_str()).Emit();
    return E_INVALID_ARGUMENT;
  }
  *path = joined;
  return E_SUCCESS;
}

// Reads the file once. Values go into local copies and are committed together after the checks, so
// an error leaves the object unloaded with its old settings.
Error ContainerLRU::LoadStatus() {
  if (loaded_) return E_SUCCESS;
  std::string path;
  const Error formed = StatusPath(&path);
  if (formed != E_SUCCESS) return formed;
  if (::access(path.c_str(), R_OK) != 0) {
    CRV_LOG(crv::log::LEVEL_INFO, kChannel, "initializing LRU status").Emit();
    time_ = resetTime_ = Now();
    loaded_ = true;
    return E_SUCCESS;
  }
  std::istringstream in;
  if (!ReadSharedFile(path, &in)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error opening status file '%s'").AddString(path.c_str()).Emit();
    return E_IO_ERROR;
  }
  ConfigEntries entries;
  std::string line;
  while (std::getline(in, line)) {
    StripLine(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.find('=') == std::string::npos || !entries.ParseLine(line.c_str())) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error in status file '%s'").AddString(path.c_str()).Emit();
      return E_INTERNAL_DATA_ERROR;
    }
  }
  uint32_t version = 0;
  if (!GetConfigUInt(entries, "version", &version, 0) || version != 1) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "version mismatch in status file '%s'").AddString(path.c_str()).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  // The values from the file replace the configured ones, so shard count and table size keep
  // matching the shard files already on disk.
  ContainerLRUSettings s = settings_;
  uint32_t shardIndex = shardIndex_, hits = hits_.load();
  GetConfigUInt(entries, "num-shards", &s.numShards, 0);
  GetConfigUInt(entries, "table-size", &s.tableSize, 0);
  GetConfigUInt(entries, "large-file-size", &s.largeFileSize, 0);
  GetConfigUInt(entries, "shard-index", &shardIndex, 0);
  GetConfigUInt(entries, "num-hits", &hits, 0);
  bool present = false;
  uint32_t time = time_.load(), resetTime = resetTime_;
  if (!ReadTime(entries, "time", &present, &time)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid time status file '%s'").AddString(path.c_str()).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  if (!ReadTime(entries, "reset-time", &present, &resetTime)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "invalid reset time status file '%s'").AddString(path.c_str()).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  // Shards are chosen with a mask of numShards - 1. With 6 shards the mask 5 would give 0, 1, 4
  // and 5, and shards 2 and 3 would get no keys.
  if (s.numShards == 0 || (s.numShards & (s.numShards - 1)) != 0) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "number of shards (%d) is not a power of 2").AddUInt(s.numShards).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  if (s.numShards > kMaxShards) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "number of shards (%d) is too large").AddUInt(s.numShards).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  if (s.tableSize > kMaxTableSize) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "table size (%d) is too large").AddUInt(s.tableSize).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  // Init uses this value as an index into the shards without checking it again.
  if (shardIndex >= s.numShards) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "shard index (%d) out of bounds").AddUInt(shardIndex).Emit();
    return E_INTERNAL_DATA_ERROR;
  }
  settings_ = s;
  shardIndex_ = shardIndex;
  hits_ = hits;
  time_ = time;
  resetTime_ = resetTime;
  loaded_ = true;
  return E_SUCCESS;
}

// With allShards it loads each table and does not change the current shard. Otherwise a single
// shard is loaded, which limits memory to one table.
Error ContainerLRU::Init(bool allShards) {
  const Error status = LoadStatus();
  if (status != E_SUCCESS) return status;
  // The shards are built after the status is read because the file may change their number and
  // table size.
  shards_.clear();
  for (uint32_t i = 0; i < settings_.numShards; ++i) shards_.push_back(std::make_unique<LRUShard>(settings_, i));
  if (allShards) {
    for (auto& shard : shards_) {
      const Error e = shard->Load();
      if (e != E_SUCCESS) return e;
    }
    return E_SUCCESS;
  }
  Error e = shards_[shardIndex_]->Load();
  if (e != E_SUCCESS) return e;
  if (settings_.numShards >= 2 && shards_[shardIndex_]->GetUpdates() != 0) {
    // The last run changed this shard: keep it on disk and track the next one.
    shards_[shardIndex_]->Drop();
    // The index wraps, so with 4 shards 3 is followed by 0. SaveStatus makes the new index last.
    shardIndex_ = (shardIndex_ + 1) % settings_.numShards;
    e = shards_[shardIndex_]->Load();
    if (e != E_SUCCESS) return e;
    // Clears the counters of the shard's previous turn. Without this the next start would see old
    // updates and move on even if this run changed nothing.
    shards_[shardIndex_]->Reset();
  }
  return E_SUCCESS;
}

// Byte 4 picks the shard and lies outside the four-byte prefix, hence the minimum key size of 5.
// With 4 shards, 0x0E & 3 gives shard 2. Keys of shards other than the current one are ignored.
void ContainerLRU::Touch(const Key& key, uint64_t size) {
  if (key.size < 5 || shards_.empty()) return;
  if ((key.bytes[4] & (settings_.numShards - 1)) != shardIndex_) return;
  // Counts uses before the sampling in Update, so it can exceed the shard's own hit count. Relaxed
  // order is enough for a plain counter, as the table has its mutex.
  hits_.fetch_add(1, std::memory_order_relaxed);
  if (shards_[shardIndex_]->Update(key, size)) time_.store(Now(), std::memory_order_relaxed);
}

Error ContainerLRU::SaveStatus() {
  // Without a successful LoadStatus nothing is written, so a status file that could not be read is
  // not overwritten with defaults.
  if (!loaded_) return E_SUCCESS;
  std::string path;
  const Error formed = StatusPath(&path);
  if (formed != E_SUCCESS) return formed;
  std::string bytes = "# LRU status\nversion = 1\nbranch = " + settings_.branch + "\n";
  bytes += Line("num-shards", settings_.numShards) + Line("table-size", settings_.tableSize) +
           Line("large-file-size", settings_.largeFileSize) + Line("shard-index", shardIndex_) +
           Line("num-hits", hits_.load());
  if (time_ != 0) bytes += TimeLine("time", time_);
  if (resetTime_ != 0) bytes += TimeLine("reset-time", resetTime_);
  if (!WriteFileAtomically(path, bytes)) {
    CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "error writing status file '%s'").AddString(path.c_str()).Emit();
    return E_IO_ERROR;
  }
  for (auto& shard : shards_) {
    // Saving a shard without its table would replace its file with one of zero entries.
    if (!shard->HasTable()) continue;
    const Error e = shard->Save();
    if (e != E_SUCCESS) return e;
  }
  return E_SUCCESS;
}

// Gives 0 for shards whose table is not loaded, so answers for all keys need Init(true).
uint32_t ContainerLRU::GetLastAccess(const Key& key, uint64_t size) {
  if (key.size < 5 || shards_.empty()) return 0;
  return shards_[key.bytes[4] & (settings_.numShards - 1)]->GetLastAccess(key, size);
}

// Each loaded shard checks its entries against the full key list, and the marks in found add up
// across shards.
bool ContainerLRU::Prune(const Key* keys, const LRUKeyInfo* infos, uint8_t* found, uint32_t count) {
  bool changed = false;
  for (auto& shard : shards_) {
    if (shard->HasTable() && shard->Prune(keys, infos, found, count)) changed = true;
  }
  return changed;
}

// Restarts the overall hit count alone; the shards keep their counters and entries. The change
// reaches the disk with the next SaveStatus.
void ContainerLRU::ResetStatistics() {
  resetTime_ = Now();
  hits_ = 0;
}

// A dropped shard adds 0 even when its file holds entries.
uint64_t ContainerLRU::GetTotalEntries() const {
  uint64_t total = 0;
  for (const auto& shard : shards_) total += shard->GetCount();
  return total;
}

}  // namespace kavo
