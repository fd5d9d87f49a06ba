// The applier on real temporary files: every command form against the in-memory model, every
// failure with its exact message and the target's bytes afterwards (the prediction of the head
// Check regions: prediction_test.cc).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "tests/applier_fixture.h"
#include "tests/extension_support.h"

namespace selfpatch::test {
namespace {

// A relative one-byte Write at offset 0 after each command shows where it left the position.
const Bytes MARK = {'#'};

TEST_F(ApplierTest, EveryWriteFormLikeTheModel) {
  for (unsigned op = CMD_WRITE_FIRST; op <= CMD_WRITE_LAST; ++op) {
    SCOPED_TRACE(op);
    WriteForm f = decodeWriteForm(uint8_t(op));
    Bytes before = randomBytes(200000, op);
    PatchBuilder p;
    p.writeAt(1000, {1, 2, 3});  // sets the position for the relative forms
    uint64_t offset = f.offsetWidth == 1 ? 0xFE : f.offsetWidth == 2 ? 0x1234 : 0x12345;
    if (f.offsetWidth == 8 && f.relative) offset = uint64_t(-500);  // moves backward
    size_t count = f.countWidth == 1 ? 256 : 65536;
    p.write(uint8_t(op), offset, randomBytes(count, op + 1)).write(0x18, 0, MARK);
    p.write(uint8_t(op), f.relative && f.offsetWidth == 8 ? uint64_t(-1) : 7, {0xAB}).end();
    expectLikeModel(before, p);
  }
}

TEST_F(ApplierTest, MovesInBothDirectionsAndWhereTheyLeaveThePosition) {
  const int64_t MiB = CHUNK_SIZE;
  struct Case {
    const char* name;
    int64_t size, source, destination, length;
  } cases[] = {
      {"toward the end by one, 3 MiB + 5", 4 * MiB, 0, 1, 3 * MiB + 5},
      {"toward the start by one, several MiB", 6 * MiB, 1, 0, 5 * MiB + 17},
      {"toward the end past the end, with a gap", 3000, 100, 5000, 1000},
      {"toward the end, growing by half a block", 2 * MiB, MiB, MiB + MiB / 2, MiB},
      {"source partly past the end reads zeros", 2000, 1500, 3000, 1000},
      {"toward the start, source past the end", 2000, 1800, 100, 700},
      {"equal source and destination", 5000, 300, 300, 4000},
      {"length zero", 5000, 10, 20, 0},
      {"length with the top bit set", 5000, 10, 20, int64_t(uint64_t(1) << 63)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchBuilder p;
    p.writeAt(7, {9}).move(uint64_t(c.source), uint64_t(c.destination), uint64_t(c.length));
    p.write(0x18, 0, MARK).end();
    expectLikeModel(randomBytes(size_t(c.size), uint64_t(c.size)), p);
  }
}

TEST_F(ApplierTest, FillsAndResizes) {
  struct Case {
    const char* name;
    PatchBuilder patch;
  } cases[] = {
      {"fill of 1 MiB + 1", PatchBuilder().fill(10, CHUNK_SIZE + 1, 0x5A)},
      {"fill past the end grows with zeros", PatchBuilder().fill(9000, 100, 0xEE)},
      {"fill of length 0 still sets the position", PatchBuilder().fill(77, 0, 1)},
      {"fill with the top bit of the length set", PatchBuilder().fill(50, uint64_t(-3), 1)},
      {"resize to the same length", PatchBuilder().resize(8000)},
      {"resize larger adds zeros", PatchBuilder().resize(12345)},
      {"resize smaller drops a Write made before",
       PatchBuilder().writeAt(7000, randomBytes(500, 3)).resize(7200)},
      {"shrink then grow reads zeros", PatchBuilder().resize(100).fill(200, 5, 7)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.patch.write(0x18, 0, MARK).end();
    expectLikeModel(randomBytes(8000, 11), c.patch);
  }
}

TEST_F(ApplierTest, RandomPatchesLikeTheModel) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    size_t size = 1 + rng() % 50000;
    PatchBuilder p;
    int64_t length = int64_t(size);
    for (int k = int(rng() % 12); k-- > 0;) {
      auto pick = [&](int64_t bound) { return int64_t(rng() % uint64_t(bound + 1)); };
      switch (rng() % 5) {
        case 0:
          p.move(uint64_t(pick(length)), uint64_t(pick(length + 100)), uint64_t(pick(20000)));
          break;
        case 1:
          p.fill(uint64_t(pick(length + 50)), uint64_t(pick(3000)), uint8_t(rng()));
          break;
        case 2:
          p.resize(uint64_t(pick(length + 1000)));
          break;
        default:
          p.writeAt(uint64_t(pick(300)), randomBytes(1 + rng() % 700, rng()), rng() % 2);
      }
      length = 60000;  // loose bound; the model handles any length
    }
    expectLikeModel(randomBytes(size, round), p.end());
  }
}

// Small Writes gathered in windows: gaps of every size, Writes straddling and leaving windows,
// going backward, and running past the end of the target with a gap of zeros.
TEST_F(ApplierTest, ManySmallWritesAcrossWindows) {
  std::mt19937_64 rng(31);
  PatchBuilder p;
  const size_t size = 3 * CHUNK_SIZE;
  p.writeAt(0, {1});
  for (int k = 0; k < 4000; ++k) {
    uint64_t gap = rng() % 8 == 0 ? rng() % 300000 : rng() % 2000;
    size_t n = rng() % 16 == 0 ? 1 + rng() % 65536 : 1 + rng() % 40;
    if (rng() % 50 == 0) {
      p.write(0x1F, uint64_t(-int64_t(rng() % 100000)), randomBytes(n, k));  // backward
    } else {
      p.writeAt(gap, randomBytes(n, k), true);
    }
  }
  expectLikeModel(randomBytes(size, 1), p.end());
}

// The rows of the failure table for patches that are well formed (hostile_patch_test.cc has the
// damaged and unsupported ones): the message byte for byte, the result, and the target after.
TEST_F(ApplierTest, FailuresAreReportedAndLeaveTheTargetAsItWas) {
  const Bytes before = randomBytes(4096, 99);
  Bytes patched = before;
  patched[10] = 0xEE;
  const std::string t = target();
  Bytes goodBody = PatchBuilder().writeAt(10, {0xEE}).end().body();
  auto withVersion = [&](uint8_t a, uint8_t b, uint8_t c) {
    return PatchBuilder().version(a, b, c).raw(goodBody).build();
  };
  const uint64_t TOP = uint64_t(1) << 63;

  struct Row {
    const char* name;
    Bytes patch;
    std::string message;
    Outcome outcome;
  } rows[] = {
      {"version 1.0.0", withVersion(1, 0, 0), "", Outcome::APPLIED},
      {"version 0.255.255", withVersion(0, 255, 255), "", Outcome::APPLIED},
      {"already patched, junk after the checks",
       PatchBuilder().checkOf(before, 0, 256).checkOf(before, 1000, 100).raw({0xFF}).build(),
       "ERROR: " + t + " was already patched\n\n", Outcome::ALREADY_PATCHED},
      {"header and End only", PatchBuilder().end().build(), "", Outcome::APPLIED},
      {"unknown opcode 05 after a Write",
       PatchBuilder().writeAt(10, {0xEE}).raw({0x05}).end().build(),
       "ERROR: unknown patch command 05\n\n", Outcome::UNKNOWN_COMMAND},
      {"unknown opcode 0F", PatchBuilder().raw({0x0F}).build(),
       "ERROR: unknown patch command 0F\n\n", Outcome::UNKNOWN_COMMAND},
      {"unknown opcode 20", PatchBuilder().raw({0x20}).build(),
       "ERROR: unknown patch command 20\n\n", Outcome::UNKNOWN_COMMAND},
      {"unknown opcode FF", PatchBuilder().writeAt(1, {2}).raw({0xFF}).build(),
       "ERROR: unknown patch command FF\n\n", Outcome::UNKNOWN_COMMAND},
      {"Move length with the top bit set is a no-op",
       PatchBuilder().writeAt(10, {0xEE}).move(0, 5, TOP).end().build(), "", Outcome::APPLIED},
      {"head Check that will not match",
       PatchBuilder().check(0, 256, sha256("x", 1)).writeAt(10, {0xEE}).end().build(),
       "ERROR: " + t + " does not match this patch\n\n", Outcome::MISMATCH},
      {"head Check past the end of the result",
       PatchBuilder()
           .checkOf(patched, 4000, 96)
           .check(4090, 20, {})
           .writeAt(10, {0xEE})
           .end()
           .build(),
       "ERROR: " + t + " does not match this patch\n\n", Outcome::MISMATCH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(t, before);
    RunResult r = run(row.patch);
    EXPECT_EQ(r.out, row.message);
    EXPECT_EQ(r.outcome, row.outcome);
    EXPECT_EQ(r.ok, row.outcome == Outcome::APPLIED || row.outcome == Outcome::ALREADY_PATCHED);
    bool changes = row.outcome == Outcome::APPLIED && row.patch.size() > MIN_PATCH_LENGTH;
    EXPECT_TRUE(readFile(t) == (changes ? patched : before));
  }
}

TEST_F(ApplierTest, OpenFailuresNameTheFile) {
  writeFile(target(), {1, 2, 3});
  writeFile(patchFile(), carrier(PatchBuilder().end().build()));
  struct Row {
    std::string target, patch, named;
  } rows[] = {
      {dir_.file("missing"), patchFile(), dir_.file("missing")},
      {dir_.path(), patchFile(), dir_.path()},  // a folder cannot be opened for writing
      {"", patchFile(), ""},
      {target(), dir_.file("no-patch"), dir_.file("no-patch")},
      {target(), "", ""},
  };
  for (const Row& row : rows) {
    RunResult r = runCarrier(row.target, row.patch);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome, Outcome::OPEN_FAILED);
    EXPECT_EQ(r.out, "ERROR: open file " + row.named + " failed\n\n");
  }
  EXPECT_TRUE(readFile(target()) == Bytes({1, 2, 3}));
}

TEST_F(ApplierTest, FirstCheckMatchingIsNotEnough) {
  // The first head Check matches the target as it is, the second does not: the whole body runs,
  // and a relative Write right after the head lands after the second region.
  Bytes before = randomBytes(3000, 5);
  Bytes after = before;
  after[1600] = 0x42;
  after[1550] = 0x43;
  PatchBuilder p;
  p.checkOf(after, 0, 100).checkOf(after, 1500, 100).write(0x18, 0, {0x42});
  p.writeAt(1550, {0x43}).end();
  writeFile(target(), before);
  RunResult r = run(p.build());
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_EQ(readFile(target()), after);
  // Run again: now already patched.
  r = run(p.build());
  EXPECT_EQ(r.out, "ERROR: " + target() + " was already patched\n\n");
  EXPECT_EQ(readFile(target()), after);
}

TEST_F(ApplierTest, CheckRegionsLongerThanAChunk) {
  const size_t n = 3 * size_t(CHUNK_SIZE) + 7;
  Bytes before = randomBytes(n + 100, 8), after = before;
  for (size_t i = 5; i < 50; ++i) after[i] = 0;
  PatchBuilder p;
  p.checkOf(after, 0, n).fill(5, 45, 0).end();
  writeFile(target(), before);
  RunResult r = run(p.build());
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_EQ(readFile(target()), after);
}

// Files that are not quite the old one. With the block each is refused untouched, and a file that
// only looks patched is not taken for patched. Without it the run behaves as it always has: the
// head Check regions, predicted from the file, decide, so a difference outside them goes through.
TEST_F(ApplierTest, WrongFilesWithAndWithoutTheBlock) {
  const Bytes old = randomBytes(60000, 21);
  PatchBuilder cmds;
  cmds.move(20000, 30000, 5000).writeAt(1000, randomBytes(200, 22)).end();
  Bytes neu = old;
  ASSERT_TRUE(modelApply(cmds.body(), &neu));
  const std::vector<std::pair<uint64_t, uint64_t>> regions = {{30000, 256}, {45000, 256}};
  PatchBuilder p;
  for (auto [off, len] : regions) p.checkOf(neu, off, len);
  p.raw(cmds.body());
  const Bytes plain = p.build(), blocked = withBlock(plain, old, neu, 8192);
  auto flipped = [](Bytes b, size_t at) {
    b[at] ^= 0x40;
    return b;
  };
  Bytes longer = old, shorter = old;
  longer.push_back(7);
  shorter.pop_back();
  struct Row {
    const char* name;
    Bytes target;
  } rows[] = {
      {"a byte flipped inside a Move source", flipped(old, 21000)},
      {"a byte flipped in bytes left in place", flipped(old, 50000)},
      {"a byte flipped under a Write", flipped(old, 1100)},
      {"a byte flipped in a head Check region", flipped(old, 45100)},
      {"the last byte flipped", flipped(old, old.size() - 1)},
      {"one byte longer", longer},
      {"one byte shorter", shorter},
      {"the new file with a byte flipped outside the head Checks", flipped(neu, 50000)},
  };
  auto regionsMatch = [&](const Bytes& file) {
    for (auto [off, len] : regions) {
      if (off + len > file.size() ||
          !std::equal(file.begin() + off, file.begin() + off + len, neu.begin() + off)) {
        return false;
      }
    }
    return true;
  };
  const std::string mismatch = "ERROR: " + target() + " does not match this patch\n\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(target(), row.target);
    RunResult r = run(blocked);
    EXPECT_EQ(r.out, mismatch);
    EXPECT_TRUE(readFile(target()) == row.target);

    // As before the block: already patched, applied, or refused, by the head Check regions.
    Bytes result = row.target;
    ASSERT_TRUE(modelApply(cmds.body(), &result));
    writeFile(target(), row.target);
    r = run(plain);
    if (regionsMatch(row.target)) {
      EXPECT_EQ(r.outcome, Outcome::ALREADY_PATCHED) << r.out;
      EXPECT_TRUE(readFile(target()) == row.target);
    } else if (regionsMatch(result)) {
      EXPECT_EQ(r.outcome, Outcome::APPLIED) << r.out;
      EXPECT_TRUE(readFile(target()) == result);
    } else {
      EXPECT_EQ(r.out, mismatch);
      EXPECT_TRUE(readFile(target()) == row.target);
    }
  }
  // The old file applies, and the new one is already patched, with or without the block.
  for (const Bytes* patch : {&blocked, &plain}) {
    writeFile(target(), old);
    RunResult r = run(*patch);
    EXPECT_EQ(r.outcome, Outcome::APPLIED) << r.out;
    EXPECT_TRUE(readFile(target()) == neu);
    r = run(*patch);
    EXPECT_EQ(r.outcome, Outcome::ALREADY_PATCHED) << r.out;
  }
  // Reading the block leaves the rule alone that nothing after matching head Checks is read.
  Bytes junk = p.build();
  junk.insert(junk.begin() + HEADER_SIZE + 2 * 49, 0xFF);  // right after the head Checks
  storeLE(junk.data() + 8, junk.size() - FOOTER_SIZE, 8);
  storeLE(junk.data() + junk.size() - FOOTER_SIZE, junk.size(), FOOTER_SIZE);
  writeFile(target(), neu);
  RunResult r = run(withBlock(junk, old, neu, 8192));
  EXPECT_EQ(r.out, "ERROR: " + target() + " was already patched\n\n");
}

// Many pieces, hashed on several threads at once: every one must be compared with its own digest
// (a read of one thread must never land in another's buffer), the last one included.
TEST_F(ApplierTest, ManyPiecesHashedSideBySide) {
  const Bytes old = randomBytes(4 << 20, 23);
  PatchBuilder cmds;
  cmds.move(1000, 5000, 3 << 20).writeAt(100, randomBytes(500, 24)).end();
  Bytes neu = old;
  ASSERT_TRUE(modelApply(cmds.body(), &neu));
  PatchBuilder p;
  p.checkOf(neu, 100, 256).raw(cmds.body());
  const Bytes patch = withBlock(p.build(), old, neu, 65536);
  for (int round = 0; round < 3; ++round) {
    writeFile(target(), old);
    RunResult r = run(patch);
    ASSERT_EQ(r.outcome, Outcome::APPLIED) << r.out;
    ASSERT_TRUE(readFile(target()) == neu);
    r = run(patch);
    ASSERT_EQ(r.outcome, Outcome::ALREADY_PATCHED) << r.out;
  }
  Bytes wrong = old;
  wrong.back() ^= 1;
  writeFile(target(), wrong);
  EXPECT_EQ(run(patch).outcome, Outcome::MISMATCH);
  EXPECT_TRUE(readFile(target()) == wrong);
}

}  // namespace
}  // namespace selfpatch::test
