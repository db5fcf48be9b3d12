// The encoding handler's read path: the read states in the caller's context
// or the handler's slots, the window over the stored bytes, and decoding.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "kavo/game/encoding_table/internal/EncodingHandlerImpl.h"
#include "kavo/game/encoding_table/internal/TableReader.h"

namespace kavo {

using namespace encoding_handler;
using namespace encoding_table;

// Maps storage answers for the read path; failures other than
// not-available and asynchronous reset the state.
QueryResult EncodingHandler::Impl::Storage(const QueryParams& caller, QueryParams q, ReadState* s) {
  QueryResult r = storage->Query(q);
  // A C-key query got here because the table knows the object, so its absence from storage means
  // not available. A query by E-key keeps the plain not-found.
  if (r.error == E_NOT_FOUND && !(caller.flags & QF_EKEY)) r.error = E_NOT_AVAILABLE;
  if (r.error != E_SUCCESS && r.error != E_NOT_AVAILABLE && r.error != E_ASYNC && s) s->Reset();
  return r;
}

// Moves the window so that it starts at stored offset x and tops it up towards w bytes. Success
// does not promise new bytes, so callers have to notice a lack of progress themselves.
QueryResult EncodingHandler::Impl::WindowRead(ReadState& s, const QueryParams& p, uint64_t x, size_t w) {
  // Bytes still of use are slid to the front. With a window at 1000 holding 600 bytes and x at
  // 1400, 400 are dropped and 200 kept. An x outside the window empties it.
  if (x >= s.windowOffset && x <= s.windowOffset + s.used) {
    size_t drop = static_cast<size_t>(x - s.windowOffset);
    std::memmove(s.buffer.data(), s.buffer.data() + drop, s.used - drop);
    s.used -= drop;
  } else {
    s.used = 0;
  }
  s.windowOffset = x;
  w = std::min(w, s.buffer.size());
  QueryResult ok;
  // More than half of the wish is enough, which avoids many tiny reads: for w of 4096, 2049 bytes
  // in hand suffice.
  if (s.used >= w / 2 + 1 || s.used >= w) return ok;
  uint64_t start = x + s.used;
  uint64_t want = w - s.used;
  if (s.eSize) {
    // Nothing is left to read at the stored end. Before it the request is cut to what remains, so
    // 4096 bytes wanted at 9000 of 10000 become 1000.
    if (start >= s.eSize) return ok;
    want = std::min<uint64_t>(want, s.eSize - start);
  }
  // The first try takes whatever is local, even a part, and drops the caller's token. Only when
  // nothing at all is local does the second try use the caller's flags.
  for (int attempt = 0; attempt < 2; ++attempt) {
    QueryParams q = p;
    q.kind = QA_READ_DATA | (s.eSize ? 0u : static_cast<uint32_t>(QA_READ_MAXSIZE));
    q.key = s.eKey;
    q.span = {start, want};
    q.data = s.buffer.data() + s.used;
    if (attempt == 0) {
      q.flags = p.flags | QF_LOCAL_ONLY | QF_NO_PATCH | QF_PARTIAL_READ;
      q.token = nullptr;
    }
    QueryResult r = Storage(p, q, &s);
    if (attempt == 0 && (r.error == E_NOT_AVAILABLE || (r.error == E_SUCCESS && r.bytes == 0))) continue;
    if (r.error != E_SUCCESS) return r;
    if (!s.eSize && r.size) s.eSize = r.size;
    s.used += r.bytes;
    return ok;
  }
  return ok;
}

// Feeds the decoder from its input position until the header is parsed, leaving any surplus bytes
// in the window for the decoding that follows. Hard failures reset the state; not-available and
// asynchronous answers keep it, so a repeated query carries on where this one stopped.
QueryResult EncodingHandler::Impl::ReadHeader(ReadState& s, const QueryParams& p, uint64_t c) {
  if (s.buffer.size() < kMinWindow) s.buffer.resize(kMinWindow);
  Decoder& d = *s.decoder;
  if (s.used == 0) s.windowOffset = InputPosition(d);
  const bool verify = !(p.flags & kNoVerify) && c != 0;
  while (!HeaderParsed(d)) {
    // A full window without a complete header has to grow. It doubles up to the decoder's header
    // limit; beyond that the data cannot be a header.
    if (s.used == s.buffer.size()) {
      if (s.buffer.size() >= Decoder::kMaxHeaderSize) {
        s.Reset();
        return Fail(E_DATA_ERROR);
      }
      s.buffer.resize(s.buffer.size() * 2);
    }
    QueryParams q = p;
    q.key = s.eKey;
    q.span = {s.windowOffset + s.used, std::min(s.buffer.size() - s.used, kHeaderRead)};
    q.data = s.buffer.data() + s.used;
    q.flags = p.flags | QF_PARTIAL_READ;
    q.kind = QA_READ_DATA | (s.eSizeConfirmed ? 0u : static_cast<uint32_t>(QA_READ_MAXSIZE));
    QueryResult r = storage->Query(q);
    // Storage that cannot report sizes is asked again without the size, and the known size is then
    // taken as it is.
    if (r.error == E_UNSUPPORTED_QUERY_TYPE && !s.eSizeConfirmed) {
      s.eSizeConfirmed = true;
      continue;
    }
    if (r.error == E_NOT_FOUND && !(p.flags & QF_EKEY)) r.error = E_NOT_AVAILABLE;
    if (r.error != E_SUCCESS) {
      if (r.error != E_NOT_AVAILABLE && r.error != E_ASYNC) s.Reset();
      return r;
    }
    if (!s.eSizeConfirmed) {
      // The first answer settles the stored size. An object of another size than expected cannot
      // be decoded, so it is invalidated and reported as a data error.
      if (s.eSize && r.size != s.eSize) {
        Log(encoding::kLogError, kChannel, "size mismatch for E-key %s: expected = %d, size in storage = %d",
            {KeyHex(s.eKey), s.eSize, r.size});
        // Reset clears the state, so the values still needed are copied first.
        Key eKey = s.eKey;
        uint64_t expected = s.eSize;
        s.Reset();
        Error e = self->InvalidateEKey(eKey, p.flags & ~uint32_t(kAsync), r.size, expected);
        if (e != E_SUCCESS) {
          Log(encoding::kLogError, kChannel, "failure to invalidate bad file for E-key %s: %s",
              {KeyHex(eKey), GetErrorName(e)});
          return Fail(E_FAILURE);
        }
        return Fail(E_DATA_ERROR);
      }
      s.eSizeConfirmed = true;
      if (r.size) s.eSize = r.size;
    }
    s.used += r.bytes;
    // Needs a known stored size, so it may have to wait for the first answer from storage; hasKey
    // keeps it from being repeated.
    if (s.eSize && c != 0 && !d.hasKey()) d.SetEKey(s.eKey, s.eSize, c);
    size_t in = s.used, none = 0;
    uint32_t flags = verify ? static_cast<uint32_t>(Decoder::kVerify) : 0u;
    if (s.eSize && s.windowOffset + s.used >= s.eSize) flags |= Decoder::kEndOfInput;
    Error e = d.Process(s.buffer.data(), &in, nullptr, &none, flags);
    // A missing key does not spoil the header, and the loop condition decides whether parsing is
    // complete.
    if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_MISSING_CRYPTKEY) {
      s.Reset();
      return Fail(e);
    }
    s.Consume(in);
    // No input consumed and none delivered means another round would change nothing.
    if (in == 0 && r.bytes == 0 && !HeaderParsed(d)) {
      s.Reset();
      return Fail(E_DATA_ERROR);
    }
  }
  return QueryResult();
}

