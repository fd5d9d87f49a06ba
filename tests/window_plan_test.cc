// The windows a resumable apply plans ahead: what each command reads and writes, which bytes a
// window copies before it runs, where it ends, and Moves too long for the log.
#include "engine/resume/window_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "power_cut_sim.h"
#include "test_support.h"

namespace selfpatch::test {
namespace {

// A patch of these commands, read through a reader of its own.
class PlannedPatch {
 public:
  explicit PlannedPatch(PatchBuilder p) {
    p.end();
    disk_.put("patch", carrier(p.build()));
    file_ = disk_.open("patch");
    PatchHeader header;
    EXPECT_EQ(locatePatch(&file_, &where_, &header, nullptr), LocateStatus::LOCATED);
    reader_ = std::make_unique<PatchReader>(*file_, where_);
  }
  // The window from the first command over a target of `length` bytes.
  bool plan(WindowPlanner* planner, int64_t length, const WindowLimits& limits) {
    bool valid = false;
    EXPECT_TRUE(
        planner->plan(*reader_, where_.bodyStart, 0, TargetModel{0, length}, limits, &valid));
    return valid;
  }
  // The offset of the n-th command (0 the first) in the patch file.
  int64_t commandAt(int n) {
    EXPECT_TRUE(reader_->rewind());
    Command cmd;
    for (int i = 0; i <= n; ++i) EXPECT_TRUE(reader_->next(&cmd, nullptr));
    return cmd.at;
  }

 private:
  SimDisk disk_;
  std::unique_ptr<File> file_;
  PatchLocation where_;
  std::unique_ptr<PatchReader> reader_;
};

std::vector<Span> copiesOf(const WindowPlanner& planner) {
  std::vector<Span> out;
  planner.forEachCopy([&out](Span s) { out.push_back(s); });
  return out;
}

const WindowLimits ROOMY{1 << 20, 64 << 20, MovePolicy{64 * 1024, 8}};

TEST(WindowPlan, WhatEachCommandReadsAndWrites) {
  const TargetModel before{0, 1000};
  struct Row {
    const char* name;
    Command cmd;
    Span reads, writes;
  } rows[] = {
      {"move apart", Command::block(CMD_MOVE, 0, 500, 100), {0, 100}, {500, 600}},
      {"move past the end grows from the end",
       Command::block(CMD_MOVE, 0, 1500, 100),
       {0, 100},
       {1000, 1600}},
      {"move reading past the end", Command::block(CMD_MOVE, 950, 0, 100), {950, 1050}, {0, 100}},
      {"move in place copies nothing", Command::block(CMD_MOVE, 10, 10, 100), {}, {}},
      {"fill", Command::block(CMD_FILL, 100, 50), {}, {100, 150}},
      {"resize cuts", Command::block(CMD_RESIZE, 600), {}, {600, 1000}},
      {"resize grows", Command::block(CMD_RESIZE, 1200), {}, {1000, 1200}},
      {"check", Command::block(CMD_CHECK, 0, 256), {}, {}},
  };
  for (const Row& r : rows) {
    const Effect e = effectOf(r.cmd, before);
    EXPECT_EQ(e.reads.size(), r.reads.size()) << r.name;
    EXPECT_EQ(e.writes.size(), r.writes.size()) << r.name;
    if (!r.reads.empty()) {
      EXPECT_EQ(e.reads.begin, r.reads.begin) << r.name;
    }
    if (!r.writes.empty()) {
      EXPECT_EQ(e.writes.begin, r.writes.begin) << r.name;
    }
  }
}

// Ranges added in any order, overlapping, touching or apart, come out merged, in order, and
// their gaps are the bytes none covers: against a byte map of the same ranges.
TEST(WindowPlan, WriteRangesMergeInAnyOrder) {
  SpanSet set;
  set.clear();
  std::vector<bool> model(40000, false);
  uint64_t x = 7;
  auto next = [&x] { return x = x * 6364136223846793005u + 1442695040888963407u; };
  for (int i = 0; i < 5000; ++i) {
    // Mostly ascending, every third one anywhere.
    const int64_t begin = i % 3 == 0 ? int64_t(next() >> 40) % 39000 : i * 7;
    const Span s{begin, begin + 1 + int64_t(next() >> 60)};
    set.add(s);
    for (int64_t b = s.begin; b < s.end; ++b) model[size_t(b)] = true;
  }
  std::vector<bool> got(40000, false);
  int64_t lastEnd = -1;
  set.forEach([&](Span s) {
    EXPECT_GT(s.begin, lastEnd) << "ranges apart and in order";
    lastEnd = s.end;
    for (int64_t b = s.begin; b < s.end; ++b) got[size_t(b)] = true;
  });
  EXPECT_TRUE(got == model);
  std::vector<bool> gaps(40000, true);
  set.forEachGap(0, 40000, [&](Span s) {
    for (int64_t b = s.begin; b < s.end; ++b) gaps[size_t(b)] = false;
  });
  EXPECT_TRUE(gaps == model);
}

// A range that comes late (before the last one kept) joins the kept ranges it overlaps or touches
// on either side, the one just before where it goes included.
TEST(WindowPlan, ALateRangeJoinsItsNeighbours) {
  struct Row {
    const char* name;
    std::vector<Span> added;
    std::vector<Span> merged;
  } rows[] = {
      {"over the gap between two", {{0, 10}, {20, 30}, {5, 25}}, {{0, 30}}},
      {"touching the one before", {{0, 10}, {20, 30}, {10, 12}}, {{0, 12}, {20, 30}}},
      {"touching the one after",
       {{0, 10}, {20, 30}, {40, 50}, {15, 20}},
       {{0, 10}, {15, 30}, {40, 50}}},
      {"inside the one before", {{0, 10}, {20, 30}, {2, 3}}, {{0, 10}, {20, 30}}},
      {"two late, apart",
       {{0, 10}, {20, 30}, {40, 50}, {32, 35}, {12, 14}},
       {{0, 10}, {12, 14}, {20, 30}, {32, 35}, {40, 50}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpanSet set;
    set.clear();
    for (Span s : row.added) set.add(s);
    std::vector<Span> got;
    set.forEach([&got](Span s) { got.push_back(s); });
    ASSERT_EQ(got.size(), row.merged.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].begin, row.merged[i].begin) << i;
      EXPECT_EQ(got[i].end, row.merged[i].end) << i;
    }
  }
}

// Only bytes the window both reads and overwrites are copied, whichever comes first, at most to
// the granule the read touches; bytes past the start length never are.
TEST(WindowPlan, CopiesAreTheBytesTheWindowReadsAndOverwrites) {
  PatchBuilder p;
  p.writeAt(20000, randomBytes(300, 1));  // written, then read by the Move: a copy
  p.move(20000, 40000, 1000);             // reads [20000, 21000)
  p.writeAt(20600, randomBytes(100, 2));  // over bytes the Move read: a copy
  p.writeAt(30000, randomBytes(100, 3));  // read by nothing: no copy
  p.move(60000, 70000, 500);              // reads past the end (zeros), writes past it
  p.writeAt(60100, randomBytes(50, 4));   // past the start length: no copy
  PlannedPatch patch(p);
  WindowPlanner planner;
  ASSERT_TRUE(patch.plan(&planner, 50000, ROOMY));
  EXPECT_EQ(planner.window().endAt, INT64_MAX) << "one window to the End";
  const std::vector<Span> copies = copiesOf(planner);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].begin, 20000);
  EXPECT_EQ(copies[0].end, 20300);
  EXPECT_EQ(copies[1].begin, 20600);
  EXPECT_EQ(copies[1].end, 20700);
  EXPECT_EQ(planner.window().largestLength, 70500);
}

