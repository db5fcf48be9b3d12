#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "kavo/Error.h"
#include "kavo/Key.h"

namespace kavo {

class IQueryHandler;

// What an encoding handler tells about the table it routes through.
struct EncodingTableInfo {
  uint32_t cKeySize = 0;
  uint32_t eKeySize = 0;
  uint32_t totalSize = 0;
  const char* ownSpec = nullptr;
  Key tableCKey;
  Key tableEKey;
};

// The directory from content keys (C-keys) to the encoded objects (E-keys)
// that hold them, and from E-keys to their encoding spec and stored size.
// The table object is never held whole: its header and indices are read at
// creation, single pages on demand, each page checked against its MD5.
// Lookups may run on many threads at once; AddEntry may not.
class EncodingTable {
 public:
  using EKeyVisitor = std::function<bool(const Key& eKey)>;
  using EntryVisitor =
      std::function<bool(const Key& cKey, const Key& eKey, uint64_t cSize, uint64_t eSize, const char* spec)>;

  // cSize of 0 or all ones and eSize of 0 mean "unknown". An empty tableCKey
  // gives an empty table that only answers its extra entries.
  static Error Create(std::unique_ptr<EncodingTable>& out, IQueryHandler* handler, const Key& tableCKey,
                      const Key& tableEKey, uint32_t queryFlags, uint64_t cSize, uint64_t eSize);
  ~EncodingTable();

  EncodingTable(const EncodingTable&) = delete;
  EncodingTable& operator=(const EncodingTable&) = delete;

  // Writes at most `capacity` E-keys; `count` gets the full number.
  Error GetEKeys(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count);
  // E_INSUFFICIENT_CAPACITY when the buffer cannot hold the encoding spec and its
  // terminator; the length and E-size are written either way.
  Error GetESpec(const Key& eKey, char* spec, size_t specCapacity, size_t* specLength, uint64_t* eSize);
  Error GetESize(const Key& eKey, uint64_t* eSize);
  // eKeys must rise strictly; a C-key stays empty when its E-key is unknown.
  Error GetCKeys(const Key* eKeys, Key* cKeys, uint32_t count);

  // Adds or updates one of at most two in-memory entries that lookups see
  // before the file. Call before the table is shared between threads.
  bool AddEntry(const Key& cKey, const Key& eKey, uint64_t cSize, uint64_t eSize, const char* spec);

  uint32_t GetTotalSize() const;
  const char* GetOwnSpec() const;
  uint32_t cKeySize() const { return cKeySize_; }
  uint32_t eKeySize() const { return eKeySize_; }

  Error EnumerateEKeys(const EKeyVisitor& visitor);
  Error EnumerateEntries(const EntryVisitor& visitor, bool withSpec);

  struct State;

 private:
  EncodingTable();

  uint32_t cKeySize_ = 0;
  uint32_t eKeySize_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace kavo
