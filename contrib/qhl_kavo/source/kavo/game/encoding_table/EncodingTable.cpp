/*
 * Looks up keys in a binary table object that is read piecewise through an IQueryHandler: C-keys
 * to E-keys and sizes, E-keys to E-Spec text, and E-keys back to C-keys. Create parses the header,
 * places the sections and loads the C-page index, while the E-page index and spec strings wait for
 * the first GetESpec that needs them. A single lookup tries the extra entries first, then picks a
 * page by its first key, loads it, checks its MD5 against the index and scans it. GetCKeys and the
 * enumerations walk the C-pages in order instead. The handler is kept as a plain pointer, so it
 * must outlive the table.
 */
#include "kavo/encoding/EncodingTable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/crv/AnalyticRecord.h"
#include "base/string/BigEndian.h"
#include "kavo/MD5Util.h"
#include "kavo/QueryHandler.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding_table/internal/TableReader.h"

namespace kavo {

using encoding::KeyHex;
using encoding::Log;
using encoding::SpanText;
using namespace encoding_table;

namespace {

constexpr const char* kChannel = "EncodingTable";
constexpr uint32_t kHeaderSize = 22;
// Marks an unknown C-size. Sizes stored in pages are 40 bits wide, so none of them can equal this
// value.
constexpr uint64_t kNoCSize = ~uint64_t{0};
// Stands where an E-page entry has its spec number and ends the used part of the page.
constexpr uint32_t kEndOfEPage = 0xFFFFFFFFu;
constexpr int kCacheEntries = 4;
// C-keys with more E-keys than this are still found, but are read from their page again each time.
constexpr uint32_t kCacheKeys = 4;
// Create uses one of these slots for the table itself when it is given an E-key.
constexpr size_t kMaxExtraEntries = 2;

// Compares as unsigned bytes, the order in which page entries are sorted. A positive result means
// the page key sorts after b.
int CompareBytes(const uint8_t* a, const Key& b, size_t n) {
  // Page keys have the table's key size, which a checked key matches.
  return std::memcmp(a, b.Data(), n);
}

// One index record: the first key on a page and the MD5 of the whole page. In the object the key
// is directly followed by the 16 hash bytes.
struct PageIndexEntry {
  Key firstKey;
  uint8_t md5[16];
};

// A mapping held in memory and consulted before the pages, so it also works on an empty table.
// hasSpec tells an entry without spec text from one whose text is empty, and an eSize of 0 stands
// for unknown.
struct ExtraEntry {
  Key cKey;
  Key eKey;
  bool hasSpec = false;
  std::string spec;
  uint64_t cSize = kNoCSize;
  uint64_t eSize = 0;
};

// A remembered GetEKeys result. An empty cKey marks a free slot, and count is at most kCacheKeys
// because larger results are not stored.
struct CacheEntry {
  Key cKey;
  uint64_t cSize = 0;
  uint32_t count = 0;
  Key eKeys[kCacheKeys];
  uint64_t stamp = 0;
};

// The values also index spareMutex and spare, so they must stay 0 and 1.
enum PageKind { kCPage = 0, kEPage = 1 };

std::string HexOf(const uint8_t* bytes, size_t n) { return KeyHex(bytes, n); }

}  // namespace

struct EncodingTable::State {
  IQueryHandler* handler = nullptr;
  Key tableCKey;
  Key tableEKey;
  uint32_t queryFlags = 0;
  ContextPool pool;

  // Kept in 32 bits: Create refuses larger objects, and ParseHeader checks that the sections end
  // within this size. Offsets can therefore be narrowed without loss.
  uint32_t totalSize = 0;
  uint32_t eSize = 0;
  uint32_t cKeySize = 0, eKeySize = 0;
  uint32_t cPageSize = 0, ePageSize = 0;
  uint32_t cPageCount = 0, ePageCount = 0;
  uint32_t eSpecBlockSize = 0;
  // Section order in the object: header, spec strings, C-index, C-pages, E-index, E-pages, then
  // the table's own spec up to the end.
  uint32_t eSpecOffset = 0, cIndexOffset = 0, cIndexSize = 0, cPagesOffset = 0;
  uint32_t eIndexOffset = 0, eIndexSize = 0, ePagesOffset = 0, ownSpecOffset = 0;

  std::vector<char> eSpecText;
  // Points into eSpecText, so that vector must not be changed while these pointers are in use. An
  // E-page entry names its spec by position in this list.
  std::vector<const char*> eSpecs;
  std::vector<PageIndexEntry> cPageIndex;
  std::vector<PageIndexEntry> ePageIndex;
  // Set last in LoadEIndex. A reader that sees true may use eSpecText, eSpecs and ePageIndex
  // without taking eIndexMutex.
  std::atomic<bool> eIndexLoaded{false};
  std::mutex eIndexMutex;

  std::mutex spareMutex[2];
  std::unique_ptr<uint8_t[]> spare[2];

  std::string ownSpec;

  std::mutex cacheMutex;
  CacheEntry cache[kCacheEntries];
  // Source of the cache stamps. It grows with each stored result, under cacheMutex, and hits do
  // not touch it.
  uint64_t useCounter = 0;

  std::vector<ExtraEntry> extras;

