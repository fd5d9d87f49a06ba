// The Diff command through the applier: a copy whose bytes each get a difference, overlapping
// its own source either way, at the working buffer's length, read by the prediction of head
// Checks without the extension block and by the journal with it; and the reader's decoding of
// its forms, which the streams of a container rely on (where its differences lie).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "engine/patch/patch_reader.h"
#include "tests/applier_fixture.h"
#include "tests/extension_support.h"
#include "tests/power_cut_sim.h"

namespace selfpatch::test {
namespace {

// The differences that make NEW's [destination, + n) from what the target holds at source.
Bytes toward(const Bytes& target, int64_t source, const Bytes& want, int64_t destination,
             size_t n) {
  Bytes from(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (size_t(source) + i < target.size()) from[i] = target[size_t(source) + i];
  }
  return differencesOf(from.data(), want.data() + destination, n);
}

// Each form decodes to the operands stored, and the differences are where a Write's data would
// be: the count and offset of the bytes that travel with the command.
TEST(DiffReader, EveryWidthDecodesToTheStoredOperands) {
  struct Row {
    int64_t source, destination;
    size_t length;
  } rows[] = {
      {0x0FF0, 0x1000, 4},        // 2-byte destination, 1-byte distance
      {5, 0xF0, 300},             // 1, 1, 2-byte length
      {0x12345678, 0x10, 70000},  // 1, 4, 3-byte length
      {0, int64_t(1) << 40, 1},   // 8-byte destination, 8-byte distance
      {int64_t(3) << 32, (int64_t(3) << 32) - 9, size_t(DIFF_LENGTH_MAX)},  // the longest
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.destination);
    const Bytes d = randomBytes(row.length, 3);
    const Bytes patch =
        PatchBuilder().version(1, 1, 0).diff(row.source, row.destination, d).end().build();
    SimDisk disk;
    disk.put("patch", patch);
    PatchLocation where;
    PatchHeader header;
    std::unique_ptr<File> f = disk.open("patch");
    ASSERT_EQ(locatePatch(&f, &where, &header, nullptr), LocateStatus::LOCATED);
    ASSERT_TRUE(where.diffs);
    PatchReader reader(*f, where);
    ASSERT_TRUE(reader.rewind());
    Command cmd;
    ASSERT_TRUE(reader.next(&cmd, nullptr));
    EXPECT_EQ(cmd.opcode, CMD_DIFF);
    EXPECT_EQ(cmd.moveSource(), row.source);
    EXPECT_EQ(cmd.moveDestination(), row.destination);
    EXPECT_EQ(cmd.moveLength(), int64_t(row.length));
    ASSERT_TRUE(cmd.carriesData());
    EXPECT_EQ(cmd.count, row.length);
    EXPECT_EQ(reader.position(), cmd.dataAt + int64_t(row.length));
    EXPECT_TRUE(std::equal(d.begin(), d.end(), patch.begin() + cmd.dataAt));
    ASSERT_TRUE(reader.next(&cmd, nullptr));
    EXPECT_EQ(cmd.opcode, CMD_END);
  }
}

// The bytes of the documented example, and what they do to a file.
TEST(DiffReader, TheDocumentedExample) {
  const Bytes body = {0x05, 0x01, 0x00, 0x10, 0xf0, 0x03, 0x00, 0x00, 0x01, 0xff, 0x00};
  EXPECT_TRUE(PatchBuilder().diff(0x0FF0, 0x1000, {0x00, 0x00, 0x01, 0xff}).end().body() == body);
  Bytes file(0x0FF0, 0);
  for (uint8_t b : {0x41, 0x42, 0x43, 0x44}) file.push_back(b);
  ASSERT_TRUE(modelApply(body, &file));
  ASSERT_EQ(file.size(), size_t(0x1004));
  EXPECT_TRUE(Bytes(file.begin() + 0x1000, file.end()) == Bytes({0x41, 0x42, 0x44, 0x43}));
}

// Overlapping Diffs both ways, one the working buffer's length, others past the end: the whole
// source is read before the destination is written, as the model does.
TEST_F(ApplierTest, OverlappingDiffsReadTheirWholeSourceFirst) {
  const Bytes before = randomBytes(3 * 1024 * 1024, 5);
  PatchBuilder p;
  p.version(1, 1, 0);
  p.diff(1000, 1010, randomBytes(50000, 6));      // toward the end by 10
  p.diff(200010, 200000, randomBytes(70000, 7));  // toward the start by 10
  p.diff(1 << 20, (1 << 20) + 3, randomBytes(size_t(DIFF_LENGTH_MAX), 8));
  p.diff(3 * 1024 * 1024 - 100, 3 * 1024 * 1024 + 50, randomBytes(300, 9));  // grows
  p.writeAt(20, {1, 2, 3}, true);  // relative: after the last Diff's destination
  p.end();
  expectLikeModel(before, p);
}

// Without the block the head Checks are predicted through the Diffs: a region filled by one
// matches on the old file, and a wrong byte carried into it is refused untouched.
TEST_F(ApplierTest, PredictionFollowsTheDifferences) {
  const Bytes before = randomBytes(20000, 10);
  Bytes want = before;
  for (size_t i = 5000; i < 9000; i += 7) want[i] ^= 0x21;
  PatchBuilder cmds;
  cmds.version(1, 1, 0);
  // NEW[5000, 9000) from OLD[4000, 8000) plus the differences; the source past the end reads
  // zero for the last one.
  cmds.diff(4000, 5000, toward(before, 4000, want, 5000, 4000));
  cmds.diff(19900, 12000, toward(before, 19900, want, 12000, 300));
  cmds.end();
  Bytes after;
  PatchBuilder p = withChecks(before, cmds, {{6000, 256}, {12100, 150}}, &after);
  p.version(1, 1, 0);
  Bytes wrong = before;
  wrong[5100] ^= 1;  // becomes byte 6100 of a Check region
  writeFile(target(), wrong);
  RunResult r = run(p.build());
  EXPECT_EQ(r.outcome, Outcome::MISMATCH) << r.out;
  EXPECT_TRUE(readFile(target()) == wrong);
  writeFile(target(), before);
  r = run(p.build());
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_TRUE(readFile(target()) == after);
}

// A byte of a head Check region that passes two Diffs is beyond the prediction: refused, never
// applied, even on the file the patch was made for; a Write over such bytes makes them known.
TEST_F(ApplierTest, ARegionThroughTwoDiffsIsRefusedUntouched) {
  const Bytes before = randomBytes(8000, 11);
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "written over" : "as the Diffs left it");
    PatchBuilder cmds;
    cmds.version(1, 1, 0);
    cmds.diff(1000, 3000, randomBytes(500, 12));
    cmds.diff(3000, 6000, randomBytes(500, 13));
    if (written) cmds.writeAt(6050, randomBytes(200, 14));
    cmds.end();
    Bytes after;
    PatchBuilder p = withChecks(before, cmds, {{6100, 100}}, &after);
    p.version(1, 1, 0);
    writeFile(target(), before);
    RunResult r = run(p.build());
    EXPECT_EQ(r.outcome, written ? Outcome::APPLIED : Outcome::MISMATCH) << r.out;
    EXPECT_TRUE(readFile(target()) == (written ? after : before));
  }
}

