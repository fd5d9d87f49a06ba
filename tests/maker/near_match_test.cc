// Near matches: stretches of NEW that agree with OLD at one shift but for scattered bytes (code
// whose addresses moved). The maker sends them as Diffs in a 1.1.0 patch, or with --format 1.0
// as Moves and Writes; both round-trip exactly, through the library and through patchmaker and
// the program it makes, and so do the real pairs of make-pairs.sh where they are at hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "engine/patch/patch_reader.h"
#include "maker/diff/near_matches.h"
#include "tests/maker/maker_support.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

// OLD, and NEW made of it as a rebuild makes one: an insertion that shifts what follows, and
// in the shifted code an address every few dozen bytes that moved by the insertion's length.
void nearMatchPair(Bytes* old, Bytes* neu) {
  std::mt19937_64 rng(5);
  *old = structuredBytes(400000, rng);
  *neu = *old;
  const Bytes inserted = randomBytes(700, 6);
  neu->insert(neu->begin() + 20000, inserted.begin(), inserted.end());
  for (size_t i = 30000; i < 330000; i += 8 + rng() % 40) {
    storeLE(neu->data() + i, loadLE(neu->data() + i, 4) + inserted.size(), 4);
  }
}

struct Counts {
  uint8_t minor = 0;
  int diffs = 0, writes = 0;
  int64_t diffBytes = 0;
  bool whole = false;  // the body read to End
};

// What a raw patch holds, read as the applier reads it.
Counts countsOf(const TempDir& dir, const Bytes& patch) {
  writeFile(dir.file("counted"), patch);
  SystemError error;
  std::unique_ptr<File> f = platformEnv().open(dir.file("counted").c_str(), "rb", &error);
  Counts c;
  PatchLocation where;
  PatchHeader header;
  if (!f || locatePatch(&f, &where, &header, nullptr) != LocateStatus::LOCATED) return c;
  c.minor = header.minor;
  PatchReader reader(*f, where);
  Command cmd;
  reader.rewind();
  while (reader.next(&cmd, nullptr)) {
    if (cmd.opcode == CMD_END) {
      c.whole = true;
      break;
    }
    c.diffs += cmd.opcode == CMD_DIFF;
    if (cmd.opcode == CMD_DIFF) c.diffBytes += cmd.count;
    c.writes += cmd.isWrite();
  }
  return c;
}

// Made both ways, the pair round-trips, plain and compressed; the Diffs' patch has version
// 1.1.0, and the one of 1.0 none of them and version 1.0.0; compressed, the differences cost
// less than the Writes they replace.
TEST(NearMatch, BothFormatsRoundTrip) {
  Bytes old, neu;
  nearMatchPair(&old, &neu);
  TempDir dir;
  size_t packed[2] = {};
  for (const bool diffs : {true, false}) {
    SCOPED_TRACE(diffs ? "1.1" : "1.0");
    const Bytes patch = makePatch(old, neu, nullptr, diffs);
    const Counts c = countsOf(dir, patch);
    EXPECT_TRUE(c.whole);
    EXPECT_EQ(c.minor, diffs ? 1 : 0);
    if (diffs) {
      EXPECT_GT(c.diffs, 0);
      EXPECT_LT(c.writes, 50);  // the inserted bytes, not the scattered ones
    } else {
      EXPECT_EQ(c.diffs, 0);
      EXPECT_GT(c.writes, 1000);
    }
    Bytes after;
    EXPECT_EQ(applyPatch(dir, patch, old, &after), Outcome::APPLIED);
    EXPECT_TRUE(after == neu);
    EXPECT_EQ(applyPatch(dir, patch, neu, &after), Outcome::ALREADY_PATCHED);
    const Bytes compressed = compressPatch(patch, 1 << 20);
    packed[diffs ? 1 : 0] = compressed.size();
    EXPECT_EQ(applyPatch(dir, compressed, old, &after), Outcome::APPLIED);
    EXPECT_TRUE(after == neu);
  }
  EXPECT_LT(packed[1], packed[0]);
}

