// Round trips: a patch made from OLD and NEW, applied in place to OLD by the engine's applier,
// must give NEW byte for byte, then count NEW as already patched; and so must the same patch
// carried compressed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "maker/diff/mapped_file.h"
#include "maker/emit/output.h"
#include "tests/maker/maker_support.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

// One random edit of the kinds that updates make.
void edit(Bytes* f, std::mt19937_64& rng) {
  size_t n = f->size();
  auto pos = [&] { return n == 0 ? 0 : size_t(rng() % (n + 1)); };
  auto span = [&](size_t max) { return size_t(1 + rng() % std::max<size_t>(1, max)); };
  switch (rng() % 9) {
    case 0: {  // insertion
      Bytes r = randomBytes(span(3000), rng());
      f->insert(f->begin() + long(pos()), r.begin(), r.end());
      break;
    }
    case 1: {  // deletion
      size_t a = pos(), len = std::min(n - a, span(n / 3 + 1));
      f->erase(f->begin() + long(a), f->begin() + long(a + len));
      break;
    }
    case 2: {  // swap two blocks
      if (n < 4) break;
      size_t a = rng() % (n / 2), b = n / 2 + rng() % (n / 2);
      size_t len = std::min({span(n / 4), b - a, n - b});
      std::swap_ranges(f->begin() + long(a), f->begin() + long(a + len), f->begin() + long(b));
      break;
    }
    case 3:  // rotation
      if (n > 0) std::rotate(f->begin(), f->begin() + long(rng() % n), f->end());
      break;
    case 4: {  // scattered small changes, as relocated addresses in code
      if (n == 0) break;
      size_t a = rng() % n, b = std::min(n, a + span(20000));
      for (size_t i = a; i < b; i += 1 + rng() % 40) (*f)[i] ^= uint8_t(1 + rng() % 255);
      break;
    }
    case 5: {  // growth
      Bytes r = randomBytes(span(5000), rng());
      f->insert(f->end(), r.begin(), r.end());
      break;
    }
    case 6:  // shrinking
      f->resize(n - std::min(n, span(n / 2 + 1)));
      break;
    case 7: {  // a run of zeros written over or into the file
      size_t a = pos(), len = span(6000);
      if (rng() % 2) {
        f->insert(f->begin() + long(a), len, 0);
      } else {
        std::fill(f->begin() + long(a), f->begin() + long(std::min(n, a + len)), 0);
      }
      break;
    }
    case 8: {  // a copy of an earlier block elsewhere
      if (n < 2) break;
      size_t a = rng() % n, len = std::min(n - a, span(4000));
      Bytes copy(f->begin() + long(a), f->begin() + long(a + len));
      f->insert(f->begin() + long(pos()), copy.begin(), copy.end());
      break;
    }
  }
}

// Returns the plan and the patch's length for checks on how it was made.
size_t expectRoundTrip(const Bytes& old, const Bytes& neu, const std::string& what,
                       Plan* planOut = nullptr) {
  SCOPED_TRACE(what);
  TempDir dir;
  Plan plan;
  Bytes patch = makePatch(old, neu, &plan);
  if (planOut) *planOut = plan;
  Bytes after;
  Outcome o = applyPatch(dir, patch, old, &after);
  EXPECT_EQ(o, Outcome::APPLIED);
  EXPECT_EQ(after.size(), neu.size());
  EXPECT_TRUE(after == neu);
  // Applied a second time it finds the work done (or, without head Checks, changes nothing).
  o = applyPatch(dir, patch, neu, &after);
  EXPECT_EQ(o, plan.checks.empty() ? Outcome::APPLIED : Outcome::ALREADY_PATCHED);
  EXPECT_TRUE(after == neu);
  o = applyPatch(dir, compressPatch(patch), old, &after);
  EXPECT_EQ(o, Outcome::APPLIED);
  EXPECT_TRUE(after == neu);
  return patch.size();
}

