// The encoding handler's write path: the write streams in the caller's
// context or the handler's slots, and encoding into storage.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "kavo/game/encoding_table/internal/EncodingHandlerImpl.h"
#include "kavo/game/encoding_table/internal/TableReader.h"

namespace kavo {

using namespace encoding_handler;
using namespace encoding_table;

// Looks first for a slot whose stream has this key pair and stands exactly at offset. Failing
// that, a write at offset 0 takes an unbound slot or resets the least recently stamped one. The
// slot's own mutex comes back locked in held; null means a later piece found no stream to
// continue.
WriteState* EncodingHandler::Impl::AcquireWriteSlot(const Key& cKey, const Key& eKey, uint64_t offset,
                                                    std::unique_lock<std::mutex>& held) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    for (WriteState& s : writeSlots) {
      if (!s.bound || !(s.cKey == cKey) || !(s.eKey == eKey) || s.consumed != offset) continue;
      s.stamp = ++useCounter;
      // The handler mutex is given up before blocking on the slot's, so other queries go on while
      // this slot encodes. The loops below pass over a slot marked waiting.
      s.waiting = true;
      lock.unlock();
      std::unique_lock<std::mutex> l(s.mutex);
      lock.lock();
      s.waiting = false;
      // The slot may have advanced or been rebound during the wait, so the match is tested again.
      // If it fails, l unlocks and the search goes on.
      if (s.bound && s.cKey == cKey && s.eKey == eKey && s.consumed == offset) {
        held = std::move(l);
        return &s;
      }
    }
    if (offset != 0) return nullptr;
    for (WriteState& s : writeSlots) {
      if (s.bound || s.waiting) continue;
      std::unique_lock<std::mutex> l(s.mutex, std::try_to_lock);
      if (!l.owns_lock() || s.bound) continue;
      s.Bind(cKey, eKey);
      s.stamp = ++useCounter;
      held = std::move(l);
      return &s;
    }
    WriteState* oldest = nullptr;
    for (WriteState& s : writeSlots)
      if (!s.waiting && (!oldest || s.stamp < oldest->stamp)) oldest = &s;
    if (oldest) {
      std::unique_lock<std::mutex> l(oldest->mutex, std::try_to_lock);
      if (l.owns_lock()) {
        oldest->Reset();
        oldest->Bind(cKey, eKey);
        oldest->stamp = ++useCounter;
        held = std::move(l);
        return oldest;
      }
      // The victim is in use right now. A fresh stamp lets the next round pick another slot.
      oldest->stamp = ++useCounter;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    lock.lock();
  }
}

// The caller's context keeps one write stream per handler; a stream starts
// only at offset 0. A state that cannot continue this write leaves held
// empty, and the write slots are asked instead.
Error EncodingHandler::Impl::ContextWriteState(const QueryParams& p, const Key& eKey, HeldState<WriteState>& held) {
  QueryContext* context = p.context;
  const uint64_t offset = p.span.offset;
  QueryState* ref = context->Find(ownerId, QueryContext::kWriteState);
  if (!ref && offset == 0) {
    auto* fresh = new WriteState();
    fresh->AddRef();
    ref = context->Insert({ownerId, QueryContext::kWriteState, fresh});
  }
  if (!ref) {
    Log(encoding::kLogError, kChannel, "New write state required while using non-zero offset.");
    return E_SUCCESS;
  }
  auto* s = static_cast<WriteState*>(ref);
  std::unique_lock<std::mutex> lock(s->mutex);
  if (!s->bound) s->Bind(p.key, eKey);
  if (!(s->cKey == p.key)) {
    LogCKeyMismatch(p.key, s->cKey);
    // Unlocked first, because Release may drop the last reference and with it the mutex.
    lock.unlock();
    ref->Release();
    return E_INVALID_ARGUMENT;
  }
  // An encoder takes its input in order: a stream of another E-key, or one
  // that is not at this offset, cannot take this piece; at offset 0 a new
  // stream replaces it.
  if (!(s->eKey == eKey) || (s->eSize && s->consumed != offset)) {
    if (offset == 0) {
      s->Reset();
      s->Bind(p.key, eKey);
    } else {
      lock.unlock();
      ref->Release();
      return E_SUCCESS;
    }
  }
  // eSize stays 0 until StartEncoder has succeeded, so a state freshly made or reset has no stream
  // to continue at a later offset.
  if (offset != 0 && !s->eSize) {
    Log(encoding::kLogError, kChannel, "Uninitialized write state found while using non-zero offset.");
    lock.unlock();
    ref->Release();
    return E_SUCCESS;
  }
  held.state = s;
  held.lock = std::move(lock);
  held.ref = ref;
  return E_SUCCESS;
}

