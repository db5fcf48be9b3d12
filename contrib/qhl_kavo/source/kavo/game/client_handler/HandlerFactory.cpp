/*
 * Fetches whole files by key through a query handler and checks bytes against their keys.
 * FetchFileByKey reads a file in one query or two, tries again after errors or refused bytes, and
 * hands out a buffer only once the optional validator accepts it. ValidateMD5Key and
 * ValidateObjectKey take a key, bytes and a length, just as that validator is called.
 * DecodeAndHashKey instead streams an encoded key through a Decoder in small pieces and derives
 * the MD5 key and size of the decoded bytes.
 */
#include "kavo/client_handler/HandlerFactory.h"

#include <algorithm>
#include <cstring>

#include "kavo/MD5Util.h"
#include "kavo/encoding/Decoder.h"
#include "kavo/encoding/Md5State.h"
#include "kavo/encoding/Verifier.h"
#include "kavo/patch/ClientPatchManifest.h"

#include "base/log/crv/Record.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "HandlerFactory";
constexpr uint64_t kFirstRead = 1 << 20;
constexpr int kAttempts = 5;

struct Hex {
  explicit Hex(const Key& key) { key.ToHex(text); }
  char text[2 * Key::kMaxSize + 2];
};

// The length of a patch manifest's header, extended header and block table,
// which its key is the MD5 of; 0 when the bytes do not begin like a manifest.
uint64_t PatchManifestHeadLength(const uint8_t* data, uint64_t length) {
  if (length < 10 || data[0] != 'P' || data[1] != 'A') return 0;
  // The block count is big-endian: bytes 1 and 2 give 258.
  const uint64_t c = data[3], o = data[4], count = uint64_t{data[7]} << 8 | data[8];
  uint64_t head = 10;
  // This flag adds c + o + 9 bytes, plus as many as the last of those says. With c = o = 16 that
  // byte is at index 50, so at least 51 bytes must be there before it is read.
  if (data[9] & 2) {
    if (length < 10 + c + o + 9) return 0;
    head += c + o + 9 + data[10 + c + o + 8];
  }
  // Each table row takes c + 20 bytes: three blocks with c = 16 add 108.
  head += count * (c + 20);
  return head <= ClientPatchManifest::kMaxHeaderSize && head <= length ? head : 0;
}

}  // namespace

// Writes data and length only on success, and otherwise returns the error of the last attempt. The
// name serves the log alone.
Error FetchFileByKey(const char* name, const Key& key, std::unique_ptr<uint8_t[]>& data, uint64_t& length,
                     IQueryHandler* handler, const FetchValidator& validator, uint32_t flags) {
  if (!handler) return E_INVALID_ARGUMENT;
  const Hex hex(key);
  CRV_LOG(crv::log::LEVEL_DEBUG, kChannel, "reading file '%s' (key %s)").AddString(name).AddString(hex.text).Emit();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kFirstRead]);
  Error last = E_FAILURE;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    QueryParams q;
    q.kind = QA_READ_DATA | QA_READ_MAXSIZE;
    q.key = key;
    q.span = {0, kFirstRead};
    q.data = buffer.get();
    // The first attempt carries the caller's flags alone; later ones add QF_REFETCH.
    q.flags = flags | (attempt ? uint32_t{QF_REFETCH} : 0);
    QueryResult r = handler->Query(q);
    // A cancel ends the fetch at once and uses up no further attempts.
    if (r.error == E_CANCEL) {
      CRV_LOG(crv::log::LEVEL_INFO, kChannel, "cancelling fetch for file '%s' (%s) (flags = 0x%x)")
          .AddString(hex.text)
          .AddString(name)
          .AddUInt(flags)
          .Emit();
      return E_CANCEL;
    }
    const uint64_t size = r.size;
    // Buffers are addressed in 32 bits; nothing fetched whole is that large.
    if (r.error == E_SUCCESS && (size > UINT32_MAX || r.bytes != std::min(size, kFirstRead))) r.error = E_DATA_ERROR;
    std::unique_ptr<uint8_t[]> whole;
    if (r.error == E_SUCCESS) {
      // The extra byte holds the terminating zero set below, which length does not count; it also
      // gives an empty file a real buffer.
      whole.reset(new uint8_t[size + 1]);
      std::memcpy(whole.get(), buffer.get(), static_cast<size_t>(std::min(size, kFirstRead)));
      if (size > kFirstRead) {
        // The copy keeps the key and flags, so a refetch covers both reads. The rest lands
        // directly behind the first MiB.
        QueryParams rest = q;
        rest.kind = QA_READ_DATA;
        rest.span = {kFirstRead, size - kFirstRead};
        rest.data = whole.get() + kFirstRead;
        QueryResult second = handler->Query(rest);
        r.error = second.error;
        if (r.error == E_SUCCESS && second.bytes != size - kFirstRead) r.error = E_DATA_ERROR;
      }
    }
    if (r.error != E_SUCCESS) {
      last = static_cast<Error>(r.error);
      CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "failed to fetch file '%s' (%s) (flags = 0x%x): %s")
          .AddString(hex.text)
          .AddString(name)
          .AddUInt(flags)
          .AddString(GetErrorName(r.error))
          .Emit();
      continue;
    }
    whole[size] = 0;
    if (!validator || validator(key, whole.get(), size)) {
      data = std::move(whole);
      length = size;
      return E_SUCCESS;
    }
    // Refused bytes are never handed out as a success.
    last = E_DATA_ERROR;
    CRV_LOG(crv::log::LEVEL_WARNING, kChannel, "downloaded bad data for key '%s' (%s)")
        .AddString(hex.text)
        .AddString(name)
        .Emit();
  }
  return last;
}

