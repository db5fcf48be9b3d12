/*
 * Declares an index that serves queries from tables held in memory and refuses the operations that
 * would change them. Create is the way to get one: the constructor is private and only makes the
 * tables, which Open then loads. Enumeration and bulk state queries pass straight to base class
 * helpers.
 */
#pragma once

#include "kavo/game/container/ContainerBaseIndex.h"

namespace kavo {

// The 16 bucket files read into memory once; answers only the reading
// operations and needs no lock.
class ReadOnlyIndex : public ContainerBaseIndex {
 public:
  static CCE Create(ContainerIndex** index, const char* directory);

  bool GetIndexInfo(ContainerIndexInfo* info) override;
  // This and the other changing operations fail with CE_INVALID_ARGUMENT at once: callbacks are
  // not called and output arguments are left as they were.
  CE RemoveKeys(uint32_t, uint32_t, const uint8_t* const*, uint32_t, const RemovalCallback&, uint8_t) override {
    return CE_INVALID_ARGUMENT;
  }
  CE Flush() override { return CE_INVALID_ARGUMENT; }
  CE AllocateKeyMapping(ContainerFileSpan*, const ContainerKey&, uint32_t, const AllocationCallback&,
                        uint8_t) override {
    return CE_INVALID_ARGUMENT;
  }
  CE AllocateSegmentHeaders(uint8_t*, const uint8_t*, uint8_t, uint8_t, uint8_t) override {
    return CE_INVALID_ARGUMENT;
  }
  CE InsertKeyMapping(const ContainerKey&, const ContainerFileSpan&, bool, uint8_t) override {
    return CE_INVALID_ARGUMENT;
  }
  CE CompleteReconstruction() override { return CE_INVALID_ARGUMENT; }
  CE SetResidency(const ContainerKey&, const ContainerFileSpan&, bool, uint8_t) override { return CE_INVALID_ARGUMENT; }
  CE CheckResidency(const ContainerKey& key, const ContainerFileSpan& span, uint8_t channel) override;
  CE GetResidencySpans(const ContainerKey& key, const ContainerFileSpan& span, bool resident, ContainerFileSpan* spans,
                       uint32_t capacity, uint32_t* count, uint8_t channel) override;
  bool GetKeyMapping(ContainerFileSpan* span, const ContainerKey& key, uint8_t channel) override;
  bool EnumerateKeyMappings(ContainerKey* keys, ContainerFileSpan* spans, uint32_t* count) override {
    return EnumerateTables(keys, spans, count);
  }
  bool GetKeyStates(const uint8_t* const* keys, uint32_t keySize, uint32_t count, ContainerKeyState* states,
                    uint8_t channel) override {
    return GetKeyStatesOfTables(keys, keySize, count, states, channel);
  }

 private:
  // The tables must exist before Open runs, because it calls Load on each of them.
  explicit ReadOnlyIndex(const char* directory) : ContainerBaseIndex(directory) { CreateTables(); }
  CCE Open();
};

}  // namespace kavo