// Runs one write query: find the state, start its encoder if needed, encode the piece, and finish
// the object once its last byte is stored. held keeps the state locked until the return, so two
// pieces of one stream do not run at once.
QueryResult EncodingHandler::Impl::WritePath(const QueryParams& p, const Key& eKey, uint64_t c) {
  if (p.span.size == 0 && !(p.kind & QA_ALLOC_KEY)) return QueryResult();
  HeldState<WriteState> held;
  if (p.context) {
    Error e = ContextWriteState(p, eKey, held);
    if (e != E_SUCCESS) return Fail(e);
  }
  if (!held.state) held.state = AcquireWriteSlot(p.key, eKey, p.span.offset, held.lock);
  WriteState* s = held.state;
  if (!s) return Fail(E_FAILURE);
  if (!s->eSize) {
    Error e = StartEncoder(*s, p, eKey, c);
    if (e != E_SUCCESS) return Fail(e);
  }
  if (p.kind & QA_WRITE_DATA) {
    Error e = EncodeIntoStorage(*s, p, eKey);
    if (e != E_SUCCESS) return Fail(e);
  }
  // position starts behind the header, so it meets eSize when the body is complete: with a header
  // of 100 and an E-size of 1000 it runs from 100 to 1000. The header goes out then, and the reset
  // frees the state for another stream.
  if (s->position == s->eSize) {
    if (s->headerSize) {
      Error e = WriteEncodedHeader(*s, p, eKey);
      if (e != E_SUCCESS) return Fail(e);
    }
    s->Reset();
  }
  return QueryResult();
}

// Settles the C-size, then creates the encoder from the table's spec for the E-key. An allocation
// must agree with a known c (5 against 196608 is refused) and supplies it when c is kNoSize; a
// plain write needs c known. Each failure resets the state.
Error EncodingHandler::Impl::StartEncoder(WriteState& s, const QueryParams& p, const Key& eKey, uint64_t c) {
  if (p.kind & QA_ALLOC_KEY) {
    if (c != kNoSize && p.maxSize != c) {
      Log(encoding::kLogError, kChannel, "Allocation failed because of the mismatched size(%d!=%d)", {p.maxSize, c});
      s.Reset();
      return E_INVALID_ARGUMENT;
    }
    if (c == kNoSize) c = p.maxSize;
  } else if (c == kNoSize) {
    Log(encoding::kLogError, kChannel, "The C-size is not known");
    s.Reset();
    return E_INVALID_ARGUMENT;
  }
  s.cSize = c;
  std::vector<char> spec(256);
  size_t length = 0;
  uint64_t eSize = 0;
  Error e = table->GetESpec(eKey, spec.data(), spec.size(), &length, &eSize);
  if (e == E_INSUFFICIENT_CAPACITY) {
    spec.resize(length + 1);
    e = table->GetESpec(eKey, spec.data(), spec.size(), &length, &eSize);
  }
  if (e != E_SUCCESS || eSize == 0) {
    s.Reset();
    // Only these two errors reach the caller as they are; others, and an E-size of 0, become
    // E_FAILURE.
    return e == E_DATA_ERROR || e == E_CANCEL ? e : E_FAILURE;
  }
  e = Encoder::Create(s.cSize, std::string(spec.data(), length), true, keyService, p.context, &s.encoder);
  if (e != E_SUCCESS) {
    s.Reset();
    return e;
  }
  s.eSize = eSize;
  s.headerSize = s.encoder->GetHeaderSize();
  s.position = s.headerSize;
  return E_SUCCESS;
}

Error EncodingHandler::Impl::EncodeIntoStorage(WriteState& s, const QueryParams& p, const Key& eKey) {
  FileSpan span = p.span.Clip(s.cSize);
  const uint8_t* input = static_cast<const uint8_t*>(p.data);
  size_t left = static_cast<size_t>(span.size);
  if (left) {
    size_t cap = std::min<size_t>(left + 1024, kMaxWindow);
    if (s.buffer.size() < cap) s.buffer.resize(cap);
  }
  for (;;) {
    size_t in = left, produced = s.buffer.size();
    Error e = s.encoder->Process(input, &in, s.buffer.data(), &produced);
    if (e != E_SUCCESS) {
      s.Reset();
      return e;
    }
    input += in;
    left -= in;
    s.consumed += in;
    // Checked before storing, so no byte lands past the E-size the object was allocated with.
    if (s.position + produced > s.eSize) {
      s.Reset();
      return E_DATA_ERROR;
    }
    if (produced) {
      QueryParams q = p;
      // The first chunk also allocates the object, at its E-size and under its E-key, not the
      // caller's C-size and C-key.
      q.kind = s.allocated ? QA_WRITE_DATA : QA_ALLOC_KEY | QA_WRITE_DATA;
      q.maxSize = s.eSize;
      q.key = eKey;
      q.span = {s.position, produced};
      q.data = s.buffer.data();
      QueryResult r = storage->Query(q);
      if (r.error != E_SUCCESS) {
        s.Reset();
        return static_cast<Error>(r.error);
      }
      s.allocated = true;
      s.position += produced;
    }
    // Input may be used up while output is still pending, so the loop ends only on a pass that
    // yields nothing.
    if (left == 0 && produced == 0) return E_SUCCESS;
  }
}

// Fills the room StartEncoder left at offset 0. The object is allocated by then, so this is a
// plain write.
Error EncodingHandler::Impl::WriteEncodedHeader(WriteState& s, const QueryParams& p, const Key& eKey) {
  std::vector<uint8_t> header(s.encoder->GetHeader(), s.encoder->GetHeader() + s.headerSize);
  QueryParams q = p;
  q.kind = QA_WRITE_DATA;
  q.key = eKey;
  q.span = {0, header.size()};
  q.data = header.data();
  QueryResult r = storage->Query(q);
  if (r.error != E_SUCCESS) {
    s.Reset();
    return static_cast<Error>(r.error);
  }
  return E_SUCCESS;
}

}  // namespace kavo
