// The prediction of the head Check regions through the applier, without the extension block:
// bytes followed through thousands of Moves, and random bodies and targets against the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "tests/applier_fixture.h"

namespace selfpatch::test {
namespace {

// Thousands of block commands: the prediction reads them in chunks, and the bytes of a Check
// region travel through many of them, interleaved with Writes and a Resize.
TEST_F(ApplierTest, PredictionFollowsBytesThroughThousandsOfMoves) {
  Bytes before = randomBytes(40000, 12);
  PatchBuilder cmds;
  for (uint64_t k = 0; k < 9000; ++k) {
    cmds.move(1000 + k, 1001 + k, 64);  // the block creeps toward the end a byte at a time
    if (k % 97 == 0) cmds.writeAt(20000 + k, randomBytes(3, k));
    if (k == 5000) cmds.resize(39000);
  }
  cmds.end();
  Bytes after;
  PatchBuilder p = withChecks(before, cmds, {{10000, 64}, {20000, 9000}}, &after);
  Bytes wrong = before;
  wrong[1030] ^= 1;  // carried to 10030 by the Moves
  writeFile(target(), wrong);
  RunResult r = run(p.build());
  EXPECT_EQ(r.outcome, Outcome::MISMATCH) << r.out;
  EXPECT_TRUE(readFile(target()) == wrong);
  writeFile(target(), before);
  r = run(p.build());
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_TRUE(readFile(target()) == after);
}

// The wrong-file refusal: for random bodies and targets, the run applies exactly when the
// model says the head Check regions would match afterwards, and otherwise changes nothing.
TEST_F(ApplierTest, PredictionAgreesWithTheModel) {
  std::mt19937_64 rng(77);
  int applied = 0, refused = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    size_t size = 64 + rng() % 6000;
    Bytes old = randomBytes(size, rng());
    auto pick = [&](uint64_t bound) { return rng() % (bound + 1); };
    PatchBuilder cmds;
    for (int k = 1 + int(rng() % 10); k-- > 0;) {
      switch (rng() % 6) {
        case 0:
        case 1:
          cmds.move(pick(size), pick(size + 300), pick(3000));
          break;
        case 2:
          cmds.fill(pick(size), pick(500), uint8_t(rng()));
          break;
        case 3:
          cmds.resize(size / 2 + pick(size));
          break;
        default:
          cmds.writeAt(pick(200), randomBytes(1 + pick(300), rng()), rng() % 3 != 0);
      }
    }
    cmds.end();
    Bytes expected = old;
    ASSERT_TRUE(modelApply(cmds.body(), &expected, 0));
    if (expected.size() < 40) continue;
    PatchBuilder p;
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    for (int k = 1 + int(rng() % 3); k-- > 0;) {
      uint64_t len = 1 + pick(std::min<uint64_t>(300, expected.size() - 1));
      uint64_t off = pick(expected.size() - len);
      p.checkOf(expected, off, len);
      regions.push_back({off, len});
    }
    // The first head Check must not match the old file, or the body would not run from 0.
    p.raw(cmds.body());
    Bytes target = old;
    if (rng() % 2) {  // a different file: a few bytes changed
      for (int k = 1 + int(rng() % 3); k-- > 0;) target[rng() % target.size()] ^= 0x5A;
    }
    bool firstMatches = regions[0].first + regions[0].second <= target.size() &&
                        sha256(target.data() + regions[0].first, regions[0].second) ==
                            sha256(expected.data() + regions[0].first, regions[0].second);
    if (firstMatches) continue;  // the start position would differ from the model's
    Bytes result = target;
    int64_t start = int64_t(std::min<uint64_t>(
        regions[0].first + regions[0].second, std::max<uint64_t>(target.size(), regions[0].first)));
    ASSERT_TRUE(modelApply(cmds.body(), &result, start));
    if (expectPredicted(p.build(), target, result, expected, regions)) {
      ++applied;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(applied, 10);
  EXPECT_GT(refused, 10);
}

}  // namespace
}  // namespace selfpatch::test