// Serves one read from a bound state the caller has locked: first from the rest of a block kept by
// the previous read, then by seeking and decoding. The header must be parsed before the seek to
// the span, as offsets are translated through it.
QueryResult EncodingHandler::Impl::ReadWithState(ReadState& s, const QueryParams& p, const Key& eKey, uint64_t c) {
  const bool wantSize = p.kind & QA_READ_MAXSIZE;
  const bool verify = !(p.flags & kNoVerify);
  QueryResult done;
  // An empty span is answered at once, unless the size is wanted and only the header can tell it.
  if (p.span.size == 0 && !(c == kNoSize && wantSize)) {
    if (wantSize) done.size = c;
    return done;
  }
  if (QueryResult r = LearnESize(s, p, eKey); r.error != E_SUCCESS) return r;
  Decoder& d = *s.decoder;
  // An earlier read may have left the decoded size in the decoder even if the caller does not know
  // it.
  if (c == kNoSize && d.GetCSize() != Decoder::kNoSize) c = d.GetCSize();
  FileSpan span = c == kNoSize ? p.span : p.span.Clip(c);
  const bool makeResident = (p.kind & QA_WRITE_DATA) && !p.data;
  // With no destination and the span covering everything, nothing needs translating or decoding,
  // so storage is asked for the object as one piece.
  if (span.offset == 0 && !p.data && (p.span.size == kNoSize || (c != kNoSize && span.size >= c)) &&
      (makeResident || (p.kind & QA_READ_DATA) || c != kNoSize))
    return WholeObject(s, p, eKey, c);

  uint8_t* out = static_cast<uint8_t*>(p.data);
  // Shortens the span from the front by what the cache could supply; out moves on by the same
  // amount so that decoding continues behind it.
  const uint64_t copied = out ? CopyFromBlockCache(s, &span, out) : 0;
  if (out) out += copied;
  if (out && span.size == 0 && copied) {
    done.bytes = copied;
    if (wantSize) done.size = c;
    return done;
  }
  // The decoder is about to move, so the kept bytes no longer match its position. CacheRestOfBlock
  // sets the offset again if this read leaves a remainder.
  s.blockCacheOffset = kNoSize;
  if (HeaderParsed(d)) {
    Error e = SeekDecoder(s, eKey, span.offset, verify ? static_cast<uint32_t>(Decoder::kSeekVerify) : 0u);
    if (e != E_SUCCESS) return Fail(e);
  }
  bool readHeader = false;
  if (!HeaderParsed(d)) {
    // A verification pass that ran into the object's end leaves the decoder
    // in verify mode; a seek takes it back to decoding.
    uint64_t resume = 0;
    if (d.verifyMode()) d.Seek(0, 0, &resume);
    if (!d.hasKey() && s.eSize && c != kNoSize && c != 0) d.SetEKey(eKey, s.eSize, c);
    QueryResult r = ReadHeader(s, p, c);
    if (r.error != E_SUCCESS) return r;
    readHeader = true;
  }
  if (c == kNoSize && d.GetCSize() != Decoder::kNoSize) c = d.GetCSize();
  // Even the parsed header gave no decoded size, so there is none to report.
  if (wantSize && c == kNoSize) return Fail(E_UNSUPPORTED_QUERY_TYPE);
  if ((p.flags & kWholeBlock) && !d.IsWholeBlock(span.offset, span.size)) return Fail(E_NOT_ALIGNED);
  span = span.Clip(c);
  if (span.size == 0) {
    done.bytes = copied;
    if (wantSize) done.size = c;
    return done;
  }
  if (makeResident) return MakeResident(s, p, eKey, span, c);
  // The seek above was skipped because there was no header yet. It is forced here so that the
  // decoder takes up a position in the block table even at offset 0.
  if (readHeader) {
    Error e = SeekDecoder(s, eKey, span.offset,
                          Decoder::kSeekForce | (verify ? static_cast<uint32_t>(Decoder::kSeekVerify) : 0u));
    if (e != E_SUCCESS) return Fail(e);
  }
  uint64_t needed = d.InputNeededFor(span.size);
  // Without an estimate, stored data is taken to be slightly larger than decoded data: a span of
  // 100000 gives 100000 + 5000 + 1024 = 106024 bytes.
  if (needed == 0 || needed == kNoSize) needed = span.size + span.size / 20 + 1024;
  if (!out) return ReadStoredOnly(s, p, eKey, span, needed, wantSize ? c : 0);

  Error pending = E_SUCCESS;
  uint64_t produced = 0;
  if (QueryResult r = Decode(s, p, span, out, needed, &produced, &pending); r.error != E_SUCCESS) return r;
  // After a missing key the decoder stands before a block it cannot read, so there is no remainder
  // to check.
  if (verify && pending == E_SUCCESS) {
    if (QueryResult r = CheckRestOfBlock(s, p, span, c); r.error != E_SUCCESS) return r;
  }
  QueryResult result;
  result.error = pending;
  // Cached and freshly decoded bytes form one unbroken run in the destination, so their sum is the
  // answer.
  result.bytes = copied + produced;
  if (wantSize) result.size = c;
  return result;
}

