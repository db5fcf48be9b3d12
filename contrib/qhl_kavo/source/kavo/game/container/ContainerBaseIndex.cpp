/*
 * Works out which index files of a container folder are current and answers residency questions
 * from the tables of its buckets. ScanIndexDirectory creates the tables and reports versions, but
 * binds none of them; the queries skip a table that is absent or not bound. A key's first nine
 * bytes and its channel pick its table. MakeAbsolute turns a span relative to a record into the
 * absolute form that ListSpans expects.
 */
#include "kavo/game/container/ContainerBaseIndex.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

#include "base/log/crv/Record.h"
#include "base/string/Compare.h"
#include "kavo/DirectoryTree.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "Container";

// The terminating zero gives -1 too, which stops ParseIndexName at the end of a short name. The
// unsigned cast keeps tolower defined for negative chars.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void Unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "unlink() failed for file '%s': %s")
        .AddString(path.c_str())
        .AddString(std::strerror(errno))
        .Emit();
  }
}

}  // namespace

ContainerBaseIndex::ContainerBaseIndex(const char* directory) {
  if (directory == nullptr || *directory == '\0') return;
  char resolved[1024];
  LockPathResolution();
  bool differs = ResolveRealPath(nullptr, directory, resolved, sizeof resolved);
  UnlockPathResolution();
  directory_ = differs && resolved[0] ? resolved : directory;
  // Comes before the trailing slashes are cut, so that a name ending in a backslash loses it too.
  std::replace(directory_.begin(), directory_.end(), '\\', '/');
  // One spelling for the folder, so that names derived from it (the shared
  // block, the writer lock) agree between processes.
  while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

ContainerBaseIndex::~ContainerBaseIndex() { DestroyTables(); }

void ContainerBaseIndex::CreateTables() {
  for (uint32_t b = 0; b < kBuckets; ++b)
    if (!tables_[b]) tables_[b] = std::make_unique<KeyMappingTable>(directory_.c_str(), b);
}

void ContainerBaseIndex::DestroyTables() {
  for (auto& table : tables_) table.reset();
}

uint8_t ContainerBaseIndex::GetSegmentBits() { return tables_[0] ? tables_[0]->GetSegmentBits() : 0; }
uint64_t ContainerBaseIndex::GetMaxSize() { return tables_[0] ? tables_[0]->GetMaxSize() : 0; }

// XORs at most nine bytes, folds the high nibble into the low one and shifts the result by the
// channel, modulo 16. Bytes that XOR to 0xA7 fold to 0xA ^ 0x7 = 13; channel 5 then gives 18 & 15
// = 2.
uint32_t ContainerBaseIndex::GetBucketOfPrefix(const uint8_t* key, uint32_t n, uint8_t channel) {
  uint8_t x = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(n, 9); ++i) x ^= key[i];
  return (channel + ((x ^ (x >> 4)) & 15)) & 15;
}

// "0a00000012.idx" gives bucket 10 and version 18. Two digits reach 255, so the caller must check
// the bucket's range. The outputs are written only on success.
bool ContainerBaseIndex::ParseIndexName(const char* name, uint32_t* bucket, uint32_t* version, bool* staging) {
  for (int i = 0; i < 10; ++i)
    if (HexValue(name[i]) < 0) return false;
  const char* ext = name + 10;
  auto matches = [&](const char* wanted) { return Corvanta::String::EqualNoCase(std::string_view(ext), wanted); };
  if (matches(".idx"))
    *staging = false;
  else if (matches("._idx"))
    *staging = true;
  else
    return false;
  *bucket = static_cast<uint32_t>(HexValue(name[0]) * 16 + HexValue(name[1]));
  uint32_t v = 0;
  for (int i = 2; i < 10; ++i) v = v * 16 + static_cast<uint32_t>(HexValue(name[i]));
  *version = v;
  return true;
}

