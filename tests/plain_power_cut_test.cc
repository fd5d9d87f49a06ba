// Power cuts through the real applier on patches without the extension block, which keep no
// journal: a run is cut after each of its changes in turn, the cut keeps all, none, a prefix,
// a random subset or all but a torn last write of what was not synced, and the rerun may refuse
// the file it finds but never report success over one that is not the new file. The held byte is
// what keeps a half-patched file from passing for a patched one, so it must reach the disk after
// every write before it and before every write after it, and its final value only after all of
// the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/patch_applier.h"
#include "power_cut_sim.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

struct PlainCase {
  const char* name;
  Bytes oldFile, newFile, patch;  // patch: in its carrier
  // Some byte of the head regions is one no command writes, and is held: once it is held, a
  // rerun refuses the file. Otherwise the rerun writes the byte again, applies the whole patch
  // over what a stop left, as the format's applier does, and only the head Checks decide; then
  // only a "patched" over a wrong file is the held byte's fault.
  bool untouchedHeldByte = true;
};

// The patch the release carries, at 8 MiB: the held byte lies in a head region no command
// changes, so it is held before the first change.
PlainCase deliveredShape() {
  PlainCase c{"delivered shape, 8 MiB", randomBytes(8 << 20, 3), {}, {}};
  std::vector<std::pair<int64_t, int64_t>> regions;
  PatchBuilder cmds = releaseShapedCommands(8 << 20, &regions);
  c.patch = carrier(withChecks(c.oldFile, cmds, regions, &c.newFile).build());
  return c;
}

// Writes only, one inside the head region; the rest spread over the file, growing it at the
// end. A run that fails can put the held byte back (a rerun redoes every Write).
PlainCase writesOnly() {
  PlainCase c{"Writes only", randomBytes(300 * 1024, 4), {}, {}};
  PatchBuilder cmds;
  cmds.writeAt(1100, randomBytes(20, 5));
  for (int i = 0; i < 200; ++i) {
    cmds.writeAt(uint64_t(4000 + i * 1543), randomBytes(size_t(30 + i % 90), 100 + i));
  }
  cmds.writeAt(310 * 1024, randomBytes(3000, 6));
  cmds.end();
  c.patch = carrier(withChecks(c.oldFile, cmds, {{1000, 256}}, &c.newFile).build());
  return c;
}

// The first head region is all the first Move's destination, so the byte is held after that
// Move; the second lies in what the shift moves, which a rerun over its result would copy
// wrongly, and the third only the last Write completes.
PlainCase heldAfterAMove() {
  PlainCase c{"held after a Move", randomBytes(400 * 1024, 7), {}, {}, false};
  PatchBuilder cmds;
  cmds.move(0, 40000, 30000);
  cmds.move(100000, 130000, 200000);  // a shift: a rerun over its result copies other bytes
  for (int i = 0; i < 150; ++i) {
    cmds.writeAt(uint64_t(80000 + i * 2011), randomBytes(size_t(20 + i % 70), 300 + i));
  }
  cmds.fill(5000, 9000, 0x5A);
  cmds.writeAt(390000, randomBytes(256, 8));
  cmds.end();
  c.patch =
      carrier(withChecks(c.oldFile, cmds, {{50000, 256}, {200000, 256}, {390000, 256}}, &c.newFile)
                  .build());
  return c;
}

// The disk with the target's n-th write failing once (a full disk), the machine running on.
class FailingWriteDisk : public SimDisk {
 public:
  FailingWriteDisk(std::string target, int64_t failAt)
      : target_(std::move(target)), failAt_(failAt) {}
  std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                   SystemError* error) override {
    std::unique_ptr<File> f = SimDisk::openTarget(path, lock, error);
    if (f && path == target_) return std::make_unique<Failing>(std::move(f), this);
    return f;
  }

 private:
  class Failing final : public FileLayer {
   public:
    Failing(std::unique_ptr<File> f, FailingWriteDisk* disk)
        : FileLayer(*f), owned_(std::move(f)), disk_(disk) {}
    bool writeAt(int64_t offset, const void* buf, size_t n) override {
      return disk_->writes_++ != disk_->failAt_ && FileLayer::writeAt(offset, buf, n);
    }

   private:
    std::unique_ptr<File> owned_;
    FailingWriteDisk* disk_;
  };
  std::string target_;
  int64_t failAt_, writes_ = 0;
};

class PlainPowerCut : public ::testing::Test {
 protected:
  using Outcome = PatchApplier::Outcome;
  Outcome run(SimDisk& disk, const PlainCase& c) {
    writeFile(patchPath_, c.patch);
    PatchApplier applier;
    applier.setTargetPath(targetPath_.c_str());
    applier.setPatchPath(patchPath_.c_str());
    applier.setEnv(&disk);
    applier.run();
    return applier.outcome();
  }