TEST(RoundTrip, SeededRandomEdits) {
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    std::mt19937_64 rng(seed);
    size_t size = seed % 10 == 0 ? rng() % 300 : rng() % 200000;
    Bytes old = structuredBytes(size, rng);
    Bytes neu = old;
    int edits = 1 + int(rng() % 5);
    for (int i = 0; i < edits; ++i) edit(&neu, rng);
    expectRoundTrip(old, neu, "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

TEST(RoundTrip, EdgePairs) {
  std::mt19937_64 rng(7);
  Bytes some = structuredBytes(50000, rng);
  Bytes half(some.begin(), some.begin() + 25000);
  Bytes rotated = some;
  std::rotate(rotated.begin(), rotated.begin() + 20000, rotated.end());
  struct Case {
    const char* name;
    Bytes old, neu;
  } cases[] = {
      {"identical", some, some},
      {"empty NEW", some, {}},
      {"empty OLD", {}, some},
      {"both empty", {}, {}},
      {"one byte each", {1}, {2}},
      {"NEW a prefix of OLD", some, half},
      {"OLD a prefix of NEW", half, some},
      {"rotation", some, rotated},
      {"all zeros to data", Bytes(50000, 0), some},
      {"data to all zeros", some, Bytes(70000, 0)},
      {"unrelated", randomBytes(30000, 1), randomBytes(40000, 2)},
  };
  for (const Case& c : cases) expectRoundTrip(c.old, c.neu, c.name);
}

// Blocks of several MiB: Moves longer than the applier's 1 MiB buffer, overlapping their own
// destination, and a swap whose read/write cycle has to be broken.
TEST(RoundTrip, LargeBlocks) {
  std::mt19937_64 rng(11);
  Bytes old = structuredBytes(6 << 20, rng);
  Bytes shifted = old;
  Bytes ins = randomBytes(777, 3);
  shifted.insert(shifted.begin() + 1000, ins.begin(), ins.end());
  shifted.erase(shifted.begin() + (4 << 20), shifted.begin() + (4 << 20) + 5000);
  Bytes swapped = old;
  std::swap_ranges(swapped.begin(), swapped.begin() + (2 << 20), swapped.begin() + (3 << 20));
  expectRoundTrip(old, shifted, "shifted both ways");
  // The two blocks read each other's place: one is parked past the end instead of being sent
  // as literal bytes, so the patch stays small.
  Plan plan;
  size_t size = expectRoundTrip(old, swapped, "swapped blocks", &plan);
  EXPECT_GE(plan.movesParked, 1);
  EXPECT_LT(size, 100000u);
}

// Content new in NEW that NEW repeats: the repeat is copied from the first occurrence once
// the Writes have placed it, instead of being sent twice.
TEST(RoundTrip, RepeatsInsideNewAreCopied) {
  Bytes old = randomBytes(20000, 31);
  Bytes fresh = randomBytes(5000, 32);
  Bytes neu = old;
  neu.insert(neu.end(), fresh.begin(), fresh.end());
  neu.insert(neu.begin() + 7000, fresh.begin(), fresh.end());
  Plan plan;
  size_t size = expectRoundTrip(old, neu, "repeat", &plan);
  EXPECT_GE(plan.copies.size(), 1u);
  EXPECT_LT(size, 6000u);
}

TEST(RoundTrip, IdenticalFilesGiveTheSmallestPatch) {
  Bytes f = randomBytes(10000, 5);
  Plan plan;
  Bytes patch = makePatch(f, f, &plan);
  EXPECT_TRUE(plan.identical());
  EXPECT_EQ(patch.size(), MIN_PATCH_LENGTH);
}

// A wrong file is refused untouched; this needs head Checks that carry bytes over from OLD.
TEST(RoundTrip, WrongFileIsRefused) {
  std::mt19937_64 rng(3);
  Bytes old = structuredBytes(300000, rng);
  Bytes neu = old;
  for (int i = 0; i < 6; ++i) edit(&neu, rng);
  Bytes patch = makePatch(old, neu);
  TempDir dir;
  Bytes wrong = old;
  for (size_t i = 0; i < wrong.size(); i += 97) wrong[i] ^= 0x5A;
  Bytes after;
  EXPECT_EQ(applyPatch(dir, patch, wrong, &after), Outcome::MISMATCH);
  EXPECT_TRUE(after == wrong);
}

// Offsets past 4 GiB on sparse files: OLD and NEW are mostly holes, with data and edits past
// the 4 GiB line.
class SparseFile {
 public:
  SparseFile(const std::string& path, int64_t size) : path_(path) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  void put(int64_t at, const Bytes& data) {
    int fd = open(path_.c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), at), ssize_t(data.size()));
    close(fd);
  }

 private:
  std::string path_;
};

