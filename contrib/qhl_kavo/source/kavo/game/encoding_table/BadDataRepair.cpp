// The bad-data scan: finds which stored blocks of an object fail
// verification and makes storage forget exactly those, or the whole object
// when it cannot be checked block by block. Every read stays local.

#include <algorithm>
#include <string>
#include <vector>

#include "base/log/crv/AnalyticRecord.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/EncodingHandler.h"
#include "kavo/game/encoding/internal/Log.h"
#include "kavo/game/encoding_table/internal/TableReader.h"

namespace kavo {

using encoding::KeyHex;
using encoding::Log;
using encoding::SpanText;

namespace {

// Tags the log lines and the analytic records of the repair code alike.
constexpr const char* kChannel = "EncodingHandler";
// All bits set stands for a decoded size that is not known, so that zero stays usable as a real
// size.
constexpr uint64_t kNoSize = ~uint64_t{0};
// Upper bound of one storage read and the size of the one buffer the scan reads into, so memory
// use does not grow with the object.
constexpr size_t kPiece = 4096;

// Builds one "|name=value" piece. Each piece fills one %s of a record's format string, so the
// count of %s must match the count of strings added.
std::string Field(const char* name, const std::string& value) { return std::string("|") + name + "=" + value; }

}  // namespace

// Makes storage forget a whole object in the mildest way that fits. With stored 500 and expected
// 500 the key is only marked non-resident; with stored 480 and expected 500 it is allocated anew
// at 500; with expected 0 there is no size to allocate, so the key is deleted. Passing 0 for both
// sizes is therefore a request to delete.
Error EncodingHandler::InvalidateEKey(const Key& eKey, uint32_t flags, uint64_t stored, uint64_t expected) {
  IQueryHandler* storage = StorageHandler();
  QueryParams q;
  q.key = eKey;
  q.span = kWholeKeySpan;
  QueryResult r;
  // The test against zero keeps two unknown sizes from counting as a match.
  if (stored != 0 && stored == expected) {
    q.kind = QA_WRITE_DATA;
    q.flags = flags | QF_NOT_RESIDENT;
    r = storage->Query(q);
    if (r.error != E_SUCCESS)
      Log(encoding::kLogError, kChannel, "failed to invalidate E-key %s: %s; re-allocating",
          {KeyHex(eKey), GetErrorName(r.error)});
    // Emitted whether or not the query worked; only success returns below. A failure goes on to
    // the re-allocation, never to the delete, because expected is non-zero on this path.
    crv::log::AnalyticRecord record(crv::log::LEVEL_INFO, kChannel, __FILE__, __LINE__, "|action=make_non_resident%s");
    FormatField(record, "key", eKey).Emit();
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
    // The key may still have an entry in storage, so a caller's no-replace flag must not reach
    // this allocation.
    a.flags = flags & ~uint32_t(QF_NO_REPLACE);
  } else {
    Log(encoding::kLogInfo, kChannel, "deleting E-key %s", {KeyHex(eKey)});
    a.kind = QA_WRITE_DATA;
    a.span = kWholeKeySpan;
    // Same kind of query as the marking above, with the delete flag added so that the key goes too
    // and not just its bytes.
    a.flags = flags | QF_NOT_RESIDENT | QF_DELETE_KEY;
  }
  r = storage->Query(a);
  if (r.error != E_SUCCESS) {
    Log(encoding::kLogError, kChannel, "failed to re-allocate/delete E-key %s: %s",
        {KeyHex(eKey), GetErrorName(r.error)});
    return static_cast<Error>(r.error);
  }
  std::string type = Field("type", remove ? "delete_nonresident" : "realloc");
  crv::log::AnalyticRecord record(crv::log::LEVEL_INFO, kChannel, __FILE__, __LINE__, "|action=realloc_key%s%s");
  FormatField(record, "key", eKey).AddString(type.c_str()).Emit();
  return E_SUCCESS;
}

// Returns the record so that callers can chain further strings and Emit in the order of the format
// string.
crv::log::AnalyticRecord& EncodingHandler::FormatField(crv::log::AnalyticRecord& record, const char* name,
                                                       const Key& key) {
  return record.AddString(Field(name, KeyHex(key)).c_str());
}

// An empty span at offset 0 together with an unknown decoded size is the pair StoredRange reads as
// "everything", so this scans from block 0 to the stored end.
Error EncodingHandler::Repair(const Key& eKey) { return RepairData({0, 0}, kNoSize, eKey, 0); }

// One scan of an object's stored bytes: its header first, then block by
// block from the one the span starts in. A fault that leaves the object
// unreadable ends the scan by invalidating the whole object.
class EncodingHandler::BadDataScan {
 public:
  // The caller's local-only and make-resident flags are taken out here; the scan's reads and
  // invalidations put local-only back themselves, and nothing in the scan may make data resident.
  BadDataScan(EncodingHandler& handler, uint64_t cSize, const Key& eKey, uint32_t flags)
      : handler_(handler),
        storage_(handler.StorageHandler()),
        decoder_(nullptr, nullptr),
        cSize_(cSize),
        eKey_(eKey),
        base_(flags & ~uint32_t(QF_LOCAL_ONLY | QF_MAKE_RESIDENT)),
        piece_(kPiece) {}