  // Reruns on what a cut left; counts the outcome. True unless it reported success over a file
  // that is not the new one.
  struct Tally {
    int reruns = 0, completed = 0, wrongPatched = 0, wrongApplied = 0;
  };
  bool rerun(SimDisk& after, const PlainCase& c, Tally* t) {
    const Outcome o = run(after, c);
    const bool right = after.content(targetPath_) == c.newFile;
    ++t->reruns;
    t->completed += right && (o == Outcome::APPLIED || o == Outcome::ALREADY_PATCHED);
    t->wrongPatched += !right && o == Outcome::ALREADY_PATCHED;
    t->wrongApplied += !right && o == Outcome::APPLIED;
    if (right) return true;
    return o != Outcome::ALREADY_PATCHED && (o != Outcome::APPLIED || !c.untouchedHeldByte);
  }

  TempDir dir_;
  const std::string targetPath_ = dir_.file("target"), patchPath_ = dir_.file("update");
};

// Every change of a short run; of a long one the first and last few, where the held byte is
// written, and a spread between. The suites under the sanitizers ask for fewer
// (SELFPATCH_CUT_POINTS): what they add to the native run does not depend on the point.
std::vector<int64_t> cutPoints(int64_t total) {
  const char* asked = getenv("SELFPATCH_CUT_POINTS");
  const int64_t whole = asked ? std::max(1, atoi(asked)) : 300;
  const int64_t ends = total <= whole ? total : std::min<int64_t>(16, whole / 8);
  const int64_t spread = std::max<int64_t>(1, total / std::clamp<int64_t>(whole / 4, 1, 32));
  std::vector<int64_t> points;
  for (int64_t p = 0; p < total; ++p) {
    if (p < ends || p >= total - ends || p % spread == 0) points.push_back(p);
  }
  return points;
}

const CutKeeps EVERY_KEEPING[] = {CutKeeps::ALL, CutKeeps::NONE, CutKeeps::PREFIX, CutKeeps::SUBSET,
                                  CutKeeps::TORN_LAST};

// One row per patch: a cut after every change of its run, every way of keeping.
TEST_F(PlainPowerCut, NoSuccessOverAWrongFileAfterACutAtAnyChange) {
  for (const PlainCase& c : {deliveredShape(), writesOnly(), heldAfterAMove()}) {
    SimDisk whole;
    whole.put(targetPath_, c.oldFile);
    ASSERT_EQ(run(whole, c), Outcome::APPLIED) << c.name;
    ASSERT_TRUE(whole.content(targetPath_) == c.newFile) << c.name;
    const int64_t total = whole.changes();
    Tally t;
    for (int64_t point : cutPoints(total)) {
      for (CutKeeps keeps : EVERY_KEEPING) {
        for (uint64_t seed = 0; seed < (keeps == CutKeeps::SUBSET ? 4u : 1u); ++seed) {
          SimDisk disk(point);
          disk.put(targetPath_, c.oldFile);
          EXPECT_EQ(run(disk, c), Outcome::WRITE_FAILED)
              << c.name << ": the run was not cut after " << point;
          SimDisk after = disk.afterCut(keeps, uint64_t(point) * 17 + seed);
          EXPECT_TRUE(rerun(after, c, &t))
              << c.name << ", cut after " << point << " of " << total << " changes, "
              << cutKeepsName(keeps) << " kept: success over a wrong file";
        }
      }
    }
    printf(
        "%-24s %3lld changes: %4d reruns, %4d completed; over a wrong file %d patched, %d "
        "applied\n",
        c.name, (long long)total, t.reruns, t.completed, t.wrongPatched, t.wrongApplied);
  }
}

// A run failing at one of its writes (a full disk) puts the held byte back only where a rerun
// redoes all it did; a power cut afterwards must not keep that byte without the writes before it.
TEST_F(PlainPowerCut, AFailedRunThenACutLeavesNoFileThatPassesForPatched) {
  for (const PlainCase& c : {writesOnly(), heldAfterAMove()}) {
    Tally t;
    for (int64_t failAt = 0;; ++failAt) {
      FailingWriteDisk disk(targetPath_, failAt);
      disk.put(targetPath_, c.oldFile);
      if (run(disk, c) == Outcome::APPLIED) break;  // past the last write
      for (CutKeeps keeps : EVERY_KEEPING) {
        SimDisk after = disk.afterCut(keeps, uint64_t(failAt) * 29 + 1);
        EXPECT_TRUE(rerun(after, c, &t))
            << c.name << ", write " << failAt << " failed, " << cutKeepsName(keeps)
            << " kept: success over a wrong file";
      }
    }
    EXPECT_GT(t.reruns, 0) << c.name << ": no write failed";
    printf(
        "%-24s after a failed write: %4d reruns, %4d completed; over a wrong file %d patched, %d "
        "applied\n",
        c.name, t.reruns, t.completed, t.wrongPatched, t.wrongApplied);
  }
}

}  // namespace
}  // namespace selfpatch::test
