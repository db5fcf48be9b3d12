#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavo/IKeyService.h"
#include "kavo/QueryHandler.h"
#include "kavo/encoding/EncodingTable.h"

namespace crv::log {
class AnalyticRecord;
}

namespace kavo {

// May reorder or shorten the E-keys of a C-key before they are tried.
class IEKeySelector {
 public:
  virtual ~IEKeySelector() = default;
  virtual void Select(Key* eKeys, uint32_t* count) = 0;
};

// The layer that answers queries by C-key from encoded storage below it.
class IEncodingHandler : public IQueryHandler {
 public:
  virtual Error GetTableInfo(EncodingTableInfo* info) = 0;
  virtual Error GetEKeys(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count) = 0;
  virtual Error GetESpec(const Key& eKey, char* spec, size_t capacity, size_t* length, uint64_t* eSize) = 0;
  virtual Error GetESpan(const Key& eKey, const FileSpan& cSpan, FileSpan* eSpan, uint32_t flags,
                         QueryContext* context) = 0;
  virtual Error GetCKeys(const Key* eKeys, Key* cKeys, uint32_t count) = 0;
};

struct EncodingHandlerOptions {
  IQueryHandler* storage = nullptr;
  Key tableCKey;
  Key tableEKey;
  bool cacheReads = false;
  IKeyService* keyService = nullptr;
  IEKeySelector* eKeySelector = nullptr;
  uint32_t hashCompareLength = 0;
  uint64_t tableCSize = 0;
  uint64_t tableESize = 0;
  uint32_t blockCacheLimit = 0;
  bool skipHashCheck = false;
};

class EncodingHandler : public IEncodingHandler {
 public:
  static constexpr uint32_t kDefaultBlockCacheLimit = 512 * 1024;

  QueryResult Query(const QueryParams& params) override;
  Error GetTableInfo(EncodingTableInfo* info) override;
  Error GetEKeys(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count) override;
  Error GetESpec(const Key& eKey, char* spec, size_t capacity, size_t* length, uint64_t* eSize) override;
  Error GetESpan(const Key& eKey, const FileSpan& cSpan, FileSpan* eSpan, uint32_t flags,
                 QueryContext* context) override;
  Error GetCKeys(const Key* eKeys, Key* cKeys, uint32_t count) override;

  EncodingTable* GetEncodingTable();

  // Fills the record's next field with "|<name>=<key in hex>".
  static crv::log::AnalyticRecord& FormatField(crv::log::AnalyticRecord& record, const char* name, const Key& key);

  // Scans a stored object for bad data and makes storage forget what is bad.
  Error RepairData(const FileSpan& cSpan, uint64_t cSize, const Key& eKey, uint32_t flags);
  // Makes the whole object non-resident, re-allocates it with the expected
  // size, or deletes it (expected size 0).
  Error InvalidateEKey(const Key& eKey, uint32_t flags, uint64_t storedSize, uint64_t expectedSize);
  Error Repair(const Key& eKey);

  // Set one by one before Initialize, which creates the table.
  void SetCacheReads(bool on);
  void SetSkipHashCheck(bool on);
  void SetTableSizes(uint64_t cSize, uint64_t eSize);
  void SetHashCompareLength(uint32_t length);
  void SetEKeySelector(IEKeySelector* selector);
  void SetBlockCacheLimit(uint32_t limit);
  Error Initialize();

  struct Impl;

 private:
  class BadDataScan;
  friend IEncodingHandler* CreateEncodingHandler(const EncodingHandlerOptions&, Error*);
  explicit EncodingHandler(const EncodingHandlerOptions& options);
  ~EncodingHandler() override;
  IQueryHandler* StorageHandler() const;

  std::unique_ptr<Impl> impl_;
};

// Returns a handler holding one reference, or null with the error.
IEncodingHandler* CreateEncodingHandler(const EncodingHandlerOptions& options, Error* error);

}  // namespace kavo
