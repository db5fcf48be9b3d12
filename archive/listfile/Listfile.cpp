/*
 * Keeps a listfile's names as pointers into text blocks that the same object owns. Parsing cuts
 * the text in place with NULs, and a name added later is copied into a block with room or into a
 * new one. A block's bytes stay where they are, so earlier pointers hold until the list is freed.
 * A change of the names bumps a counter and marks the long-name index stale for the twin check to
 * rebuild, while the sortedness check goes on from where it last stopped.
 */
#include "archive/listfile/Listfile.h"

#include <cstdio>
#include <cstring>

#include "archive/cipher/NameHash.h"
#include "base/string/Compare.h"

uint32_t ParseListfile(char* text, ListfileObject* object, uint64_t length) {
  uint32_t refused = 0;
  uint64_t start = 0;
  // A name that cannot fit a lookup buffer would be cut into another name
  // by every reader: leave the line out instead.
  auto add = [&](uint64_t end) {
    if (end - start > kMaxListfileName)
      ++refused;
    else
      object->names.push_back(text + start);
  };
  for (uint64_t i = 0; i < length; ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    const uint64_t end = i;
    // Only CR LF is one break: LF LF holds an empty name.
    const bool pair = text[i] == '\r' && i + 1 < length && text[i + 1] == '\n';
    text[i] = '\0';
    // For "a\r\nb" the bytes at 1 and 2 both become NUL and the next name starts at 3.
    if (pair) text[++i] = '\0';
    add(end);
    start = i + 1;
  }
  // A last name without a line break is still a name (listfiles written
  // by hand often lack the final break); its end is the NUL behind the text.
  if (start < length) add(length);
  object->longNamesIndexed = false;
  ++object->changes;
  return refused;
}

void FreeListfile(ListfileObject* object) {
  if (object == nullptr) return;
  object->names.clear();
  object->blocks.clear();
  object->byChecks.clear();
  object->sortedCount = 0;
  // longNames still points into the freed blocks; this flag has HasHashTwin empty it before
  // looking anything up.
  object->longNamesIndexed = false;
  ++object->changes;
}

bool ListfileIsSorted(ListfileObject* object) {
  const std::vector<const char*>& names = object->names;
  uint32_t& count = object->sortedCount;
  // A first name is in order by itself, and from 1 on names[count - 1] is in range.
  if (count == 0 && !names.empty()) count = 1;
  while (count < names.size() && Corvanta::String::CompareNoCase(names[count - 1], names[count]) < 0) ++count;
  return count == names.size();
}

void SetListfileText(ListfileObject* object, const char* text, uint64_t length) {
  FreeListfile(object);
  ListfileObject::Block block;
  // The zeroed extra byte is the NUL that ParseListfile needs behind the text.
  block.bytes.reset(new char[length + 1]());
  block.capacity = length + 1;
  block.used = length + 1;
  if (length > 0) std::memcpy(block.bytes.get(), text, length);
  char* copy = block.bytes.get();
  object->blocks.push_back(std::move(block));
  const uint32_t refused = ParseListfile(copy, object, length);
  if (refused > 0) std::fprintf(stderr, "Listfile has %u names too long to use\n", refused);
}

const char* AddListfileName(ListfileObject* object, const char* name) {
  const uint64_t length = std::strlen(name);
  ListfileObject::Block* target = nullptr;
  for (ListfileObject::Block& block : object->blocks) {
    if (block.capacity - block.used > length + 1) {
      target = &block;
      break;
    }
  }
  if (target == nullptr) {
    ListfileObject::Block block;
    // The test for room is strict and leaves a spare byte; a name of 300000 characters gets 300002
    // here.
    block.capacity = length + 2 > kListfileNameBlock ? length + 2 : kListfileNameBlock;
    block.bytes.reset(new char[block.capacity]());
    object->blocks.push_back(std::move(block));
    target = &object->blocks.back();
  }
  char* copy = target->bytes.get() + target->used;
  std::memcpy(copy, name, length + 1);
  target->used += length + 1;
  object->names.push_back(copy);
  object->longNamesIndexed = false;
  ++object->changes;
  return copy;
}

bool HasHashTwin(ListfileObject* object, const char* name) {
  if (std::strlen(name) < kJenkinsNameLimit) return false;
  if (!object->longNamesIndexed) {
    object->longNames.clear();
    object->twinHashes.clear();
    for (const char* listed : object->names) {
      if (std::strlen(listed) < kJenkinsNameLimit) continue;
      const auto [it, added] = object->longNames.emplace(HashNameJenkins(listed), listed);
      // The same name listed twice is no twin; the hash is noted when the two differ after
      // folding.
      if (!added && !SameFoldedName(it->second, listed)) object->twinHashes.insert(it->first);
    }
    object->longNamesIndexed = true;
  }
  const uint64_t hash = HashNameJenkins(name);
  const auto it = object->longNames.find(hash);
  // Once two different names share the hash, at least one of them is not `name`, so the set
  // decides alone.
  return it != object->longNames.end() && (object->twinHashes.contains(hash) || !SameFoldedName(it->second, name));
}

namespace {
const char* const kWalkSpecials[3] = {"(signature)", "(listfile)", "(attributes)"};
}

bool NameWalk::Next(const char** name, bool* special) {
  if (object_ != nullptr && position_ < object_->names.size()) {
    const char* current = object_->names[position_++];
    *name = current;
    *special = false;
    for (int s = 0; s < 3; ++s) {
      if (std::strcmp(current, kWalkSpecials[s]) == 0) {
        // The match is exact: "(LISTFILE)" passes as an ordinary name, and "(listfile)" still
        // comes at the end.
        met_[s] = true;
        *special = true;
      }
    }
    return true;
  }
  while (special_ < 3) {
    const int s = special_++;
    if (met_[s]) continue;
    *name = kWalkSpecials[s];
    *special = true;
    return true;
  }
  return false;
}

void NameWalk::Restart() {
  position_ = 0;
  special_ = 0;
  met_[0] = met_[1] = met_[2] = false;
}