  bool IsEmpty() const { return tableCKey.IsEmpty(); }
  uint32_t PageSize(PageKind k) const { return k == kCPage ? cPageSize : ePageSize; }

  // One read of the table object; the raw answer.
  QueryResult Read(uint32_t kind, uint64_t offset, uint64_t size, void* buffer, uint32_t flags) {
    QueryParams p;
    p.kind = kind;
    p.key = tableCKey;
    p.span = {offset, size};
    p.data = buffer;
    p.flags = queryFlags | flags;
    return pool.Query(handler, p);
  }

  Error ParseHeader(const uint8_t* h);
  Error ReadSection(const char* what, uint32_t offset, uint32_t size, void* buffer);
  Error LoadIndex(const char* what, uint32_t offset, uint32_t count, uint32_t keySize,
                  std::vector<PageIndexEntry>& out);
  Error LoadEIndex();
  Error LoadPage(PageKind kind, uint32_t page, uint8_t* buffer);
  int FindPage(const std::vector<PageIndexEntry>& index, const Key& key) const;
  // Visits every (C-key, C-size, E-key) of the C-pages in page order; stops at
  // the first error, a visitor's included.
  template <class Visit>
  Error ForEachCPageEntry(uint32_t cKeySize, uint32_t eKeySize, Visit&& visit);

  // Hands out the kept buffer of this kind, or a new one when another lookup holds it, so lookups
  // do not wait for each other's page reads. The bytes are stale or uninitialised until LoadPage
  // fills them. The page sizes must be known, so ParseHeader has to come first.
  std::unique_ptr<uint8_t[]> TakeSpare(PageKind k) {
    std::lock_guard<std::mutex> lock(spareMutex[k]);
    if (spare[k]) return std::move(spare[k]);
    return std::unique_ptr<uint8_t[]>(new uint8_t[PageSize(k)]);
  }
  // Keeps at most one buffer per kind. If two lookups ran at once, the second buffer to come back
  // finds the slot taken and is freed.
  void ReturnSpare(PageKind k, std::unique_ptr<uint8_t[]> buffer) {
    std::lock_guard<std::mutex> lock(spareMutex[k]);
    if (!spare[k]) spare[k] = std::move(buffer);
  }

  // The result points into extras and holds only until an entry is added, since growing the vector
  // may move its elements.
  const ExtraEntry* ExtraByCKey(const Key& key) const {
    for (const ExtraEntry& e : extras)
      if (e.cKey == key) return &e;
    return nullptr;
  }
  const ExtraEntry* ExtraByEKey(const Key& key) const {
    for (const ExtraEntry& e : extras)
      if (e.eKey == key) return &e;
    return nullptr;
  }
};

namespace {

// A page buffer borrowed from the spare slot for one lookup.
class PageBuffer {
 public:
  PageBuffer(EncodingTable::State& s, PageKind k) : s_(s), k_(k), buf_(s.TakeSpare(k)) {}
  // Returns the buffer on each way out of a lookup, early error returns included.
  ~PageBuffer() { s_.ReturnSpare(k_, std::move(buf_)); }
  uint8_t* get() { return buf_.get(); }