  // Walks the blocks from firstBlock until one ends at or past rangeEnd. With three blocks of 100
  // stored bytes at 50, 150 and 250 and a range end of 250, block 0 ends at 150 and the scan goes
  // on, block 1 ends at 250 and it stops. A bad block is invalidated and the walk continues, so
  // one call can drop several blocks.
  Error Run(const FileSpan& cSpan) {
    // Has to come first: ParseHeader compares the stored size with what this finds.
    LearnExpectedSize();
    Error result = E_SUCCESS;
    if (!ParseHeader(&result)) return result;
    uint64_t rangeEnd = stored_;
    uint32_t firstBlock = 0;
    if (!StoredRange(cSpan, &rangeEnd, &firstBlock)) return WholeObject();
    const uint32_t blocks = decoder_.GetBlockCount();
    if (blocks == 0) return VerifyWithoutBlocks();
    for (uint32_t b = firstBlock; b < blocks; ++b) {
      bool bad = false;
      if (!CheckBlock(b, &bad)) return WholeObject();
      if (bad && !InvalidateBlock(b)) return WholeObject();
      // current_ still describes block b here, filled in by CheckBlock.
      if (current_.inStart + current_.encSize >= rangeEnd) return E_SUCCESS;
    }
    // Reached when the block table runs out before the range does, so the table does not account
    // for the bytes in question and block-wise repair cannot be relied on.
    return WholeObject();
  }

 private:
  // The in and enc values count stored bytes, the out and dec values count decoded bytes.
  struct Block {
    uint64_t inStart = 0, outStart = 0, encSize = 0, decSize = 0;
  };

  // No failure here stops the scan. The size falls back to 0, meaning unknown, which switches off
  // the size comparison in ParseHeader and makes WholeObject delete the key instead of
  // re-allocating it.
  void LearnExpectedSize() {
    Error e = handler_.GetEncodingTable()->GetESize(eKey_, &expected_);
    if (e == E_INVALID_ARGUMENT) {
      Log(encoding::kLogWarning, kChannel, "failed to determine E-size for E-key %s: bad encoding table KVBE header",
          {KeyHex(eKey_)});
      expected_ = 0;
    } else if (e != E_SUCCESS) {
      Log(encoding::kLogWarning, kChannel, "failed to determine E-size for E-key %s: %s",
          {KeyHex(eKey_), GetErrorName(e)});
      expected_ = 0;
    } else if (expected_ == 0) {
      Log(encoding::kLogDebug, kChannel, "unknown E-size for E-key %s", {KeyHex(eKey_)});
    }
  }

  // Before the first header read stored_ is still 0, so the mere marking as non-resident is out of
  // reach and the key is re-allocated or deleted.
  Error WholeObject() { return handler_.InvalidateEKey(eKey_, base_ | QF_LOCAL_ONLY, stored_, expected_); }

  // Overwrites piece_ on each call, so size must not exceed kPiece and earlier bytes must be used
  // up before the next read. Partial reads are allowed: success can come with fewer bytes than
  // asked, and callers have to look at the count.
  int Read(uint64_t offset, size_t size, bool wantSize, QueryResult* out) {
    QueryParams q;
    q.kind = QA_READ_DATA | (wantSize ? static_cast<uint32_t>(QA_READ_MAXSIZE) : 0u);
    q.key = eKey_;
    q.span = {offset, size};
    q.data = piece_.data();
    q.flags = base_ | QF_LOCAL_ONLY | QF_PARTIAL_READ;
    *out = storage_->Query(q);
    return out->error;
  }

