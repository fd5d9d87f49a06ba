// Move ordering, Write forms and head Check choice, each checked against an independent model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "maker/diff/move_order.h"
#include "maker/inspect/inspect.h"
#include "tests/maker/maker_support.h"

namespace selfpatch::test {
namespace {

// Runs the moves in order on a copy of `start`, memmove-like, as the applier does in place.
Bytes runMoves(Bytes f, const std::vector<MoveCommand>& moves, const std::vector<size_t>& order) {
  for (size_t k : order) {
    const MoveCommand& m = moves[k];
    Bytes piece(f.begin() + m.source, f.begin() + m.source + m.length);
    std::copy(piece.begin(), piece.end(), f.begin() + m.destination);
  }
  return f;
}

TEST(OrderMoves, TableOfConflicts) {
  struct Case {
    const char* name;
    std::vector<MoveCommand> moves;
    size_t expectDropped;
  } cases[] = {
      {"independent", {{0, 100, 10}, {200, 300, 10}}, 0},
      {"chain: each overwrites what the next reads", {{10, 20, 10}, {20, 30, 10}, {30, 40, 10}}, 0},
      {"overlapping its own destination", {{0, 5, 100}, {200, 150, 100}}, 0},
      {"swap: the shorter one is given up", {{0, 100, 50}, {100, 0, 40}}, 1},
      {"rotation of three", {{0, 10, 10}, {10, 20, 10}, {20, 0, 10}}, 1},
      {"cycle plus a bystander", {{0, 100, 30}, {100, 0, 30}, {500, 400, 50}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> order, dropped;
    orderMoves(c.moves, &order, &dropped);
    EXPECT_EQ(dropped.size(), c.expectDropped);
    EXPECT_EQ(order.size() + dropped.size(), c.moves.size());
    if (c.expectDropped == 1 && c.moves.size() == 2) {
      EXPECT_EQ(c.moves[dropped[0]].length, 40);
    }
    // No move may read bytes that a move before it wrote.
    for (size_t i = 0; i < order.size(); ++i) {
      const MoveCommand& later = c.moves[order[i]];
      for (size_t j = 0; j < i; ++j) {
        const MoveCommand& earlier = c.moves[order[j]];
        bool clobbers = earlier.destination < later.source + later.length &&
                        later.source < earlier.destination + earlier.length;
        EXPECT_FALSE(clobbers) << "move " << order[i] << " reads what " << order[j] << " wrote";
      }
    }
  }
}

// Random moves with disjoint destinations: in the computed order every kept move copies the
// bytes its source held in the original file.
TEST(OrderMoves, RandomSetsCopyOriginalBytes) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    std::mt19937_64 rng(seed);
    const int64_t size = 4000;
    std::vector<MoveCommand> moves;
    int64_t at = 0;
    while (true) {
      at += int64_t(rng() % 200);
      int64_t len = 1 + int64_t(rng() % 300);
      if (at + len > size) break;
      moves.push_back({int64_t(rng() % uint64_t(size - len)), at, len});
      at += len;
    }
    std::vector<size_t> order, dropped;
    orderMoves(moves, &order, &dropped);
    Bytes start = randomBytes(size_t(size), seed);
    Bytes got = runMoves(start, moves, order);
    for (size_t k : order) {
      const MoveCommand& m = moves[k];
      ASSERT_TRUE(std::equal(got.begin() + m.destination, got.begin() + m.destination + m.length,
                             start.begin() + m.source))
          << "seed " << seed << " move " << k;
    }
  }
}

// A plan of hand-made literal runs, encoded and read back by inspect: each Write in its
// narrowest form, relative where it can be, and long data as consecutive relative-0 Writes.
TEST(Encoder, WriteFormsAndPositions) {
  Bytes neu = randomBytes(300000, 9);
  Plan plan;
  plan.oldSize = plan.newSize = int64_t(neu.size());
  plan.moves.push_back({1000, 50000, 3 * CHUNK_SIZE / 4});  // toward the end: ends at dst + len
  plan.literals = {{10, 70000, false, 0},  {70010, 1, false, 0},  {70100, 256, false, 0},
                   {70400, 257, false, 0}, {140000, 40, true, 7}, {140040, 5, false, 0},
                   {280000, 3, false, 0}};
  VectorSink sink;
  EncodeStats stats;
  ASSERT_TRUE(encodePatch(plan, view(neu), &sink, &stats));
  TempDir dir;
  writeFile(dir.file("p"), sink.bytes);
  InspectReport r;
  std::vector<InspectedCommand> writes;
  ASSERT_TRUE(inspectPatch(
      dir.file("p").c_str(),
      [&](const InspectedCommand& c) {
        if (isWriteOpcode(c.opcode)) writes.push_back(c);
      },
      &r))
      << r.problem;
  struct Expect {
    uint8_t opcode;
    int64_t at, count;
  } want[] = {
      {0x11, 10, 65536},    // position after the Move is far past 10: absolute, 1-byte offset
      {0x19, 65546, 4464},  // relative 0, rest of the long run
      {0x18, 70010, 1},     // adjoining: relative 0
      {0x18, 70100, 256},   // relative 89, 1-byte count
      {0x19, 70400, 257},   // 257 bytes need the 2-byte count
      {0x18, 140040, 5},    // after the Fill, which leaves the position at its end
      {0x1C, 280000, 3},    // 139955 ahead: 4-byte relative, no wider than absolute
  };
  ASSERT_EQ(writes.size(), std::size(want));
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].opcode, want[i].opcode);
    EXPECT_EQ(writes[i].a, want[i].at);
    EXPECT_EQ(writes[i].b, want[i].count);
  }
  EXPECT_EQ(r.literalBytes, 70000u + 1 + 256 + 257 + 5 + 3);
  EXPECT_EQ(r.filledBytes, 40u);
  EXPECT_EQ(r.movedBytes, uint64_t(3 * CHUNK_SIZE / 4));
}