// Changes scattered through a stretch left in place (a table of addresses): parked and brought
// back as Diffs, with no Writes there, and the round trip exact; --format 1.0 writes them.
TEST(NearMatch, ScatteredChangesInPlaceTravelAsDiffs) {
  std::mt19937_64 rng(8);
  const Bytes old = structuredBytes(300000, rng);
  Bytes neu = old;
  for (size_t i = 50000; i < 250000; i += 8 + rng() % 40) {
    storeLE(neu.data() + i, loadLE(neu.data() + i, 4) + 0x1000, 4);
  }
  TempDir dir;
  for (const bool diffs : {true, false}) {
    SCOPED_TRACE(diffs ? "1.1" : "1.0");
    Plan plan;
    const Bytes patch = makePatch(old, neu, &plan, diffs);
    const Counts c = countsOf(dir, patch);
    EXPECT_EQ(c.diffs > 0, diffs);
    EXPECT_EQ(c.writes < 20, diffs) << c.writes;
    EXPECT_EQ(plan.parkedBytes > 0, diffs);
    Bytes after;
    EXPECT_EQ(applyPatch(dir, patch, old, &after), Outcome::APPLIED);
    EXPECT_TRUE(after == neu);
    EXPECT_EQ(applyPatch(dir, compressPatch(patch), old, &after), Outcome::APPLIED);
    EXPECT_TRUE(after == neu);
  }
}

// New bytes that merely share a byte with OLD here and there (text rewritten in place, most of
// a moved block replaced) are not near matches: their differences from unrelated old bytes
// compress worse than the bytes themselves, so they go as Writes, and the round trip is exact.
// The share is taken over a whole stretch left in place, and over each window of a moved
// segment.
TEST(NearMatch, MostlyNewBytesGoAsWrites) {
  std::mt19937_64 rng(11);
  const Bytes old = structuredBytes(300000, rng);
  Bytes inPlace = old, moved = old;
  // In place: 60 % of the bytes changed, in short runs.
  for (size_t i = 0; i < inPlace.size(); ++i) {
    if (rng() % 10 < 6) inPlace[i] = uint8_t(inPlace[i] + 1 + rng() % 255);
  }
  // Moved: an insertion shifts the rest, and 60 % of what it shifts is new.
  const Bytes inserted = randomBytes(700, 12);
  moved.insert(moved.begin() + 20000, inserted.begin(), inserted.end());
  for (size_t i = 20700; i < moved.size(); ++i) {
    if (rng() % 10 < 6) moved[i] = uint8_t(moved[i] + 1 + rng() % 255);
  }
  TempDir dir;
  for (const Bytes* neu : {&inPlace, &moved}) {
    SCOPED_TRACE(neu == &inPlace ? "in place" : "moved");
    const Bytes patch = makePatch(old, *neu, nullptr, true);
    const Counts c = countsOf(dir, patch);
    EXPECT_EQ(c.diffBytes, 0) << c.diffs << " Diffs";
    Bytes after;
    EXPECT_EQ(applyPatch(dir, patch, old, &after), Outcome::APPLIED);
    EXPECT_TRUE(after == *neu);
  }
}

// A patch of the pair made with these plan options.
Bytes makePatchWith(const Bytes& old, const Bytes& neu, const PlanOptions& po, Plan* plan) {
  MatchOptions mo;
  mo.threads = 2;
  std::vector<Segment> segments;
  EXPECT_TRUE(findSegments(view(old), view(neu), mo, &segments));
  makePlan(view(old), view(neu), segments, po, plan);
  VectorSink sink;
  EncodeStats stats;
  EXPECT_TRUE(encodePatch(*plan, view(neu), &sink, &stats));
  return sink.bytes;
}

// Whether a Diff of the plan writes any byte of NEW[a, b).
bool diffWritesIn(const Plan& plan, int64_t a, int64_t b) {
  for (const MoveCommand& m : plan.moves) {
    if (m.isDiff() && m.destination < b && a < m.destination + m.length) return true;
  }
  return false;
}

// Whether a literal run of the plan, or a copy inside NEW, lies in NEW[a, b).
bool literalIn(const Plan& plan, int64_t a, int64_t b) {
  for (const LiteralRun& r : plan.literals) {
    if (r.offset < b && a < r.offset + r.length) return true;
  }
  for (const MoveCommand& m : plan.copies) {
    if (m.destination < b && a < m.destination + m.length) return true;
  }
  return false;
}

