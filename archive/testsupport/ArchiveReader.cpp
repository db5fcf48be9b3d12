/*
 * Parses an archive held in a string, returns the content of its listed files and notes what does
 * not fit together. Run keeps a fixed order: Header finds the origin, sizes and positions, Tables
 * uses them to decipher the hash and block tables, CheckRanges tests the layout, and the names in
 * "(listfile)" then lead through Lookup and ReadEntry to the contents that CheckAttributes
 * compares. A failed header, table or listfile ends the run with what was gathered so far; later
 * faults are noted and reading goes on. Stored positions are relative to the header, so origin_ is
 * added before bytes are touched.
 */
#include "archive/testsupport/ArchiveReader.h"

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

constexpr uint32_t kExists = 0x80000000u;
// A mask, not a single flag: it covers both 0x100 and 0x200, the two ways a file can be marked as
// compressed.
constexpr uint32_t kCompression = 0x0000FF00u;
constexpr uint32_t kEncryption = 0x000F0000u;
constexpr uint32_t kSingleUnit = 0x01000000u;
constexpr uint32_t kDeleteMarker = 0x02000000u;
constexpr uint32_t kSectorChecksums = 0x04000000u;

// Reads a little-endian number of up to 8 bytes, starting from the highest byte. The cast to
// unsigned keeps bytes from 0x80 up from spreading their sign. There is no range check; callers
// establish the range first.
uint64_t Le(const std::string& b, uint64_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::string Md5Of(const std::string& data) {
  const auto digest = Corvanta::Hash::MD5(data.data(), data.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), 16);
}