// removeOld spares only finished index files; outdated staging files go whatever it says. When the
// folder cannot be opened, newest and previous stay unwritten.
CCE ContainerBaseIndex::ScanIndexDirectory(uint32_t newest[kBuckets], uint32_t previous[kBuckets], bool removeOld,
                                           bool adoptStaged) {
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return CCE_BAD_INDEX_DIRECTORY;
  uint32_t staged[kBuckets] = {};
  for (uint32_t b = 0; b < kBuckets; ++b) newest[b] = previous[b] = 0;
  CreateTables();
  while (struct dirent* entry = ::readdir(dir)) {
    uint32_t bucket, version;
    bool staging;
    if (!ParseIndexName(entry->d_name, &bucket, &version, &staging) || bucket >= kBuckets) continue;
    const std::string path = directory_ + "/" + entry->d_name;
    if (staging) {
      if (version > staged[bucket]) {
        if (staged[bucket] != 0) {
          // PathOf follows the staging flag, so the flag is on only while the losing file is
          // named.
          tables_[bucket]->SetStaging(true);
          Unlink(tables_[bucket]->PathOf(staged[bucket]));
          tables_[bucket]->SetStaging(false);
        }
        staged[bucket] = version;
      } else if (version < staged[bucket]) {
        Unlink(path);
      }
      continue;
    }
    // Entries come in no set order, so the two highest versions are tracked as they arrive. With
    // newest 5 and previous 3, finding 7 drops 3 and leaves 7 and 5; finding 4 after that drops 4
    // itself.
    uint32_t dropped = 0;
    if (version > newest[bucket]) {
      dropped = previous[bucket];
      previous[bucket] = newest[bucket];
      newest[bucket] = version;
    } else if (version > previous[bucket] && version != newest[bucket]) {
      dropped = previous[bucket];
      previous[bucket] = version;
    } else if (version != newest[bucket] && version != previous[bucket]) {
      dropped = version;
    }
    if (dropped != 0 && removeOld) Unlink(tables_[bucket]->IndexPathOf(dropped));
  }
  ::closedir(dir);
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (staged[b] == 0) continue;
    // A staged file older than the newest index is outdated and removed. One of the same version
    // or above either becomes the newest or ends the scan with an error at the first such bucket.
    if (staged[b] < newest[b]) {
      tables_[b]->SetStaging(true);
      Unlink(tables_[b]->PathOf(staged[b]));
      tables_[b]->SetStaging(false);
    } else if (adoptStaged) {
      newest[b] = staged[b];
    } else {
      return CCE_INCOMPLETE_RECONSTRUCTION;
    }
  }
  return CCE_SUCCESS;
}

bool ContainerBaseIndex::MakeAbsolute(const KeyMappingState& state, const ContainerFileSpan& relative,
                                      ContainerFileSpan* out) {
  // An offset near 2^64 could wrap end to a small number, but the offset test refuses it first. In
  // a record of 100 bytes, offset 40 passes with size 60 and fails with 61.
  const uint64_t end = relative.offset + relative.size;
  if (relative.offset >= (uint64_t{1} << 32) || end > UINT32_MAX || end > state.size) return false;
  out->offset = state.location + relative.offset;
  out->size = relative.size;
  return true;
}

// The count includes spans that did not fit the capacity, and spans may be null to count only.
void ContainerBaseIndex::ListSpans(const ContainerFileSpan& query, KeyMappingState& state, bool resident,
                                   ContainerFileSpan* spans, uint32_t capacity, uint32_t* count) {
  const uint64_t qa = query.offset, qb = query.offset + query.size;
  uint32_t n = 0;
  auto emit = [&](uint64_t a, uint64_t b) {
    if (!(qa < b && a < qb)) return;
    const uint64_t start = std::max(a, qa), end = std::min(b, qb);
    if (n < capacity && spans) spans[n] = {start, static_cast<uint32_t>(end - start)};
    ++n;
  };
  const size_t ranges = state.resident.Count();
  if (resident) {
    for (size_t i = 0; i < ranges; ++i) {
      uint64_t a, b;
      state.resident.Range(i, &a, &b);
      emit(a, b);
    }
  } else if (ranges == 0) {
    if (n < capacity && spans) spans[0] = query;
    n = 1;
  } else {
    // Gaps are read off between the ranges, which must ascend. For a record at 100 of size 50,
    // ranges [110,120) and [130,150) and query [105,135), the result is {105,5} and {120,10}.
    const uint64_t recordStart = state.location, recordEnd = state.location + state.size;
    uint64_t cursor = recordStart;
    for (size_t i = 0; i < ranges; ++i) {
      uint64_t a, b;
      state.resident.Range(i, &a, &b);
      if (a > cursor) emit(cursor, a);
      cursor = b;
    }
    if (cursor < recordEnd) emit(cursor, recordEnd);
  }
  *count = n;
}