// A window ends before the command whose copies would not fit a log half, and before the one
// that would pass its bytes written; it never ends empty, and never at a command that writes
// nothing (the loop shows the journal only those).
TEST(WindowPlan, AWindowEndsWhereItsLimitsWouldBreak) {
  PatchBuilder p;
  for (int i = 0; i < 40; ++i) {
    p.move(uint64_t(i) * 4096, 400000 + uint64_t(i) * 4096, 1024);
    p.check(0, 0, Digest{});
    p.writeAt(uint64_t(i) * 4096, randomBytes(1024, uint64_t(i)));  // over what the Move read
  }
  PlannedPatch patch(p);
  WindowPlanner planner;
  ASSERT_TRUE(patch.plan(&planner, 600000, WindowLimits{8 * 1024, 64 << 20, ROOMY.policy}));
  const Window& w = planner.window();
  EXPECT_LE(planner.copyBytes(), 8 * 1024);
  EXPECT_GT(planner.copyBytes(), 4 * 1024) << "the half is filled, not left mostly empty";
  // Seven Writes' copies fit, the eighth's not: it ends there, at none of the Checks.
  EXPECT_EQ(w.endAt, patch.commandAt(3 * 7 + 2));
  EXPECT_EQ(w.endDone, 0);

  ASSERT_TRUE(patch.plan(&planner, 600000, WindowLimits{1 << 20, 5000, ROOMY.policy}));
  EXPECT_LE(planner.window().written, 5000);
  EXPECT_EQ(planner.window().endAt, patch.commandAt(3 * 2));
  ASSERT_TRUE(patch.plan(&planner, 600000, WindowLimits{0, 64 << 20, ROOMY.policy}));
  EXPECT_EQ(planner.window().endAt, patch.commandAt(2)) << "no log: no copy at all";
}

// Past the most write ranges a window keeps, the closest are joined and the bytes between them
// copied: the window still rewrites (or restores) every byte it covers.
TEST(WindowPlan, ScatteredWritesAreJoinedAndTheirGapsCopied) {
  // A quarter more ranges than a window keeps, 8 bytes apart.
  const int n = int(WINDOW_SPANS_MAX + WINDOW_SPANS_MAX / 4);
  PatchBuilder p;
  for (int i = 0; i < n; ++i) p.writeAt(uint64_t(100 + 10 * i), randomBytes(2, uint64_t(i)));
  PlannedPatch patch(p);
  WindowPlanner planner;
  ASSERT_TRUE(patch.plan(&planner, 100 + 10 * n + 1000, ROOMY));
  EXPECT_EQ(planner.window().endAt, INT64_MAX);
  EXPECT_LE(planner.writes().count(), WINDOW_SPANS_MAX);
  int64_t covered = 0;
  planner.writes().forEach([&](Span s) { covered += s.size(); });
  int64_t copied = 0;
  for (Span s : copiesOf(planner)) copied += s.size();
  EXPECT_GT(covered, 2 * n) << "gaps joined";
  EXPECT_GE(copied, covered - 2 * n) << "every joined gap is copied";
  EXPECT_EQ(planner.window().written, 2 * n);
}

