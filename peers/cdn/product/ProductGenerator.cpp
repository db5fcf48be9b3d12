/*
 * Turns a list of files into one build's objects on a CDN tree and returns the keys that name
 * them. Build passes one work record through its steps: files are encoded and packed into
 * archives, then manifests, the encoding table, patches and configurations follow, and later steps
 * name keys made by earlier ones. The generator also remembers the last build's files, encoded
 * keys and artefacts, so patches appear only from the second Build on the same generator, and
 * builds must come oldest first. Bad input and failed writes are reported by exceptions.
 */
#include "peers/cdn/product/ProductGenerator.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/string/BigEndian.h"
#include "kavo/FileSpan.h"
#include "kavo/game/encoding/testsupport/KvbeBuilder.h"
#include "kavo/game/encoding_table/testsupport/TableBuilder.h"
#include "kavo/game/patch/testsupport/PatchBuilders.h"
#include "kavo/static_archive/StaticArchiveIndex.h"

namespace peers::cdn {

namespace fs = std::filesystem;
using kavo::Key;

namespace {

// Content keys and the names of patches and configurations are the MD5 of the plain bytes; encoded
// keys come from EKeyOf instead.
Key Md5Key(const std::string& data) { return kavo::testing::KeyOf(kavo::testing::Md5Of(data)); }

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Returns an empty string when the file cannot be opened, without an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(const Key& key) { return key.ToHexString(); }

// The encoder's name for a zlib block of the given level; empty when it has
// none, so the object cannot be encoded again from its bytes.
std::string ZSpec(int level) {
  if (level == -1) level = 6;  // zlib's default
  // Level -1 gives "z:6", level 9 gives "z:9" and level 12 gives an empty string.
  return level >= 0 && level <= 9 ? "z:" + std::to_string(level) : std::string();
}

// One block argument per run of equal block sizes.
std::string FrameSpec(const std::vector<uint32_t>& sizes, const std::string& block) {
  // For example, sizes 100, 4096, 4096, 50 with block "z:6" give "b:{100=z:6,4096*2=z:6,50=z:6}".
  std::string spec;
  for (size_t i = 0; i < sizes.size();) {
    size_t n = 1;
    while (i + n < sizes.size() && sizes[i + n] == sizes[i]) ++n;
    spec += (spec.empty() ? "" : ",") + std::to_string(sizes[i]) + (n > 1 ? "*" + std::to_string(n) : "") + "=" + block;
    i += n;
  }
  return "b:{" + spec + "}";
}

// The span is the object's offset and encoded size in its archive. In a group index the offset
// also carries the archive's number.
struct ArchiveEntry {
  Key key;
  kavo::FileSpan span;
};

// Writes one archive index with the library's writer (the group merge must
// reproduce its bytes) and returns the index key, which names the archive.
Key WriteIndex(const std::string& path, std::vector<ArchiveEntry> entries, uint32_t offsetBytes) {
  // Entries arrive in the order they were placed, but the index is written in key order. The
  // vector is a copy, so the caller's order stays as it was.
  std::sort(entries.begin(), entries.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.key < b.key; });
  std::vector<Key> keys;
  std::vector<kavo::FileSpan> spans;
  for (const ArchiveEntry& e : entries) {
    keys.push_back(e.key);
    spans.push_back(e.span);
  }
  kavo::ArchiveIndexWriteParams p;
  p.offsetBytes = offsetBytes;
  p.sizeBytes = 4;
  p.keySize = 16;
  p.entryCount = static_cast<uint32_t>(keys.size());
  // Borrowed pointers to two parallel arrays: keys[i] belongs to spans[i], and both vectors must
  // live until Write returns.
  p.keys = keys.data();
  p.spans = spans.data();
  Key indexKey;
  fs::create_directories(fs::path(path).parent_path());
  if (kavo::StaticArchiveIndex::Write(p, path.c_str(), &indexKey) != kavo::E_SUCCESS)
    throw std::runtime_error("cannot write the archive index " + path);
  return indexKey;
}

}  // namespace