 private:
  EncodingTable::State& s_;
  PageKind k_;
  std::unique_ptr<uint8_t[]> buf_;
};

// Lets damaged data and cancellation through to the caller and folds other errors into E_FAILURE.
Error MapReadError(int error) {
  return error == E_DATA_ERROR || error == E_CANCEL ? static_cast<Error>(error) : E_FAILURE;
}

}  // namespace

// Checks the fixed fields and derives the offset of each section. totalSize must be set first,
// because the end of the last section is checked against it.
Error EncodingTable::State::ParseHeader(const uint8_t* h) {
  if (h[0] != 'E' || h[1] != 'N' || h[2] != 1 || h[17] != 0) return E_INTERNAL_DATA_ERROR;
  cKeySize = h[3];
  eKeySize = h[4];
  // Keys longer than a Key can hold are refused here, not at lookup time.
  if (cKeySize < 1 || cKeySize > Key::kMaxSize || eKeySize < 1 || eKeySize > Key::kMaxSize)
    return E_INTERNAL_DATA_ERROR;
  // Page sizes are stored in units of 1024 bytes: a stored 4 means pages of 4096 bytes.
  cPageSize = Corvanta::BigEndian::Load16(h + 5) * 1024;
  ePageSize = Corvanta::BigEndian::Load16(h + 7) * 1024;
  cPageCount = Corvanta::BigEndian::Load32(h + 9);
  ePageCount = Corvanta::BigEndian::Load32(h + 13);
  eSpecBlockSize = Corvanta::BigEndian::Load32(h + 18);
  if (cPageSize == 0 || ePageSize == 0 || cPageCount == 0 || ePageCount == 0 || eSpecBlockSize == 0)
    return E_INTERNAL_DATA_ERROR;
  // Counts times sizes overflow 32 bits; every section is placed in 64 bits
  // and checked against the object before it is narrowed.
  uint64_t eSpec = kHeaderSize;
  // Example: a 100-byte spec block, 16-byte keys, two C-pages and one E-page of 4096 bytes each.
  // The C-index starts at 22 + 100 = 122 and takes 2 * 32 = 64 bytes, so C-pages start at 186, the
  // E-index at 8378, E-pages at 8410, and the end is 12506.
  uint64_t cIndex = eSpec + eSpecBlockSize;
  uint64_t cIndexBytes = uint64_t{cPageCount} * (cKeySize + 16);
  uint64_t cPages = cIndex + cIndexBytes;
  uint64_t eIndex = cPages + uint64_t{cPageCount} * cPageSize;
  uint64_t eIndexBytes = uint64_t{ePageCount} * (eKeySize + 16);
  uint64_t ePages = eIndex + eIndexBytes;
  uint64_t end = ePages + uint64_t{ePageCount} * ePageSize;
  // Bytes beyond the end are allowed; they are the table's own spec, which Create reads.
  if (end > totalSize) return E_INTERNAL_DATA_ERROR;
  eSpecOffset = static_cast<uint32_t>(eSpec);
  cIndexOffset = static_cast<uint32_t>(cIndex);
  cIndexSize = static_cast<uint32_t>(cIndexBytes);
  cPagesOffset = static_cast<uint32_t>(cPages);
  eIndexOffset = static_cast<uint32_t>(eIndex);
  eIndexSize = static_cast<uint32_t>(eIndexBytes);
  ePagesOffset = static_cast<uint32_t>(ePages);
  ownSpecOffset = static_cast<uint32_t>(end);
  return E_SUCCESS;
}

// Reads one section in full; a short read fails just like an error. Only E_DATA_ERROR and E_CANCEL
// reach the caller unchanged, and what serves just for the log text.
Error EncodingTable::State::ReadSection(const char* what, uint32_t offset, uint32_t size, void* buffer) {
  QueryResult r = Read(QA_READ_DATA, offset, size, buffer, kWholeBlock);
  if (r.error == E_SUCCESS && r.bytes == size) return E_SUCCESS;
  std::string span = SpanText({offset, size});
  if (r.error == E_DATA_ERROR || r.error == E_CANCEL) {
    Log(encoding::kLogError, kChannel, (std::string("failed to load the ") + what + ", span=%s: %s").c_str(),
        {span, GetErrorName(r.error)});
    return static_cast<Error>(r.error);
  }
  Log(encoding::kLogError, kChannel,
      (std::string("failed to load the ") + what + ", span=%s, read=%d, expected=%d: %s").c_str(),
      {span, r.bytes, size, GetErrorName(r.error)});
  return E_FAILURE;
}

// Reads and unpacks a page index of count records. out is assigned only after all records pass, so
// a failure leaves it as it was.
Error EncodingTable::State::LoadIndex(const char* what, uint32_t offset, uint32_t count, uint32_t keySize,
                                      std::vector<PageIndexEntry>& out) {
  const uint32_t entrySize = keySize + 16;
  uint64_t size = uint64_t{count} * entrySize;
  if (offset + size > totalSize) return E_INTERNAL_DATA_ERROR;
  std::vector<uint8_t> raw(size);
  Error e = ReadSection(what, offset, static_cast<uint32_t>(size), raw.data());
  if (e != E_SUCCESS) return e;
  std::vector<PageIndexEntry> index(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = raw.data() + uint64_t{i} * entrySize;
    index[i].firstKey.Assign(p, keySize);
    std::memcpy(index[i].md5, p + keySize, 16);
    // First keys must strictly ascend, duplicates included in the refusal, because FindPage
    // searches the index by bisection.
    if (i > 0 && !(index[i - 1].firstKey < index[i].firstKey)) return E_INTERNAL_DATA_ERROR;
  }
  out = std::move(index);
  return E_SUCCESS;
}

// Loads the spec strings and the E-index once, on first need. The flag is tested again under the
// lock because another thread may have finished the load while this one waited. A failed load
// leaves the flag false, so the next call tries again.
Error EncodingTable::State::LoadEIndex() {
  if (eIndexLoaded.load(std::memory_order_acquire)) return E_SUCCESS;
  std::lock_guard<std::mutex> lock(eIndexMutex);
  if (eIndexLoaded.load(std::memory_order_relaxed)) return E_SUCCESS;

  if (uint64_t{eSpecOffset} + eSpecBlockSize > totalSize) return E_INTERNAL_DATA_ERROR;
  std::vector<char> text(eSpecBlockSize);
  Error e = ReadSection("E-Spec table", eSpecOffset, eSpecBlockSize, text.data());
  if (e != E_SUCCESS) return e;
  // A final NUL guarantees that each strlen below stops inside the block. ParseHeader refuses a
  // block size of 0, so back() has an element to read.
  if (text.back() != '\0') return E_INTERNAL_DATA_ERROR;
  std::vector<size_t> starts;
  // Splits the block into its strings: the bytes "ab", NUL, "c", NUL give starts 0 and 3. Two NULs
  // in a row would mean an empty string and are refused.
  for (size_t pos = 0; pos < text.size();) {
    size_t len = std::strlen(text.data() + pos);
    if (len == 0) return E_INTERNAL_DATA_ERROR;
    starts.push_back(pos);
    pos += len + 1;
  }
  std::vector<PageIndexEntry> index;
  e = LoadIndex("E-Key/E-Spec page table", eIndexOffset, ePageCount, eKeySize, index);
  if (e != E_SUCCESS) return e;

  // Everything that can fail has been done by now. The text moves first, so that the pointers are
  // taken from its final storage.
  eSpecText = std::move(text);
  eSpecs.clear();
  for (size_t s : starts) eSpecs.push_back(eSpecText.data() + s);
  ePageIndex = std::move(index);
  // Must come after the assignments above: the release store makes them visible to threads that
  // read the flag with acquire and skip the lock.
  eIndexLoaded.store(true, std::memory_order_release);
  return E_SUCCESS;
}

// Returns the last page whose first key is not greater than key, or -1 if key sorts before all
// pages or the index is empty. With first keys 10, 20 and 30, key 25 gives upper_bound position 2
// and so page 1; key 20 also gives 1, and key 5 gives -1. The key may still be absent from that
// page.
int EncodingTable::State::FindPage(const std::vector<PageIndexEntry>& index, const Key& key) const {
  auto it = std::upper_bound(index.begin(), index.end(), key,
                             [](const Key& k, const PageIndexEntry& e) { return KeyLess()(k, e.firstKey); });
  return static_cast<int>(it - index.begin()) - 1;
}

// Reads one page into buffer, which must hold PageSize(kind) bytes, and compares it with the MD5
// in the index. The index of that kind must be loaded and page must lie within it. After an error
// the buffer contents must not be used.
Error EncodingTable::State::LoadPage(PageKind kind, uint32_t page, uint8_t* buffer) {
  const uint32_t size = PageSize(kind);
  const uint64_t offset = uint64_t{kind == kCPage ? cPagesOffset : ePagesOffset} + uint64_t{page} * size;
  QueryResult r = Read(QA_READ_DATA, offset, size, buffer, kNoVerify);
  if (r.error != E_SUCCESS) return MapReadError(r.error);
  if (r.bytes != size) return E_FAILURE;

  uint8_t md5[16];
  ComputeMD5(md5, buffer, size);
  const uint8_t* expected = (kind == kCPage ? cPageIndex : ePageIndex)[page].md5;
  if (std::memcmp(md5, expected, 16) == 0) return E_SUCCESS;

  // On a hash mismatch the handler is asked to mark just this page's span as not resident. If that
  // request fails it is only logged, and the caller gets E_DATA_ERROR either way.
  FileSpan span{offset, size};
  QueryParams p;
  p.kind = QA_WRITE_DATA;
  p.key = tableCKey;
  p.span = span;
  p.flags = queryFlags | QF_NOT_RESIDENT;
  QueryResult inv = handler->Query(p);
  if (inv.error != E_SUCCESS)
    Log(encoding::kLogError, kChannel, "failed to invalidate bad page %s: %s",
        {SpanText(span), GetErrorName(inv.error)});

  std::string key = "|key=" + KeyHex(tableCKey);
  std::string spanField = "|span=" + SpanText(span);
  std::string hash1 = "|hash1=" + HexOf(expected, 16);
  std::string hash2 = "|hash2=" + HexOf(md5, 16);
  crv::log::AnalyticRecord(crv::log::LEVEL_INFO, kChannel, __FILE__, __LINE__, "|action=make_non_resident%s%s%s%s")
      .AddString(key.c_str())
      .AddString(spanField.c_str())
      .AddString(hash1.c_str())
      .AddString(hash2.c_str())
      .Emit();
  return E_DATA_ERROR;
}

EncodingTable::EncodingTable() : state_(std::make_unique<State>()) {}
EncodingTable::~EncodingTable() = default;

template <class Visit>
Error EncodingTable::State::ForEachCPageEntry(uint32_t cKeySize, uint32_t eKeySize, Visit&& visit) {
  // One buffer serves the whole walk and is overwritten page by page. The visitor gets Key objects
  // rather than pointers into it.
  std::unique_ptr<uint8_t[]> page(new uint8_t[cPageSize]);
  for (uint32_t n = 0; n < cPageCount; ++n) {
    Error e = LoadPage(kCPage, n, page.get());
    if (e != E_SUCCESS) return e;
    const uint8_t* p = page.get();
    for (uint32_t pos = 0; pos < cPageSize;) {
      // An entry is a count byte, a 5-byte big-endian C-size, the C-key and then count E-keys.
      // With 16-byte keys and two E-keys it takes 6 + 16 + 32 = 54 bytes. A count of 0 ends the
      // page, not the walk.
      const uint32_t k = p[pos];
      if (k == 0) break;
      const uint64_t entrySize = 6 + uint64_t{cKeySize} + uint64_t{k} * eKeySize;
      // The whole entry is checked against the page end before its size or keys are read.
      if (pos + entrySize > cPageSize) return E_INTERNAL_DATA_ERROR;
      const Key cKey(p + pos + 6, cKeySize);
      const uint64_t cSize = Corvanta::BigEndian::Load40(p + pos + 1);
      for (uint32_t i = 0; i < k; ++i) {
        e = visit(cKey, cSize, Key(p + pos + 6 + cKeySize + uint64_t{i} * eKeySize, eKeySize));
        if (e != E_SUCCESS) return e;
      }
      pos += static_cast<uint32_t>(entrySize);
    }
  }
  return E_SUCCESS;
}

// Builds the table in out. An empty tableCKey gives a table without pages that answers from extra
// entries alone. On failure out is left null; on success it holds the finished table.
Error EncodingTable::Create(std::unique_ptr<EncodingTable>& out, IQueryHandler* handler, const Key& tableCKey,
                            const Key& tableEKey, uint32_t queryFlags, uint64_t cSize, uint64_t eSize) {
  out.reset();
  if (!handler) {
    Log(encoding::kLogError, kChannel, "The input handler is missing for creating EncodingTable");
    return E_INVALID_ARGUMENT;
  }
  // The handle is published before the first read: a handler that maps the
  // table's own C-key through this table needs it while it is being built.
  out.reset(new EncodingTable());
  EncodingTable* table = out.get();
  // Destroys the table, so table and s dangle afterwards; each use must return at once.
  auto fail = [&out](Error e) {
    out.reset();
    return e;
  };
  State& s = *table->state_;
  s.handler = handler;
  s.tableCKey = tableCKey;
  s.tableEKey = tableEKey;
  s.queryFlags = queryFlags;
  if (tableCKey.IsEmpty()) return E_SUCCESS;
  // The two sizes count only as a pair: if either is unknown, both are treated as unknown and
  // found out below.
  if (cSize == 0 || cSize == kNoCSize || eSize == 0) {
    cSize = kNoCSize;
    eSize = 0;
  }
  // Done before the first read, so that a handler asking this table for its own C-key finds the
  // E-key. This also sets eKeySize_, which the header must then agree with.
  if (!tableEKey.IsEmpty()) table->AddEntry(tableCKey, tableEKey, cSize, eSize, nullptr);

  uint8_t header[kHeaderSize];
  // Fetches the header and the object's full size in one query, as ParseHeader needs both.
  QueryResult r = s.Read(QA_READ_DATA | QA_READ_MAXSIZE, 0, kHeaderSize, header, kWholeBlock);
  Error e = E_SUCCESS;
  if (r.error != E_SUCCESS) {
    e = (r.error == E_CANCEL || r.error == E_NOT_FOUND || r.error == E_NOT_AVAILABLE || r.error == E_DATA_ERROR)
            ? static_cast<Error>(r.error)
            : E_FAILURE;
  } else if (r.bytes != kHeaderSize) {
    e = E_FAILURE;
  } else if (r.size > 0xFFFFFFFFu) {
    e = E_INTERNAL_DATA_ERROR;
  } else {
    s.totalSize = static_cast<uint32_t>(r.size);
    e = s.ParseHeader(header);
  }
  if (e != E_SUCCESS) {
    Log(encoding::kLogError, kChannel, "failed to load the header of the encoding table");
    return fail(e);
  }
  table->cKeySize_ = s.cKeySize;
  if (table->eKeySize_ != 0 && table->eKeySize_ != s.eKeySize) {
    Log(encoding::kLogError, kChannel, "failed to load the header of the encoding table");
    return fail(E_INTERNAL_DATA_ERROR);
  }
  table->eKeySize_ = s.eKeySize;

  // A size given by the caller must match the size the handler reported.
  if (cSize != kNoCSize && cSize != s.totalSize) {
    Log(encoding::kLogError, kChannel, "mismatch in specified encoding table size");
    return fail(E_DATA_ERROR);
  }

  if (!tableEKey.IsEmpty()) {
    Error step = E_SUCCESS;
    // Asks the handler for the size stored under the E-key, then replaces the table's extra entry
    // so that it carries both sizes.
    if (eSize == 0) {
      QueryParams p;
      p.kind = QA_READ_MAXSIZE;
      p.key = tableEKey;
      p.span = kWholeKeySpan;
      p.flags = queryFlags | kRaw | QF_NO_PATCH;
      QueryResult m = handler->Query(p);
      if (m.error != E_SUCCESS) {
        Log(encoding::kLogError, kChannel, "failed to check the maxSize of the encoding table");
        step = m.error == E_SUCCESS ? E_FAILURE : static_cast<Error>(m.error);
      } else {
        table->AddEntry(tableCKey, tableEKey, s.totalSize, m.size, nullptr);
        s.eSize = m.size > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(m.size);
      }
    } else {
      s.eSize = eSize > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(eSize);
    }
    if (step == E_SUCCESS) {
      // Contexts made before both sizes were known hold decoders that cannot
      // verify the E-key; the header read that follows must start afresh.
      s.pool.DropIdle();
      QueryResult v = s.Read(QA_READ_DATA, 0, kHeaderSize, header, kWholeBlock);
      if (v.error != E_SUCCESS || v.bytes != kHeaderSize) {
        Log(encoding::kLogError, kChannel, "failed to verify the header of the encoding table");
        step = v.error == E_SUCCESS ? E_FAILURE : static_cast<Error>(v.error);
      }
    }
    if (step != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "failed to update the C-size and E-size information");
      return fail(step);
    }
  }