QueryResult EncodingHandler::Impl::LearnESize(ReadState& s, const QueryParams& p, const Key& eKey) {
  if (!s.eSize) {
    uint64_t eSize = 0;
    Error e = table->GetESize(eKey, &eSize);
    // An object asked for by E-key need not be in the table; storage is then asked for its size.
    if (e != E_SUCCESS && !(p.flags & QF_EKEY)) return Fail(e);
    s.eSize = e == E_SUCCESS ? eSize : 0;
  }
  if (!s.eSize) {
    QueryParams q = p;
    q.kind = QA_READ_MAXSIZE;
    q.key = eKey;
    q.span = kWholeKeySpan;
    q.data = nullptr;
    QueryResult r = Storage(p, q, &s);
    if (r.error != E_SUCCESS) return r;
    s.eSize = r.size;
  }
  return QueryResult();
}

// The whole object is asked of storage as it is stored.
QueryResult EncodingHandler::Impl::WholeObject(ReadState& s, const QueryParams& p, const Key& eKey, uint64_t c) {
  QueryParams q = p;
  q.key = eKey;
  q.span = {0, s.eSize};
  QueryResult r = Storage(p, q, &s);
  if (r.error != E_SUCCESS) return r;
  // Storage counted stored bytes, but the caller thinks in decoded ones; an unknown decoded size
  // is reported as 0.
  r.bytes = (p.kind & QA_READ_DATA) ? (c == kNoSize ? 0 : c) : r.bytes;
  if (p.kind & QA_READ_MAXSIZE) r.size = c;
  return r;
}

