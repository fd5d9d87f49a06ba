// Power cuts and kills during a resumable apply, through the File seam: a model of the apply
// loop (the one the resume driver's contract asks of the applier) runs a patch on a simulated
// disk, is cut after every n-th change, and runs again on what the cut left. With syncs the
// rerun must finish to the new file at every point and under every way the cut can keep the
// unsynced writes; without them, when the process is stopped (every write kept). Never may a
// wrong file pass as done.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/resume/resume.h"
#include "power_cut_sim.h"
#include "resume_model.h"
#include "test_support.h"

namespace selfpatch::test {
namespace {

// Like the delivered patch: long overlapping Moves (undo steps toward the end, plain and undo
// steps toward the start), then many small Writes over what they moved, a Fill and growth.
Scenario deliveredShape() {
  const Bytes old = randomBytes(600 * 1024, 1);
  PatchBuilder p;
  p.move(0, 3000, 500000);         // shift 3000 < 32 KiB: undo steps
  p.move(200000, 150000, 380000);  // shift 50000 > 32 KiB: 8 plain steps
  p.move(40000, 30000, 100000);    // shift 10000, 10 steps > 8: undo steps toward the start
  for (int i = 0; i < 400; ++i) {
    p.writeAt(uint64_t((i * 7919) % 640000), randomBytes(size_t(50 + i % 200), 100 + i));
  }
  p.fill(100000, 70000, 0xAB);
  p.writeAt(700000, randomBytes(3000, 7));  // grows, with a gap of zeros
  p.end();
  return makeScenario(old, p);
}

// Re-execution hazards between commands: a Move reads bytes a Write made and a later Write
// changes them; a Move reads bytes past the end (zeros) that a later Write then fills; a Resize
// cuts bytes a Move read, once after the cache has written everything out (so that only the
// log's copy of the cut bytes stands between the cut and a wrong rerun).
Scenario crossCommandHazards() {
  const Bytes old = randomBytes(300 * 1024, 2);
  PatchBuilder p;
  p.writeAt(1000, randomBytes(5000, 10));
  p.move(1000, 200000, 20000);
  p.writeAt(3000, randomBytes(4000, 11));
  p.move(290000, 100000, 30000);  // its last 12,800 bytes lie past the end: zeros
  p.writeAt(310000, randomBytes(6000, 12));
  p.move(250000, 20000, 8000);
  p.resize(251000);
  p.writeAt(60000, randomBytes(60000, 13));
  p.move(9000, 10000, 240000);  // one byte short of the shift: undo steps
  p.resize(260000);
  p.writeAt(251000, randomBytes(9000, 14));
  p.move(190000, 0, 70000);  // long enough to go straight to the file
  p.resize(255000);
  p.end();
  return makeScenario(old, p);
}

// Near matches as the maker sends them (a 1.1.0 patch): Diffs overlapping their own source both
// ways, in undo and in plain steps, one reading what a Write made and one reading past the end,
// with Writes over what they made and growth, and a stretch parked and brought back.
Scenario nearMatches() {
  const Bytes old = randomBytes(600 * 1024, 4);
  PatchBuilder p;
  p.version(1, 1, 0);
  auto mostlyZero = [](size_t n, uint64_t seed) {
    Bytes d = randomBytes(n, seed);
    for (size_t i = 0; i < n; ++i) d[i] = i % 61 == 0 ? d[i] : 0;
    return d;
  };
  p.diff(0, 3000, mostlyZero(400000, 20));         // shift 3000: undo steps toward the end
  p.diff(450000, 400000, mostlyZero(150000, 21));  // shift 50000: plain steps toward the start
  p.writeAt(500000, randomBytes(4000, 22));
  p.diff(500000, 100000, mostlyZero(20000, 23));  // reads the Write's bytes
  p.writeAt(510000, randomBytes(8000, 24));       // then changes them
  p.diff(590000, 200000, mostlyZero(30000, 25));  // its last 15,600 bytes past the end: zeros
  p.diff(40000, 30000, mostlyZero(100000, 26));   // shift 10000, 10 steps: undo steps
  p.writeAt(620000, randomBytes(3000, 27));       // grows, with a gap of zeros
  // A stretch changed in place: parked past the end and brought back as a Diff, then the
  // target cut back.
  p.move(520000, 700000, 60000);
  p.diff(700000, 520000, mostlyZero(60000, 28));
  p.resize(623000);
  p.end();
  return makeScenario(old, p);
}

// Copies longer than the log's buffer: a long Move over bytes a Move read, then a Write over
// part of it, and a Move in undo steps whose overwritten source goes to the log; the log is
// given room for them.
Scenario longCopies() {
  const Bytes old = randomBytes(600 * 1024, 3);
  PatchBuilder p;
  p.move(0, 300000, 200000);
  p.move(250000, 0, 200000);  // overwrites the first Move's source: a 200,000-byte copy
  p.writeAt(100000, randomBytes(3000, 15));
  p.move(510000, 500000, 100000);  // 10 steps of its shift, more than 8: an undo step, logged
  p.move(120000, 560000, 40000);
  p.writeAt(300000, randomBytes(50000, 16));  // over the second Move's source
  p.writeAt(600000, randomBytes(60000, 17));  // grows
  p.end();
  return makeScenario(old, p);
}

// The edges of planned windows (halves of 4 KiB with smallSteps): a Move that overlaps itself
// by less than half a half goes in chunks with its overwritten source copied; a Move over bytes
// a Write made in the same window, then a Write over what it read; a cut of bytes a Move read,
// then growth through the cut region by a Move past the end and its zero gap; and a Move that
// overlaps itself by far more than the log holds, in undo steps of its own.
Scenario windowEdges() {
  const Bytes old = randomBytes(256 * 1024, 5);
  PatchBuilder p;
  p.move(10000, 10500, 1500);
  p.writeAt(20000, randomBytes(2000, 20));
  p.move(19000, 60000, 3000);
  p.writeAt(20500, randomBytes(1000, 21));
  p.move(100000, 50000, 2000);
  p.resize(101000);
  p.move(0, 101500, 4000);  // past the end: a gap of zeros from 101,000
  p.writeAt(101200, randomBytes(100, 22));
  p.move(5000, 5100, 90000);  // 900 plain steps, more than 8: undo steps of 64 KiB
  p.move(150000 - 50000, 230000, 30000);
  p.writeAt(40000, randomBytes(9000, 23));
  p.end();
  return makeScenario(old, p);
}

// More write ranges than a window keeps apart: 9,000 Writes of a byte, 8 bytes apart, over bytes
// a Move read before them, then a Move of that region: the window joins the ranges and copies
// the bytes between them, which nothing writes.
Scenario scatteredWrites() {
  const Bytes old = randomBytes(200 * 1024, 6);
  PatchBuilder p;
  p.move(10000, 120000, 40000);
  for (int i = 0; i < 9000; ++i) p.writeAt(uint64_t(10003 + 8 * i), randomBytes(1, uint64_t(i)));
  p.move(20000, 150000, 30000);
  p.end();
  return makeScenario(old, p);
}

ResumeOptions roomForLongCopies() {
  ResumeOptions o = smallSteps(true);
  o.logCapacity = 1 << 20;
  o.logShare = 1;
  o.policy.undoStep = 256 * 1024;  // an undo step long enough to go straight to the file
  return o;
}

int64_t changesOfFullRun(const Scenario& s, ResumeOptions options) {
  SimDisk disk;
  disk.put(TARGET, s.oldFile);
  EXPECT_EQ(modelRun(disk, s, options), RunEnd::APPLIED);
  EXPECT_EQ(disk.content(TARGET), s.newFile);
  return disk.changes();
}

// Cuts a fresh run after `point` changes; the disk the cut leaves.
SimDisk cutAt(const Scenario& s, ResumeOptions options, int64_t point, CutKeeps keeps,
              uint64_t seed) {
  SimDisk disk(point);
  disk.put(TARGET, s.oldFile);
  modelRun(disk, s, options);
  return disk.afterCut(keeps, seed);
}

void expectEveryCutFinishes(const Scenario& s, ResumeOptions options,
                            const std::vector<CutKeeps>& modes) {
  const int64_t total = changesOfFullRun(s, options);
  // Enough changes for the cuts to fall between many of them (the cache joins neighbouring
  // writes, so a scenario of thousands of Writes may reach the disk in a few dozen changes).
  ASSERT_GT(total, 12);
  // Every point here; the suites under Wine and the sanitizers ask for a spread of fewer
  // (SELFPATCH_CUT_POINTS): what they add to the native run does not depend on the point.
  const char* points = getenv("SELFPATCH_CUT_POINTS");
  const int64_t stride = std::max<int64_t>(1, total / (points ? atoi(points) : 400));
  int failures = 0;
  for (int64_t point = 0; point <= total && failures < 5; point += stride) {
    for (CutKeeps keeps : modes) {
      SimDisk after = cutAt(s, options, point, keeps, uint64_t(point) * 31 + 7);
      const RunEnd end = modelRun(after, s, options);
      if (end != RunEnd::APPLIED && end != RunEnd::ALREADY_PATCHED) {
        ADD_FAILURE() << "cut after " << point << " of " << total << " changes, "
                      << cutKeepsName(keeps) << " kept: the rerun ended " << runEndName(end);
        ++failures;
      } else if (after.content(TARGET) != s.newFile) {
        ADD_FAILURE() << "cut after " << point << ": done over a wrong file";
        ++failures;
      }
    }
  }
}

const std::vector<CutKeeps> EVERY_CUT = {CutKeeps::ALL, CutKeeps::NONE, CutKeeps::PREFIX,
                                         CutKeeps::SUBSET, CutKeeps::TORN_LAST};

TEST(PowerCut, SyncedRunsFinishAfterEveryCut) {
  for (const Scenario& s :
       {deliveredShape(), crossCommandHazards(), windowEdges(), nearMatches()}) {
    expectEveryCutFinishes(s, smallSteps(true), EVERY_CUT);
  }
}

TEST(PowerCut, LongCopiesInTheLogFinishAfterEveryCut) {
  expectEveryCutFinishes(longCopies(), roomForLongCopies(), EVERY_CUT);
  expectEveryCutFinishes(scatteredWrites(), roomForLongCopies(), EVERY_CUT);
}

// The rerun restores the stopped run's whole log, however small a log it would keep itself.
TEST(PowerCut, ARerunWithASmallerLogRestoresTheStoppedRunsWholeLog) {
  const Scenario s = longCopies();
  const ResumeOptions first = roomForLongCopies();
  ResumeOptions rerun = first;
  rerun.logCapacity = LOG_MIN_CAPACITY;
  const int64_t total = changesOfFullRun(s, first);
  for (int64_t point = 0; point <= total; point += std::max<int64_t>(1, total / 200)) {
    SimDisk after = cutAt(s, first, point, CutKeeps::ALL, 0);
    const RunEnd end = modelRun(after, s, rerun);
    EXPECT_TRUE(end == RunEnd::APPLIED || end == RunEnd::ALREADY_PATCHED)
        << "cut after " << point << ": " << runEndName(end);
    EXPECT_EQ(after.content(TARGET), s.newFile) << "cut after " << point;
  }
}

TEST(PowerCut, UnsyncedRunsFinishAfterTheProcessIsStopped) {
  for (const Scenario& s :
       {deliveredShape(), crossCommandHazards(), windowEdges(), nearMatches()}) {
    expectEveryCutFinishes(s, smallSteps(false), {CutKeeps::ALL});
  }
}

// Without syncs a power cut may lose writes a record covers: the rerun may then refuse, but it
// never ends with the wrong file passing as done (the new-file check stands in for it here).
TEST(PowerCut, UnsyncedRunsNeverPassAWrongFile) {
  const Scenario s = deliveredShape();
  const int64_t total = changesOfFullRun(s, smallSteps(false));
  for (int64_t point = 0; point <= total; point += std::max<int64_t>(1, total / 60)) {
    for (CutKeeps keeps : {CutKeeps::NONE, CutKeeps::SUBSET, CutKeeps::TORN_LAST}) {
      SimDisk after = cutAt(s, smallSteps(false), point, keeps, uint64_t(point));
      const RunEnd end = modelRun(after, s, smallSteps(false));
      if (end == RunEnd::APPLIED || end == RunEnd::ALREADY_PATCHED) {
        EXPECT_EQ(after.content(TARGET), s.newFile) << "point " << point;
      }
    }
  }
}

// A cut during the resumed run, then another rerun.
TEST(PowerCut, CutsDuringTheResumeAreResumedToo) {
  const Scenario s = deliveredShape();
  const ResumeOptions options = smallSteps(true);
  const int64_t total = changesOfFullRun(s, options);
  for (int64_t point = total / 7; point < total; point += total / 7) {
    SimDisk first = cutAt(s, options, point, CutKeeps::SUBSET, uint64_t(point));
    for (int64_t second : {int64_t(1), int64_t(3), int64_t(20), int64_t(60)}) {
      SimDisk again = first.afterCut(CutKeeps::ALL, 0);  // a copy
      SimDisk cutAgain(second);
      // The second run gets the state of the first cut, with a cut of its own.
      for (const std::string& path : {TARGET, s.journal()}) {
        if (again.exists(path)) cutAgain.put(path, again.content(path));
      }
      if (modelRun(cutAgain, s, options) == RunEnd::APPLIED) continue;  // done before the cut
      SimDisk last = cutAgain.afterCut(CutKeeps::TORN_LAST, uint64_t(second));
      const RunEnd end = modelRun(last, s, options);
      EXPECT_TRUE(end == RunEnd::APPLIED || end == RunEnd::ALREADY_PATCHED)
          << "first cut " << point << ", second " << second << ": " << runEndName(end);
      EXPECT_EQ(last.content(TARGET), s.newFile);
    }
  }
}

// After a finished run no journal is left; one left by a cut just before its removal goes
// when the file is found patched.
TEST(PowerCut, NoJournalIsLeftBehind) {
  const Scenario s = deliveredShape();
  const std::string journal = s.journal();
  SimDisk disk;
  disk.put(TARGET, s.oldFile);
  ASSERT_EQ(modelRun(disk, s, smallSteps(true)), RunEnd::APPLIED);
  EXPECT_FALSE(disk.exists(journal));
  disk.put(journal, Bytes(100, 1));
  EXPECT_EQ(modelRun(disk, s, smallSteps(true)), RunEnd::ALREADY_PATCHED);
  EXPECT_FALSE(disk.exists(journal));
}

}  // namespace
}  // namespace selfpatch::test