  e = s.LoadIndex("C/E page table", s.cIndexOffset, s.cPageCount, s.cKeySize, s.cPageIndex);
  if (e != E_SUCCESS) {
    Log(encoding::kLogError, kChannel, "failed to load the C/E page table");
    return fail(e);
  }

  // Cannot wrap, since ParseHeader made sure that the sections end at or before totalSize. In a
  // 12600-byte object whose sections end at 12506, 94 bytes of own spec remain. Zero bytes leave
  // the spec empty.
  const uint32_t specSize = s.totalSize - s.ownSpecOffset;
  std::string own(specSize, '\0');
  if (specSize > 0) {
    e = s.ReadSection("E-Spec", s.ownSpecOffset, specSize, own.data());
    if (e != E_SUCCESS) return fail(e);
  }
  s.ownSpec = std::move(own);
  // Updates the same extra entry once more, now with its spec text. The sizes are passed again
  // because AddEntry overwrites them.
  if (!tableEKey.IsEmpty()) {
    const ExtraEntry* self = s.ExtraByCKey(tableCKey);
    table->AddEntry(tableCKey, tableEKey, self ? self->cSize : s.totalSize, self ? self->eSize : 0, s.ownSpec.c_str());
  }
  return E_SUCCESS;
}

// Finds the E-keys and C-size of one C-key in the extras, the cache and then its page. count
// receives the full number of E-keys even when fewer fit: for three E-keys and a capacity of 1,
// count is 3 and only eKeys[0] is written. cSize may be kNoCSize for an extra entry whose size is
// unknown.
Error EncodingTable::GetEKeys(const Key& cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count) {
  State& s = *state_;
  if (count) *count = 0;
  if (!eKeys && capacity != 0) {
    Log(encoding::kLogError, kChannel, "Couldn't support the Null eKeys");
    return E_INVALID_ARGUMENT;
  }
  // Comes before the key-size check and the empty-table check, so extras answer in both cases.
  if (const ExtraEntry* x = s.ExtraByCKey(cKey)) {
    if (count) *count = 1;
    if (capacity >= 1) eKeys[0] = x->eKey;
    if (cSize) *cSize = x->cSize;
    return E_SUCCESS;
  }
  if (cKey.Size() != cKeySize_) {
    Log(encoding::kLogError, kChannel, "Key size is mismatched for getting eKeys: %d!=%d(CKey: %s)",
        {static_cast<unsigned>(cKey.Size()), cKeySize_, KeyHex(cKey)});
    return E_INVALID_ARGUMENT;
  }
  if (s.IsEmpty()) return E_NOT_FOUND;

  {
    // The lock covers only the cache scan, not the page read that may follow.
    std::lock_guard<std::mutex> lock(s.cacheMutex);
    for (const CacheEntry& c : s.cache) {
      if (c.cKey.IsEmpty() || !(c.cKey == cKey)) continue;
      if (cSize) *cSize = c.cSize;
      if (count) *count = c.count;
      for (uint32_t i = 0; i < std::min(c.count, capacity); ++i) eKeys[i] = c.eKeys[i];
      return E_SUCCESS;
    }
  }

  int page = s.FindPage(s.cPageIndex, cKey);
  if (page < 0) return E_NOT_FOUND;
  PageBuffer buffer(s, kCPage);
  Error e = s.LoadPage(kCPage, static_cast<uint32_t>(page), buffer.get());
  if (e != E_SUCCESS) return e;

  const uint8_t* p = buffer.get();
  const uint32_t pageSize = s.cPageSize;
  for (uint32_t pos = 0; pos < pageSize;) {
    const uint32_t n = p[pos];
    if (n == 0) break;
    const uint64_t entrySize = 6 + uint64_t{cKeySize_} + uint64_t{n} * eKeySize_;
    if (pos + entrySize > pageSize) return E_INTERNAL_DATA_ERROR;
    const uint8_t* key = p + pos + 6;
    int cmp = CompareBytes(key, cKey, cKeySize_);
    if (cmp > 0) break;  // entries ascend: the key is not on this page
    if (cmp == 0) {
      const uint64_t size = Corvanta::BigEndian::Load40(p + pos + 1);
      const uint8_t* ek = key + cKeySize_;
      if (cSize) *cSize = size;
      if (count) *count = n;
      for (uint32_t i = 0; i < std::min(n, capacity); ++i) eKeys[i].Assign(ek + uint64_t{i} * eKeySize_, eKeySize_);
      // The cache is filled from the caller's array, which holds all n keys only if the capacity
      // was sufficient.
      if (capacity >= n && n <= kCacheKeys) {
        std::lock_guard<std::mutex> lock(s.cacheMutex);
        CacheEntry* slot = nullptr;
        // Another thread may have stored this key since the scan above, so its slot is reused
        // rather than filled twice. Next choice is a free slot, then the one with the smallest
        // stamp, which is the result stored longest ago.
        for (CacheEntry& c : s.cache)
          if (!c.cKey.IsEmpty() && c.cKey == cKey) slot = &c;
        for (CacheEntry& c : s.cache)
          if (!slot && c.cKey.IsEmpty()) slot = &c;
        if (!slot) {
          slot = &s.cache[0];
          for (CacheEntry& c : s.cache)
            if (c.stamp < slot->stamp) slot = &c;
        }
        slot->cKey = cKey;
        slot->cSize = size;
        slot->count = n;
        for (uint32_t i = 0; i < n; ++i) slot->eKeys[i] = eKeys[i];
        slot->stamp = ++s.useCounter;
      }
      return E_SUCCESS;
    }
    pos += static_cast<uint32_t>(entrySize);
  }
  return E_NOT_FOUND;
}