// Copies the front of the span if it starts inside the cached range. With 500 bytes cached at 1000
// and a span of 600 at 1200, 300 are copied and the span becomes 300 at 1500.
uint64_t EncodingHandler::Impl::CopyFromBlockCache(ReadState& s, FileSpan* span, uint8_t* out) {
  if (s.blockCacheOffset == kNoSize || span->offset < s.blockCacheOffset ||
      span->offset >= s.blockCacheOffset + s.blockCacheSize)
    return 0;
  uint64_t n = std::min<uint64_t>(span->size, s.blockCacheOffset + s.blockCacheSize - span->offset);
  std::memcpy(out, s.blockCache.data() + (span->offset - s.blockCacheOffset), n);
  span->offset += n;
  span->size -= n;
  return n;
}

Error EncodingHandler::Impl::SeekDecoder(ReadState& s, const Key& eKey, uint64_t offset, uint32_t flags) {
  uint64_t resume = 0;
  Error e = s.decoder->Seek(offset, flags, &resume);
  // Not-verified is no failure for a seek. Any other answer leaves the decoder at an unknown
  // place, hence the reset.
  if (e == E_SUCCESS || e == E_NOT_VERIFIED) return E_SUCCESS;
  Log(encoding::kLogError, kChannel, "initial seek failed for E-key %s, offset %d: %s",
      {KeyHex(eKey), offset, GetErrorName(e)});
  s.Reset();
  return e;
}

// Makes the stored blocks under the span resident, without decoding.
QueryResult EncodingHandler::Impl::MakeResident(ReadState& s, const QueryParams& p, const Key& eKey,
                                                const FileSpan& span, uint64_t c) {
  uint64_t first = 0, inStart = 0, inSize = 0, firstIn = 0;
  uint32_t block = 0;
  // Starts as the whole stored object; only a span that leaves something out is translated through
  // the block table.
  FileSpan stored{0, s.eSize};
  if (span.offset != 0 || span.size < c) {
    Error e = s.decoder->GetSpan(span.offset, span.size, &first, &inStart, &inSize, &firstIn, &block);
    if (e != E_SUCCESS) return Fail(e);
    stored = {inStart, inSize};
  }
  QueryParams q = p;
  q.key = eKey;
  q.span = stored;
  return Storage(p, q, &s);
}