  // Feeds the decoder the object's header. False when the scan ends here,
  // with *result what RepairData returns.
  bool ParseHeader(Error* result) {
    bool keySet = false;
    // Each round reads from the decoder's own input position, so bytes it left unconsumed are
    // simply read again and no remainder has to be carried over. A header longer than one piece
    // takes several rounds.
    for (;;) {
      uint64_t in = 0, out = 0;
      if (decoder_.GetPosition(&in, &out) != E_SUCCESS) {
        Log(encoding::kLogWarning, kChannel,
            "error initializing decoder for file repair of E-key %s: %s; invalidating entire file",
            {KeyHex(eKey_), GetErrorName(E_FAILURE)});
        *result = WholeObject();
        return false;
      }
      // Both tests are needed: the header size means something only once the kind of object is
      // known, and the position must have passed the header before blocks can be addressed.
      if (decoder_.subKind() != Decoder::kSubNone && in >= decoder_.headerSize()) return true;
      QueryResult r;
      if (Read(in, kPiece, true, &r) != E_SUCCESS || r.bytes == 0) {
        // A read that succeeds with no bytes is treated as a data error. An object storage does
        // not have at all ends the scan as a success, since there is nothing to forget.
        int err = r.error == E_SUCCESS ? E_DATA_ERROR : r.error;
        Log(encoding::kLogWarning, kChannel,
            "error reading data for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey_), in, GetErrorName(err)});
        *result = err == E_NOT_FOUND ? E_SUCCESS : WholeObject();
        return false;
      }
      if (!keySet) {
        stored_ = r.size;
        // Only the first read asks for the size. An unknown expected size, 0, skips the
        // comparison, but a stored size of 0 is refused in either case.
        if (stored_ == 0 || (expected_ != 0 && stored_ != expected_)) {
          Log(encoding::kLogWarning, kChannel, "E-key %s is stored with invalid size; invalidating entire file",
              {KeyHex(eKey_)});
          *result = WholeObject();
          return false;
        }
        // Done once, after the stored size has passed the check and before the first bytes are
        // processed. The unknown-size mark is translated to the decoder's own constant.
        decoder_.SetEKey(eKey_, stored_, cSize_ == kNoSize ? Decoder::kNoSize : cSize_);
        keySet = true;
      }
      // Goes in as the bytes offered and comes back as the bytes consumed.
      size_t used = r.bytes, none = 0;
      Error e = decoder_.Process(
          piece_.data(), &used, nullptr, &none,
          Decoder::kVerify | (in + r.bytes >= stored_ ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u));
      // Consuming nothing counts as a failure because the next round would read the same offset
      // again without end.
      if ((e != E_SUCCESS && e != E_NOT_VERIFIED) || used == 0) {
        Log(encoding::kLogWarning, kChannel, "failed to initialize decoder for E-key %s: %s; invalidating entire file",
            {KeyHex(eKey_), GetErrorName(e == E_SUCCESS ? E_DATA_ERROR : e)});
        *result = WholeObject();
        return false;
      }
    }
  }

  // The end of the stored bytes the span covers and the block it starts in.
  bool StoredRange(const FileSpan& cSpan, uint64_t* rangeEnd, uint32_t* firstBlock) {
    // Run has already set the range to the whole stored size and block 0, so leaving both
    // untouched selects everything.
    if (cSpan.offset == 0 && cSpan.size == 0 && cSize_ == kNoSize) return true;
    FileSpan clipped = cSize_ == kNoSize ? cSpan : cSpan.Clip(cSize_);
    uint64_t first = 0, inStart = 0, inSize = 0, firstIn = 0;
    // Only the start and size of the stored range and the first block are used; a range starting
    // at 250 with 100 bytes gives a range end of 350.
    Error e = decoder_.GetSpan(clipped.offset, clipped.size, &first, &inStart, &inSize, &firstIn, firstBlock);
    if (e != E_SUCCESS) {
      Log(encoding::kLogWarning, kChannel, "failed to translate span %s for E-key %s: %s; invalidating entire file",
          {SpanText(clipped), KeyHex(eKey_), GetErrorName(e)});
      return false;
    }
    *rangeEnd = inStart + inSize;
    return true;
  }

  // An object without a block table is one block: any fault is the whole object's.
  Error VerifyWithoutBlocks() {
    uint64_t resume = 0;
    // Parsing the header moved the decoder forward. It goes back to the start in verify mode
    // because the loop below feeds the stored bytes from offset 0.
    decoder_.Rewind();
    Error e = decoder_.Seek(0, Decoder::kSeekVerify, &resume);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      Log(encoding::kLogError, kChannel, "failed to rewind decoder for E-key %s: %s; invalidating entire file",
          {KeyHex(eKey_), GetErrorName(e)});
      return WholeObject();
    }
    // Advances by what the decoder consumed and not by what was read, so an unaligned tail is read
    // again at the start of the next piece.
    for (uint64_t pos = 0; pos < stored_;) {
      QueryResult r;
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, stored_ - pos));
      if (Read(pos, n, false, &r) != E_SUCCESS || r.bytes == 0) {
        Log(encoding::kLogWarning, kChannel,
            "error reading data for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey_), pos, GetErrorName(r.error == E_SUCCESS ? E_DATA_ERROR : r.error)});
        return WholeObject();
      }
      size_t used = r.bytes;
      bool done = false;
      e = decoder_.Verify(piece_.data(), &used, &done,
                          pos + r.bytes >= stored_ ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u);
      if (e == E_DATA_ERROR) {
        Log(encoding::kLogWarning, kChannel, "bad data for E-key %s at offset %d; invalidating entire file",
            {KeyHex(eKey_), pos});
        return WholeObject();
      }
      // Not-verified and not-aligned are ordinary answers in mid-object and let the loop go on.
      if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_NOT_ALIGNED) {
        Log(encoding::kLogError, kChannel,
            "unexpected verification error for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey_), pos, GetErrorName(e)});
        return WholeObject();
      }
      if (used == 0 || done) break;
      pos += used;
    }
    return E_SUCCESS;
  }