// Copies the spec text of an E-key with its NUL and reports its length without it. A null spec
// with capacity 0 is a valid way to ask for length and size alone.
Error EncodingTable::GetESpec(const Key& eKey, char* spec, size_t specCapacity, size_t* specLength, uint64_t* eSize) {
  State& s = *state_;
  if (!spec && specCapacity != 0) {
    Log(encoding::kLogError, kChannel, "eSpec is Null");
    return E_INVALID_ARGUMENT;
  }
  auto answer = [&](const char* text, uint64_t size) {
    // Size and length are set before the capacity test, so they are valid with
    // E_INSUFFICIENT_CAPACITY too; GetESize and EnumerateEntries depend on this. Text of length 5
    // needs a capacity of 6. With capacity 0 the test fails for any text, so a null spec is not
    // written to.
    if (eSize) *eSize = size;
    size_t len = std::strlen(text);
    if (specLength) *specLength = len;
    if (len + 1 > specCapacity) return E_INSUFFICIENT_CAPACITY;
    std::memcpy(spec, text, len + 1);
    return E_SUCCESS;
  };
  if (const ExtraEntry* x = s.ExtraByEKey(eKey)) {
    if (!x->hasSpec) {
      if (eSize) *eSize = x->eSize;
      return E_NOT_AVAILABLE;
    }
    return answer(x->spec.c_str(), x->eSize);
  }
  if (eKeySize_ == 0) return E_NOT_AVAILABLE;
  if (eKey.Size() != eKeySize_) {
    Log(encoding::kLogError, kChannel, "Key size is mismatched for getting eSpec - %d!=%d",
        {static_cast<unsigned>(eKey.Size()), eKeySize_});
    return E_INVALID_ARGUMENT;
  }
  if (s.IsEmpty()) return E_NOT_FOUND;
  Error e = s.LoadEIndex();
  if (e != E_SUCCESS) return e;

  int page = s.FindPage(s.ePageIndex, eKey);
  if (page < 0) return E_NOT_FOUND;
  PageBuffer buffer(s, kEPage);
  e = s.LoadPage(kEPage, static_cast<uint32_t>(page), buffer.get());
  if (e != E_SUCCESS) return e;

  const uint8_t* p = buffer.get();
  // An entry is the E-key, a 4-byte spec number and a 5-byte size. With 16-byte keys that is 25
  // bytes, so a 4096-byte page holds 163 entries and its last 21 bytes are not read.
  const uint32_t entrySize = eKeySize_ + 9;
  for (uint32_t pos = 0; pos + entrySize <= s.ePageSize; pos += entrySize) {
    const uint32_t number = Corvanta::BigEndian::Load32(p + pos + eKeySize_);
    // Must be tested before the range check, which would otherwise report the end marker as
    // damaged data.
    if (number == kEndOfEPage) return E_NOT_FOUND;
    if (number >= s.eSpecs.size()) return E_INTERNAL_DATA_ERROR;
    if (CompareBytes(p + pos, eKey, eKeySize_) == 0)
      return answer(s.eSpecs[number], Corvanta::BigEndian::Load40(p + pos + eKeySize_ + 4));
  }
  return E_NOT_FOUND;
}

