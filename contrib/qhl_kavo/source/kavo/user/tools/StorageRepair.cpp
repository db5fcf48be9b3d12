#include "kavo/tools/Repair.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log/crv/Record.h"
#include "kavo/container/ContainerHandler.h"
#include "kavo/container/ContainerIndex.h"
#include "kavo/container/ContainerRepairMarker.h"
#include "kavo/game/container/ContainerStorage.h"

namespace kavo {

namespace {}  // namespace

bool RebuildContainerIndex(const char* dataDirectory) {
  ContainerIndex* index = nullptr;
  const CCE bound = CreateContainerIndex(&index, dataDirectory, CREATE_RECONSTRUCT, ContainerHandler::kMaxSize,
                                         ContainerHandler::kSegmentBits, ContainerHandler::kHeaderSize);
  if (bound != CCE_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, "repair", "Repair: failed to bind the container index for rebuilding at '%s': %s")
        .AddString(dataDirectory)
        .AddString(GetContainerCreateErrorName(bound))
        .Emit();
    return false;
  }
  ContainerStorage storage(dataDirectory, ContainerHandler::kSegmentCount, ContainerHandler::kSegmentBits, true);
  ReconstructionScan scan(&storage);
  ReconstructIndex(&scan, nullptr, nullptr);
  uint64_t inserted = 0;
  CE failed = CE_SUCCESS;
  ScannedRecord* const* records = scan.GetRecords();
  const size_t count = scan.GetRecordCount();
  uint64_t reached = 0;  // the furthest end of the records before
  for (size_t i = 0; i < count; ++i) {
    // Records whose spans overlap: space was freed and reused, and which
    // header is stale cannot be told. Neither is kept; both fetch again.
    const uint64_t end = records[i]->location + records[i]->size;
    const bool overlaps = records[i]->location < reached || (i + 1 < count && end > records[i + 1]->location);
    reached = std::max(reached, end);
    if (overlaps) continue;
    // A content record whose header was not written after all of its data
    // may hold bytes that never reached the file: it is fetched again.
    if (records[i]->channel == RecordHeader::kContentChannel && records[i]->reserved != RecordHeader::kDataComplete)
      continue;
    ContainerKey key;
    std::memcpy(key.bytes, records[i]->key, ContainerKey::kSize);
    // Keys the intact index files still map are kept as they are.
    const CE e = index->InsertKeyMapping(key, {records[i]->location, records[i]->size}, true, records[i]->channel);
    if (e == CE_SUCCESS)
      ++inserted;
    else if (e != CE_EXISTS && failed == CE_SUCCESS)
      failed = e;
  }
  if (failed == CE_SUCCESS) failed = index->CompleteReconstruction();
  DestroyContainerIndex(index);
  if (failed != CE_SUCCESS) {
    CRV_LOG(crv::log::LEVEL_ERROR, "repair", "Repair: failed to rebuild the container index at '%s': %s")
        .AddString(dataDirectory)
        .AddString(GetContainerErrorName(failed))
        .Emit();
    return false;
  }
  CRV_LOG(crv::log::LEVEL_INFO, "repair", "Repair: rebuilt the container index at '%s' (%d records found, %d restored)")
      .AddString(dataDirectory)
      .AddUInt64(count)
      .AddUInt64(inserted)
      .Emit();
  return true;
}

bool RepairLocalStorage(const char* storagePath) {
  int value = 0;
  if (!storagePath || !*storagePath || !HasRepairMarker(storagePath, &value)) return true;
  const std::string base(storagePath);
  CRV_LOG(crv::log::LEVEL_INFO, "repair", "Repair: local storage '%s' is marked for repair (%d)")
      .AddString(storagePath)
      .AddInt(value)
      .Emit();
  // Index files of the CDN archives and configuration files that fail their
  // check go; the next start fetches them again.
  struct stat st {};
  if (stat((base + "/indices").c_str(), &st) == 0) CheckIndexFolder((base + "/indices").c_str(), nullptr, true);
  if (stat((base + "/config").c_str(), &st) == 0) CheckHashNamedFiles((base + "/config").c_str(), nullptr, true);
  if (!RebuildContainerIndex((base + "/data").c_str())) return false;
  return RemoveRepairMarker(storagePath);
}

}  // namespace kavo