// A read without a destination: storage is asked for the stored bytes the
// span needs (its whole blocks when verifying), nothing is decoded.
QueryResult EncodingHandler::Impl::ReadStoredOnly(ReadState& s, const QueryParams& p, const Key& eKey,
                                                  const FileSpan& span, uint64_t needed, uint64_t reportedSize) {
  Decoder& d = *s.decoder;
  QueryParams q = p;
  q.key = eKey;
  q.kind = QA_READ_DATA | (s.eSize ? 0u : static_cast<uint32_t>(QA_READ_MAXSIZE));
  if (p.flags & kNoVerify) {
    // Without verification the decoder's position after the seek and the estimate are enough.
    q.span = {InputPosition(d), needed};
  } else {
    uint64_t in1 = 0, out1 = 0, enc1 = 0, dec1 = 0, in2 = 0, out2 = 0, enc2 = 0, dec2 = 0;
    Error e = d.GetBoundaries(span.offset, &in1, &out1, &enc1, &dec1);
    if (e == E_SUCCESS) e = d.GetBoundaries(span.offset + span.size - 1, &in2, &out2, &enc2, &dec2);
    if (e != E_SUCCESS) {
      Log(encoding::kLogError, kChannel, "block boundary translation failed for E-key %s, output offset %d: %s",
          {KeyHex(eKey), span.offset, GetErrorName(e)});
      return Fail(e);
    }
    // From the start of the first block to the end of the last one. Blocks starting at 50 and 250,
    // the last with 100 stored bytes, give 300 bytes from 50.
    q.span = {in1, in2 + enc2 - in1};
  }
  QueryResult r = Storage(p, q, &s);
  if (r.error != E_SUCCESS) return r;
  if (!s.eSize) s.eSize = r.size;
  // Reported in decoded bytes, as if the span had been delivered, although only stored bytes were
  // requested.
  r.bytes = span.size;
  r.size = reportedSize;
  return r;
}

QueryResult EncodingHandler::Impl::FillWindow(ReadState& s, const QueryParams& p, uint64_t offset, size_t wanted) {
  QueryResult w = WindowRead(s, p, offset, wanted);
  // Not-available and asynchronous answers keep the state, so a repeated read still has the window
  // and decoder position it had reached.
  if (w.error != E_SUCCESS && w.error != E_NOT_AVAILABLE && w.error != E_ASYNC) s.Reset();
  return w;
}

// Decodes the span into `out` through the window; a missing key ends the
// read early with *pending set.
QueryResult EncodingHandler::Impl::Decode(ReadState& s, const QueryParams& p, const FileSpan& span, uint8_t* out,
                                          uint64_t needed, uint64_t* produced, Error* pending) {
  Decoder& d = *s.decoder;
  const bool verify = !(p.flags & kNoVerify);
  // As large as the span, within the fixed minimum and maximum; the buffer grows but is not shrunk
  // here.
  size_t window = std::min(std::max<size_t>(span.size, kMinWindow), kMaxWindow);
  if (s.buffer.size() < window) s.buffer.resize(window);
  uint64_t hint = needed;
  while (*produced < span.size) {
    // Follows the estimate of input still needed while it lasts. Once it is used up, about half of
    // the missing output is asked for per round.
    uint64_t r = hint ? hint : (span.size - *produced) / 2 + 1;
    QueryResult w = FillWindow(s, p, InputPosition(d), static_cast<size_t>(std::min<uint64_t>(s.buffer.size(), r)));
    if (w.error != E_SUCCESS) return w;
    size_t in = s.used, outLen = static_cast<size_t>(span.size - *produced);
    uint32_t flags = verify ? static_cast<uint32_t>(Decoder::kVerify) : 0u;
    if (s.windowOffset + s.used >= s.eSize) flags |= Decoder::kEndOfInput;
    Error e = d.Process(s.buffer.data(), &in, out + *produced, &outLen, flags);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_MISSING_CRYPTKEY) {
      s.Reset();
      return Fail(e);
    }
    *produced += outLen;
    s.Consume(in);
    hint = hint > in ? hint - in : 0;
    // Bytes decoded before the missing key still count; the caller gets them together with the
    // error.
    if (e == E_MISSING_CRYPTKEY) {
      *pending = e;
      break;
    }
    // No progress in either direction ends the read short, with fewer bytes than the span and no
    // error.
    if (in == 0 && outLen == 0) break;
    // Without verification the decoder is placed anew at the next output byte after every round,
    // so that its input position fits what is read next.
    if (p.flags & kNoVerify) {
      uint64_t resume = 0;
      e = d.Seek(span.offset + *produced, 0, &resume);
      if (e != E_SUCCESS) {
        s.Reset();
        return Fail(e);
      }
    }
  }
  return QueryResult();
}