// Both tables are built and checked in full before the first write, so a bad cell or list word
// changes neither file.
void ProductGenerator::WritePatchService(const PatchServiceRows& rows, const BuiltProduct& built) const {
  // A cell cannot hold "|" or a line end; list words cannot hold white space.
  auto cell = [](const std::string& text) {
    if (text.find_first_of("|\r\n") != std::string::npos) throw std::invalid_argument("bad table cell: " + text);
    return text;
  };
  // Joins words with single blanks, so "a" and "b" become "a b" and no words give an empty cell.
  // An empty word is refused because it would be lost between the blanks.
  auto list = [&](const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
      if (w.empty() || w.find_first_of(" \t") != std::string::npos) throw std::invalid_argument("bad list word: " + w);
      out += (out.empty() ? "" : " ") + cell(w);
    }
    return out;
  };
  // The name becomes a folder directly below the root, so a slash or a leading dot is refused. The
  // test for an empty name must come first, as product[0] is read after it.
  if (rows.product.empty() || rows.product.find('/') != std::string::npos || rows.product[0] == '.')
    throw std::invalid_argument("bad product name: " + rows.product);
  std::string versions =
      "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4|VersionsName!STRING:0|KeyRing!HEX:16|"
      "ProductConfig!HEX:16\n";
  // One row per region, all naming the same build. The double bar leaves the KeyRing cell empty,
  // and ProductConfig stays empty without a key, so a row keeps the header's seven cells.
  for (const std::string& region : rows.regions) {
    versions += cell(region) + "|" + Hex(built.buildKey) + "|" + Hex(built.cdnKey) + "|" +
                std::to_string(rows.buildId) + "|" + cell(rows.versionsName) + "||" +
                (rows.productConfig.IsEmpty() ? "" : Hex(rows.productConfig)) + "\n";
  }
  std::string cdns = "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n";
  cdns += cell(rows.cdnName) + "|" + cell(options_.cdnPath) + "|" + list(rows.hosts) + "|" + list(rows.servers) + "|" +
          cell(rows.configPath) + "\n";
  WriteFile(root_ + "/" + rows.product + "/versions", versions);
  WriteFile(root_ + "/" + rows.product + "/cdns", cdns);
}

