// Building the bit-packed tables in memory from the classic tables.
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>

#include "archive/listfile/Listfile.h"
#include "archive/tables/BetTable.h"
#include "archive/tables/BitFields.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"

namespace {

constexpr uint32_t kFullWidth = 64;

}  // namespace

bool BuildBetFromBlocks(Archive* archive, bool freeClassic) {
  const uint32_t count = static_cast<uint32_t>(archive->blocks.size());
  BetTable* bet = CreateBet(count, archive->openFlags);
  ComputeBetLayout(bet, archive->blocks);
  for (uint32_t i = 0; i < count; ++i) {
    if (!WriteBetEntry(bet, i, archive->blocks[i])) {
      FreeBet(bet);
      return false;
    }
  }
  FreeBet(archive->bet);
  archive->bet = bet;
  if (freeClassic) FreeClassicBlocks(archive);
  return true;
}

bool WidenHetHash(Archive* archive, uint32_t* width) {
  HetTable* het = archive->het;
  if (het == nullptr || *width >= kFullWidth) return false;
  FreeBitArray(&het->index);
  std::fill(het->tags.begin(), het->tags.end(), 0);
  *width += 1;
  SetHetWidth(het, *width);
  SetBetHashWidth(archive->bet, *width);
  return true;
}

bool BuildHetFromListfile(Archive* archive, const char* text, uint32_t length, bool freeClassic) {
  BetTable* bet = archive->bet;
  // Without names the build fails and the classic hash table stays in use.
  if (bet == nullptr || text == nullptr) return false;
  SetBetHashWidth(bet, kFullWidth);
  FreeHet(archive->het);
  archive->het = CreateHet(bet->entryCount, kFullWidth);
  if (archive->het == nullptr) return false;
  ListfileObject listed;
  SetListfileText(&listed, text, length);
  NameWalk walk(&listed);
  uint32_t width = kFullWidth;
  bool ok = true;
  const char* name = nullptr;
  bool special = false;
  // The tables are loaded: the BET above was built from them.
  while (ok && walk.Next(&name, &special)) {
    const int32_t found = FindLoadedHashEntry(archive, name, true);
    if (found < 0) {
      if (!special) ok = false;
      continue;
    }
    if (HetInsert(archive->het, name, archive->hashes[found].blockIndex, bet)) continue;
    // Two names share the truncated hash: widen it and start over.
    ok = width < kFullWidth && WidenHetHash(archive, &width);
    walk.Restart();
  }
  if (!ok) {
    FreeHet(archive->het);
    archive->het = nullptr;
    return false;
  }
  if (freeClassic) FreeClassicHashes(archive);
  return true;
}