// One moved segment, decided window by window: where its addresses moved, the differences go in
// Diffs and no Write is left; where a stretch of it was rewritten with new text, those bytes go
// as Writes and no Diff covers them; the Move runs on across both.
TEST(NearMatch, EachWindowOfAMoveGoesTheCheaperWay) {
  std::mt19937_64 rng(21);
  const Bytes old = structuredBytes(400000, rng);
  Bytes neu = old;
  const Bytes inserted = randomBytes(700, 22);
  neu.insert(neu.begin() + 20000, inserted.begin(), inserted.end());
  const char* words[] = {"the ", "table ", "of ", "moved ", "addresses ", "and ", "text "};
  std::vector<std::pair<int64_t, int64_t>> rewritten, shifted;  // NEW stretches [a, b)
  for (int64_t at = 40000; at + 40000 < int64_t(neu.size()); at += 40000) {
    // 16 KiB of new text, then 24 KiB of code whose addresses moved by the insertion.
    for (int64_t i = at; i < at + 16384; ++i) {
      const char* w = words[rng() % 7];
      for (; *w && i < at + 16384; ++w, ++i) neu[size_t(i)] = uint8_t(*w);
      --i;
    }
    rewritten.push_back({at, at + 16384});
    for (int64_t i = at + 16384; i + 4 < at + 40000; i += 8 + int64_t(rng() % 40)) {
      storeLE(neu.data() + i, loadLE(neu.data() + i, 4) + inserted.size(), 4);
    }
    shifted.push_back({at + 16384, at + 40000});
  }
  PlanOptions po;
  po.threads = 2;
  Plan plan;
  const Bytes patch = makePatchWith(old, neu, po, &plan);
  // A window straddles each edge: only the bytes beyond it are held to their form.
  const int64_t margin = po.diffWindow;
  for (auto [a, b] : rewritten) {
    EXPECT_FALSE(diffWritesIn(plan, a + margin, b - margin)) << a;
    EXPECT_TRUE(literalIn(plan, a + margin, b - margin)) << a;
  }
  for (auto [a, b] : shifted) {
    EXPECT_TRUE(diffWritesIn(plan, a + margin, b - margin)) << a;
    EXPECT_FALSE(literalIn(plan, a + margin, b - margin)) << a;
  }
  TempDir dir;
  Bytes after;
  EXPECT_EQ(applyPatch(dir, patch, old, &after), Outcome::APPLIED);
  EXPECT_TRUE(after == neu);
}

// Near matches on a cycle of Moves (two blocks swapped, their addresses changed) that cannot be
// parked: the Move given up leaves its bytes in place, so its windows can no longer go as
// Diffs, and its changed bytes must go as literals after all; the round trip stays exact.
TEST(NearMatch, AGivenUpMoveTakesItsWindowsAlong) {
  std::mt19937_64 rng(31);
  const Bytes a = structuredBytes(100000, rng), b = structuredBytes(100000, rng);
  Bytes old = a, neu = b;
  old.insert(old.end(), b.begin(), b.end());
  neu.insert(neu.end(), a.begin(), a.end());
  for (size_t i = 1000; i + 4 < neu.size(); i += 8 + rng() % 40) {
    storeLE(neu.data() + i, loadLE(neu.data() + i, 4) + 0x100, 4);
  }
  TempDir dir;
  for (const int64_t parkMin : {int64_t(64), int64_t(1) << 40}) {
    SCOPED_TRACE(parkMin);
    PlanOptions po;
    po.threads = 2;
    po.parkMin = parkMin;
    Plan plan;
    const Bytes patch = makePatchWith(old, neu, po, &plan);
    if (parkMin > 64) {
      EXPECT_GT(plan.movesDropped, 0);
    }
    EXPECT_GT(plan.moves.size(), 0u);
    Bytes after;
    EXPECT_EQ(applyPatch(dir, patch, old, &after), Outcome::APPLIED);
    EXPECT_TRUE(after == neu);
  }
}