  // Verifies block b into current_; *bad when it fails or is partly missing.
  // False when the whole object is to be invalidated.
  bool CheckBlock(uint32_t b, bool* bad) {
    // Every block starts from a rewound decoder, so a fault found in one block does not carry over
    // into the check of the next.
    decoder_.Rewind();
    Block& k = current_;
    k = Block();
    decoder_.GetBlockBoundaries(b, &k.inStart, &k.outStart, &k.encSize, &k.decSize);
    uint64_t resume = 0;
    // Forced: after Rewind the decoder sits at output 0 without a position in
    // the block table, which an unforced seek to 0 would keep.
    Error e = decoder_.Seek(k.outStart, Decoder::kSeekVerify | Decoder::kSeekForce, &resume);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      Log(encoding::kLogWarning, kChannel,
          "failed to seek to block %d (offset %d) for E-key %s: %s; invalidating entire file",
          {b, k.outStart, KeyHex(eKey_), GetErrorName(e)});
      return false;
    }
    // The seek tells at which stored offset input must resume. If that is the block's first byte,
    // the mode byte has yet to be fed; otherwise the body check starts right there. A block
    // already found bad skips the body.
    uint64_t pos = resume;
    if (pos == k.inStart && !EnterBlock(b, &pos, bad)) return false;
    return *bad || VerifyBlockBody(b, pos, bad);
  }

  // The block's mode byte goes through Process so that Verify continues
  // inside the block.
  bool EnterBlock(uint32_t b, uint64_t* pos, bool* bad) {
    const Block& k = current_;
    QueryResult r;
    if (Read(*pos, 1, false, &r) != E_SUCCESS || r.bytes != 1) {
      // Missing bytes cost only this block. Any other read error says nothing about which block is
      // at fault, so it ends in invalidating the whole object.
      if (r.error == E_NOT_AVAILABLE || r.error == E_SUCCESS) {
        Log(encoding::kLogDebug, kChannel,
            "data block %d (offset %d) for E-key %s is partially unavailable; invalidating entire block",
            {b, k.outStart, KeyHex(eKey_)});
        *bad = true;
        return true;
      }
      Log(encoding::kLogWarning, kChannel, "error reading data for E-key %s at offset %d: %s; invalidating entire file",
          {KeyHex(eKey_), *pos, GetErrorName(r.error)});
      return false;
    }
    size_t used = 1, none = 0;
    Error e = decoder_.Process(piece_.data(), &used, nullptr, &none, Decoder::kVerify);
    // A data error here lies within this block, so the scan can go on after dropping it.
    if (e == E_DATA_ERROR) {
      Log(encoding::kLogWarning, kChannel,
          "bad block header for block %d (offset %d) for E-key %s; invalidating entire block",
          {b, k.outStart, KeyHex(eKey_)});
      *bad = true;
      return true;
    }
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      Log(encoding::kLogWarning, kChannel,
          "error initializing block %d at offset %d for E-key %s: %s; invalidating entire file",
          {b, k.outStart, KeyHex(eKey_), GetErrorName(e)});
      return false;
    }
    if (used == 0) {
      Log(encoding::kLogError, kChannel, "internal error: failed to process block header, E-key %s, offset %d",
          {KeyHex(eKey_), k.outStart});
      return false;
    }
    *pos += used;
    return true;
  }

  // Checks the rest of the block in pieces that stop at its stored end. If a block of 10000 bytes
  // is entered after its mode byte and each piece is consumed in full, the reads are 4096, 4096
  // and 1807 bytes.
  bool VerifyBlockBody(uint32_t b, uint64_t pos, bool* bad) {
    const Block& k = current_;
    const uint64_t end = k.inStart + k.encSize;
    while (pos < end) {
      QueryResult r;
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, end - pos));
      if (Read(pos, n, false, &r) != E_SUCCESS || r.bytes < n) {
        // The request never reaches past the block, so a short answer means that some of the
        // block's own bytes are missing.
        if (r.error == E_NOT_AVAILABLE || (r.error == E_SUCCESS && r.bytes < n)) {
          Log(encoding::kLogDebug, kChannel,
              "data block %d (offset %d) for E-key %s is partially unavailable; invalidating entire block",
              {b, k.outStart, KeyHex(eKey_)});
          *bad = true;
          return true;
        }
        Log(encoding::kLogWarning, kChannel,
            "error reading data for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey_), pos, GetErrorName(r.error)});
        return false;
      }
      size_t used = r.bytes;
      bool done = false;
      Error e = decoder_.Verify(piece_.data(), &used, &done,
                                pos + r.bytes >= stored_ ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u);
      // Not logged here, as InvalidateBlock logs the block before dropping it.
      if (e == E_DATA_ERROR) {
        *bad = true;
        return true;
      }
      if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_NOT_ALIGNED) {
        Log(encoding::kLogError, kChannel,
            "unexpected verification error for E-key %s at offset %d: %s; invalidating entire file",
            {KeyHex(eKey_), pos, GetErrorName(e)});
        return false;
      }
      if (used == 0) break;
      pos += used;
    }
    return true;
  }

  // Makes storage forget the stored bytes of block b; false when it cannot.
  bool InvalidateBlock(uint32_t b) {
    // Works on current_, so it must follow the CheckBlock call for the same b with no other block
    // checked in between.
    const Block& k = current_;
    Log(encoding::kLogWarning, kChannel, "invalidating bad block %d (offset %d:%d, size %d:%d) for E-key %s",
        {b, k.outStart, k.inStart, k.decSize, k.encSize, KeyHex(eKey_)});
    // Held in a named array so that the pointers handed to the record stay valid until Emit has
    // run.
    std::string fields[] = {
        Field("blockIndex", std::to_string(b)), Field("logicalBlockOffset", std::to_string(k.outStart)),
        Field("rawBlockOffset", std::to_string(k.inStart)), Field("logicalBlockSize", std::to_string(k.decSize)),
        Field("rawBlockSize", std::to_string(k.encSize))};
    crv::log::AnalyticRecord record(crv::log::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                                    "|action=invalidate_bad_block%s%s%s%s%s%s");
    FormatField(record, "key", eKey_)
        .AddString(fields[0].c_str())
        .AddString(fields[1].c_str())
        .AddString(fields[2].c_str())
        .AddString(fields[3].c_str())
        .AddString(fields[4].c_str())
        .Emit();
    QueryParams q;
    q.kind = QA_WRITE_DATA;
    q.key = eKey_;
    // Covers just this block's stored bytes; the header and the neighbouring blocks stay resident.
    q.span = {k.inStart, k.encSize};
    q.flags = base_ | QF_LOCAL_ONLY | QF_NOT_RESIDENT;
    QueryResult r = storage_->Query(q);
    if (r.error != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "failed to invalidate block %d for E-key %s: %s; invalidating entire file",
          {b, KeyHex(eKey_), GetErrorName(r.error)});
      // Run answers false by invalidating the whole object.
      return false;
    }
    return true;
  }

  EncodingHandler& handler_;
  IQueryHandler* storage_;
  Decoder decoder_;
  const uint64_t cSize_;
  const Key eKey_;
  // The caller's flags without local-only and make-resident; the base for every storage query of
  // the scan.
  const uint32_t base_;
  // Stored size according to the encoding table, 0 when unknown.
  uint64_t expected_ = 0;
  // Stored size according to storage, 0 until the first header read has succeeded.
  uint64_t stored_ = 0;
  std::vector<uint8_t> piece_;
  // The block last loaded by CheckBlock; the entry, body and invalidation steps all read it.
  Block current_;
};

// Success means that storage could be put right, not that the data was good: a scan that dropped
// blocks or the whole object returns it as well.
Error EncodingHandler::RepairData(const FileSpan& cSpan, uint64_t cSize, const Key& eKey, uint32_t flags) {
  return BadDataScan(*this, cSize, eKey, flags).Run(cSpan);
}

}  // namespace kavo