// Calls GetESpec without a buffer. The lack of room is then the normal outcome, and an extra entry
// without spec text still reports its size, so both results count as success. After other errors
// the size is 0.
Error EncodingTable::GetESize(const Key& eKey, uint64_t* eSize) {
  uint64_t size = 0;
  size_t length = 0;
  Error e = GetESpec(eKey, nullptr, 0, &length, &size);
  if (e == E_SUCCESS || e == E_NOT_AVAILABLE || e == E_INSUFFICIENT_CAPACITY) e = E_SUCCESS;
  if (eSize) *eSize = size;
  return e;
}

// Finds a C-key for each E-key, with results at the positions of the input. The pages are not
// indexed that way, so each call reads all C-pages; asking for many keys at once costs no more
// page reads than asking for one.
Error EncodingTable::GetCKeys(const Key* eKeys, Key* cKeys, uint32_t count) {
  State& s = *state_;
  if (s.IsEmpty()) {
    Log(encoding::kLogError, kChannel, "This is not supported for empty encoding tables");
    return E_INVALID_ARGUMENT;
  }
  if (!cKeys) {
    Log(encoding::kLogError, kChannel, "No input buffer for saving the result cKeys");
    return E_INVALID_ARGUMENT;
  }
  if (count == 0) return E_SUCCESS;
  if (!eKeys) return E_INVALID_ARGUMENT;
  for (uint32_t i = 0; i < count; ++i) {
    if (eKeys[i].Size() != eKeySize_) {
      Log(encoding::kLogError, kChannel, "Key size is mismatched for getting cKeys - %d!=%d",
          {static_cast<unsigned>(eKeys[i].Size()), eKeySize_});
      return E_INVALID_ARGUMENT;
    }
    // The input must strictly ascend, as assign below searches it by bisection. Equal neighbours
    // are refused as well.
    if (i > 0 && !(eKeys[i - 1] < eKeys[i])) {
      Log(encoding::kLogError, kChannel, "The input Ekey doesn't be sorted correctly for getting cKeys - %s <= %s",
          {KeyHex(eKeys[i]), KeyHex(eKeys[i - 1])});
      return E_INVALID_ARGUMENT;
    }
  }
  // E-keys without a match keep an empty C-key, and the call still succeeds. After an error the
  // results may be partly filled.
  for (uint32_t i = 0; i < count; ++i) cKeys[i] = Key();
  // If several C-keys share an E-key, the one visited last stays, so a match on a page replaces
  // one from the extras.
  auto assign = [&](const Key& eKey, const Key& cKey) {
    const Key* it = std::lower_bound(eKeys, eKeys + count, eKey, KeyLess());
    if (it != eKeys + count && *it == eKey) cKeys[it - eKeys] = cKey;
  };
  for (const ExtraEntry& x : s.extras) assign(x.eKey, x.cKey);
  return s.ForEachCPageEntry(cKeySize_, eKeySize_, [&](const Key& cKey, uint64_t, const Key& eKey) {
    assign(eKey, cKey);
    return E_SUCCESS;
  });
}