// A verified read that ends inside a block has not checked that block yet:
// the rest is decoded into the block cache when small enough, else verified.
QueryResult EncodingHandler::Impl::CheckRestOfBlock(ReadState& s, const QueryParams& p, const FileSpan& span,
                                                    uint64_t c) {
  uint64_t encLeft = 0, decLeft = 0;
  const bool known = s.decoder->GetCurrentBlockRemainder(&encLeft, &decLeft);
  // With a block decoded to 65536 and a read ending at 60000, 5536 bytes are left and the block is
  // still unchecked; a read ending at 65536 leaves nothing to do.
  if ((known && decLeft == 0) || span.offset + span.size >= c) {
    // The read ended on a block boundary or at the object's end: decoding
    // has checked its blocks.
    return QueryResult();
  }
  if (blockCacheLimit && known && decLeft <= blockCacheLimit) return CacheRestOfBlock(s, p, decLeft);
  // Too large to keep, or an object without a block table (whose one block
  // is the object): check the rest without decoding it.
  return VerifyRestOfBlock(s, p);
}

QueryResult EncodingHandler::Impl::CacheRestOfBlock(ReadState& s, const QueryParams& p, uint64_t decLeft) {
  Decoder& d = *s.decoder;
  uint64_t in = 0, start = 0;
  // The decoded offset where the remainder begins becomes the cache's offset below.
  d.GetPosition(&in, &start);
  if (s.blockCache.size() < decLeft) s.blockCache.resize(decLeft);
  uint64_t got = 0;
  while (got < decLeft) {
    QueryResult w = FillWindow(s, p, InputPosition(d), s.buffer.size());
    if (w.error != E_SUCCESS) return w;
    size_t inLen = s.used, outLen = static_cast<size_t>(decLeft - got);
    uint32_t flags = Decoder::kVerify;
    if (s.windowOffset + s.used >= s.eSize) flags |= Decoder::kEndOfInput;
    Error e = d.Process(s.buffer.data(), &inLen, s.blockCache.data() + got, &outLen, flags);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) {
      s.Reset();
      return Fail(e);
    }
    got += outLen;
    s.Consume(inLen);
    // Without progress the cache simply ends earlier, which is why its size is taken from got and
    // not from decLeft.
    if (inLen == 0 && outLen == 0) break;
  }
  // Set only after the loop: a failed fill returns with the offset still cleared by ReadWithState,
  // so half-filled bytes are not served later.
  s.blockCacheOffset = start;
  s.blockCacheSize = static_cast<size_t>(got);
  return QueryResult();
}

QueryResult EncodingHandler::Impl::VerifyRestOfBlock(ReadState& s, const QueryParams& p) {
  Decoder& d = *s.decoder;
  for (;;) {
    // Starts with the bytes decoding left in the window, before any new read.
    size_t inLen = s.used;
    bool done = false;
    uint32_t flags = s.windowOffset + s.used >= s.eSize ? static_cast<uint32_t>(Decoder::kEndOfInput) : 0u;
    Error e = d.Verify(s.buffer.data(), &inLen, &done, flags);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED && e != E_NOT_ALIGNED) {
      s.Reset();
      return Fail(e);
    }
    s.Consume(inLen);
    // Ends when the decoder reports completion or the stored end is reached; otherwise the window
    // is refilled from where consumption stopped.
    if (done || s.windowOffset >= s.eSize) break;
    QueryResult w = FillWindow(s, p, s.windowOffset, s.buffer.size());
    if (w.error != E_SUCCESS) return w;
    if (inLen == 0 && s.used == 0) break;
  }
  return QueryResult();
}

