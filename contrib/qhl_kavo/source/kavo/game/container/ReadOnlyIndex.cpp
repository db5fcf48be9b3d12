/*
 * Answers lookups from bucket tables that are loaded into memory when the index is created. Create
 * builds the object and Open fills one table per bucket, so a caller receives an index only when
 * every bucket has loaded. A query picks the table by key and channel, decodes the key's state
 * there, and translates between offsets within the key's data and the absolute ones the state
 * holds.
 */
#include "kavo/game/container/ReadOnlyIndex.h"

#include <algorithm>

namespace kavo {

// The caller owns the created index; on failure the pointer stays null.
CCE ReadOnlyIndex::Create(ContainerIndex** index, const char* directory) {
  *index = nullptr;
  ReadOnlyIndex* created = new ReadOnlyIndex(directory);
  CCE result = created->Open();
  if (result != CCE_SUCCESS) {
    delete created;
    return result;
  }
  *index = created;
  return CCE_SUCCESS;
}

CCE ReadOnlyIndex::Open() {
  uint32_t newest[kBuckets], previous[kBuckets];
  CCE scanned = ScanIndexDirectory(newest, previous, true, false);
  if (scanned != CCE_SUCCESS) return scanned;
  for (uint32_t b = 0; b < kBuckets; ++b) {
    // A newest version of 0 for even one bucket fails the whole open, since that bucket's keys
    // would otherwise look absent.
    if (newest[b] == 0) return CCE_NO_INDEX;
    // No fallback to the previous version: a reader must not answer from
    // older content than the writers see.
    if (tables_[b]->Load(newest[b]) != CE_SUCCESS) return CCE_CREATE_FAILED;
  }
  return CCE_SUCCESS;
}

bool ReadOnlyIndex::GetIndexInfo(ContainerIndexInfo* info) {
  *info = ContainerIndexInfo{};
  tables_[0]->DescribeLayout(info);
  const auto visit = KeyMappingTable::CountHeld;
  for (auto& table : tables_) table->Enumerate(visit, info, false);
  return false;
}

CE ReadOnlyIndex::CheckResidency(const ContainerKey& key, const ContainerFileSpan& span, uint8_t channel) {
  KeyMappingState state;
  tables_[GetBucket(key.bytes, channel)]->Lookup(key, &state);
  if (!state.exists) return CE_NOT_FOUND;
  ContainerFileSpan absolute;
  if (!MakeAbsolute(state, span, &absolute)) return CE_INVALID_ARGUMENT;
  return state.resident.Covered(absolute.offset, absolute.offset + absolute.size) ? CE_SUCCESS : CE_NOT_RESIDENT;
}

CE ReadOnlyIndex::GetResidencySpans(const ContainerKey& key, const ContainerFileSpan& span, bool resident,
                                    ContainerFileSpan* spans, uint32_t capacity, uint32_t* count, uint8_t channel) {
  *count = 0;
  KeyMappingState state;
  tables_[GetBucket(key.bytes, channel)]->Lookup(key, &state);
  if (!state.exists) return CE_NOT_FOUND;
  ContainerFileSpan absolute;
  if (!MakeAbsolute(state, span, &absolute)) return CE_INVALID_ARGUMENT;
  ListSpans(absolute, state, resident, spans, capacity, count);
  // The count may exceed the capacity, so only the spans that fit are made relative: with count 5
  // and capacity 3, three are adjusted. A location of 1000 turns offset 1016 into 16.
  for (uint32_t i = 0; i < std::min(*count, capacity) && spans; ++i) spans[i].offset -= state.location;
  return CE_SUCCESS;
}

bool ReadOnlyIndex::GetKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint8_t channel) {
  KeyMappingState state;
  tables_[GetBucket(key.bytes, channel)]->Lookup(key, &state);
  if (!state.exists) return false;
  *span = {state.location, state.size};
  return true;
}

}  // namespace kavo