// Adds an extra entry, or updates the one with the same C-key. The first E-key fixes the key size
// while none is known; a later one of another size is refused. An update overwrites both sizes but
// keeps the old spec text when spec is null. Returns false if the size differs or the slots are
// full, though an update needs no free slot.
bool EncodingTable::AddEntry(const Key& cKey, const Key& eKey, uint64_t cSize, uint64_t eSize, const char* spec) {
  State& s = *state_;
  if (eKeySize_ == 0) {
    eKeySize_ = static_cast<uint32_t>(eKey.Size());
  } else if (eKey.Size() != eKeySize_) {
    return false;
  }
  for (ExtraEntry& x : s.extras) {
    if (!(x.cKey == cKey)) continue;
    x.eKey = eKey;
    if (spec) {
      x.spec = spec;
      x.hasSpec = true;
    }
    x.cSize = cSize;
    x.eSize = eSize;
    return true;
  }
  if (s.extras.size() >= kMaxExtraEntries) return false;
  ExtraEntry x;
  x.cKey = cKey;
  x.eKey = eKey;
  x.hasSpec = spec != nullptr;
  if (spec) x.spec = spec;
  x.cSize = cSize;
  x.eSize = eSize;
  s.extras.push_back(std::move(x));
  return true;
}

uint32_t EncodingTable::GetTotalSize() const { return state_->totalSize; }
// The pointer belongs to the table and must not be used after it is destroyed.
const char* EncodingTable::GetOwnSpec() const { return state_->ownSpec.c_str(); }