// Run once with the patch written plain, once compressed.
class SparseRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(SparseRoundTrip, FilesPastFourGiB) {
  TempDir dir;
  const int64_t G4 = int64_t(4) << 30;
  Bytes a = randomBytes(300000, 21), b = randomBytes(200000, 22);
  std::string oldPath = dir.file("old"), newPath = dir.file("new"), patchPath = dir.file("patch");
  SparseFile old(oldPath, G4 + (1 << 20));
  old.put(G4 - 100000, a);
  old.put(G4 + 500000, b);
  // NEW: the second block moved back by 1234 bytes, a few changes in the first, 64 KiB longer.
  SparseFile neu(newPath, G4 + (1 << 20) + 65536);
  Bytes a2 = a;
  for (size_t i = 0; i < a2.size(); i += 5000) a2[i] ^= 1;
  neu.put(G4 - 100000, a2);
  neu.put(G4 + 500000 - 1234, b);
  {
    MappedFile o, n;
    std::string error;
    ASSERT_TRUE(o.open(oldPath.c_str(), &error)) << error;
    ASSERT_TRUE(n.open(newPath.c_str(), &error)) << error;
    ByteView ov{o.data(), o.size()}, nv{n.data(), n.size()};
    std::vector<Segment> segments;
    MatchOptions mo;
    ASSERT_TRUE(findSegments(ov, nv, mo, &segments));
    Plan plan;
    makePlan(ov, nv, segments, PlanOptions(), &plan);
    EncodeStats stats;
    CompressOptions co;
    co.frameSize = 256;  // the patch is under 1 KiB
    co.level = 3;
    CompressStats packed;
    OutputOptions oo;
    oo.compress = GetParam() ? &co : nullptr;
    ASSERT_TRUE(writeOutput(patchPath.c_str(), plan, nv, oo, &stats, &packed, &error)) << error;
    EXPECT_LT(stats.length, 100000u) << stats.length;
    if (GetParam()) {
      EXPECT_GE(packed.frames, 2u);
    }
    EXPECT_GE(plan.moves.size(), 1u);
  }
  // The applier works on OLD itself, which is then compared with NEW where they hold data.
  PatchApplier applier;
  applier.setTargetPath(oldPath.c_str());
  applier.setPatchPath(patchPath.c_str());
  ASSERT_TRUE(applier.run());
  std::fflush(stdout);
  EXPECT_EQ(applier.container().compressed, GetParam());
  struct stat st;
  ASSERT_EQ(stat(oldPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, G4 + (1 << 20) + 65536);
  int fo = open(oldPath.c_str(), O_RDONLY), fn = open(newPath.c_str(), O_RDONLY);
  EXPECT_GE(lseek(fo, 0, SEEK_DATA), G4 - (1 << 20));  // still sparse below the edits
  const int64_t from = G4 - (1 << 20);
  Bytes x(size_t(st.st_size - from)), y(x.size());
  EXPECT_EQ(pread(fo, x.data(), x.size(), from), ssize_t(x.size()));
  EXPECT_EQ(pread(fn, y.data(), y.size(), from), ssize_t(y.size()));
  close(fo);
  close(fn);
  EXPECT_TRUE(x == y);
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, SparseRoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Compressed" : "Plain";
                         });

}  // namespace
}  // namespace selfpatch::test