bool ValidateMD5Key(const Key& key, const uint8_t* data, uint64_t length) {
  if (key.size != 16) return false;
  uint8_t digest[16];
  ComputeMD5(digest, data, static_cast<size_t>(length));
  return std::memcmp(digest, key.bytes, 16) == 0;
}

// Tries three readings of the key in turn: the MD5 of all the bytes, the MD5 of a patch manifest's
// head, and the key of an encoded file, which the Verifier walks through.
bool ValidateObjectKey(const Key& key, const uint8_t* data, uint64_t length) {
  if (ValidateMD5Key(key, data, length)) return true;
  if (key.size != 16 || length == 0) return false;
  // The manifest checks each block against the MD5 its table gives when it
  // reads the block.
  if (const uint64_t head = PatchManifestHeadLength(data, length)) {
    if (ValidateMD5Key(key, data, head)) return true;
  }
  // Only stored bytes are checked: blocks under a key not known here still
  // have their MD5 compared.
  Verifier verifier;
  if (verifier.SetEKey(key, length, Decoder::kNoSize) != E_SUCCESS) return false;
  uint64_t at = 0;
  bool done = false;
  while (!done && at < length) {
    // Goes in as the bytes on offer and comes back as the bytes consumed.
    size_t used = static_cast<size_t>(length - at);
    FileSpan bad{};
    const Error e = verifier.Process(data + at, &used, &done, &bad);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) return false;
    // Without progress the loop would never end.
    if (used == 0 && !done) return false;
    at += used;
  }
  // Bytes left over after the encoded data ends also refuse the file.
  return done && at == length;
}

// Sets cKey only on success, while decodedSize grows as pieces are decoded and may hold a partial
// count after an error.
Error DecodeAndHashKey(const Key& eKey, uint64_t eSize, Key& cKey, uint64_t& decodedSize, IQueryHandler* handler,
                       uint32_t flags) {
  if (!handler) return E_INVALID_ARGUMENT;
  constexpr size_t kPiece = 4096;
  Decoder decoder(nullptr, nullptr);
  Md5State md5;
  uint8_t window[kPiece], out[kPiece];
  size_t pending = 0;
  uint64_t offset = 0;
  decodedSize = 0;
  for (;;) {
    // Reads no more than the window has free and the key has left: for an eSize of 5000, first
    // 4096 bytes, then at most 904.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kPiece - pending, eSize - offset));
    if (room > 0) {
      QueryParams q;
      q.kind = QA_READ_DATA;
      q.key = eKey;
      q.span = {offset, room};
      q.data = window + pending;
      q.flags = flags;
      const QueryResult r = handler->Query(q);
      if (r.error != E_SUCCESS) return static_cast<Error>(r.error);
      // A short answer would leave stale bytes in the window.
      if (r.bytes != room) return E_DATA_ERROR;
      offset += room;
      pending += room;
    }
    size_t used = pending, produced = sizeof out;
    const uint32_t final = offset == eSize ? uint32_t{Decoder::kEndOfInput} : 0u;
    const Error e = decoder.Process(window, &used, out, &produced, final);
    if (e != E_SUCCESS && e != E_NOT_VERIFIED) return e;
    md5.Update(out, produced);
    decodedSize += produced;
    // Input the decoder did not take moves to the front, so the next read continues right behind
    // it.
    if (used < pending) std::memmove(window, window + used, pending - used);
    pending -= used;
    if (used == 0 && produced == 0) {
      uint8_t digest[16];
      md5.Final(digest);
      cKey = Key(digest, 16);
      return E_SUCCESS;
    }
  }
}

}  // namespace kavo