// Skips the spec lookups, so no E-pages are read. An E-key listed under several C-keys is visited
// once for each.
Error EncodingTable::EnumerateEKeys(const EKeyVisitor& visitor) {
  return EnumerateEntries([&](const Key&, const Key& eKey, uint64_t, uint64_t, const char*) { return visitor(eKey); },
                          false);
}

// Visits the extras first and then the C-page entries. A visitor that returns false ends the walk
// with E_CANCEL. Without withSpec it gets an eSize of 0 and a null text. It must not add extra
// entries, because the walk iterates over that vector.
Error EncodingTable::EnumerateEntries(const EntryVisitor& visitor, bool withSpec) {
  State& s = *state_;
  std::vector<char> spec;
  auto visit = [&](const Key& cKey, const Key& eKey, uint64_t cSize) -> Error {
    uint64_t eSize = 0;
    const char* text = nullptr;
    if (withSpec) {
      spec.resize(4096);
      size_t length = 0;
      Error e = GetESpec(eKey, spec.data(), spec.size(), &length, &eSize);
      // GetESpec has reported the needed length, so one retry with a larger buffer is enough. A
      // 5000-character text gets 5128 bytes, which leaves room for the NUL.
      if (e == E_INSUFFICIENT_CAPACITY) {
        spec.resize(length + 128);
        e = GetESpec(eKey, spec.data(), spec.size(), &length, &eSize);
      }
      // Any remaining error ends the whole enumeration, including E_NOT_AVAILABLE from an extra
      // entry without spec text.
      if (e != E_SUCCESS) return e;
      // The buffer is reused for the next entry, so a visitor that wants to keep the text must
      // copy it.
      text = spec.data();
    }
    return visitor(cKey, eKey, cSize, eSize, text) ? E_SUCCESS : E_CANCEL;
  };
  for (const ExtraEntry& x : s.extras) {
    Error e = visit(x.cKey, x.eKey, x.cSize);
    if (e != E_SUCCESS) return e;
  }
  if (s.IsEmpty()) return E_SUCCESS;
  return s.ForEachCPageEntry(
      cKeySize_, eKeySize_, [&](const Key& cKey, uint64_t cSize, const Key& eKey) { return visit(cKey, eKey, cSize); });
}

}  // namespace kavo