// The literal runs left outside the stretches that travel as Diffs: cut at their edges.
TEST(NearMatch, LiteralsInsideDiffedStretchesAreDropped) {
  const std::vector<Stretch> stretches = {{100, 200}, {300, 400}};
  struct Row {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> runs, left;  // (offset, length)
  } rows[] = {
      {"apart", {{0, 50}, {250, 10}, {500, 5}}, {{0, 50}, {250, 10}, {500, 5}}},
      {"inside", {{120, 10}, {300, 100}}, {}},
      {"over an edge", {{90, 20}, {390, 20}}, {{90, 10}, {400, 10}}},
      {"over both", {{50, 400}}, {{50, 50}, {200, 100}, {400, 50}}},
      {"touching", {{95, 5}, {200, 100}}, {{95, 5}, {200, 100}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<LiteralRun> literals;
    for (auto [offset, length] : row.runs) literals.push_back(LiteralRun{offset, length});
    dropLiteralsIn(stretches, &literals);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const LiteralRun& r : literals) got.push_back({r.offset, r.length});
    EXPECT_EQ(got, row.left);
  }
}

Result patchmaker(const std::string& args) { return sh(quote(PATCHMAKER_PATH) + " " + args); }

// patchmaker create with and without --format 1.0: inspect names the version and the Diffs,
// verify says the patch applies, and the program makes NEW.
TEST(NearMatch, PatchmakerMakesInspectsAndVerifiesBoth) {
  Bytes old, neu;
  nearMatchPair(&old, &neu);
  TempDir dir;
  writeFile(dir.file("old"), old);
  writeFile(dir.file("new"), neu);
  const std::string base = " " + quote(dir.file("old")) + " " + quote(dir.file("new")) +
                           " --applier " + quote(SELFPATCH_PATH) + " -o ";
  for (const bool diffs : {true, false}) {
    SCOPED_TRACE(diffs ? "1.1" : "1.0");
    const std::string prog = quote(dir.file(diffs ? "prog11" : "prog10"));
    Result c = patchmaker("create" + std::string(diffs ? "" : " --format 1.0") + base + prog);
    ASSERT_EQ(c.code, 0) << c.out;
    EXPECT_EQ(c.out.find(" diffs (") != std::string::npos, diffs) << c.out;
    Result i = patchmaker("inspect " + prog);
    EXPECT_EQ(i.code, 0) << i.out;
    EXPECT_NE(i.out.find(diffs ? "version: 1.1.0" : "version: 1.0.0"), std::string::npos) << i.out;
    EXPECT_EQ(i.out.find(", Diff ") != std::string::npos, diffs) << i.out;
    Result l = patchmaker("inspect --commands " + prog);
    EXPECT_EQ(l.out.find(" Diff ") != std::string::npos, diffs) << l.out.substr(0, 2000);
    writeFile(dir.file("target"), old);
    Result v = patchmaker("verify " + prog + " " + quote(dir.file("target")));
    EXPECT_EQ(v.code, 0) << v.out;
    Result a = sh(prog + " " + quote(dir.file("target")));
    EXPECT_EQ(a.code, 0) << a.out;
    EXPECT_TRUE(readFile(dir.file("target")) == neu);
  }
  EXPECT_NE(patchmaker("create --format 1.2" + base + quote(dir.file("x"))).code, 0);
}

// The pairs of make-pairs.sh, when this machine has them (CI has none): the program made by
// patchmaker turns each OLD into its NEW.
TEST(NearMatch, RealPairsRoundTrip) {
  const std::string root = "/tmp/selfpatch-pairs/";
  int found = 0;
  for (const char* pair : {"libcrypto", "libmergedlo", "office-data"}) {
    struct stat st;
    const std::string old = root + pair + "/old", neu = root + pair + "/new";
    if (stat(old.c_str(), &st) != 0 || stat(neu.c_str(), &st) != 0) continue;
    ++found;
    SCOPED_TRACE(pair);
    TempDir dir;
    const std::string prog = quote(dir.file("prog")), target = quote(dir.file("target"));
    Result c = patchmaker("create -q -j 4 --applier " + quote(SELFPATCH_PATH) + " " + quote(old) +
                          " " + quote(neu) + " -o " + prog);
    ASSERT_EQ(c.code, 0) << c.out;
    ASSERT_EQ(sh("cp " + quote(old) + " " + target).code, 0);
    Result a = sh(prog + " " + target);
    EXPECT_EQ(a.code, 0) << a.out;
    EXPECT_EQ(sh("cmp " + quote(neu) + " " + target).code, 0);
  }
  if (found == 0) GTEST_SKIP() << "no pairs in " << root << " (bench/compare.sh makes them)";
}

}  // namespace
}  // namespace selfpatch::test
