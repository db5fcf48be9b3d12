/*
 * Assembles an archive in memory as one byte string, from a layout that lists its files and
 * options. BuildArchive fixes the header's size first, then grows a body out of the files' stored
 * bytes, the hash and block tables and the optional HET and BET sections, noting where a piece
 * starts before it is appended. The header is filled in last, since it holds those positions,
 * sizes and digests. Positions count from the header, so bytes in front of it do not shift them. A
 * file's place in the layout is its block index, so files, stored forms and positions must stay
 * parallel.
 */
#include "archive/testsupport/ArchiveBuilder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/cipher/NameHash.h"
#include "archive/cipher/ScrambleConstants.h"
#include "archive/cipher/TableCipher.h"
#include "base/hash/MD5.h"

namespace archive_testing {
namespace {

using System_Ulvik::Scramble::kBlockTableKey;
using System_Ulvik::Scramble::kHashTableKey;

void Append16(std::string* s, uint16_t v) {
  for (int i = 0; i < 2; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}
void Append32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// Number of bits needed to hold v: 5 gives 3, 8 gives 4. Zero gives 0, so a field whose values are
// all 0 takes no room in an entry.
uint32_t Bits(uint64_t v) {
  uint32_t n = 0;
  for (; v; v >>= 1) ++n;
  return n;
}

// Little-endian bit fields, least significant bit first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  // The bit count is rounded up to whole bytes, 13 bits taking 2. The fill is what fields left
  // unwritten read as.
  explicit BitWriter(uint64_t bits, uint8_t fill) : bytes((bits + 7) / 8, fill) {}
  // A field may cross bytes: Put(6, 4, 11) sets bits 6 and 7 of byte 0, clears bit 0 of byte 1 and
  // sets its bit 1. Zero bits are cleared explicitly because the buffer may have been filled with
  // ones.
  void Put(uint64_t offset, uint32_t count, uint64_t value) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t bit = offset + i;
      const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
      if ((value >> i) & 1)
        bytes[bit / 8] |= mask;
      else
        bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
};

// zlib with the method byte, or the data itself when that is not smaller.
std::string Compress(const std::string& plain) {
  uLongf room = compressBound(plain.size());
  std::string out(room, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &room, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
  out.resize(room);
  // A compressed result is kept only when, with its method byte, it is shorter than the input.
  // Equal length therefore means stored as is, which is how a reader tells the two forms apart.
  // For 64 bytes of input, 62 compressed bytes are kept as 63, while 63 would make 64 and the
  // input is returned.
  if (out.size() + 1 >= plain.size()) return plain;
  return std::string(1, '\x02') + out;
}

std::string Encipher(std::string data, uint32_t key) {
  EncryptBlock(&data[0], static_cast<uint32_t>(data.size()), key);
  return data;
}

std::string Md5Of(const std::string& data) {
  const auto digest = Corvanta::Hash::MD5(data.data(), data.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), 16);
}

// Open addressing with linear probing: a name starts at its type 0 hash masked by hashCount - 1,
// which needs a power of two, and moves on to the next free slot. Deleted and live names together
// must not outnumber hashCount, because the probe ends only at a free slot.
std::string HashTable(const ArchiveLayout& layout) {
  std::vector<uint32_t> table(layout.hashCount * 4, 0xFFFFFFFF);
  auto insert = [&](const std::string& name, uint32_t locale, uint32_t blockIndex) {
    uint32_t slot = HashName(name.c_str(), 0) & (layout.hashCount - 1);
    while (table[slot * 4 + 3] != 0xFFFFFFFF) slot = (slot + 1) % layout.hashCount;
    table[slot * 4] = HashName(name.c_str(), 1);
    table[slot * 4 + 1] = HashName(name.c_str(), 2);
    table[slot * 4 + 2] = locale;
    table[slot * 4 + 3] = blockIndex;
  };
  // A deleted slot holds 0xFFFFFFFE, which the probe does not take for free, so a live name that
  // hashes to the same place lands behind it.
  for (const std::string& name : layout.deletedNames) insert(name, 0, 0xFFFFFFFE);
  for (uint32_t i = 0; i < layout.files.size(); ++i) {
    const BuilderFile& f = layout.files[i];
    // Locale fills the low half of the third word and platform the bits above: locale 0x409 with
    // platform 1 gives 0x00010409.
    insert(f.name, f.locale | (uint32_t{f.platform} << 16), i);
  }
  std::string out;
  for (uint32_t v : table) Append32(&out, v);
  return out;
}

// Four words per file: position, stored size, file size, flags. Only the low 32 bits of the
// position fit here; the upper bits belong to the hi-block table.
std::string BlockTable(const std::vector<StoredFile>& stored, const std::vector<uint64_t>& positions) {
  std::string out;
  for (size_t i = 0; i < stored.size(); ++i) {
    Append32(&out, static_cast<uint32_t>(positions[i]));
    Append32(&out, static_cast<uint32_t>(stored[i].bytes.size()));
    Append32(&out, static_cast<uint32_t>(stored[i].fileSize));
    Append32(&out, stored[i].flags);
  }
  return out;
}

uint64_t JenkinsHash(const std::string& name) { return HashNameJenkins(name.c_str()); }

// The BET table data: minimal field widths, 56-bit name hashes.
std::string BetData(const ArchiveLayout& layout, const std::vector<StoredFile>& stored,
                    const std::vector<uint64_t>& positions) {
  const uint32_t n = static_cast<uint32_t>(layout.files.size());
  uint64_t maxPos = 0, maxSize = 0;
  std::vector<uint32_t> flags;
  for (uint32_t i = 0; i < n; ++i) {
    maxPos = std::max(maxPos, positions[i]);
    maxSize = std::max<uint64_t>(maxSize, std::max<uint64_t>(stored[i].bytes.size(), stored[i].fileSize));
    // Entries hold an index into this list of distinct flag words instead of the word itself, so
    // the list's order must not change once entries are written.
    if (std::find(flags.begin(), flags.end(), stored[i].flags) == flags.end()) flags.push_back(stored[i].flags);
  }
  // Both sizes share one width, taken from the larger of them. With a highest position of 5000, a
  // largest size of 900 and a single flag word, the widths are 13, 10 and 0 bits, and an entry
  // takes 13 + 2 * 10 = 33 bits.
  const uint32_t posBits = Bits(maxPos), sizeBits = Bits(maxSize);
  const uint32_t flagBits = flags.size() >= 2 ? Bits(flags.size()) : 0;
  const uint32_t entrySize = posBits + 2 * sizeBits + flagBits;
  BitWriter entries(uint64_t{n} * entrySize, 0);
  BitWriter hashes(uint64_t{n} * 56, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t base = uint64_t{i} * entrySize;
    entries.Put(base, posBits, positions[i]);
    entries.Put(base + posBits, sizeBits, stored[i].fileSize);
    entries.Put(base + posBits + sizeBits, sizeBits, stored[i].bytes.size());
    const auto index = std::find(flags.begin(), flags.end(), stored[i].flags) - flags.begin();
    entries.Put(base + posBits + 2 * sizeBits, flagBits, static_cast<uint64_t>(index));
    const uint64_t h = JenkinsHash(layout.files[i].name) | (1ull << 63);
    // The low 56 bits go here; the remaining top byte of the same hash is the tag that HetData
    // stores.
    hashes.Put(uint64_t{i} * 56, 56, h & 0x00FFFFFFFFFFFFFFull);
  }
  std::string out;
  // The 76 bytes are the 19 header words below. Their bit offsets and widths must match the Put
  // calls above, or a reader would cut the entries at the wrong places.
  const uint32_t size = 76 + 4 * static_cast<uint32_t>(flags.size()) + static_cast<uint32_t>(entries.bytes.size()) +
                        static_cast<uint32_t>(hashes.bytes.size());
  const uint32_t header[] = {size,
                             n,
                             0,
                             entrySize,
                             0,
                             posBits,
                             posBits + sizeBits,
                             posBits + 2 * sizeBits,
                             entrySize,
                             posBits,
                             sizeBits,
                             sizeBits,
                             flagBits,
                             0,
                             56,
                             0,
                             56,
                             static_cast<uint32_t>(hashes.bytes.size()),
                             static_cast<uint32_t>(flags.size())};
  for (uint32_t v : header) Append32(&out, v);
  for (uint32_t f : flags) Append32(&out, f);
  out.append(entries.bytes.begin(), entries.bytes.end());
  out.append(hashes.bytes.begin(), hashes.bytes.end());
  return out;
}

std::string HetData(const ArchiveLayout& layout) {
  const uint32_t n = static_cast<uint32_t>(layout.files.size());
  // One third more slots than files, rounded down: 3 files get 4 slots, 1 file gets 1. There are
  // never fewer slots than files, so the probe below finds a free one.
  const uint32_t slots = n * 100 / 75;
  const uint32_t indexBits = Bits(n);
  std::vector<uint8_t> tags(slots, 0);
  // Unused slots keep an index of all ones. In Bits(n) bits that is at least n, so it matches no
  // file: with 3 files the width is 2 bits and a free slot reads 3.
  BitWriter index(uint64_t{slots} * indexBits, 0xFF);
  for (uint32_t i = 0; i < n; ++i) {
    // Setting bit 63 makes the tag, the top byte, at least 0x80. A tag of 0 can then stand for a
    // free slot.
    const uint64_t h = JenkinsHash(layout.files[i].name) | (1ull << 63);
    uint64_t slot = h % slots;
    while (tags[slot] != 0) slot = (slot + 1) % slots;
    tags[slot] = static_cast<uint8_t>(h >> 56);
    index.Put(slot * indexBits, indexBits, i);
  }
  std::string out;
  const uint32_t size = 32 + slots + static_cast<uint32_t>(index.bytes.size());
  const uint32_t header[] = {size, n, slots, 64, indexBits, 0, indexBits, static_cast<uint32_t>(index.bytes.size())};
  for (uint32_t v : header) Append32(&out, v);
  out.append(tags.begin(), tags.end());
  out.append(index.bytes.begin(), index.bytes.end());
  return out;
}

// The three leading words stay readable, and only the payload is enciphered. The third word is the
// size before compression, against which the payload's length shows whether it was compressed.
std::string Section(uint32_t magic, const std::string& data, bool compress, uint32_t key) {
  std::string payload = compress ? Compress(data) : data;
  std::string out;
  Append32(&out, magic);
  Append32(&out, 1);
  Append32(&out, static_cast<uint32_t>(data.size()));
  return out + Encipher(payload, key);
}

}  // namespace

BuilderFile Sectored(const std::string& name, const std::string& content) {
  BuilderFile file;
  file.name = name;
  file.data = content;
  file.sectored = true;
  return file;
}

StoredFile StoreSectored(const BuilderFile& file, uint64_t position, uint32_t sectorSize) {
  StoredFile out;
  const std::string& content = file.data;
  out.fileSize = content.size();
  out.flags = 0x80000000u | (file.sectorEncoder ? 0x100u : 0x200u);
  if (file.encrypted) out.flags |= 0x10000;
  if (file.keyAdjusted) out.flags |= 0x20000;
  if (file.singleUnit) out.flags |= 0x01000000;
  const char* name = file.name.c_str();
  // The key comes from the last path component alone: "dir\a.txt" is keyed as "a.txt". Both kinds
  // of slash separate.
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  uint32_t key = HashName(name, 3);
  // An adjusted key depends on where the file lies and how long its content is, so the position
  // passed in must be the one the bytes really get.
  if (file.keyAdjusted) key = (static_cast<uint32_t>(position) + key) ^ static_cast<uint32_t>(content.size());

  auto encode = [&](const std::string& piece) {
    if (file.sectorEncoder) return file.sectorEncoder(piece);
    std::string block(piece.size(), '\0');
    uint32_t length = static_cast<uint32_t>(block.size());
    uint8_t needsChecksum = 0;
    System_SComp::Compress(block.data(), &length, &needsChecksum, piece.data(), static_cast<uint32_t>(piece.size()),
                           static_cast<uint32_t>(file.methods.size()), file.methods.data());
    block.resize(length);
    return block;
  };
  if (file.singleUnit) {
    std::string block = encode(content);
    // Only whole 32-bit words are enciphered: of a 10-byte block the first 8 bytes change and the
    // last 2 stay as they are.
    if (file.encrypted) EncryptBlock(block.data(), static_cast<uint32_t>(block.size()) & ~3u, key);
    out.bytes = block;
    return out;
  }
  // Rounds up without counting an extra sector for an exact fit: with 4096-byte sectors, 4096
  // bytes make 1 sector and 4097 make 2. Empty content has none and must skip the subtraction,
  // which would wrap.
  const uint32_t n = content.empty() ? 0 : static_cast<uint32_t>((content.size() - 1) / sectorSize + 1);
  const bool spare = file.checksums || file.tableWithSpareEntry;
  std::vector<std::string> sectors;
  std::vector<uint32_t> sums;
  for (uint32_t i = 0; i < n; ++i) {
    std::string block = encode(content.substr(uint64_t{i} * sectorSize, sectorSize));
    // The checksum covers the encoded sector before it is enciphered, so this has to come before
    // EncryptBlock. A sum of 0 is stored as 0xFFFFFFFF, since the reader takes 0 for no checksum
    // recorded.
    uint32_t sum = static_cast<uint32_t>(adler32(0, reinterpret_cast<const Bytef*>(block.data()), block.size()));
    sums.push_back(sum == 0 ? 0xFFFFFFFFu : sum);
    if (file.encrypted) EncryptBlock(block.data(), static_cast<uint32_t>(block.size()) & ~3u, key + i);
    sectors.push_back(block);
  }
  std::vector<uint32_t> table;
  // Offsets count from the start of the table, so the first sector begins right after it. Two
  // sectors of 100 and 50 bytes with checksums give 4 entries and a start of 16: 16, 116, 166, and
  // 174 after an 8-byte checksum block.
  uint32_t at = 4 * (n + 1 + (spare ? 1 : 0));
  for (uint32_t i = 0; i < n; ++i) {
    table.push_back(at);
    at += static_cast<uint32_t>(sectors[i].size());
  }
  table.push_back(at);
  std::string checksumBlock;
  if (file.checksums) {
    std::string plain;
    for (uint32_t v : sums) Append32(&plain, v);
    checksumBlock = Compress(plain);
    out.checksumStart = at;
    table.push_back(at + static_cast<uint32_t>(checksumBlock.size()));
  } else if (file.tableWithSpareEntry) {
    table.push_back(at);
  }
  // Kept before enciphering, so that a test can compare offsets without the key.
  out.table = table;
  std::string tableBytes;
  for (uint32_t v : table) Append32(&tableBytes, v);
  // Sector i uses key + i and the offset table key - 1, so no two parts share a key. The checksum
  // block is appended without enciphering.
  if (file.encrypted) EncryptBlock(tableBytes.data(), static_cast<uint32_t>(tableBytes.size()), key - 1);
  out.bytes = tableBytes;
  for (const std::string& sector : sectors) out.bytes += sector;
  out.bytes += checksumBlock;
  return out;
}

// The Put functions overwrite bytes in place, lowest byte first, and do not grow the string:
// offset plus width must lie inside it.
void PutU16(std::string* bytes, uint64_t offset, uint16_t value) {
  for (int i = 0; i < 2; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}
void PutU32(std::string* bytes, uint64_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}
void PutU64(std::string* bytes, uint64_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

// The digest covers the first 192 header bytes and sits in the 16 after them, outside its own
// range. The string must hold all 208 bytes from headerOffset on.
void RehashHeader(std::string* bytes, uint64_t headerOffset) {
  const auto digest = Corvanta::Hash::MD5(bytes->data() + headerOffset, 192);
  std::memcpy(&(*bytes)[headerOffset + 192], digest.data(), 16);
}

BuiltArchive BuildArchive(const ArchiveLayout& layout) {
  BuiltArchive built;
  const uint16_t version = layout.version;
  const uint32_t naturalSize = version == 0 ? 32 : version == 1 ? 44 : version == 2 ? 68 : 208;
  const uint32_t headerSize = layout.headerSize ? layout.headerSize : naturalSize;
  // A layout may declare a header size other than the version's own. The image is the larger of
  // the two, so the version's fields have room even when a smaller size is declared, and a larger
  // one is padded with zeros.
  const uint32_t imageSize = std::max(headerSize, naturalSize);

  std::string out = layout.prefix;
  if (layout.userDataMarker) {
    Append32(&out, 0x1B4B5655);
    Append32(&out, static_cast<uint32_t>(layout.userData.size()));
    // Distance from the marker to the header: the marker's three words plus the user data, so 20
    // bytes of data give 32.
    Append32(&out, static_cast<uint32_t>(12 + layout.userData.size()));
    out += layout.userData;
  }
  built.headerOffset = out.size();
  std::string body;  // everything after the header, relative offsets start at imageSize
  auto here = [&] { return uint64_t{imageSize} + body.size(); };

  const uint32_t sectorSize = 512u << layout.sectorShift;
  std::vector<StoredFile> stored;
  for (const BuilderFile& f : layout.files) {
    // Taken before the bytes are appended, so it is the file's start; an adjusted key below relies
    // on the same value.
    built.filePositions.push_back(here());
    if (f.sectored) {
      stored.push_back(StoreSectored(f, here(), sectorSize));
    } else {
      StoredFile plain;
      plain.bytes = f.data;
      plain.fileSize = f.fileSize != 0 ? f.fileSize : f.data.size();
      plain.flags = f.flags;
      stored.push_back(plain);
    }
    body += stored.back().bytes;
    if (layout.rawChunkSize > 0) {
      // One MD5 per chunk of the stored bytes follows them.
      const std::string& bytes = stored.back().bytes;
      // The digests are not counted in the file's stored size, yet they move the next file's
      // position. 40 stored bytes in chunks of 16 are followed by three digests, 48 bytes.
      for (size_t at = 0; at < bytes.size(); at += static_cast<size_t>(layout.rawChunkSize))
        body += Md5Of(bytes.substr(at, static_cast<size_t>(layout.rawChunkSize)));
    }
  }
  built.stored = stored;
  std::string md5Block, md5Hash, md5Hi, md5Het, md5Bet;
  if (layout.classicTables) {
    const std::string hash =
        Encipher(layout.compressTables ? Compress(HashTable(layout)) : HashTable(layout), kHashTableKey);
    built.hashPosition = here();
    built.hashStored = hash.size();
    // Table digests are taken over the bytes as they lie in the archive, compressed and
    // enciphered, so a reader checks them before undoing either.
    md5Hash = Md5Of(hash);
    body += hash;
    const std::string plainBlocks = BlockTable(stored, built.filePositions);
    // Without a hi-block table the block table of versions 0 and 1 ends at
    // the archive's end, which the 32-bit archive size tells.
    const std::string block = Encipher(layout.compressTables ? Compress(plainBlocks) : plainBlocks, kBlockTableKey);
    built.blockPosition = here();
    built.blockStored = block.size();
    md5Block = Md5Of(block);
    body += block;
    // These values come from the layout, not from the real positions, so a test can claim an
    // offset beyond 4 GB in a small archive. The table is neither compressed nor enciphered.
    if (layout.hiBlock) {
      std::string hi;
      for (const BuilderFile& f : layout.files) Append16(&hi, f.positionHigh);
      built.hiBlockPosition = here();
      md5Hi = Md5Of(hi);
      body += hi;
    }
  }
  if (layout.hetBet) {
    const std::string het = Section(0x1A544548, HetData(layout), layout.compressTables, kHashTableKey);
    built.hetPosition = here();
    built.hetSize = het.size();
    md5Het = Md5Of(het);
    body += het;
    const std::string bet =
        Section(0x1A544542, BetData(layout, stored, built.filePositions), layout.compressTables, kBlockTableKey);
    built.betPosition = here();
    built.betSize = bet.size();
    md5Bet = Md5Of(bet);
    body += bet;
  }
  // Measured from the header to the end of the last table; prefix and user data do not count.
  const uint64_t archiveSize = here();

  std::string header(imageSize, '\0');
  PutU32(&header, 0, 0x1A4B5655);
  PutU32(&header, 4, headerSize);
  PutU32(&header, 8, static_cast<uint32_t>(archiveSize));
  PutU16(&header, 12, version);
  PutU16(&header, 14, layout.sectorShift);
  PutU32(&header, 16, static_cast<uint32_t>(built.hashPosition));
  PutU32(&header, 20, static_cast<uint32_t>(built.blockPosition));
  PutU32(&header, 24, layout.hashCount);
  PutU32(&header, 28, static_cast<uint32_t>(layout.files.size()));
  if (version >= 1) {
    PutU64(&header, 32, built.hiBlockPosition);
    PutU16(&header, 40, static_cast<uint16_t>(built.hashPosition >> 32));
    PutU16(&header, 42, static_cast<uint16_t>(built.blockPosition >> 32));
  }
  if (version >= 3) {
    PutU64(&header, 44, archiveSize);
    PutU64(&header, 52, built.betPosition);
    PutU64(&header, 60, built.hetPosition);
    PutU64(&header, 68, built.hashStored);
    PutU64(&header, 76, built.blockStored);
    PutU64(&header, 84, layout.hiBlock ? 2 * layout.files.size() : 0);
    PutU64(&header, 92, built.hetSize);
    PutU64(&header, 100, built.betSize);
    PutU32(&header, 108, static_cast<uint32_t>(layout.rawChunkSize));
    // The order here fixes the slots from offset 112 on: block, hash, hi-block, BET, HET. A table
    // that was not built leaves its slot zero.
    const std::string* digests[] = {&md5Block, &md5Hash, &md5Hi, &md5Bet, &md5Het};
    for (int i = 0; i < 5; ++i)
      if (!digests[i]->empty()) header.replace(112 + 16 * i, 16, *digests[i]);
    // Must stay the last change to the header, since it covers the 192 bytes written before it.
    const auto digest = Corvanta::Hash::MD5(header.data(), 192);
    header.replace(192, 16, reinterpret_cast<const char*>(digest.data()), 16);
  }
  built.bytes = out + header + body;
  return built;
}

}  // namespace archive_testing
