// The bad-data scan: finds which stored blocks of an object fail
// verification and makes storage forget exactly those, or the whole object
// when it cannot be checked block by block. Every read stays local.

#include <string>
#include <vector>

#include "base/log/crv/AnalyticRecord.h"
#include "game/encoding/internal/Log.h"
#include "game/encoding_table/internal/TableReader.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/EncodingHandler.h"

namespace kavo {

using encoding::KeyHex;
using encoding::Log;
using encoding::SpanText;

namespace {

constexpr const char* kChannel = "EncodingHandler";
constexpr uint64_t kNoSize = ~uint64_t{0};
// Size of the shared read buffer, and so the upper limit for any single read below.
constexpr size_t kPiece = 4096;

// Builds "|name=value" with its own leading separator, which is why the record formats can place
// their %s side by side. Field("type", "realloc") gives "|type=realloc".
std::string Field(const char* name, const std::string& value) { return std::string("|") + name + "=" + value; }

}  // namespace

// Picks the mildest way to forget a key. Equal nonzero sizes, say 1000 and 1000, mark the existing
// entry non-resident. A stored size of 900 against an expected 1000 re-allocates the key with 1000
// bytes. An expected size of 0 means the right size is unknown, so the key is deleted.
Error EncodingHandler::InvalidateEKey(const Key& eKey, uint32_t flags, uint64_t stored, uint64_t expected) {
  IQueryHandler* storage = StorageHandler();
  QueryParams q;
  q.key = eKey;
  q.span = kWholeKeySpan;
  QueryResult r;
  // The zero test matters: two unknown sizes would otherwise compare equal and skip the deletion
  // below.
  if (stored != 0 && stored == expected) {
    q.kind = QA_WRITE_DATA;
    q.flags = flags | QF_NOT_RESIDENT;
    r = storage->Query(q);
    if (r.error != E_SUCCESS)
      Log(encoding::kLogError, kChannel, "failed to invalidate E-key %s: %s; re-allocating",
          {KeyHex(eKey), GetErrorName(r.error)});
    crv::log::AnalyticRecord record(crv::log::LEVEL_INFO, kChannel, __FILE__, __LINE__, "|action=make_non_resident%s");
    FormatField(record, "key", eKey).Emit();
    // On failure control falls through; expected is nonzero here, so the next attempt is a
    // re-allocation.
    if (r.error == E_SUCCESS) return E_SUCCESS;
  }
  QueryParams a;
  a.key = eKey;
  const bool remove = expected == 0;
  if (!remove) {
    Log(encoding::kLogInfo, kChannel, "re-allocating E-key %s, size %d", {KeyHex(eKey), expected});
    a.kind = QA_ALLOC_KEY;
    a.span = {0, expected};
    a.maxSize = expected;
    // The key may already have an entry, so a caller's QF_NO_REPLACE must not carry over into this
    // request.
    a.flags = flags & ~uint32_t(QF_NO_REPLACE);
  } else {
    Log(encoding::kLogInfo, kChannel, "deleting E-key %s", {KeyHex(eKey)});
    a.kind = QA_WRITE_DATA;
    a.span = kWholeKeySpan;
    a.flags = flags | QF_NOT_RESIDENT | QF_DELETE_KEY;
  }
  r = storage->Query(a);
  if (r.error != E_SUCCESS) {
    Log(encoding::kLogError, kChannel, "failed to re-allocate/delete E-key %s: %s", {KeyHex(eKey), GetErrorName(r.error)});
    return static_cast<Error>(r.error);
  }
  std::string type = Field("type", remove ? "delete_nonresident" : "realloc");
  crv::log::AnalyticRecord record(crv::log::LEVEL_INFO, kChannel, __FILE__, __LINE__, "|action=realloc_key%s%s");
  FormatField(record, "key", eKey).AddString(type.c_str()).Emit();
  return E_SUCCESS;
}

// Returns the record so that calls can be chained. Strings fill the %s places in call order, so
// the key has to be added first where the format expects it first.
crv::log::AnalyticRecord& EncodingHandler::FormatField(crv::log::AnalyticRecord& record, const char* name,
                                                        const Key& key) {
  return record.AddString(Field(name, KeyHex(key)).c_str());
}

// An empty span together with kNoSize is the form RepairData takes as the whole object.
Error EncodingHandler::Repair(const Key& eKey) { return RepairData({0, 0}, kNoSize, eKey, 0); }

// Works in three stages: feed the decoder until the header is parsed, translate the requested span
// into stored bytes and a first block, then verify. Objects without a block table are checked as
// one stream and kept or dropped whole; the others are checked block by block, and just the bad
// blocks are invalidated. Success means the scan and any invalidation went through, not that the
// data was good.
Error EncodingHandler::RepairData(const FileSpan& cSpan, uint64_t cSize, const Key& eKey, uint32_t flags) {
  IQueryHandler* storage = StorageHandler();
  Decoder decoder(nullptr, nullptr);

  // A failed size lookup does not stop the repair. Zero then stands for unknown: it turns off the
  // size comparison below and makes a whole-object invalidation delete the key.
  uint64_t expected = 0;
  Error e = GetEncodingTable()->GetESize(eKey, &expected);
  if (e == E_INVALID_ARGUMENT) {
    Log(encoding::kLogWarning, kChannel, "failed to determine E-size for E-key %s: bad encoding table KVBE header",
        {KeyHex(eKey)});
    expected = 0;
  } else if (e != E_SUCCESS) {
    Log(encoding::kLogWarning, kChannel, "failed to determine E-size for E-key %s: %s", {KeyHex(eKey), GetErrorName(e)});
    expected = 0;
  } else if (expected == 0) {
    Log(encoding::kLogDebug, kChannel, "unknown E-size for E-key %s", {KeyHex(eKey)});
  }
  // Both flags are stripped from the caller's set, then QF_LOCAL_ONLY is put back on each request,
  // so the scan neither fetches data nor asks for it to be made resident.
  const uint32_t base = flags & ~uint32_t(QF_LOCAL_ONLY | QF_MAKE_RESIDENT);
  const uint32_t readFlags = base | QF_LOCAL_ONLY;
  uint64_t stored = 0;
  // Captures by reference, so it uses the stored size known at the time of the call. Before the
  // first successful read that is still 0, which leads to re-allocation or deletion rather than to
  // marking the entry non-resident.
  auto wholeObject = [&]() { return InvalidateEKey(eKey, base | QF_LOCAL_ONLY, stored, expected); };
  std::vector<uint8_t> piece(kPiece);
  // Each call overwrites piece, so its content must be consumed before the next read. Partial
  // reads are allowed, which is why callers look at r.bytes as well as the error; wantSize also
  // requests the stored size, used from r.size.
  auto read = [&](uint64_t offset, size_t size, bool wantSize, QueryResult* out) {
    QueryParams q;
    q.kind = QA_READ_DATA | (wantSize ? static_cast<uint32_t>(QA_READ_MAXSIZE) : 0u);
    q.key = eKey;
    q.span = {offset, size};
    q.data = piece.data();
    q.flags = readFlags | QF_PARTIAL_READ;
    *out = storage->Query(q);
    return out->error;
  };

  // Header.
  bool keySet = false;
  // The decoder's own input position decides what to read next, so bytes it did not consume are
  // simply read again.
  for (;;) {
    uint64_t in = 0, out = 0;
    if (decoder.GetPosition(&in, &out) != E_SUCCESS) {
      Log(encoding::kLogWarning, kChannel,
          "error initializing decoder for file repair of E-key %s: %s; invalidating entire file",
          {KeyHex(eKey), GetErrorName(E_FAILURE)});
      return wholeObject();
    }
    // A known kind alone is not enough; the input must also have reached the end of the header
    // before block positions are used.
    if (decoder.subKind() != Decoder::kSubNone && in >= decoder.headerSize()) break;
    QueryResult r;
    if (read(in, kPiece, true, &r) != E_SUCCESS || r.bytes == 0) {
      int err = r.error == E_SUCCESS ? E_DATA_ERROR : r.error;
      Log(encoding::kLogWarning, kChannel, "error reading data for E-key %s at offset %d: %s; invalidating entire file",
          {KeyHex(eKey), in, GetErrorName(err)});
      // Nothing is stored under this key, so there is nothing to invalidate.
      if (err == E_NOT_FOUND) return E_SUCCESS;
      return wholeObject();
    }
    // The first read supplies the stored size, and the decoder must receive key and size before it
    // processes any bytes.
    if (!keySet) {
      stored = r.size;
      // When the expected size is unknown, any nonzero stored size is accepted. Otherwise 900
      // stored bytes against 1000 expected end the scan here.
      if (stored == 0 || (expected != 0 && stored != expected)) {
        Log(encoding::kLogWarning, kChannel, "E-key %s is stored with invalid size; invalidating entire file",
            {KeyHex(eKey)});
        return wholeObject();
      }
      decoder.SetEKey(eKey, stored, cSize == kNoSize ? Decoder::kNoSize : cSize);
      keySet = true;
    }
    size_t used = r.bytes, none = 0;
    // The output is null with no room, so this call serves to take in the header. The end flag is
    // set when the piece reaches the stored size.
    e = decoder.Process(piece.data(), &used, nullptr, &none,
                        Decoder::kVerify | (in + r.bytes >= stored ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u));
    // Zero progress has to count as a failure, since the loop would otherwise read the same offset
    // forever.
    if ((e != E_SUCCESS && e != E_NOT_VERIFIED) || used == 0) {
      Log(encoding::kLogWarning, kChannel, "failed to initialize decoder for E-key %s: %s; invalidating entire file",
          {KeyHex(eKey), GetErrorName(e == E_SUCCESS ? E_DATA_ERROR : e)});
      return wholeObject();
    }
  }

  // Range of stored bytes that the span covers.
  uint64_t rangeStart = 0, rangeEnd = stored;
  uint32_t firstBlock = 0;
  // Skipped for a whole-object request, which keeps the defaults of block 0 up to the stored size.
  // Otherwise the span, clipped to the decoded size if that is known, is mapped to stored bytes
  // and to the block it starts in.
  if (!(cSpan.offset == 0 && cSpan.size == 0) || cSize != kNoSize) {
    FileSpan clipped = cSize == kNoSize ? cSpan : cSpan.Clip(cSize);
    uint64_t first = 0, inStart = 0, inSize = 0, firstIn = 0;
    e = decoder.GetSpan(clipped.offset, clipped.size, &first, &inStart, &inSize, &firstIn, &firstBlock);
    if (e != E_SUCCESS) {
      Log(encoding::kLogWarning, kChannel, "failed to translate span %s for E-key %s: %s; invalidating entire file",
          {SpanText(clipped), KeyHex(eKey), GetErrorName(e)});
      return wholeObject();
    }
    rangeStart = inStart;
    rangeEnd = inStart + inSize;
  }

  const uint32_t blocks = decoder.GetBlockCount();
  // No block table, so there is no smaller unit to invalidate: the stream is checked from its
  // start, and one bad piece condemns the whole object.
  if (blocks == 0) {
    uint64_t resume = 0;
    // Reading the header moved the decoder forward, so it goes back to the start to match pos = 0
    // below.
    decoder.Rewind();
    e = decoder.Seek(0, Decoder::kSeekVerify, &resume);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      Log(encoding::kLogError, kChannel, "failed to rewind decoder for E-key %s: %s; invalidating entire file",
          {KeyHex(eKey), GetErrorName(e)});
      return wholeObject();
    }
    for (uint64_t pos = 0; pos < stored;) {
      QueryResult r;
      // With 10000 stored bytes, fully consumed each time, the pieces are 4096, 4096 and 1808.
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, stored - pos));
      if (read(pos, n, false, &r) != E_SUCCESS || r.bytes == 0) {
        Log(encoding::kLogWarning, kChannel,
            "error reading data for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey), pos, GetErrorName(r.error == E_SUCCESS ? E_DATA_ERROR : r.error)});
        return wholeObject();
      }
      size_t used = r.bytes;
      bool done = false;
      e = decoder.Verify(piece.data(), &used, &done, pos + r.bytes >= stored ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u);
      if (e == E_DATA_ERROR) {
        Log(encoding::kLogWarning, kChannel, "bad data for E-key %s at offset %d; invalidating entire file",
            {KeyHex(eKey), pos});
        return wholeObject();
      }
      // E_NOT_VERIFIED and E_NOT_ALIGNED are not verdicts on the data, so the scan carries on.
      if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_NOT_ALIGNED) {
        Log(encoding::kLogError, kChannel, "unexpected verification error for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey), pos, GetErrorName(e)});
        return wholeObject();
      }
      if (used == 0 || done) break;
      // Advances by what Verify consumed, not by what was read; leftover bytes are read again with
      // the next piece.
      pos += used;
    }
    return E_SUCCESS;
  }

  // Each block gets a fresh decoder position, so damage in one block does not disturb the check of
  // the next, and the scan continues after a bad one.
  for (uint32_t b = firstBlock; b < blocks; ++b) {
    decoder.Rewind();
    uint64_t inStart = 0, outStart = 0, encSize = 0, decSize = 0;
    decoder.GetBlockBoundaries(b, &inStart, &outStart, &encSize, &decSize);
    uint64_t resume = 0;
    // Forced: after Rewind the decoder sits at output 0 without a position in
    // the block table, which an unforced seek to 0 would keep.
    e = decoder.Seek(outStart, Decoder::kSeekVerify | Decoder::kSeekForce, &resume);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      Log(encoding::kLogWarning, kChannel, "failed to seek to block %d (offset %d) for E-key %s: %s; invalidating entire file",
          {b, outStart, KeyHex(eKey), GetErrorName(e)});
      return wholeObject();
    }
    bool bad = false;
    uint64_t pos = resume;
    // If the seek resumes anywhere else than at the block's first byte, the mode byte step does
    // not apply and Verify takes over directly.
    if (pos == inStart) {
      // The block's mode byte goes through Process so that Verify continues
      // inside the block.
      QueryResult r;
      if (read(pos, 1, false, &r) != E_SUCCESS || r.bytes != 1) {
        // Missing data costs just this block, and an empty but successful read counts as missing.
        // Any other storage error says nothing about which bytes are usable, so the whole object
        // goes.
        if (r.error == E_NOT_AVAILABLE || r.error == E_SUCCESS) {
          Log(encoding::kLogDebug, kChannel,
              "data block %d (offset %d) for E-key %s is partially unavailable; invalidating entire block",
              {b, outStart, KeyHex(eKey)});
          bad = true;
        } else {
          Log(encoding::kLogWarning, kChannel,
              "error reading data for E-key %s at offset %d: %s; invalidating entire file",
              {KeyHex(eKey), pos, GetErrorName(r.error)});
          return wholeObject();
        }
      } else {
        size_t used = 1, none = 0;
        e = decoder.Process(piece.data(), &used, nullptr, &none, Decoder::kVerify);
        if (e == E_DATA_ERROR) {
          Log(encoding::kLogWarning, kChannel,
              "bad block header for block %d (offset %d) for E-key %s; invalidating entire block",
              {b, outStart, KeyHex(eKey)});
          bad = true;
        } else if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
          Log(encoding::kLogWarning, kChannel,
              "error initializing block %d at offset %d for E-key %s: %s; invalidating entire file",
              {b, outStart, KeyHex(eKey), GetErrorName(e)});
          return wholeObject();
        } else if (used == 0) {
          Log(encoding::kLogError, kChannel, "internal error: failed to process block header, E-key %s, offset %d",
              {KeyHex(eKey), outStart});
          return wholeObject();
        } else {
          // Verify must start at the byte after the one already handed to Process.
          pos += used;
        }
      }
    }
    while (!bad && pos < inStart + encSize) {
      QueryResult r;
      // Never reads past the block's end: a block of 5000 encoded bytes whose first byte is done
      // takes reads of 4096 and 903.
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, inStart + encSize - pos));
      // Stricter than the stream scan above: a short read means part of the block is absent, and a
      // block with a hole is invalidated even if the bytes present are good.
      if (read(pos, n, false, &r) != E_SUCCESS || r.bytes < n) {
        if (r.error == E_NOT_AVAILABLE || (r.error == E_SUCCESS && r.bytes < n)) {
          Log(encoding::kLogDebug, kChannel,
              "data block %d (offset %d) for E-key %s is partially unavailable; invalidating entire block",
              {b, outStart, KeyHex(eKey)});
          bad = true;
          break;
        }
        Log(encoding::kLogWarning, kChannel,
            "error reading data for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey), pos, GetErrorName(r.error)});
        return wholeObject();
      }
      size_t used = r.bytes;
      bool done = false;
      // The end flag marks the end of the stored object, not of the block, so it is set just for a
      // piece that reaches the last stored byte.
      e = decoder.Verify(piece.data(), &used, &done, pos + r.bytes >= stored ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u);
      if (e == E_DATA_ERROR) {
        bad = true;
        break;
      }
      if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_NOT_ALIGNED) {
        Log(encoding::kLogError, kChannel,
            "unexpected verification error for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey), pos, GetErrorName(e)});
        return wholeObject();
      }
      if (used == 0) break;
      pos += used;
    }
    if (bad) {
      Log(encoding::kLogWarning, kChannel, "invalidating bad block %d (offset %d:%d, size %d:%d) for E-key %s",
          {b, outStart, inStart, decSize, encSize, KeyHex(eKey)});
      std::string fields[] = {Field("blockIndex", std::to_string(b)),
                              Field("logicalBlockOffset", std::to_string(outStart)),
                              Field("rawBlockOffset", std::to_string(inStart)),
                              Field("logicalBlockSize", std::to_string(decSize)),
                              Field("rawBlockSize", std::to_string(encSize))};
      // The six %s take the key followed by the five fields in array order, so format, array and
      // the chain below have to change together.
      crv::log::AnalyticRecord record(crv::log::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                                      "|action=invalidate_bad_block%s%s%s%s%s%s");
      FormatField(record, "key", eKey)
          .AddString(fields[0].c_str())
          .AddString(fields[1].c_str())
          .AddString(fields[2].c_str())
          .AddString(fields[3].c_str())
          .AddString(fields[4].c_str())
          .Emit();
      QueryParams q;
      q.kind = QA_WRITE_DATA;
      q.key = eKey;
      // The span is in stored bytes and covers exactly this block; the other blocks stay resident.
      q.span = {inStart, encSize};
      q.flags = base | QF_LOCAL_ONLY | QF_NOT_RESIDENT;
      QueryResult r = storage->Query(q);
      // If the block cannot be dropped by itself, the whole object is, so that known bad data does
      // not stay behind.
      if (r.error != E_SUCCESS) {
        Log(encoding::kLogError, kChannel, "failed to invalidate block %d for E-key %s: %s; invalidating entire file",
            {b, KeyHex(eKey), GetErrorName(r.error)});
        return wholeObject();
      }
    }
    // Tested after the block is handled, so a block that only partly overlaps the range is still
    // checked. With blocks ending at 400, 800 and 1200 and a range ending at 700, the scan stops
    // after the second.
    if (inStart + encSize >= rangeEnd) return E_SUCCESS;
  }
  (void)rangeStart;
  // Reached when the blocks run out before the range does, for example when the last block ends at
  // 900 of 1000 stored bytes. The table then does not account for all the data, so the object is
  // invalidated as a whole.
  return wholeObject();
}

}  // namespace kavo