// Random bodies with one Diff among Moves, Fills, Resizes and Writes: the applier's prediction
// agrees with the model's result on the old file and on changed ones.
TEST_F(ApplierTest, PredictionThroughOneDiffAgreesWithTheModel) {
  std::mt19937_64 rng(99);
  int applied = 0, refused = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const size_t size = 2000 + rng() % 6000;
    const Bytes old = randomBytes(size, rng());
    auto pick = [&](uint64_t bound) { return rng() % (bound + 1); };
    PatchBuilder cmds;
    cmds.version(1, 1, 0);
    // New bytes where the first head Check lies, so that it does not match the old file.
    cmds.writeAt(0, randomBytes(100, rng()));
    const int count = 2 + int(rng() % 6), diffAt = int(rng() % uint64_t(count));
    int64_t from = 0, to = 0, len = 0;
    for (int k = 0; k < count; ++k) {
      if (k == diffAt) {
        from = int64_t(pick(size));
        len = 200 + int64_t(pick(1500));
        to = 100 + int64_t(pick(size + 200));
        if (to == from) ++to;
        // Mostly zeros, as a near match's.
        Bytes d(size_t(len), 0);
        for (size_t i = 0; i < d.size(); i += 1 + rng() % 40) d[i] = uint8_t(rng());
        cmds.diff(from, to, d);
        continue;
      }
      switch (rng() % 4) {
        case 0:
          cmds.move(pick(size), pick(size + 300), pick(2000));
          break;
        case 1:
          cmds.fill(pick(size), pick(300), uint8_t(rng()));
          break;
        case 2:
          cmds.resize(size / 2 + pick(size));
          break;
        default:
          cmds.writeAt(pick(size), randomBytes(1 + pick(200), rng()));
      }
    }
    cmds.end();
    Bytes expected = old;
    ASSERT_TRUE(modelApply(cmds.body(), &expected, 0));
    if (expected.size() < 300) continue;
    // Regions the model's result gives; the first starts at 0 so that the body runs from 0
    // whenever it does not match.
    // The second in the Diff's destination where the result reaches that far.
    std::vector<std::pair<int64_t, int64_t>> regions = {{0, 100}};
    const int64_t inDiff = to + int64_t(pick(uint64_t(len - 100)));
    regions.push_back(
        {inDiff + 100 <= int64_t(expected.size()) ? inDiff : int64_t(pick(expected.size() - 200)),
         100});
    Bytes result;
    PatchBuilder p = withChecks(old, cmds, regions, &result);
    p.version(1, 1, 0);
    Bytes target = old;
    if (rng() % 2) {  // a different file: a few bytes changed, most in what the Diff reads
      for (int k = 1 + int(rng() % 3); k-- > 0;) {
        const size_t at = size_t(from) + rng() % uint64_t(len);
        target[at < target.size() ? at : rng() % target.size()] ^= 0x5A;
      }
    }
    if (std::equal(target.begin(), target.begin() + 100, expected.begin())) continue;
    Bytes got = target;
    ASSERT_TRUE(modelApply(cmds.body(), &got, 100));
    if (expectPredicted(p.build(), target, got, expected, regions)) {
      ++applied;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(applied, 10);
  EXPECT_GT(refused, 10);
}

// With the block, a 1.1.0 patch of Diffs is applied through the journal and the target ends
// exactly as the new file.
TEST_F(ApplierTest, DiffsApplyThroughTheJournal) {
  const Bytes before = randomBytes(400 * 1024, 14);
  PatchBuilder cmds;
  cmds.version(1, 1, 0);
  cmds.diff(0, 700, randomBytes(300000, 15));         // overlapping, toward the end
  cmds.diff(350000, 349000, randomBytes(50000, 16));  // overlapping, toward the start
  cmds.writeAt(100, randomBytes(500, 17));
  cmds.end();
  Bytes after = before;
  ASSERT_TRUE(modelApply(cmds.body(), &after));
  writeFile(target(), before);
  RunResult r = run(withBlock(cmds.build(), before, after, 64 * 1024));
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_TRUE(readFile(target()) == after);
}

}  // namespace
}  // namespace selfpatch::test
