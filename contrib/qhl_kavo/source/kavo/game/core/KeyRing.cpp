/*
 * Keeps a list of key ids with their values, answers lookups from it and reads and writes it as
 * text. Text is handled a line at a time: ParseLine splits it, AddParsed optionally checks the id
 * against the value, and the pair ends in Insert, which decides about duplicates. A lookup that
 * finds nothing here goes on to the parent ring. Loading stops at the first bad line, and pairs
 * added before it stay in the ring.
 */
#include "kavo/KeyRing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log/crv/Record.h"
#include "kavo/encoding/HmacMd5.h"

namespace kavo {
namespace {

constexpr const char* kChannel = "KeyRing";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsKeyChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
}

void Log(int level, const char* text, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(level, kChannel, text, where).Emit();
}

void LogNumber(const char* format, int64_t n, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddInt64(n).Emit();
}

void LogPath(const char* format, const char* path, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(path).Emit();
}

}  // namespace

// Returns the full size of the value, or 0 if there is none. At most capacity bytes are copied, so
// a result above capacity means that the value was cut, and a null buffer merely asks for the
// size. The ring's own pairs win over the parent's.
size_t KeyRing::GetKey(const void* id, size_t idSize, void* buffer, size_t capacity, uint32_t flags) {
  if (idSize < kMinIdSize || idSize > kMaxIdSize) {
    Log(crv::log::LEVEL_ERROR, "invalid key-id requested");
    return 0;
  }
  Key wanted(id, idSize);
  for (const Pair& p : pairs_) {
    if (p.id != wanted) continue;
    if (buffer) std::memcpy(buffer, p.value.bytes, capacity < p.value.size ? capacity : p.value.size);
    return p.value.size;
  }
  return parent_ ? parent_->GetKey(id, idSize, buffer, capacity, flags) : 0;
}

bool KeyRing::AddKey(const Key& id, const Key& value) { return AddRawKey(id.bytes, id.size, value.bytes, value.size); }

bool KeyRing::AddRawKey(const void* id, size_t idSize, const void* value, size_t valueSize) {
  // Both sizes are checked before the Key objects are built, because the Key constructor aborts on
  // oversized data.
  if (idSize < kMinIdSize || idSize > kMaxIdSize) {
    LogNumber("failed to load key-id, length = %d", static_cast<int64_t>(idSize));
    return false;
  }
  if (valueSize > kMaxValueSize) {
    LogNumber("failed to load key-value, length = %d", static_cast<int64_t>(valueSize));
    return false;
  }
  return Insert({Key(id, idSize), Key(value, valueSize)});
}

// An id stays bound to its first value. Adding the same pair again only warns and succeeds, which
// lets overlapping files load; a different value for a known id fails.
bool KeyRing::Insert(const Pair& pair) {
  for (const Pair& p : pairs_) {
    if (p.id != pair.id) continue;
    if (p.value == pair.value) {
      Log(crv::log::LEVEL_WARNING, "duplicate key entry ignored for keyring");
      return true;
    }
    Log(crv::log::LEVEL_WARNING, "duplicate key-id detected with diffent key-values");
    return false;
  }
  pairs_.push_back(pair);
  return true;
}

// True with an empty id means a blank or comment line, true with both set means an entry, and
// false means malformed. For "key-0011 = aabb" the id becomes 00 11 and the value aa bb.
bool KeyRing::ParseLine(const char* line, size_t length, Key& id, Key& value) {
  const char* b = line;
  const char* e = line + length;
  // A leading "##" is dropped and the rest is read as an entry, while a single '#' starts a
  // comment. With "###" the third one remains, so that is a comment again.
  if (length >= 2 && b[0] == '#' && b[1] == '#') b += 2;
  while (b < e && IsSpace(*b)) ++b;
  while (e > b && IsSpace(e[-1])) --e;
  if (b == e || *b == '#') return true;
  const char* t = b;
  while (t < e && IsKeyChar(*t)) ++t;
  size_t tokenLength = static_cast<size_t>(t - b);
  // The length test ensures that four characters are there before they are compared with the
  // prefix.
  if (tokenLength <= 3 || std::strncmp(b, "key-", 4) != 0) {
    Log(crv::log::LEVEL_ERROR, "failed to parse key-id field");
    return false;
  }
  const char* v = t;
  while (v < e && (*v == ' ' || *v == '\t' || *v == '=')) ++v;
  if (v == e) {
    Log(crv::log::LEVEL_ERROR, "failed to locate key-value before finding EOL");
    return false;
  }
  Key::ParseHexPrefix(id, b + 4, tokenLength - 4);
  // Takes the hex digits at the start and ignores what follows the first non-digit. A run that is
  // odd or too long leaves value empty, which makes the line malformed.
  Key::ParseHexPrefix(value, v, static_cast<size_t>(e - v));
  return id.size != 0 && value.size != 0;
}

// The id is the first n bytes of the HMAC-MD5 of the value, keyed with the verification key. A
// size outside the id limits is a caller's error and aborts.
Key KeyRing::ComputeKeyId(int n, const Key& value, const Key& verificationKey) {
  if (n < static_cast<int>(kMinIdSize) || n > static_cast<int>(kMaxIdSize)) std::abort();
  uint8_t mac[16];
  HmacMd5(verificationKey.bytes, verificationKey.size, value.bytes, value.size, mac);
  return Key(mac, static_cast<size_t>(n));
}

