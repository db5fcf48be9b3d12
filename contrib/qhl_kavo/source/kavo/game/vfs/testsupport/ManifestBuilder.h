/*
 * Turns a tree of nodes and raw table bytes into a manifest, with multi-byte numbers stored
 * big-endian. Leaf and Dir make the nodes, Encode writes them depth first, and its result goes
 * into Manifest::paths before Build puts the header and tables back to back. Nothing is validated,
 * so tests can also assemble broken input.
 */
#pragma once

// Builds KVFS manifests from the byte layout, for the reader and tree tests.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo/game/vfs/VFSManifestReader.h"

namespace kavo::test {

inline void Put(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A path-table node: name chunks, then a leaf's file-entry offset or an inner
// node's range and its children.
struct Node {
  std::vector<std::string> chunks;
  uint32_t entry = 0;
  std::vector<Node> children;
  bool inner = false;

  std::vector<uint8_t> Encode() const {
    std::vector<uint8_t> out;
    for (const std::string& c : chunks) {
      // Lengths must stay below 0xff, the byte that ends the chunk list. An empty chunk becomes a
      // lone zero byte.
      out.push_back(static_cast<uint8_t>(c.size()));
      out.insert(out.end(), c.begin(), c.end());
    }
    out.push_back(0xff);
    std::vector<uint8_t> kids;
    for (const Node& k : children) {
      const std::vector<uint8_t> b = k.Encode();
      kids.insert(kids.end(), b.begin(), b.end());
    }
    // The range counts its own four bytes, so an inner node without children stores 0x80000004. A
    // leaf's entry must leave bit 31 clear, or it would read as an inner node.
    Put(out, inner ? 0x80000000u | (4 + kids.size()) : entry, 4);
    out.insert(out.end(), kids.begin(), kids.end());
    return out;
  }
};
inline Node Leaf(std::vector<std::string> chunks, uint32_t entry) { return Node{std::move(chunks), entry, {}, false}; }
inline Node Dir(std::vector<std::string> chunks, std::vector<Node> kids) {
  return Node{std::move(chunks), 0, std::move(kids), true};
}

struct Manifest {
  uint32_t flags = 0;
  uint8_t eKeySize = 9, pKeySize = 9, headerSize = 0;
  std::vector<uint8_t> paths, files, containers, especs;
  uint16_t depth = 8;

  std::vector<uint8_t> Build() const {
    const bool write = flags & VFSManifestReader::kFlagWrite;
    const uint32_t h = headerSize ? headerSize : (write ? 46 : 38);
    std::vector<uint8_t> out = {'K', 'V', 'F', 'S', 1, static_cast<uint8_t>(h), eKeySize, pKeySize};
    Put(out, flags, 4);
    // The fields written below take 38 or 46 bytes even if headerSize claims less, so the tables
    // start after whichever is larger.
    uint32_t at = std::max<uint32_t>(h, write ? 46 : 38);
    for (const std::vector<uint8_t>* t : {&paths, &files, &containers}) {
      Put(out, at, 4);
      Put(out, t->size(), 4);
      at += static_cast<uint32_t>(t->size());
    }
    Put(out, depth, 2);
    if (write || h >= 46) {
      Put(out, at, 4);
      Put(out, especs.size(), 4);
    }
    out.resize(std::max<size_t>(out.size(), h), 0);
    for (const std::vector<uint8_t>* t : {&paths, &files, &containers, &especs})
      out.insert(out.end(), t->begin(), t->end());
    return out;
  }
};

}  // namespace kavo::test
