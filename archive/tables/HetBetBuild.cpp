// Building the bit-packed tables in memory from the classic tables.
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>

#include "archive/tables/BetTable.h"
#include "archive/tables/BitFields.h"
#include "archive/tables/HetTable.h"
#include "archive/tables/Tables.h"

namespace {

constexpr uint32_t kFullWidth = 64;

// Names of a listfile text: each ended by CR, LF or CR LF; text after the
// last break is not a name.
std::vector<std::string> SplitNames(const char* text, uint32_t length) {
    std::vector<std::string> names;
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        names.emplace_back(text + start, i - start);
        if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    return names;
}

struct NamedEntry {
    std::string name;
    bool special;
};

// The listfile's names, then the special names it did not hold.
std::vector<NamedEntry> WalkNames(const std::vector<std::string>& names) {
    const char* specials[] = {"(signature)", "(listfile)", "(attributes)"};
    bool met[3] = {false, false, false};
    std::vector<NamedEntry> walk;
    for (const std::string& name : names) {
        bool special = false;
        for (int s = 0; s < 3; ++s) {
            if (name == specials[s]) {
                met[s] = true;
                special = true;
            }
        }
        walk.push_back({name, special});
    }
    for (int s = 0; s < 3; ++s)
        if (!met[s]) walk.push_back({specials[s], true});
    return walk;
}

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
    const std::vector<NamedEntry> walk = WalkNames(SplitNames(text, length));
    uint32_t width = kFullWidth;
    bool ok = true;
    for (size_t i = 0; ok && i < walk.size(); ++i) {
        const int32_t found = FindHashEntry(archive, walk[i].name.c_str(), true);
        if (found < 0) {
            if (!walk[i].special) ok = false;
            continue;
        }
        if (HetInsert(archive->het, walk[i].name.c_str(), archive->hashes[found].blockIndex, bet)) continue;
        // Two names share the truncated hash: widen it and start over.
        ok = width < kFullWidth && WidenHetHash(archive, &width);
        i = static_cast<size_t>(-1);
    }
    if (!ok) {
        FreeHet(archive->het);
        archive->het = nullptr;
        return false;
    }
    if (freeClassic) FreeClassicHashes(archive);
    return true;
}
