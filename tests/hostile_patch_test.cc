// Patches made to break the reader: wrong magic or version; footers pointing before the file,
// into the header or the footer itself; bodies cut short or running into the footer; operands
// outside the data model and at the 2^63 edge; Check lengths with bits above the low 32; Moves
// reading entirely past the end; Diffs in a patch of a version without them, with reserved
// forms, cut short, onto their own source, longer than the working buffer, past 2^63 - 1, and
// reading past the end. Each ends with its message, the target as the row says, and no
// crash (the asan preset runs this too, the Windows suite too).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "engine/patch_applier.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

constexpr uint64_t TOP = uint64_t(1) << 63;
constexpr uint64_t MAX = TOP - 1;

void putLE(Bytes* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(uint8_t(v >> (8 * i)));
}

// The patch with its footer replaced by `length`.
Bytes withFooter(Bytes patch, uint64_t length) {
  patch.resize(patch.size() - FOOTER_SIZE);
  putLE(&patch, length);
  return patch;
}

// The patch without the n bytes before its footer, the footer telling the new length.
Bytes cutBy(Bytes patch, size_t n) {
  patch.erase(patch.end() - FOOTER_SIZE - n, patch.end() - FOOTER_SIZE);
  return withFooter(patch, patch.size());
}

TEST(HostilePatchTest, EachGetsItsMessageAndTheTargetAsExpected) {
  TempDir dir;
  const std::string t = dir.file("target.bin"), pf = dir.file("patch.exe");
  const Bytes before = randomBytes(4096, 17);
  const std::string notSupported = "ERROR: not support patch file " + pf + "\n\n";
  const std::string damaged = "ERROR: damaged patch file " + pf + "\n\n";
  const std::string mismatch = "ERROR: " + t + " does not match this patch\n\n";

  const Bytes good = PatchBuilder().writeAt(10, {0xEE}).end().build();
  Bytes patched = before;
  patched[10] = 0xEE;
  auto withVersion = [&](uint8_t a, uint8_t b, uint8_t c) {
    return carrier(PatchBuilder().version(a, b, c).writeAt(10, {0xEE}).end().build());
  };
  Bytes badMagic = withVersion(1, 0, 0);
  badMagic[100] ^= 1;  // the first byte of the magic, after the program image
  Bytes longFooter = withVersion(1, 0, 0);
  longFooter[longFooter.size() - 8] = 0xFF;
  longFooter[longFooter.size() - 3] = 0x01;

  // A header whose last bytes are also the footer: L = 17 or 21 starts the patch inside what
  // the footer occupies, so the body ends before it begins.
  auto overlapping = [](uint64_t length) {
    Bytes p = randomBytes(100, 3);  // program image
    Bytes head{0x33, 0x50, 0x53, 0x00, 1, 0, 0, 0};
    Bytes tail = head;
    tail.resize(length - FOOTER_SIZE, 0);
    p.insert(p.end(), tail.begin(), tail.end());
    putLE(&p, length);
    return p;
  };

  // A Write whose data ends exactly where the footer starts, with no End; L = 256 makes the
  // footer's first byte 0x00, which must not be taken for End.
  Bytes intoFooter = PatchBuilder().write(0x10, 10, randomBytes(229, 4)).build();
  // The same with the last data byte gone: the count now reaches one byte into the footer.
  Bytes intoFooterByOne = PatchBuilder().write(0x10, 10, randomBytes(30, 5)).build();
  intoFooterByOne.erase(intoFooterByOne.end() - FOOTER_SIZE - 1);
  intoFooterByOne = withFooter(intoFooterByOne, intoFooterByOne.size());

  Bytes zeroHead(100, 0);  // what a Move from past the end leaves at [0, 100)
  Bytes fromPastEnd = before;
  std::copy(zeroHead.begin(), zeroHead.end(), fromPastEnd.begin());
  Bytes grownWithZeros = before;
  grownWithZeros.resize(23000, 0);

  // Diffs: a 1.1.0 patch's Write at 10, then the Diff under test.
  auto diffPatch = [](const std::function<void(PatchBuilder&)>& add) {
    PatchBuilder p;
    p.version(1, 1, 0).writeAt(10, {0xEE});
    add(p);
    return carrier(p.end().build());
  };
  const Bytes d100 = randomBytes(100, 21);
  Bytes diffFromPastEnd = patched;  // zeros plus the differences
  std::copy(d100.begin(), d100.end(), diffFromPastEnd.begin() + 200);
  Bytes diffGrown = patched;  // 4096 bytes, then zeros, then bytes 0..99 each plus d
  diffGrown.resize(6000, 0);
  for (size_t i = 0; i < 100; ++i) diffGrown[5900 + i] = uint8_t(patched[i] + d100[i]);
  const Bytes overLong = Bytes(size_t(DIFF_LENGTH_MAX) + 1, 1);

  struct Row {
    const char* name;
    Bytes file;  // the whole patch file
    std::string message;
    Outcome outcome;
    std::optional<Bytes> after = std::nullopt;  // the target afterwards, when it changes
  } rows[] = {
      // Magic and version.
      {"version 1.0.1", withVersion(1, 0, 1), "ERROR: not support patch file version 1.0.1\n\n",
       Outcome::UNSUPPORTED},
      {"version 2.0.0", withVersion(2, 0, 0), "ERROR: not support patch file version 2.0.0\n\n",
       Outcome::UNSUPPORTED},
      {"version 255.255.255", withVersion(255, 255, 255),
       "ERROR: not support patch file version 255.255.255\n\n", Outcome::UNSUPPORTED},
      {"version 1.1.1", withVersion(1, 1, 1), "ERROR: not support patch file version 1.1.1\n\n",
       Outcome::UNSUPPORTED},
      {"version 1.2.0", withVersion(1, 2, 0), "ERROR: not support patch file version 1.2.0\n\n",
       Outcome::UNSUPPORTED},
      {"version 1.1.0 with the commands of 1.0.0", withVersion(1, 1, 0), "", Outcome::APPLIED,
       patched},
      {"bad magic", badMagic, notSupported, Outcome::UNSUPPORTED},
      // Where the footer points.
      {"footer longer than the file", longFooter, notSupported, Outcome::UNSUPPORTED},
      {"empty patch file", {}, notSupported, Outcome::UNSUPPORTED},
      {"patch file shorter than the footer",
       {0x33, 0x50, 0x53, 0x00, 1},
       notSupported,
       Outcome::UNSUPPORTED},
      {"L = 0: the header would start at the end", withFooter(carrier(good), 0), notSupported,
       Outcome::UNSUPPORTED},
      {"L = 8: the header would be the footer", withFooter(carrier(good), 8), notSupported,
       Outcome::UNSUPPORTED},
      {"L one byte before the file", withFooter(good, good.size() + 1), notSupported,
       Outcome::UNSUPPORTED},
      {"L = 2^63", withFooter(carrier(good), TOP), notSupported, Outcome::UNSUPPORTED},
      {"L = 2^64 - 1", withFooter(carrier(good), ~uint64_t(0)), notSupported, Outcome::UNSUPPORTED},
      {"L = the whole file, no program image", good, "", Outcome::APPLIED, patched},
      {"L = 17: header overlapping the footer", overlapping(17), damaged, Outcome::DAMAGED},
      {"L = 21: header overlapping the footer", overlapping(21), damaged, Outcome::DAMAGED},
      {"L smaller than header and footer", carrier(cutBy(PatchBuilder().build(), 0)), damaged,
       Outcome::DAMAGED},
      // Bodies cut short or reaching the footer.
      {"no End", carrier(cutBy(good, 1)), damaged, Outcome::DAMAGED},
      {"Write data cut short", carrier(cutBy(PatchBuilder().writeAt(10, Bytes(40, 1)).build(), 20)),
       damaged, Outcome::DAMAGED},
      {"Move operands cut short", carrier(cutBy(PatchBuilder().move(1, 2, 3).build(), 5)), damaged,
       Outcome::DAMAGED},
      {"head Check cut short", carrier(cutBy(PatchBuilder().checkOf(before, 0, 16).build(), 10)),
       damaged, Outcome::DAMAGED},
      {"Write data ending exactly at the footer, no End", carrier(intoFooter), damaged,
       Outcome::DAMAGED},
      {"Write data reaching one byte into the footer", carrier(intoFooterByOne), damaged,
       Outcome::DAMAGED},
      // Operands outside the data model: a negative offset or length, an end past 2^63 - 1.
      {"absolute Write offset with the top bit set",
       carrier(PatchBuilder().writeAt(10, {0xEE}).write(0x16, TOP, {1}).end().build()), damaged,
       Outcome::DAMAGED},
      {"relative Write before byte 0",
       carrier(PatchBuilder().writeAt(10, {0xEE}).write(0x1E, uint64_t(-12), {1}).end().build()),
       damaged, Outcome::DAMAGED},
      {"Move source with the top bit set", carrier(PatchBuilder().move(TOP, 0, 1).end().build()),
       damaged, Outcome::DAMAGED},
      {"Move destination with the top bit set",
       carrier(PatchBuilder().move(0, TOP + 5, 1).end().build()), damaged, Outcome::DAMAGED},
      {"Move end past 2^63", carrier(PatchBuilder().move(0, TOP - 2, 10).end().build()), damaged,
       Outcome::DAMAGED},
      {"no-op Moves whose lengths add up past 2^63",
       carrier(PatchBuilder().move(5, 5, MAX - 10).move(7, 7, MAX - 10).end().build()), "",
       Outcome::APPLIED},
      {"Fill offset with the top bit set", carrier(PatchBuilder().fill(TOP, 1, 0).end().build()),
       damaged, Outcome::DAMAGED},
      {"Resize length with the top bit set", carrier(PatchBuilder().resize(TOP).end().build()),
       damaged, Outcome::DAMAGED},
      {"later Check offset with the top bit set",
       carrier(PatchBuilder().writeAt(10, {0xEE}).check(TOP, 1, {}).end().build()), damaged,
       Outcome::DAMAGED},
      {"absolute Write at 2^63 - 1", carrier(PatchBuilder().write(0x16, MAX, {1}).end().build()),
       damaged, Outcome::DAMAGED},
      {"absolute Write of 2 bytes at 2^63 - 2",
       carrier(PatchBuilder().write(0x16, MAX - 1, {1, 2}).end().build()), damaged,
       Outcome::DAMAGED},
      {"relative Write of 2^63 - 1 from position 11",
       carrier(PatchBuilder().writeAt(10, {1}).write(0x1E, MAX, {1}).end().build()), damaged,
       Outcome::DAMAGED},
      {"relative Write of -2^63",
       carrier(PatchBuilder().writeAt(10, {1}).write(0x1E, TOP, {1}).end().build()), damaged,
       Outcome::DAMAGED},
      {"Fill at 2^63 - 1 of 2", carrier(PatchBuilder().fill(MAX, 2, 0).end().build()), damaged,
       Outcome::DAMAGED},
      {"Fill at 1 of 2^63 - 1", carrier(PatchBuilder().fill(1, MAX, 0).end().build()), damaged,
       Outcome::DAMAGED},
      {"Move from 2^63 - 1", carrier(PatchBuilder().move(MAX, 0, 2).end().build()), damaged,
       Outcome::DAMAGED},
      {"Move of 2^63 - 1 to 1", carrier(PatchBuilder().move(0, 1, MAX).end().build()), damaged,
       Outcome::DAMAGED},
      {"later Check at 2^63 - 1 of 2",
       carrier(PatchBuilder().writeAt(10, {1}).check(MAX, 2, {}).end().build()), damaged,
       Outcome::DAMAGED},
      {"head Check at 2^63 - 1 of 2^32 - 1",
       carrier(PatchBuilder().check(MAX, 0xFFFFFFFF, {}).writeAt(10, {1}).end().build()), damaged,
       Outcome::DAMAGED},
      // Diffs: only in 1.1.0, only of the documented forms, inside the data model.
      {"Diff in a 1.0.0 patch, after a Write",
       carrier(PatchBuilder().writeAt(10, {0xEE}).diff(0, 200, d100).end().build()),
       "ERROR: unknown patch command 05\n\n", Outcome::UNKNOWN_COMMAND},
      {"Diff in a 0.9.0 patch",
       carrier(PatchBuilder().version(0, 9, 0).diff(0, 200, d100).end().build()),
       "ERROR: unknown patch command 05\n\n", Outcome::UNKNOWN_COMMAND},
      {"Diff with a reserved form bit",
       diffPatch([&](PatchBuilder& p) { p.diffForm(0x40, 200, -200, 99, d100); }),
       "ERROR: unknown patch command 05\n\n", Outcome::UNKNOWN_COMMAND},
      {"Diff with the reserved length width",
       diffPatch([&](PatchBuilder& p) { p.diffForm(0x30, 200, -200, 99, Bytes(4, 0)); }),
       "ERROR: unknown patch command 05\n\n", Outcome::UNKNOWN_COMMAND},
      {"Diff without its form byte, at the footer",
       carrier(PatchBuilder().version(1, 1, 0).writeAt(10, {0xEE}).raw({0x05}).build()), damaged,
       Outcome::DAMAGED},
      {"Diff differences cut short",
       carrier(cutBy(PatchBuilder().version(1, 1, 0).diff(0, 200, d100).build(), 1)), damaged,
       Outcome::DAMAGED},
      {"Diff operands cut short",
       carrier(cutBy(PatchBuilder().version(1, 1, 0).diffForm(0x2F, 0, 0, 0, {}).build(), 2)),
       damaged, Outcome::DAMAGED},
      {"Diff onto its own source",
       diffPatch([&](PatchBuilder& p) { p.diffForm(0x00, 200, 0, 99, d100); }), damaged,
       Outcome::DAMAGED},
      {"Diff one byte longer than the working buffer",
       diffPatch([&](PatchBuilder& p) { p.diff(0, 4096, overLong); }), damaged, Outcome::DAMAGED},
      {"Diff destination with the top bit set",
       diffPatch([&](PatchBuilder& p) { p.diffForm(0x0F, TOP, 1, 99, d100); }), damaged,
       Outcome::DAMAGED},
      {"Diff reaching past 2^63 - 1",
       diffPatch([&](PatchBuilder& p) { p.diffForm(0x0F, MAX - 50, -1000, 99, d100); }), damaged,
       Outcome::DAMAGED},
      {"Diff source past 2^63 - 1",
       diffPatch([&](PatchBuilder& p) { p.diffForm(0x0F, TOP / 2, int64_t(MAX), 99, d100); }),
       damaged, Outcome::DAMAGED},
      {"Diff source before byte 0",
       diffPatch([&](PatchBuilder& p) { p.diffForm(0x00, 10, -20, 99, d100); }), damaged,
       Outcome::DAMAGED},
      {"Diff from past the end: zeros plus the differences",
       diffPatch([&](PatchBuilder& p) { p.diff(100000, 200, d100); }), "", Outcome::APPLIED,
       diffFromPastEnd},
      {"Diff past the end grows the target with zeros",
       diffPatch([&](PatchBuilder& p) { p.diff(0, 5900, d100); }), "", Outcome::APPLIED, diffGrown},
      // Check lengths: only the low 32 bits count.
      {"head Check of 2^32 - 1 on a small target",
       carrier(PatchBuilder().check(0, 0xFFFFFFFF, {}).writeAt(10, {0xEE}).end().build()), mismatch,
       Outcome::MISMATCH},
      {"head Check of 2^32 + 16 hashes 16 bytes",
       carrier(PatchBuilder()
                   .check(0, (uint64_t(1) << 32) + 16, sha256(before.data(), 16))
                   .raw({0xFF})
                   .build()),
       "ERROR: " + t + " was already patched\n\n", Outcome::ALREADY_PATCHED},
      // Moves whose source lies wholly past the end read zeros, and the prediction knows it.
      {"Move from past the end, Check expecting zeros",
       carrier(PatchBuilder().checkOf(fromPastEnd, 0, 100).move(10000, 0, 100).end().build()), "",
       Outcome::APPLIED, fromPastEnd},
      {"Move from past the end, Check expecting the old bytes",
       carrier(PatchBuilder()
                   .check(0, 100, sha256("x", 1))
                   .checkOf(before, 0, 100)
                   .move(10000, 0, 100)
                   .end()
                   .build()),
       mismatch, Outcome::MISMATCH},
      {"Move toward the end from past the end grows with zeros",
       carrier(PatchBuilder()
                   .checkOf(grownWithZeros, 19990, 3010)
                   .move(5000, 20000, 3000)
                   .end()
                   .build()),
       "", Outcome::APPLIED, grownWithZeros},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(t, before);
    writeFile(pf, row.file);
    AppliedRun r = runApplier(t, pf);
    EXPECT_EQ(r.out, row.message);
    EXPECT_EQ(r.outcome, row.outcome);
    EXPECT_EQ(r.ok, row.outcome == Outcome::APPLIED || row.outcome == Outcome::ALREADY_PATCHED);
    EXPECT_TRUE(readFile(t) == row.after.value_or(before));
  }
}

}  // namespace
}  // namespace selfpatch::test