bool AllZero(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// Succeeds only when the data unpacks to exactly the expected length; a shorter or longer result
// counts as a failure.
bool Inflate(const std::string& in, size_t expected, std::string* out) {
  out->assign(expected, '\0');
  uLongf length = expected;
  return uncompress(reinterpret_cast<Bytef*>(out->data()), &length, reinterpret_cast<const Bytef*>(in.data()),
                    in.size()) == Z_OK &&
         length == expected;
}

// A big-endian length, then tokens: 0x80 | n for n + 1 literal bytes, n for n + 3 zeros.
bool Unsparse(const std::string& in, size_t expected, std::string* out) {
  if (in.size() < 4) return false;
  uint64_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(in[i]);
  if (length != expected) return false;
  out->clear();
  // Token 0x82 copies the next 3 bytes, token 0x05 yields 8 zeros. A literal run that reaches past
  // the input fails.
  for (size_t at = 4; at < in.size() && out->size() < expected;) {
    const uint8_t token = static_cast<uint8_t>(in[at++]);
    if (token & 0x80) {
      const size_t run = (token & 0x7Fu) + 1;
      if (at + run > in.size()) return false;
      out->append(in, at, run);
      at += run;
    } else {
      out->append(token + 3u, '\0');
    }
  }
  // Input that ends early is filled up with zeros, and a last run that overshoots is cut to the
  // expected length.
  out->resize(expected, '\0');
  return true;
}

// A stored piece: the content itself when it has the content's length, else a method byte and the payload.
bool Decode(const std::string& stored, size_t expected, std::string* out, std::string* why) {
  // Compression is used only where it saves room, so equal length means the bytes were stored as
  // they are. This also accepts an empty piece for empty content, before the first byte is looked
  // at.
  if (stored.size() == expected) {
    *out = stored;
    return true;
  }
  if (stored.empty()) {
    *why = "empty piece";
    return false;
  }
  const uint8_t method = static_cast<uint8_t>(stored[0]);
  const std::string payload = stored.substr(1);
  std::string middle;
  switch (method) {
    case 0x02:
      if (Inflate(payload, expected, out)) return true;
      break;
    case 0x20:
      if (Unsparse(payload, expected, out)) return true;
      break;
    case 0x22: {
      // Sparse first, then zlib, when compressing: undone the other way round.
      z_stream z{};
      // The sparse form can be longer than the content, by its 4-byte length and a token for up to
      // 128 literal bytes. For 4096 bytes the room is 4096 + 512 + 64 = 4672.
      middle.resize(expected + expected / 8 + 64);
      if (inflateInit(&z) != Z_OK) break;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
      z.avail_in = static_cast<uInt>(payload.size());
      z.next_out = reinterpret_cast<Bytef*>(middle.data());
      z.avail_out = static_cast<uInt>(middle.size());
      const int rc = inflate(&z, Z_FINISH);
      middle.resize(z.total_out);
      inflateEnd(&z);
      // The stream must have reached its end; the real length of the middle form is known only
      // from total_out, to which it was cut above.
      if (rc == Z_STREAM_END && Unsparse(middle, expected, out)) return true;
      break;
    }
    default:
      *why = "method " + std::to_string(method) + " is not read here";
      return false;
  }
  *why = "method " + std::to_string(method) + " does not decode to " + std::to_string(expected) + " bytes";
  return false;
}

struct Entry {
  uint64_t position = 0, stored = 0, size = 0;
  uint32_t flags = 0;
};

class Reader {
 public:
  explicit Reader(const std::string& bytes) : b_(bytes) {}

  // Moves the result out, so a Reader serves for one run.
  ReadBack Run() {
    if (!Header()) return std::move(out_);
    if (!Tables()) return std::move(out_);
    CheckRanges();
    std::string listfile;
    if (!ReadNamed("(listfile)", &listfile)) {
      Problem("no readable (listfile)");
      return std::move(out_);
    }
    std::map<std::string, uint32_t> blockOf;
    for (size_t at = 0; at < listfile.size();) {
      size_t end = listfile.find("\r\n", at);
      // The line is still used as a name. Setting the end to the text's size puts the next start
      // beyond it, which ends the loop.
      if (end == std::string::npos) {
        Problem("(listfile) does not end its last line");
        end = listfile.size();
      }
      const std::string name = listfile.substr(at, end - at);
      at = end + 2;
      const int64_t index = Lookup(name);
      if (index < 0) {
        Problem(name + ": listed but not in the hash table");
        continue;
      }
      std::string content;
      if (ReadEntry(name, static_cast<uint32_t>(index), &content)) {
        // Both maps are filled together, so CheckAttributes finds a content for every name it is
        // given. A name listed twice overwrites its first result.
        out_.files[name] = content;
        blockOf[name] = static_cast<uint32_t>(index);
      }
    }
    CheckAttributes(blockOf);
    return std::move(out_);
  }

 private:
  void Problem(const std::string& text) { out_.problems.push_back(text); }

  // Compares by subtraction so that a huge count cannot wrap around; the first test keeps the
  // difference from going below zero.
  bool Has(uint64_t at, uint64_t count) const { return at <= b_.size() && count <= b_.size() - at; }

  bool Header() {
    // A user-data marker at the very start names the header's offset in its third word. Otherwise
    // the header is searched at multiples of 512, so one behind a 1024-byte prefix is found on the
    // third probe.
    if (b_.size() >= 12 && Le(b_, 0, 4) == 0x1B4B5655) {
      origin_ = Le(b_, 8, 4);
    } else {
      origin_ = 0;
      while (Has(origin_, 4) && Le(b_, origin_, 4) != 0x1A4B5655) origin_ += 512;
    }
    if (!Has(origin_, 32) || Le(b_, origin_, 4) != 0x1A4B5655) {
      Problem("no header");
      return false;
    }
    const uint64_t h = origin_;
    out_.version = static_cast<uint16_t>(Le(b_, h + 12, 2));
    // The smallest header that holds the fields of the version; checking it here lets the reads
    // below go without checks of their own.
    const uint32_t natural = out_.version == 0 ? 32 : out_.version == 1 ? 44 : out_.version == 2 ? 68 : 208;
    if (!Has(h, natural)) {
      Problem("header cut short");
      return false;
    }
    headerSize_ = static_cast<uint32_t>(Le(b_, h + 4, 4));
    // The shift counts doublings of 512: a shift of 3 gives 4096-byte sectors.
    sectorSize_ = 512u << Le(b_, h + 14, 2);
    archiveSize_ = Le(b_, h + 8, 4);
    hashPos_ = Le(b_, h + 16, 4);
    blockPos_ = Le(b_, h + 20, 4);
    hashCount_ = static_cast<uint32_t>(Le(b_, h + 24, 4));
    out_.blockCount = static_cast<uint32_t>(Le(b_, h + 28, 4));
    // Before version 3 the header has no stored sizes, so the tables are taken as uncompressed, 16
    // bytes an entry. Version 3 replaces these values below.
    hashStored_ = 16ull * hashCount_;
    blockStored_ = 16ull * out_.blockCount;
    if (out_.version >= 1) {
      hiPos_ = Le(b_, h + 32, 8);
      // Positions are 48 bits wide, with the upper 16 kept apart: a low word of 0x200 and a high
      // part of 1 give 0x100000200.
      hashPos_ |= Le(b_, h + 40, 2) << 32;
      blockPos_ |= Le(b_, h + 42, 2) << 32;
    }
    if (out_.version >= 3) {
      archiveSize_ = Le(b_, h + 44, 8);
      betPos_ = Le(b_, h + 52, 8);
      hetPos_ = Le(b_, h + 60, 8);
      hashStored_ = Le(b_, h + 68, 8);
      blockStored_ = Le(b_, h + 76, 8);
      hetSize_ = Le(b_, h + 92, 8);
      betSize_ = Le(b_, h + 100, 8);
      chunk_ = static_cast<int32_t>(Le(b_, h + 108, 4));
      // A wrong digest is noted but does not stop the reading, so later faults can still be found.
      if (b_.compare(h + 192, 16, Md5Of(b_.substr(h, 192))) != 0) Problem("header digest");
    }
    if (!Has(origin_, archiveSize_)) Problem("archive size runs past the file");
    return true;
  }

  // The stored bytes of a table, checked against its header digest (version 3).
  bool TableBytes(const char* what, uint64_t position, uint64_t stored, uint32_t digestAt, std::string* bytes) {
    if (!Has(origin_ + position, stored)) {
      Problem(std::string(what) + " runs past the file");
      return false;
    }
    *bytes = b_.substr(origin_ + position, stored);
    if (out_.version >= 3) {
      const std::string digest = b_.substr(origin_ + digestAt, 16);
      // An all-zero digest means none was recorded. The comparison uses the bytes as stored,
      // before deciphering, and a mismatch leaves them usable.
      if (!AllZero(digest) && digest != Md5Of(*bytes)) Problem(std::string(what) + " digest");
    }
    return true;
  }

  // Undoes the writer's steps in reverse: fetch and check the stored bytes, decipher them, then
  // unpack to the plain size.
  bool PlainTable(const char* what, uint64_t position, uint64_t stored, uint64_t plain, uint32_t key, uint32_t digestAt,
                  std::string* out) {
    std::string bytes;
    if (!TableBytes(what, position, stored, digestAt, &bytes)) return false;
    DecryptBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), key);
    std::string why;
    if (!Decode(bytes, plain, out, &why)) {
      Problem(std::string(what) + ": " + why);
      return false;
    }
    return true;
  }

  bool Tables() {
    // Lookup wraps its probe with a mask of hashCount_ - 1, which reaches every slot only for a
    // power of two.
    if (hashCount_ == 0 || (hashCount_ & (hashCount_ - 1)) != 0) {
      Problem("hash table size is no power of two");
      return false;
    }
    std::string hash, block;
    if (!PlainTable("hash table", hashPos_, hashStored_, 16ull * hashCount_, kHashTableKey, 128, &hash) ||
        !PlainTable("block table", blockPos_, blockStored_, 16ull * out_.blockCount, kBlockTableKey, 112, &block))
      return false;
    // The third word of a slot, locale and platform, is left out. Lookup therefore takes the first
    // slot that matches a name, whatever its locale.
    for (uint32_t i = 0; i < hashCount_; ++i)
      hashes_.push_back({static_cast<uint32_t>(Le(hash, 16 * i, 4)), static_cast<uint32_t>(Le(hash, 16 * i + 4, 4)),
                         static_cast<uint32_t>(Le(hash, 16 * i + 12, 4))});
    std::string hi;
    // A position of 0 means there is no such table. Its bytes are used directly, with no
    // deciphering or unpacking, and give bits 32 to 47 of the positions.
    if (hiPos_ != 0 && !TableBytes("hi-block table", hiPos_, 2ull * out_.blockCount, 144, &hi)) return false;
    for (uint32_t i = 0; i < out_.blockCount; ++i) {
      Entry e;
      e.position = Le(block, 16 * i, 4) | (hi.empty() ? 0 : Le(hi, 2 * i, 2) << 32);
      e.stored = Le(block, 16 * i + 4, 4);
      e.size = Le(block, 16 * i + 8, 4);
      e.flags = static_cast<uint32_t>(Le(block, 16 * i + 12, 4));
      blocks_.push_back(e);
    }
    return true;
  }

  uint64_t Digests(uint64_t size) const {
    // 16 bytes for each chunk begun: a size of 40000 with chunks of 16384 has three chunks and 48
    // bytes of digests.
    return chunk_ > 0 && size > 0 ? 16 * ((size - 1) / static_cast<uint64_t>(chunk_) + 1) : 0;
  }

  // One MD5 per chunk follows a stored range in archives that keep them.
  void CheckChunkDigests(const std::string& what, uint64_t position, uint64_t size) {
    if (chunk_ <= 0 || size == 0) return;
    const uint64_t c = static_cast<uint64_t>(chunk_);
    const uint64_t at = origin_ + position;
    if (!Has(at, size + Digests(size))) {
      Problem(what + ": digests run past the file");
      return;
    }
    // The digests start right behind the range. The last chunk may be shorter, so its length is
    // capped by what remains.
    for (uint64_t i = 0; i * c < size; ++i)
      if (b_.compare(at + size + 16 * i, 16, Md5Of(b_.substr(at + i * c, std::min(c, size - i * c)))) != 0)
        Problem(what + ": digest of chunk " + std::to_string(i));
  }

  // Stored ranges (digests included) lie between the header and the archive end and never overlap.
  void CheckRanges() {
    struct Range {
      uint64_t start, end;
      std::string what;
    };
    std::vector<Range> ranges;
    for (uint32_t i = 0; i < blocks_.size(); ++i) {
      const Entry& e = blocks_[i];
      // Entries without stored bytes take no room, so their positions say nothing about overlaps.
      if (!(e.flags & kExists) || (e.flags & kDeleteMarker) || e.stored == 0) continue;
      const std::string what = "block " + std::to_string(i);
      CheckChunkDigests(what, e.position, e.stored);
      ranges.push_back({e.position, e.position + e.stored + Digests(e.stored), what});
    }
    if (hetSize_ > 0) {
      CheckChunkDigests("HET", hetPos_, hetSize_);
      ranges.push_back({hetPos_, hetPos_ + hetSize_ + Digests(hetSize_), "HET"});
    }
    if (betSize_ > 0) {
      CheckChunkDigests("BET", betPos_, betSize_);
      ranges.push_back({betPos_, betPos_ + betSize_ + Digests(betSize_), "BET"});
    }
    ranges.push_back({hashPos_, hashPos_ + hashStored_, "hash table"});
    ranges.push_back({blockPos_, blockPos_ + blockStored_, "block table"});
    if (hiPos_ != 0) ranges.push_back({hiPos_, hiPos_ + 2ull * blocks_.size(), "hi-block table"});
    // After sorting by start, comparing neighbours is enough to tell whether ranges overlap: if
    // each one ends before the next starts, no two can meet. The first and last are then held
    // against the header and the archive end.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    if (!ranges.empty() && ranges.front().start < headerSize_) Problem(ranges.front().what + " lies in the header");
    for (size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i - 1].end > ranges[i].start) Problem(ranges[i - 1].what + " runs into " + ranges[i].what);
    if (!ranges.empty() && ranges.back().end > archiveSize_) Problem(ranges.back().what + " runs past the archive end");
  }

  int64_t Lookup(const std::string& name) const {
    const uint32_t check1 = HashName(name.c_str(), kHashNameCheck1);
    const uint32_t check2 = HashName(name.c_str(), kHashNameCheck2);
    const uint32_t start = HashName(name.c_str(), kHashTableIndex) & (hashCount_ - 1);
    // Bounded by the table size, so a full table without the name still ends the search.
    for (uint32_t n = 0; n < hashCount_; ++n) {
      const HashSlot& slot = hashes_[(start + n) & (hashCount_ - 1)];
      // A free slot ends the search, since an insert would have used it. A deleted slot,
      // 0xFFFFFFFE, must be stepped over because the name may lie behind it.
      if (slot.block == 0xFFFFFFFFu) return -1;
      if (slot.block != 0xFFFFFFFEu && slot.check1 == check1 && slot.check2 == check2)
        return slot.block < blocks_.size() ? static_cast<int64_t>(slot.block) : -1;
    }
    return -1;
  }

  bool ReadNamed(const std::string& name, std::string* content) {
    const int64_t index = Lookup(name);
    return index >= 0 && ReadEntry(name, static_cast<uint32_t>(index), content);
  }

  bool ReadEntry(const std::string& name, uint32_t index, std::string* content) {
    const Entry& e = blocks_[index];
    if (!(e.flags & kExists)) {
      Problem(name + ": entry does not exist");
      return false;
    }
    // Delivers a fixed text without reading stored bytes; CheckAttributes skips such entries, as
    // this text is not the file's content.
    if (e.flags & kDeleteMarker) {
      *content = "<deleted>";
      return true;
    }
    if (!Has(origin_ + e.position, e.stored)) {
      Problem(name + ": stored bytes run past the file");
      return false;
    }
    if (e.flags & kEncryption) {
      Problem(name + ": enciphered files are not read here");
      return false;
    }
    const std::string stored = b_.substr(origin_ + e.position, e.stored);
    std::string why;
    if (!(e.flags & kCompression)) {
      if (e.stored != e.size) Problem(name + ": plain file whose stored size is not its size");
      *content = stored.substr(0, e.size);
      return true;
    }
    if (e.flags & kSingleUnit) {
      if (!Decode(stored, e.size, content, &why)) {
        Problem(name + ": " + why);
        return false;
      }
      return true;
    }
    const uint64_t n = e.size == 0 ? 0 : (e.size - 1) / sectorSize_ + 1;
    // Even a file without sectors has one table entry, the end offset, so at least 4 * (n + 1)
    // bytes must be there before entry 0 is read.
    if (stored.size() < 4 * (n + 1)) {
      Problem(name + ": sector table cut short");
      return false;
    }
    // Entry 0 is where sector 0 starts: the table's own size, or more when a
    // file closed early needs fewer sectors than its table was made for.
    const uint64_t start = Le(stored, 0, 4);
    if (start < 4 * (n + 1)) {
      Problem(name + ": sector table of " + std::to_string(start / 4) + " entries for " + std::to_string(n) +
              " sectors");
      return false;
    }
    // One entry more than the sector ends is read only when the first sector starts late enough to
    // leave room for it. With 2 sectors a start of 12 means 3 entries and a start of 16 means 4;
    // the fourth then ends the checksum block.
    const uint64_t entries = start >= 4 * (n + 2) && stored.size() >= 4 * (n + 2) ? n + 2 : n + 1;
    std::vector<uint64_t> table;
    for (uint64_t i = 0; i < entries; ++i) table.push_back(Le(stored, 4 * i, 4));
    // Rising offsets within the stored bytes are what the substr calls below depend on, as they
    // subtract neighbouring entries.
    for (uint64_t i = 1; i < entries; ++i)
      if (table[i] < table[i - 1] || table[i] > stored.size()) {
        Problem(name + ": sector table out of order");
        return false;
      }
    if (table.back() != e.stored) Problem(name + ": stored size is not the end of the sector table");
    std::vector<uint32_t> sums;
    if (e.flags & kSectorChecksums) {
      // An empty checksum block is accepted even with the flag set; sums then stays empty and the
      // sectors are not compared.
      if (entries == n + 2 && table[n + 1] > table[n]) {
        std::string plain;
        if (!Decode(stored.substr(table[n], table[n + 1] - table[n]), 4 * n, &plain, &why)) {
          Problem(name + ": checksum table: " + why);
          return false;
        }
        for (uint64_t i = 0; i < n; ++i) sums.push_back(static_cast<uint32_t>(Le(plain, 4 * i, 4)));
      }
    } else if (entries == n + 2 && table[n + 1] != table[n]) {
      Problem(name + ": checksum table without the checksum flag");
    }
    content->clear();
    for (uint64_t i = 0; i < n; ++i) {
      const std::string piece = stored.substr(table[i], table[i + 1] - table[i]);
      // A recorded 0 means no checksum for this sector, which is why a computed 0 is turned into
      // 0xFFFFFFFF before comparing. The sum covers the piece as stored, so it is checked before
      // decoding.
      if (!sums.empty() && sums[i] != 0) {
        uint32_t sum = static_cast<uint32_t>(
            adler32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
        if (sum == 0) sum = 0xFFFFFFFFu;
        if (sum != sums[i]) Problem(name + ": checksum of sector " + std::to_string(i));
      }
      std::string sector;
      // The last sector holds only the rest: 5000 bytes in 4096-byte sectors are 4096 and 904.
      // Decode needs the exact length to recognise a piece stored as it is.
      const uint64_t expected = std::min<uint64_t>(sectorSize_, e.size - i * sectorSize_);
      if (!Decode(piece, expected, &sector, &why)) {
        Problem(name + ": sector " + std::to_string(i) + ": " + why);
        return false;
      }
      *content += sector;
    }
    return true;
  }

  // CRC-32 and MD5 of every listed file, as "(attributes)" records them.
  void CheckAttributes(const std::map<std::string, uint32_t>& blockOf) {
    std::string attributes;
    if (Lookup("(attributes)") < 0) return;
    if (!ReadNamed("(attributes)", &attributes)) return;
    // Set once the file could be read, even if its header or length is then found wrong.
    out_.attributes = true;
    const uint64_t count = blocks_.size();
    if (attributes.size() < 8 || Le(attributes, 0, 4) != 100) {
      Problem("(attributes) has no version 100 header");
      return;
    }
    const uint32_t flags = static_cast<uint32_t>(Le(attributes, 4, 4));
    uint64_t at = 8;
    // Offset 0 can mean absent because the arrays start behind the 8-byte header. With 10 blocks
    // and flags 7 the CRCs start at 8, the 8-byte values at 48 and the MD5s at 128, ending at 288.
    const uint64_t crcs = flags & 1 ? at : 0;
    if (flags & 1) at += 4 * count;
    if (flags & 2) at += 8 * count;
    const uint64_t md5s = flags & 4 ? at : 0;
    if (flags & 4) at += 16 * count;
    if (at > attributes.size()) {
      Problem("(attributes) cut short");
      return;
    }
    for (const auto& [name, index] : blockOf) {
      const std::string& content = out_.files[name];
      if (blocks_[index].flags & kDeleteMarker) continue;
      if (crcs != 0) {
        // The arrays are ordered by block index, not by the listfile. A recorded value of zero
        // counts as not recorded and is not compared.
        const uint32_t recorded = static_cast<uint32_t>(Le(attributes, crcs + 4 * index, 4));
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        if (recorded != 0 && recorded != crc) Problem(name + ": CRC-32 in (attributes)");
      }
      if (md5s != 0) {
        const std::string recorded = attributes.substr(md5s + 16 * index, 16);
        if (!AllZero(recorded) && recorded != Md5Of(content)) Problem(name + ": MD5 in (attributes)");
      }
    }
  }

  struct HashSlot {
    uint32_t check1, check2, block;
  };

  // A reference, not a copy: the string must outlive the Reader.
  const std::string& b_;
  ReadBack out_;
  uint64_t origin_ = 0;
  uint32_t headerSize_ = 0, sectorSize_ = 0, hashCount_ = 0;
  // Relative to origin_, like the positions in the block entries. For hiPos_ 0 means absent, while
  // HET and BET are judged by their sizes.
  uint64_t archiveSize_ = 0, hashPos_ = 0, blockPos_ = 0, hiPos_ = 0, hetPos_ = 0, betPos_ = 0;
  uint64_t hashStored_ = 0, blockStored_ = 0, hetSize_ = 0, betSize_ = 0;
  int32_t chunk_ = 0;
  std::vector<HashSlot> hashes_;
  std::vector<Entry> blocks_;
};

}  // namespace

ReadBack ReadArchiveBytes(const std::string& bytes) { return Reader(bytes).Run(); }

}  // namespace archive_testing