bool ContainerBaseIndex::GetKeyStatesOfTables(const uint8_t* const* keys, uint32_t keySize, uint32_t count,
                                              ContainerKeyState* states, uint8_t channel) {
  if (count == 0) return true;
  const uint32_t n = std::min<uint32_t>(keySize, 9);
  std::vector<uint32_t> order(count);
  std::vector<uint32_t> buckets(count);
  for (uint32_t i = 0; i < count; ++i) {
    states[i] = ContainerKeyState{};
    order[i] = i;
    buckets[i] = GetBucketOfPrefix(keys[i], n, channel);
  }
  // Sorted like the stored keys, so that one pass over a table serves its whole group. Only
  // indexes move; the answers keep the caller's order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (buckets[a] != buckets[b]) return buckets[a] < buckets[b];
    return std::memcmp(keys[a], keys[b], n) < 0;
  });
  struct Walk {
    const uint8_t* const* keys;
    uint32_t n;
    uint8_t channel;
    uint32_t bucket;
    const uint32_t* group;
    size_t size;
    size_t cursor;
    ContainerKeyState* states;
  };
  size_t at = 0;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    size_t end = at;
    while (end < count && buckets[order[end]] == b) ++end;
    if (end == at || !tables_[b]) {
      at = end;
      continue;
    }
    Walk walk{keys, n, channel, b, order.data() + at, end - at, 0, states};
    auto visit = [](void* user, const ContainerKey& key, KeyMappingState& state) {
      Walk& w = *static_cast<Walk*>(user);
      // Loses no match, since equal first n bytes give an equal bucket.
      if (GetBucketOfPrefix(key.bytes, w.n, w.channel) != w.bucket) return true;
      while (w.cursor < w.size && std::memcmp(w.keys[w.group[w.cursor]], key.bytes, w.n) < 0) ++w.cursor;
      // The cursor stays on the first match, so a key asked for twice is answered twice, and a
      // later stored key with the same prefix overwrites the answer.
      for (size_t c = w.cursor; c < w.size && std::memcmp(w.keys[w.group[c]], key.bytes, w.n) == 0; ++c) {
        ContainerKeyState& out = w.states[w.group[c]];
        const uint64_t endAt = state.location + state.size;
        // 3 is an empty or wholly resident record, 1 one with nothing resident, 2 one resident in
        // part.
        out.state = state.size == 0 || state.resident.Covered(state.location, endAt) ? 3
                    : state.resident.Uncovered(state.location, endAt)                ? 1
                                                                                     : 2;
        out.location = state.location;
        out.size = state.size;
      }
      return true;
    };
    // A bound table always enumerates to the end.
    if (tables_[b]->IsBound() && tables_[b]->Enumerate(visit, &walk, false) != CE_SUCCESS) std::abort();
    at = end;
  }
  return true;
}

// On entry count holds the capacity, on return the number stored. An enumeration that does not
// finish ends the walk, keeping what was collected, and the result is still true.
bool ContainerBaseIndex::EnumerateTables(ContainerKey* keys, ContainerFileSpan* spans, uint32_t* count) {
  KeyMappingTable::SpanCollector store{keys, spans, *count};
  const auto visit = KeyMappingTable::SpanCollector::Visit;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    if (!tables_[b] || !tables_[b]->IsBound()) continue;
    if (tables_[b]->Enumerate(visit, &store, false) != CE_SUCCESS) break;
  }
  *count = store.stored;
  return true;
}

}  // namespace kavo