// Head Checks: inside NEW, different from OLD at the same offset, spread over the file and
// carrying OLD's bytes (here moved ones) wherever the patch has any.
TEST(Planner, HeadChecksWhereTheFileChanges) {
  std::mt19937_64 rng(5);
  Bytes old = structuredBytes(400000, rng);
  Bytes neu = old;
  Bytes ins = randomBytes(100, 1);
  for (size_t at : {50000u, 150000u, 250000u, 350000u})
    neu.insert(neu.begin() + long(at), ins.begin(), ins.end());
  Plan plan;
  makePatch(old, neu, &plan);
  ASSERT_EQ(plan.checks.size(), 4u);
  for (size_t i = 0; i < plan.checks.size(); ++i) {
    const CheckRegion& c = plan.checks[i];
    EXPECT_EQ(c.length, 256);
    ASSERT_LE(c.offset + c.length, int64_t(neu.size()));
    EXPECT_FALSE(std::equal(neu.begin() + c.offset, neu.begin() + c.offset + c.length,
                            old.begin() + c.offset));
    EXPECT_EQ(c.digest, sha256(neu.data() + c.offset, size_t(c.length)));
    if (i > 0) {
      EXPECT_GE(c.offset, plan.checks[i - 1].offset + c.length);
    }
  }
  EXPECT_LT(plan.checks.front().offset, int64_t(neu.size() / 4));
  EXPECT_GE(plan.checks.back().offset, int64_t(neu.size() * 3 / 4));

  // A small file gets one region covering what there is.
  Plan small;
  makePatch(Bytes{1, 2, 3}, Bytes{1, 2, 4, 5}, &small);
  ASSERT_EQ(small.checks.size(), 1u);
  EXPECT_EQ(small.checks[0].offset, 0);
  EXPECT_EQ(small.checks[0].length, 4);
}

// Stretches longer than the piece the maker reads them in at a time (and releases behind): a
// changed run across a seam between pieces is still one literal, and the Diffs of a long near
// match cover exactly its changed bytes, whatever the seams.
TEST(Planner, LongStretchesReadInPiecesGiveTheLiteralsOfOneRead) {
  const int64_t size = 2 * LONG_READ_PIECE + 4096;
  std::mt19937 rng(7);
  Bytes old(size_t(size) + 1000);
  for (uint8_t& b : old) b = uint8_t(rng());
  Bytes neu = old;
  neu.resize(size_t(size));
  // Changed runs: across the first seam, ending on it, starting on the second, and one byte.
  const int64_t seam = LONG_READ_PIECE;
  const std::vector<std::pair<int64_t, int64_t>> runs = {
      {seam - 10, 20}, {2 * seam - 30, 30}, {2 * seam, 7}, {4000, 1}};
  for (auto [at, n] : runs)
    for (int64_t i = at; i < at + n; ++i) neu[size_t(i)] = uint8_t(~old[size_t(i)]);
  Plan plan;
  makePatch(old, neu, &plan);
  // Random bytes hold no Fill: each run is one literal, as one read of the stretch gives.
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const LiteralRun& r : plan.literals) got.emplace_back(r.offset, r.length);
  // {2 * seam - 30, 30} and {2 * seam, 7} abut: one literal of both.
  const std::vector<std::pair<int64_t, int64_t>> want = {
      {4000, 1}, {seam - 10, 20}, {2 * seam - 30, 37}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(plan.moves.empty());
}

}  // namespace
}  // namespace selfpatch::test
