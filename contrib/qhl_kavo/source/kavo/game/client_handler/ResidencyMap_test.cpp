/*
 * Drives the residency map and a plain vector of flags through the same fills and compares them
 * after each step. The comparison covers the total, the rendered bits and searches over random
 * ranges for both values. The empty map is tested apart, because the model check draws its
 * positions modulo the size.
 */
#include "kavo/client_handler/ResidencyMap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavo/Bits.h"

namespace kavo {
namespace {

constexpr uint64_t kBlock = ResidencyMap::kBlockSize;

// Checks every answer of the map against a byte-per-byte model.
void ExpectMatches(const ResidencyMap& map, const std::vector<bool>& model, std::mt19937& random) {
  uint64_t resident = 0;
  for (bool b : model) resident += b;
  EXPECT_EQ(map.ResidentBytes(), resident);
  // The filler mixes ones and zeros, so a bit that Render leaves unwritten can show up as a
  // difference.
  std::vector<uint8_t> bits((model.size() + 7) / 8 + 1, 0xA5);
  map.Render(bits.data());
  for (uint64_t i = 0; i < model.size(); ++i) {
    if (TestBit(bits.data(), i) != model[i]) {
      ADD_FAILURE() << "rendered bit " << i;
      break;
    }
  }
  for (int n = 0; n < 40; ++n) {
    const uint64_t from = random() % model.size();
    // The end lies between from + 1 and the size, so no range is empty or runs past the entry.
    const uint64_t to = from + 1 + random() % (model.size() - from);
    for (bool value : {true, false}) {
      uint64_t want = from;
      while (want < to && model[want] != value) ++want;
      EXPECT_EQ(map.Find(from, to, value), want) << from << ".." << to << " for " << value;
    }
  }
}

// Whole blocks, spans across block edges, single bytes and the short last
// block, set and cleared in turn: blocks go from uniform to mixed and back.
TEST(ResidencyMapTest, EveryAnswerMatchesAByteModel) {
  for (uint32_t size : {uint32_t{1}, uint32_t{777}, uint32_t(3 * kBlock), uint32_t(4 * kBlock + 1000)}) {
    SCOPED_TRACE("size " + std::to_string(size));
    ResidencyMap map(size);
    std::vector<bool> model(size, false);
    // Seeding with the size makes a failing run repeat exactly.
    std::mt19937 random(size);
    auto fill = [&](uint64_t from, uint64_t to, bool value) {
      to = std::min<uint64_t>(to, size);
      // With a size of exactly 3 blocks the block drawn below can be 3, which starts at the end,
      // so nothing is left to fill.
      if (from >= to) return;
      map.Fill(from, to, value);
      for (uint64_t i = from; i < to; ++i) model[i] = value;
    };
    ExpectMatches(map, model, random);
    for (int step = 0; step < 60; ++step) {
      // Two fills set for each one that clears. The cycles of 3 and 5 share no factor, so in 15
      // steps each kind of span meets both values.
      const bool value = step % 3 != 2;
      const uint64_t block = random() % (size / kBlock + 1);
      switch (step % 5) {
        case 0:  // a whole block
          fill(block * kBlock, (block + 1) * kBlock, value);
          break;
        case 1:  // across a block edge
          fill(block * kBlock + kBlock / 2, block * kBlock + kBlock + kBlock / 3, value);
          break;
        case 2: {  // a single byte
          const uint64_t at = random() % size;
          fill(at, at + 1, value);
          break;
        }
        case 3: {  // anywhere
          const uint64_t from = random() % size;
          fill(from, from + 1 + random() % (size - from), value);
          break;
        }
        case 4:  // the end of the entry
          // The cap at size keeps the unsigned start from wrapping below zero when the entry is
          // shorter than the tail drawn.
          fill(size - std::min<uint64_t>(size, 1 + random() % (2 * kBlock)), size, value);
          break;
      }
      ExpectMatches(map, model, random);
    }
    fill(0, size, true);
    ExpectMatches(map, model, random);
    map.Reset(size);
    std::fill(model.begin(), model.end(), false);
    ExpectMatches(map, model, random);
  }
}

TEST(ResidencyMapTest, AnEmptyEntryHasNothingToFind) {
  ResidencyMap map(0);
  EXPECT_EQ(map.ResidentBytes(), 0u);
  EXPECT_EQ(map.Find(0, 0, true), 0u);
  EXPECT_EQ(map.Find(0, 0, false), 0u);
  map.Fill(0, 0, true);
  EXPECT_EQ(map.ResidentBytes(), 0u);
}

}  // namespace
}  // namespace kavo