// Finds or claims the slot for a key pair and returns it locked, or null when the caller should
// use a private state. The shared mutex guards the search. A slot's mutex is waited for only with
// the shared one released, and while holding the shared one only try_lock is used on slots, so the
// two cannot deadlock.
ReadState* EncodingHandler::Impl::AcquireReadSlot(const Key& cKey, const Key& eKey, bool nonBlocking,
                                                  std::unique_lock<std::mutex>& held) {
  auto deadline = std::chrono::steady_clock::now() + kSlotWait;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    for (int i = 0; i < kSlots; ++i) {
      ReadState& s = readSlots[i];
      if (!s.bound || !(s.cKey == cKey) || !(s.eKey == eKey)) continue;
      s.stamp = ++useCounter;
      // A caller that must not block gets null for a busy slot instead of a second slot for the
      // same pair.
      if (nonBlocking) {
        std::unique_lock<std::mutex> l(s.mutex, std::try_to_lock);
        if (!l.owns_lock()) return nullptr;
        held = std::move(l);
        return &s;
      }
      // Keeps the slot from being chosen for replacement while the shared mutex is released below.
      s.waiting = true;
      lock.unlock();
      std::unique_lock<std::mutex> l(s.mutex);
      lock.lock();
      s.waiting = false;
      // The previous holder may have reset or rebound the slot in the meantime, so its binding is
      // tested again; on a mismatch the search goes on.
      if (s.bound && s.cKey == cKey && s.eKey == eKey) {
        held = std::move(l);
        return &s;
      }
    }
    ReadState* candidate = nullptr;
    for (int i = 0; i < kSlots; ++i) {
      ReadState& s = readSlots[i];
      if (s.waiting) continue;
      // A free slot is preferred to replacing one, so it is taken as soon as it is found.
      if (!s.bound) {
        std::unique_lock<std::mutex> l(s.mutex, std::try_to_lock);
        if (l.owns_lock() && !s.bound) {
          Bind(s, cKey, eKey, nullptr);
          s.stamp = ++useCounter;
          held = std::move(l);
          return &s;
        }
        continue;
      }
      // The lowest stamp marks the slot unused for longest.
      if (!candidate || s.stamp < candidate->stamp) candidate = &s;
    }
    if (!candidate) return nullptr;
    std::unique_lock<std::mutex> l(candidate->mutex, std::try_to_lock);
    if (l.owns_lock()) {
      // The old object's decoder and window have to go before the slot is bound to the new pair.
      candidate->Reset();
      Bind(*candidate, cKey, eKey, nullptr);
      candidate->stamp = ++useCounter;
      held = std::move(l);
      return candidate;
    }
    // The oldest slot is busy. A fresh stamp makes the next round look at another one, and the
    // short sleep lets holders finish until the deadline passes.
    candidate->stamp = ++useCounter;
    if (nonBlocking || std::chrono::steady_clock::now() >= deadline) return nullptr;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    lock.lock();
  }
}

// The caller's context keeps one read state per handler. A busy state is
// skipped in non-blocking mode (held stays empty); a state bound to another
// C-key is a caller fault.
Error EncodingHandler::Impl::ContextReadState(const QueryParams& p, const Key& eKey, bool nonBlocking,
                                              HeldState<ReadState>& held) {
  QueryContext* context = p.context;
  QueryState* ref = context->Find(ownerId, QueryContext::kReadState);
  if (!ref) {
    auto* fresh = new ReadState();
    fresh->AddRef();
    // From here on the state returned by the context is used, not the fresh pointer.
    ref = context->Insert({ownerId, QueryContext::kReadState, fresh});
  }
  auto* s = static_cast<ReadState*>(ref);
  std::unique_lock<std::mutex> lock(s->mutex, std::defer_lock);
  if (!nonBlocking) {
    lock.lock();
  } else if (!lock.try_lock()) {
    // No error: with held left empty, ReadPath goes on to a slot or a private state.
    ref->Release();
    return E_SUCCESS;
  }
  if (!s->bound) {
    Bind(*s, p.key, eKey, context);
  } else if (!(s->cKey == p.key)) {
    LogCKeyMismatch(p.key, s->cKey);
    lock.unlock();
    ref->Release();
    return E_INVALID_ARGUMENT;
  } else if (!(s->eKey == eKey)) {
    // The same content under another E-key is legitimate, as Query tries several candidates with
    // one context; the state is bound anew to this one.
    Bind(*s, s->cKey, eKey, context);
  }
  // Lock and reference pass to held together, so the state stays locked and alive for the whole
  // read.
  held.state = s;
  held.lock = std::move(lock);
  held.ref = ref;
  return E_SUCCESS;
}