Error KeyRing::AddParsed(const Key& id, const Key& value, const Key* verificationKey) {
  if (id.size == 0) return E_SUCCESS;  // blank or comment line
  // An id of the wrong size is refused by AddKey with its own message.
  bool checkable = id.size >= kMinIdSize && id.size <= kMaxIdSize;
  // Without the checkable test, a badly sized id from a file would reach the abort in ComputeKeyId
  // instead of being reported as bad data.
  if (verificationKey && checkable && ComputeKeyId(id.size, value, *verificationKey) != id) {
    Log(crv::log::LEVEL_ERROR, "Generated HMAC-MD5 value does not match parsed Key-ID");
    return E_DATA_ERROR;
  }
  if (!AddKey(id, value)) {
    Log(crv::log::LEVEL_ERROR, "failed to add key to keyring");
    return E_DATA_ERROR;
  }
  return E_SUCCESS;
}

Error KeyRing::ParseText(const char* text, int64_t length) {
  // A null text aborts even when the length is 0; an empty but valid text is a success.
  if (!text) std::abort();
  if (length <= 0) return E_SUCCESS;
  const char* end = text + length;
  int lineNumber = 0;
  for (const char* line = text; line < end;) {
    ++lineNumber;
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    // The last line may lack its newline and is parsed all the same.
    const char* lineEnd = nl ? nl : end;
    Key id, value;
    if (!ParseLine(line, static_cast<size_t>(lineEnd - line), id, value)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to parse keyring at line '%d'").AddInt(lineNumber).Emit();
      return E_DATA_ERROR;
    }
    if (id.size && value.size) {
      // Text from memory gets no check of ids against values; that is done only for streams and
      // files that come with a verification key.
      Error e = AddParsed(id, value, nullptr);
      if (e != E_SUCCESS) return e;
    }
    line = nl ? nl + 1 : end;
  }
  return E_SUCCESS;
}

Error KeyRing::LoadFile(const char* path, const Key* verificationKey) {
  std::ifstream in(path ? path : "", std::ios::binary);
  if (!in) {
    LogPath("failed to open keyring file '%s'", path);
    return E_IO_ERROR;
  }
  return ParseStream(in, verificationKey);
}

Error KeyRing::ParseStream(std::istream& in, const Key* verificationKey) {
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    Key id, value;
    // A carriage return from a CRLF file is still at the end of the line here; ParseLine trims it
    // as white space.
    if (!ParseLine(line.data(), line.size(), id, value)) {
      CRV_LOG(crv::log::LEVEL_ERROR, kChannel, "failed to parse keyring at line '%d'").AddInt(lineNumber).Emit();
      return E_DATA_ERROR;
    }
    if (id.size && value.size) {
      Error e = AddParsed(id, value, verificationKey);
      if (e != E_SUCCESS) return e;
    }
  }
  return E_SUCCESS;
}

// Writes what ParseLine reads back; the heading counts as a comment there.
void KeyRing::Format(std::ostream& out) const {
  out << "# Decryption Keyring\n\n";
  for (const Pair& p : pairs_) out << "key-" << p.id.ToHexString() << " = " << p.value.ToHexString() << "\n";
}

Error KeyRing::SaveFile(const char* path) const {
  if (!path) return E_INVALID_ARGUMENT;
  // mkstemp creates the file 0600: keys never sit world-readable, and readers
  // see either the old ring or the complete new one.
  std::string temp = std::string(path) + ".XXXXXX";
  // mkstemp replaces the X characters in place, hence the writable data(). The temporary file sits
  // beside the target, so the rename stays within one directory.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    LogPath("failed to open keyring file '%s'", path);
    return E_IO_ERROR;
  }
  std::ostringstream text;
  Format(text);
  const std::string s = text.str();
  bool ok = true;
  for (size_t done = 0; ok && done < s.size();) {
    // write may accept only part of the text, so the loop goes on from done until everything is
    // out.
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The call stands before "&& ok", so fsync and close run even after a failed write and the
  // descriptor is not leaked. Syncing before the rename keeps the new name from pointing at data
  // that has not reached the disk.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path) != 0) {
    ::unlink(temp.c_str());
    LogPath("failed to write keyring file '%s'", path);
    return E_IO_ERROR;
  }
  return E_SUCCESS;
}

// A null service counts as having no key. out is assigned only on success.
Error FetchServiceKey(IKeyService* service, const Key& id, Key& out, uint32_t flags) {
  uint8_t bytes[KeyRing::kMaxValueSize] = {};
  size_t n = service ? service->GetKey(id.bytes, id.size, bytes, sizeof bytes, flags) : 0;
  if (n == 0) return E_NOT_FOUND;
  // A longer answer was cut at 16 bytes; passing it on would be a wrong key.
  if (n > sizeof bytes) return E_INSUFFICIENT_CAPACITY;
  out.Assign(bytes, n);
  return E_SUCCESS;
}

}  // namespace kavo