// The joins take the closest gaps first, in steps of 16 bytes and half as much again each time,
// and stop at the first step that leaves at most three quarters of the bound: gaps of 20 bytes
// go at the step of 24, those of 30 at the step of 36 only when needed, those of 1,000 never.
TEST(WindowPlan, JoinsTakeTheClosestGapsUntilUnderTheBound) {
  struct Row {
    const char* name;
    int (*gapAfter)(int i);  // bytes between write i and the next
    int64_t ranges;          // left after the join
    int64_t closestLeft;     // the shortest gap left
  } rows[] = {
      {"the 20s leave exactly three quarters",
       [](int i) { return i % 4 == 0 || i == 1 ? 20
                          : i % 4 == 1         ? 30
                                               : 1000; },
       int64_t(WINDOW_SPANS_MAX / 4 * 3), 30},
      {"one more range: the 30s go too",
       [](int i) { return i % 4 == 0   ? 20
                          : i % 4 == 1 ? 30
                                       : 1000; },
       int64_t(WINDOW_SPANS_MAX / 2 + 1), 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One range past the bound: the last write makes the join.
    const int n = int(WINDOW_SPANS_MAX) + 1;
    PatchBuilder p;
    uint64_t at = 100;
    for (int i = 0; i < n; ++i) {
      p.writeAt(at, randomBytes(2, uint64_t(i)));
      at += 2 + uint64_t(row.gapAfter(i));
    }
    PlannedPatch patch(p);
    WindowPlanner planner;
    ASSERT_TRUE(patch.plan(&planner, int64_t(at) + 1000, WindowLimits{64 << 20, 64 << 20, {}}));
    EXPECT_EQ(planner.window().endAt, INT64_MAX);
    int64_t ranges = 0, closest = INT64_MAX, last = -1;
    planner.writes().forEach([&](Span s) {
      ++ranges;
      if (last >= 0) closest = std::min(closest, s.begin - last);
      last = s.end;
    });
    EXPECT_EQ(ranges, row.ranges);
    EXPECT_EQ(closest, row.closestLeft);
  }
}

// A Move that overlaps itself by more than half a log half runs in the steps of its plan, a
// window each, its overwritten source in the undo area; a shorter overlap goes in chunks that
// windows may end between.
TEST(WindowPlan, MovesTooLongForTheLogGoInStepsOfTheirOwn) {
  {
    PatchBuilder p;
    p.move(1000, 1100, 300000);  // shift 100, 3,000 plain steps > 8: undo steps of 64 KiB
    PlannedPatch patch(p);
    WindowPlanner planner;
    ASSERT_TRUE(patch.plan(&planner, 400000, WindowLimits{16 * 1024, 64 << 20, ROOMY.policy}));
    const Window& w = planner.window();
    EXPECT_TRUE(w.ownStep);
    EXPECT_EQ(w.endAt, patch.commandAt(0));
    EXPECT_EQ(w.endDone, 64 * 1024);
    EXPECT_EQ(w.undo.size(), 64 * 1024 - 100);
    EXPECT_TRUE(copiesOf(planner).empty()) << "the undo area holds them, not the log";
  }
  {
    PatchBuilder p;
    p.writeAt(10, randomBytes(10, 1));
    p.move(1000, 1100, 300000);
    PlannedPatch patch(p);
    WindowPlanner planner;
    ASSERT_TRUE(patch.plan(&planner, 400000, WindowLimits{16 * 1024, 64 << 20, ROOMY.policy}));
    EXPECT_EQ(planner.window().endAt, patch.commandAt(1)) << "the step's window starts at it";
    EXPECT_EQ(planner.window().endDone, 0);
  }
  {
    PatchBuilder p;
    p.move(1000, 1100, 6000);  // overlaps by 5,900 bytes, at most half of a 16 KiB half
    PlannedPatch patch(p);
    WindowPlanner planner;
    ASSERT_TRUE(patch.plan(&planner, 400000, WindowLimits{16 * 1024, 64 << 20, ROOMY.policy}));
    EXPECT_FALSE(planner.window().ownStep);
    EXPECT_EQ(planner.window().endAt, INT64_MAX);
    // A redo of a chunk reads its source again: what the Move overwrote of it, [1100, 7000),
    // goes to the log, widened to the granules read (128 bytes: the last ends at 7,040).
    const std::vector<Span> copies = copiesOf(planner);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].begin, 1100);
    EXPECT_EQ(copies[0].end, 7040);
  }
}

}  // namespace
}  // namespace selfpatch::test