QueryResult EncodingHandler::Impl::ReadPath(const QueryParams& p, const Key& eKey, uint64_t c) {
  // With the decoded size known from the table, a pure size query needs no storage access, and a
  // kind that neither reads nor makes resident has nothing left to do.
  if (c != kNoSize) {
    const bool makeResident = (p.kind & QA_WRITE_DATA) && !p.data;
    if ((p.kind & QA_READ_MAXSIZE) && !(p.kind & QA_READ_DATA) && !makeResident) {
      QueryResult r;
      r.size = c;
      return r;
    }
    if (!(p.kind & QA_READ_DATA) && !makeResident) return QueryResult();
  }
  // Asynchronous and reissued queries must not wait for a state in use by someone else.
  const bool nonBlocking = p.flags & (kAsync | kReissued);
  HeldState<ReadState> held;
  if (p.context) {
    Error e = ContextReadState(p, eKey, nonBlocking, held);
    if (e != E_SUCCESS) return Fail(e);
  }
  if (!held.state && cacheReads) held.state = AcquireReadSlot(p.key, eKey, nonBlocking, held.lock);
  // The last resort is a state for this query alone; its parsed header and cached bytes are lost
  // afterwards.
  if (!held.state) {
    held.own = std::make_unique<ReadState>();
    Bind(*held.own, p.key, eKey, nullptr);
    held.state = held.own.get();
  }
  ReadState& s = *held.state;
  if (s.decoder && !s.decoder->AllKeysAvailable()) {
    // A block met without its key left the decoder mid-object; start over so
    // that the retry looks the key up again.
    s.decoder->Rewind();
    if (s.decoder->subKind() != Decoder::kSubNone) {
      uint64_t resume = 0;
      if (s.decoder->Seek(0, Decoder::kSeekForce, &resume) != E_SUCCESS) s.Reset();
    }
    // The decoder went back to the start, so neither the window nor the kept block remainder fits
    // its position any more.
    s.used = 0;
    s.blockCacheOffset = kNoSize;
  }
  // The reset above can have unbound the state. It goes back to the caller's context only if it
  // came from there.
  if (!s.bound) Bind(s, p.key, eKey, held.ref ? p.context : nullptr);
  return ReadWithState(s, p, eKey, c);
}

// A bound read slot of this E-key (any C-key) whose header is parsed, locked.
ReadState* EncodingHandler::Impl::ParsedReadSlot(const Key& eKey, std::unique_lock<std::mutex>& held) {
  std::unique_lock<std::mutex> lock(mutex);
  for (int i = 0; i < kSlots; ++i) {
    ReadState& s = readSlots[i];
    if (!s.bound || !(s.eKey == eKey)) continue;
    // The same protocol as in AcquireReadSlot: mark the slot, release the shared mutex, wait for
    // the slot, then test again, because its holder may have changed the binding.
    s.waiting = true;
    lock.unlock();
    std::unique_lock<std::mutex> l(s.mutex);
    lock.lock();
    s.waiting = false;
    if (s.bound && s.eKey == eKey && s.decoder && HeaderParsed(*s.decoder)) {
      held = std::move(l);
      return &s;
    }
  }
  // Null makes SpanState fall back to a state of its own, which has to read the header first.
  return nullptr;
}

}  // namespace kavo
