#pragma once

// Reads of the table object through its handler, each with a query context
// from a four-slot pool so that the handler below can keep its decoder
// positioned between the table's reads.

#include <cstdint>
#include <memory>
#include <mutex>

#include "kavo/QueryHandler.h"

namespace kavo::encoding_table {

// Flag names as the table uses them.
inline constexpr uint32_t kWholeBlock = QF_ENCODING_RESERVED;
inline constexpr uint32_t kNoVerify = QF_PATCH_WORK;
inline constexpr uint32_t kRaw = QF_RAW_EKEY;

class ContextPool {
 public:
  static constexpr int kSlots = 4;

  ContextPool();
  ~ContextPool();

  // Runs the query with the first free slot's context (made on first use),
  // or with a temporary one when every slot is busy.
  QueryResult Query(IQueryHandler* handler, QueryParams params);
  // Frees the contexts of the slots that nobody holds at this moment.
  void DropIdle();

 private:
  struct Slot;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace kavo::encoding_table