ProductGenerator::ProductGenerator(std::string root, ProductOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

// The kind is the folder below the CDN path: "data", "config" or "patch". The suffix lets an index
// sit beside the archive of the same key.
std::string ProductGenerator::ObjectPath(const char* kind, const Key& key, const char* suffix) const {
  char cdn[80];
  key.ToCdnPath(cdn, sizeof cdn);
  return root_ + "/" + options_.cdnPath + "/" + kind + "/" + cdn + suffix;
}

// With an object key set, the stored bytes are encrypted using the last eight bytes of the
// object's own key, so a reader needs only the name and the object key. The cipher is an XOR
// stream and keeps the length, so sizes taken before this call also hold for the file. Shorter
// keys cannot supply eight bytes and are stored plain.
void ProductGenerator::WriteObject(const char* kind, const Key& key, const std::string& bytes, const char* suffix) {
  if (options_.objectKey.empty() || key.size < 8) return WriteFile(ObjectPath(kind, key, suffix), bytes);
  std::string sealed = bytes;
  kavo::testing::Salsa20XorSodium(options_.objectKey, key.bytes + key.size - 8, 0, sealed);
  WriteFile(ObjectPath(kind, key, suffix), sealed);
}

// Cuts the data into blocks of blockSize, compresses each one and, for files with a block key set,
// encrypts it afterwards. Data that fits one block, empty data included, becomes an object without
// a block table. The spec stays empty when the object is encrypted or the zlib level has no name.
ProductGenerator::Encoded ProductGenerator::Encode(const std::string& data, bool file) const {
  Encoded e;
  const bool sealed = file && !options_.blockKeyId.empty();
  auto block = [&](const std::string& plain, uint32_t index) {
    std::string b = kavo::testing::BlockZ(plain, options_.zlibLevel);
    if (!sealed) return b;
    // A per-object IV, from the MD5 of its content.
    const std::string iv = kavo::testing::Md5Of(data).substr(0, 8);
    // All blocks of an object share the IV, and the index tells them apart. As the IV depends on
    // the content alone, equal files encode to equal objects, which lets PlaceFiles store them
    // once.
    return kavo::testing::BlockE(options_.blockKeyId, iv, 'S', options_.blockKey, index, b);
  };
  const std::string z = ZSpec(options_.zlibLevel);
  if (data.size() <= options_.blockSize) {
    e.object = kavo::testing::Tableless(block(data, 0));
    if (!sealed) e.spec = z;
  } else {
    std::vector<kavo::testing::Block> blocks;
    // With a block size of 1000, 2500 bytes give blocks of 1000, 1000 and 500.
    for (size_t at = 0; at < data.size(); at += options_.blockSize) {
      std::string part = data.substr(at, options_.blockSize);
      // The block's index is the count before this push, so it starts at 0. The size stored beside
      // it is that of the plain part, not of the encoded block.
      blocks.push_back({block(part, static_cast<uint32_t>(blocks.size())), static_cast<uint32_t>(part.size())});
    }
    e.object = kavo::testing::ObjectWithTable(blocks);
    // The star without a count repeats the block size to the end of the data, the shorter last
    // block included.
    if (!sealed && !z.empty()) e.spec = "b:{" + std::to_string(options_.blockSize) + "*=" + z + "}";
  }
  e.eKey = kavo::testing::EKeyOf(e.object);
  return e;
}

// Keeps the plain bytes as well, because the next build's patch is made against them. The encoding
// is taken by value: callers still write their own copy of the object after this call.
BuiltArtifact ProductGenerator::Artifact(const std::string& data, Encoded encoded) const {
  BuiltArtifact a;
  a.data = data;
  a.cKey = Md5Key(data);
  a.eKey = encoded.eKey;
  a.eSize = encoded.object.size();
  a.spec = std::move(encoded.spec);
  return a;
}

// Makes a patch for each artefact that changed since the previous build. It returns the
// configuration lines, appends the patch bytes to the list and records each patch's key and size
// in the artefact, where WritePatchConfig looks for them.
std::string ProductGenerator::PatchArtifacts(BuiltProduct& built,
                                             std::vector<std::pair<Key, std::string>>& patches) const {
  std::string lines;
  if (!options_.patches) return lines;
  // An artefact is passed over when this build or the previous one lacks it, when its bytes are
  // unchanged, or when its spec is empty or contains white space. The fixed order of names fixes
  // the order of the lines.
  for (const char* name : {"encoding", "download", "install"}) {
    auto it = built.artifacts.find(name);
    auto old = previousArtifacts_.find(name);
    if (it == built.artifacts.end()) continue;
    BuiltArtifact& target = it->second;
    // The encoding text goes into the configuration as one word.
    if (old == previousArtifacts_.end() || old->second.data == target.data || target.spec.empty() ||
        target.spec.find_first_of(" \t\r\n") != std::string::npos)
      continue;
    std::string patch = kavo::testing::DiffFiles(old->second.data, target.data);
    target.patchKey = Md5Key(patch);
    target.patchSize = patch.size();
    // Fields are parted by blanks: the name, the new artefact's keys, sizes and spec, then the old
    // encoded object the patch starts from, then the patch itself.
    lines += "patch-entry = " + std::string(name) + " " + Hex(target.cKey) + " " + std::to_string(target.data.size()) +
             " " + Hex(target.eKey) + " " + std::to_string(target.eSize) + " " + target.spec + " " +
             Hex(old->second.eKey) + " " + std::to_string(old->second.eSize) + " " + Hex(target.patchKey) + " " +
             std::to_string(patch.size()) + "\n";
    // The bytes are moved away here, so the patch's size has to be read before this.
    patches.emplace_back(target.patchKey, std::move(patch));
  }
  return lines;
}

std::string ProductGenerator::InstallManifestBytes(const std::vector<ProductFile>& files,
                                                   const BuiltProduct& built) const {
  // "IN", version, key size, tag count, entry count; then each tag as name,
  // type and a bit set (first entry in the top bit); then each entry as path,
  // content key and a 32-bit content size. All big-endian.
  std::string out = "IN";
  out += static_cast<char>(1);
  out += static_cast<char>(16);
  Corvanta::BigEndian::Append(out, options_.tagTypes.size(), 2);
  Corvanta::BigEndian::Append(out, files.size(), 4);
  for (const auto& [name, type] : options_.tagTypes) {
    out += name;
    out += '\0';
    Corvanta::BigEndian::Append(out, type, 2);
    // One bit per file, rounded up to whole bytes: 10 files take 2 bytes.
    std::string bits((files.size() + 7) / 8, '\0');
    // File 10 sets bit 0x80 >> 2 = 0x20 of byte 1. The bit positions follow the order of the
    // entries written below, so both loops must walk the same list.
    for (size_t i = 0; i < files.size(); ++i)
      if (std::find(files[i].tags.begin(), files[i].tags.end(), name) != files[i].tags.end())
        bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    out += bits;
  }
  for (const ProductFile& f : files) {
    // Throws if the path has not been placed, so PlaceFiles has to run first.
    const BuiltFile& b = built.files.at(f.path);
    out += f.path;
    out += '\0';
    out.append(reinterpret_cast<const char*>(b.cKey.bytes), 16);
    Corvanta::BigEndian::Append(out, b.cSize, 4);
  }
  return out;
}

// What one Build gathers on its way and hands from step to step.
struct ProductGenerator::BuildWork {
  // The result, filled in step by step and moved out at the end of Build.
  BuiltProduct built;
  kavo::testing::TableLayout table;
  // Raw key bytes already in the table, content keys and encoded keys apart.
  std::set<std::string> cSeen, eSeen;
  // Encoded objects: into archives or loose.
  std::vector<std::vector<ArchiveEntry>> archives = std::vector<std::vector<ArchiveEntry>>(1);
  // Runs parallel to archives: the bytes at one index are described by the entries at the same
  // index. Both start with one empty archive, so back() is valid from the start.
  std::vector<std::string> archiveData = std::vector<std::string>(1);
  // The object is named by its encoded key in hex with "A" appended, as PlaceFiles builds it.
  std::map<std::string, std::pair<size_t, uint64_t>> placedIn;  // object -> (archive number, offset)
  // By path; becomes previousEKeys_ for the next build.
  std::map<std::string, Key> eKeys;
  // Collected by PatchFiles and WritePatchConfig, and sorted only when the manifest is written.
  std::vector<kavo::testing::ManifestRecord> records;
  // File patches first, then artefact patches; WritePatches stores them together.
  std::vector<std::pair<Key, std::string>> patches;
  // Set by WriteArchiveGroup for the CDN configuration, like the size below.
  Key groupKey;
  size_t groupIndexSize = 0;

  // The first entry for a key wins, so files with equal content add one row to each half of the
  // table.
  void AddToTable(const Key& c, uint64_t cSize, const Key& e, uint64_t eSize) {
    std::string ck(reinterpret_cast<const char*>(c.bytes), c.size), ek(reinterpret_cast<const char*>(e.bytes), e.size);
    if (cSeen.insert(ck).second) table.cEntries.push_back({c, cSize, {e}});
    if (eSeen.insert(ek).second) table.eEntries.push_back({e, 0, eSize});
  }
};

// The order of the steps matters. Both manifests add themselves to the encoding table, so they
// precede it. The table is itself patched, so it precedes the patch configuration, which in turn
// adds patches that WritePatches must store. The build configuration names the patch keys, and the
// CDN configuration takes the lines WritePatches returns.
BuiltProduct ProductGenerator::Build(const std::vector<ProductFile>& files) {
  BuildWork w;
  w.table.cPageKiB = 4;
  w.table.ePageKiB = 4;
  w.table.specs = {"z"};
  PlaceFiles(files, w);
  PatchFiles(files, w);
  WriteArchives(w);
  WriteArchiveGroup(w);
  if (options_.downloadManifest) WriteDownloadManifest(files, w);
  WriteInstallManifest(files, w);
  WriteEncodingTable(w);
  WritePatchConfig(w);
  const std::string patchArchiveLines = WritePatches(w);
  WriteBuildConfig(w);
  WriteCdnConfig(w, patchArchiveLines);
  // The state for the next build is replaced only here, so a step that throws leaves the previous
  // build as the base for patches. PatchFiles also holds pointers into the old list until it is
  // done.
  previous_ = files;
  previousEKeys_ = std::move(w.eKeys);
  previousArtifacts_ = w.built.artifacts;
  // A member of a local is not moved on return by itself; without std::move the whole product
  // would be copied.
  return std::move(w.built);
}

// Encodes every file, enters it in the table and stores each distinct object once, either as a
// file of its own or at the end of the current archive.
void ProductGenerator::PlaceFiles(const std::vector<ProductFile>& files, BuildWork& w) {
  std::set<std::string> stored;
  for (const ProductFile& f : files) {
    BuiltFile b;
    b.cKey = Md5Key(f.data);
    b.cSize = f.data.size();
    Encoded enc = Encode(f.data, true);
    b.eKey = enc.eKey;
    b.eSize = enc.object.size();
    b.loose = options_.loosePaths.count(f.path) > 0;
    w.AddToTable(b.cKey, b.cSize, b.eKey, b.eSize);
    w.eKeys[f.path] = b.eKey;
    // The letter keeps the two kinds of storage apart: content used by both a loose and an
    // archived path is stored once in each.
    const std::string id = Hex(b.eKey) + (b.loose ? "L" : "A");
    if (stored.insert(id).second) {
      if (b.loose) {
        WriteObject("data", b.eKey, enc.object);
      } else {
        // The size is checked before appending, so an object is never split and an archive may
        // grow past the limit by its last object. With a limit of 100 and objects of 60, 60 and
        // 10, the first two share an archive of 120 bytes and the third opens a new one.
        if (w.archiveData.back().size() >= options_.archiveBytes) {
          w.archives.emplace_back();
          w.archiveData.emplace_back();
        }
        // Must be read before the object is appended, since the archive's current size is the
        // object's offset.
        b.offset = w.archiveData.back().size();
        w.archives.back().push_back({b.eKey, {b.offset, enc.object.size()}});
        w.archiveData.back() += enc.object;
        w.placedIn[id] = {w.archives.size() - 1, b.offset};
      }
    }
    // A repeated object was not appended again, so it takes the offset of its first copy.
    if (!b.loose) b.offset = w.placedIn[id].second;
    w.built.files[f.path] = b;
  }
}

// Patches from the previous build to every changed file of the same path.
void ProductGenerator::PatchFiles(const std::vector<ProductFile>& files, BuildWork& w) const {
  if (!options_.patches) return;
  // Matching goes by path alone, so a renamed file counts as new and gets no patch. On the first
  // build the map is empty and nothing is patched.
  std::map<std::string, const ProductFile*> old;
  for (const ProductFile& f : previous_) old[f.path] = &f;
  for (const ProductFile& f : files) {
    auto it = old.find(f.path);
    if (it == old.end() || it->second->data == f.data) continue;
    // PlaceFiles has already made this entry, and its keys and size go into the record below.
    BuiltFile& b = w.built.files[f.path];
    std::string patch = kavo::testing::DiffFiles(it->second->data, f.data);
    b.patchKey = Md5Key(patch);
    kavo::testing::ManifestRecord r;
    // The target is named by its content key, while the source is named by the encoded key it had
    // in the previous build.
    r.target = b.cKey;
    r.targetSize = b.cSize;
    r.entries.push_back(
        {previousEKeys_.at(f.path), it->second->data.size(), b.patchKey, static_cast<uint32_t>(patch.size()), 0});
    w.records.push_back(r);
    w.patches.emplace_back(b.patchKey, std::move(patch));
  }
}

// Writes each archive with its index and then tells every archived file which archive holds it.
// The key that names both comes from the index, so it is not known before this step.
void ProductGenerator::WriteArchives(BuildWork& w) {
  BuiltProduct& built = w.built;
  for (size_t a = 0; a < w.archives.size(); ++a) {
    // Only the initial archive can be empty, when nothing was archived; later ones are opened just
    // before an object goes in.
    if (w.archives[a].empty()) continue;
    // The index's key is known only after writing it, so it goes to a temporary file first and is
    // then stored under its key by WriteObject, which may encrypt it.
    const std::string temp = root_ + "/" + options_.cdnPath + "/data/index.tmp";
    Key key = WriteIndex(temp, w.archives[a], 4);
    const std::string index = ReadFile(temp);
    fs::remove(temp);
    WriteObject("data", key, index, ".index");
    WriteObject("data", key, w.archiveData[a]);
    built.archives.push_back(key);
    built.archiveBytes += w.archiveData[a].size();
    // Looked up by object rather than by entry, so paths that share one object all get the
    // archive's key.
    for (auto& [path, b] : built.files)
      if (!b.loose && w.placedIn[Hex(b.eKey) + "A"].first == a) b.archive = key;
  }
  if (built.archives.empty()) throw std::runtime_error("a product needs at least one archived file");
}

// The group index: every archive's entries with the archive's number above
// the widest offset.
void ProductGenerator::WriteArchiveGroup(BuildWork& w) {
  std::vector<ArchiveEntry> group;
  // Here n counts only the archives that were written, so it matches the key's position in
  // built.archives and in the CDN configuration's list.
  for (size_t a = 0, n = 0; a < w.archives.size(); ++a) {
    if (w.archives[a].empty()) continue;
    for (ArchiveEntry e : w.archives[a]) {
      // The low 32 bits hold the four-byte offset: archive 2 at offset 0x100 becomes 0x200000100.
      e.span.offset |= uint64_t{n} << 32;
      group.push_back(e);
    }
    ++n;
  }
  const std::string groupTemp = root_ + "/" + options_.cdnPath + "/data/group.tmp";
  // Five offset bytes leave one for the archive number and six leave two; six are used from 256
  // archives on.
  w.groupKey = WriteIndex(groupTemp, group, w.built.archives.size() > 255 ? 6 : 5);
  const std::string groupIndex = ReadFile(groupTemp);
  fs::remove(groupTemp);
  WriteObject("data", w.groupKey, groupIndex, ".index");
  w.groupIndexSize = groupIndex.size();
}

// "DL", version, key size, entry count; then each file's object as encoded
// key, 40-bit encoded size and a priority byte, in install-manifest order.
// All big-endian.
void ProductGenerator::WriteDownloadManifest(const std::vector<ProductFile>& files, BuildWork& w) {
  std::string download = "DL";
  download += static_cast<char>(1);
  download += static_cast<char>(16);
  Corvanta::BigEndian::Append(download, files.size(), 4);
  for (const ProductFile& f : files) {
    const BuiltFile& b = w.built.files.at(f.path);
    download.append(reinterpret_cast<const char*>(b.eKey.bytes), 16);
    Corvanta::BigEndian::Append(download, b.eSize, 5);
    // Every object gets priority 0.
    download += '\0';
  }
  Encoded enc = Encode(download);
  BuiltArtifact& a = w.built.artifacts["download"] = Artifact(download, enc);
  // These keys stay empty when no download manifest is wanted, and WriteBuildConfig then leaves
  // out its lines.
  w.built.downloadCKey = a.cKey;
  w.built.downloadEKey = a.eKey;
  // Has to happen before WriteEncodingTable, which fixes the table's bytes.
  w.AddToTable(a.cKey, download.size(), a.eKey, a.eSize);
  WriteObject("data", a.eKey, enc.object);
}

// Encoded, with its own entry in the encoding table.
void ProductGenerator::WriteInstallManifest(const std::vector<ProductFile>& files, BuildWork& w) {
  BuiltProduct& built = w.built;
  const std::string install = InstallManifestBytes(files, built);
  Encoded installEnc = Encode(install);
  built.installCKey = Md5Key(install);
  built.installEKey = installEnc.eKey;
  w.AddToTable(built.installCKey, install.size(), built.installEKey, installEnc.object.size());
  WriteObject("data", built.installEKey, installEnc.object);
  built.artifacts["install"] = Artifact(install, installEnc);
}

// Builds the table from all entries gathered so far and frames it by its own layout instead of
// calling Encode, which would cut it at blockSize. The table has no entry for itself; its keys go
// into the build configuration.
void ProductGenerator::WriteEncodingTable(BuildWork& w) {
  BuiltProduct& built = w.built;
  kavo::testing::BuiltTable encoding = kavo::testing::BuildEncodingTable(w.table);
  const std::string encodingBytes(encoding.bytes.begin(), encoding.bytes.end());
  // One block per section and per page: the table's reader fetches the
  // header and each page as whole blocks.
  std::vector<kavo::testing::Block> sections;
  std::vector<uint32_t> sectionSizes;
  // Cuts the range into blocks of at most one step. From 100 to 8292 with a step of 4096 gives 100
  // to 4196 and 4196 to 8292. An empty range adds no block.
  auto section = [&](uint32_t from, uint32_t to, uint32_t step) {
    // A step of 0 would never advance the loop, so it means one block for the whole range.
    if (step == 0) step = to - from;
    for (uint32_t at = from; at < to; at += step) {
      const uint32_t end = std::min(to, at + step);
      sections.push_back({kavo::testing::BlockZ(encodingBytes.substr(at, end - at), options_.zlibLevel), end - at});
      sectionSizes.push_back(end - at);
    }
  };
  const uint32_t whole = static_cast<uint32_t>(encodingBytes.size());
  // Each section starts where the last one ended, so the blocks together give back the table
  // without gaps. A step of the whole table's size makes one block of a section; only the page
  // areas are cut by page size.
  section(0, encoding.eSpecOffset, whole);
  section(encoding.eSpecOffset, encoding.cIndexOffset, whole);
  section(encoding.cIndexOffset, encoding.cPagesOffset, whole);
  section(encoding.cPagesOffset, encoding.eIndexOffset, encoding.cPageSize);
  section(encoding.eIndexOffset, encoding.ePagesOffset, whole);
  section(encoding.ePagesOffset, encoding.ownSpecOffset, encoding.ePageSize);
  section(encoding.ownSpecOffset, whole, whole);
  Encoded encodingEnc;
  encodingEnc.object = kavo::testing::ObjectWithTable(sections);
  encodingEnc.eKey = kavo::testing::EKeyOf(encodingEnc.object);
  const std::string z = ZSpec(options_.zlibLevel);
  // Block sizes differ between sections, so the spec lists them as runs. Without a name for the
  // zlib level it stays empty, and PatchArtifacts then makes no patch for the table.
  if (!z.empty()) encodingEnc.spec = FrameSpec(sectionSizes, z);
  built.encodingCKey = Md5Key(encodingBytes);
  built.encodingEKey = encodingEnc.eKey;
  WriteObject("data", built.encodingEKey, encodingEnc.object);
  built.artifacts["encoding"] = Artifact(encodingBytes, encodingEnc);
}

// The patch configuration: the manifest, and patches that turn the previous
// build's artefacts into these.
void ProductGenerator::WritePatchConfig(BuildWork& w) {
  BuiltProduct& built = w.built;
  // Runs first because it sets the table's patchKey, which is tested below.
  const std::string entries = PatchArtifacts(built, w.patches);
  // The manifest comes after the artefacts, whose patches it may carry.
  const BuiltArtifact& newTable = built.artifacts.at("encoding");
  const bool encodingPatch = options_.encodingPatchInManifest && !newTable.patchKey.IsEmpty();
  if (encodingPatch) {
    // A patch key is set only if the previous build had this artefact, so at() finds it.
    const BuiltArtifact& old = previousArtifacts_.at("encoding");
    kavo::testing::ManifestRecord r;
    r.target = newTable.cKey;
    r.targetSize = newTable.data.size();
    r.entries.push_back({old.eKey, old.data.size(), newTable.patchKey, static_cast<uint32_t>(newTable.patchSize), 0});
    w.records.push_back(r);
  }
  // With no records there is no manifest, and its key stays empty for the tests here and in
  // WriteBuildConfig.
  if (!w.records.empty()) WritePatchManifest(w, encodingPatch ? &newTable : nullptr);
  // Only artefact patches lead to a patch configuration. If just files were patched, the build
  // configuration still names the manifest directly.
  if (!entries.empty()) {
    std::string text = "# Patch Configuration\n\n";
    if (!built.patchManifestKey.IsEmpty()) text += "patch = " + Hex(built.patchManifestKey) + "\n";
    text += entries;
    built.patchConfigKey = Md5Key(text);
    WriteObject("config", built.patchConfigKey, text);
  }
}

// Sorts the records by target key, spreads them over blocks of limited size and stores the
// manifest under the key BuildManifest gives it. A null encodingPatch leaves out the extended part
// about the encoding table.
void ProductGenerator::WritePatchManifest(BuildWork& w, const BuiltArtifact* encodingPatch) {
  std::vector<kavo::testing::ManifestRecord>& records = w.records;
  std::sort(records.begin(), records.end(),
            [](const kavo::testing::ManifestRecord& a, const kavo::testing::ManifestRecord& b) {
              return a.target < b.target;
            });
  kavo::testing::ManifestLayout layout;
  // Blocks of at most 1 << 12 = 4096 bytes.
  layout.blockBits = 12;
  if (encodingPatch) {
    const BuiltArtifact& newTable = *encodingPatch;
    layout.extended = true;
    layout.encodingCKey = newTable.cKey;
    layout.encodingEKey = newTable.eKey;
    layout.encodingCSize = static_cast<uint32_t>(newTable.data.size());
    layout.encodingESize = static_cast<uint32_t>(newTable.eSize);
    layout.encodingSpec = newTable.spec;
  }
  layout.blocks.emplace_back();
  size_t used = 0;
  for (const auto& r : records) {
    const size_t n = kavo::testing::EncodeRecord(layout, r).size();
    // One byte per block is kept free. With 4000 bytes used, a record of 95 still fits (4096),
    // while one of 96 makes 4097 and opens a new block.
    if (used + n + 1 > (1u << layout.blockBits)) {
      layout.blocks.emplace_back();
      used = 0;
    }
    layout.blocks.back().records.push_back(r);
    used += n;
  }
  kavo::testing::BuiltManifest m = kavo::testing::BuildManifest(layout);
  w.built.patchManifestKey = m.key;
  WriteObject("patch", m.key, m.file);
}

// In a patch archive, whose configuration lines it returns, or loose.
std::string ProductGenerator::WritePatches(BuildWork& w) {
  // Loose patches are found by their own keys, so the CDN configuration needs no lines for them.
  if (w.patches.empty() || !options_.patchArchive) {
    for (const auto& [key, bytes] : w.patches) WriteObject("patch", key, bytes);
    return std::string();
  }
  std::vector<ArchiveEntry> entries;
  std::string data;
  for (const auto& [key, bytes] : w.patches) {
    // The offset is the size of the data before this patch is appended.
    entries.push_back({key, {data.size(), bytes.size()}});
    data += bytes;
  }
  const std::string temp = root_ + "/" + options_.cdnPath + "/patch/index.tmp";
  Key key = WriteIndex(temp, entries, 4);
  const std::string index = ReadFile(temp);
  fs::remove(temp);
  WriteObject("patch", key, index, ".index");
  WriteObject("patch", key, data);
  // The only patch archive has number 0, so the offsets stay the same; the group index differs in
  // its five-byte offsets.
  for (auto& e : entries) e.span.offset |= uint64_t{0} << 32;
  const std::string gtemp = root_ + "/" + options_.cdnPath + "/patch/group.tmp";
  Key pgroup = WriteIndex(gtemp, entries, 5);
  const std::string gindex = ReadFile(gtemp);
  fs::remove(gtemp);
  WriteObject("patch", pgroup, gindex, ".index");
  w.built.patchArchives.push_back(key);
  // The sizes are those of the index files, as WriteObject does not change a length.
  return "patch-archives = " + Hex(key) + "\npatch-archives-index-size = " + std::to_string(index.size()) +
         "\npatch-archive-group = " + Hex(pgroup) +
         "\npatch-archive-group-index-size = " + std::to_string(gindex.size()) + "\n";
}

// Names the build's manifests, table and patches by key and size. The MD5 of the finished text is
// the build key, so a change to any line gives another build.
void ProductGenerator::WriteBuildConfig(BuildWork& w) {
  BuiltProduct& built = w.built;
  const BuiltArtifact& install = built.artifacts.at("install");
  const BuiltArtifact& encoding = built.artifacts.at("encoding");
  // The root key is computed from the install manifest's content key, so it changes along with it;
  // no object is written under it here.
  std::string buildConfig = "# Build Configuration\n\nroot = " + Hex(Md5Key("root of " + Hex(built.installCKey))) +
                            "\ninstall = " + Hex(built.installCKey) + " " + Hex(built.installEKey) +
                            "\ninstall-size = " + std::to_string(install.data.size()) + " " +
                            std::to_string(install.eSize) + "\nencoding = " + Hex(built.encodingCKey) + " " +
                            Hex(built.encodingEKey) + "\nencoding-size = " + std::to_string(encoding.data.size()) +
                            " " + std::to_string(encoding.eSize) + "\n";
  if (!built.downloadCKey.IsEmpty()) {
    const BuiltArtifact& d = built.artifacts.at("download");
    buildConfig += "download = " + Hex(d.cKey) + " " + Hex(d.eKey) +
                   "\ndownload-size = " + std::to_string(d.data.size()) + " " + std::to_string(d.eSize) + "\n";
  }
  // The size is read from the stored file, so the manifest must have been written by now.
  if (!built.patchManifestKey.IsEmpty())
    buildConfig += "patch = " + Hex(built.patchManifestKey) +
                   "\npatch-size = " + std::to_string(fs::file_size(ObjectPath("patch", built.patchManifestKey))) +
                   "\n";
  if (!built.patchConfigKey.IsEmpty()) buildConfig += "patch-config = " + Hex(built.patchConfigKey) + "\n";
  built.buildKey = Md5Key(buildConfig);
  WriteObject("config", built.buildKey, buildConfig);
}

void ProductGenerator::WriteCdnConfig(BuildWork& w, const std::string& patchArchiveLines) {
  BuiltProduct& built = w.built;
  std::string cdnConfig = "# CDN Configuration\n\narchives =";
  // The order must stay that of built.archives, because the group index refers to archives by
  // their position in this list.
  for (const Key& k : built.archives) cdnConfig += " " + Hex(k);
  cdnConfig += "\narchive-group = " + Hex(w.groupKey) +
               "\narchive-group-index-size = " + std::to_string(w.groupIndexSize) + "\n" + patchArchiveLines;
  // Covers the patch archive lines too, so they must be complete before the key is computed.
  built.cdnKey = Md5Key(cdnConfig);
  WriteObject("config", built.cdnKey, cdnConfig);
}

// Paths are relative to the folder and use forward slashes, and every file gets the same tags. An
// empty folder gives an empty list, which Build refuses in WriteArchives.
std::vector<ProductFile> ProductGenerator::ReadFolder(const std::string& folder, const std::vector<std::string>& tags) {
  std::vector<ProductFile> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    files.push_back({fs::relative(e.path(), folder).generic_string(), ReadFile(e.path().string()), tags});
  }
  // Directory iteration has no fixed order; sorting makes the same folder give the same manifests
  // and keys each time.
  std::sort(files.begin(), files.end(), [](const ProductFile& a, const ProductFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace peers::cdn
