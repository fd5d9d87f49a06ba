// Power cuts through the real applier: PatchApplier runs a patch with the extension block on a
// target of the simulated disk (its Env) with the journal on that disk too, is cut after
// every n-th change, and runs again on what the cut left. With syncs the rerun completes at
// every point whichever unsynced writes the cut kept; without them it completes when the
// process was stopped (every write kept). Never may a run succeed over a wrong file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/patch/extension_reader.h"
#include "engine/patch_applier.h"
#include "power_cut_sim.h"
#include "resume_model.h"
#include "tests/extension_support.h"
#include "tests/run_applier.h"

namespace selfpatch::test {
namespace {

class ApplierPowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    // Head Checks over bytes the Moves and Writes change, so that a run starts past them; Moves
    // and Diffs in undo and plain steps both ways, Writes over moved bytes, a Fill and growth.
    old_ = randomBytes(500 * 1024, 11);
    PatchBuilder cmds;
    cmds.move(0, 3000, 400000);         // shift 3000: undo steps toward the end
    cmds.move(200000, 150000, 300000);  // shift 50000: plain steps toward the start
    for (int i = 0; i < 300; ++i) {
      cmds.writeAt(uint64_t((i * 7919) % 520000), randomBytes(size_t(40 + i % 150), 50 + i));
    }
    cmds.move(30000, 20000, 90000);  // shift 10000, 9 steps: undo steps toward the start
    // Near matches of a 1.1.0 patch: Diffs overlapping their source both ways, run in the
    // steps of a Move.
    Bytes d = randomBytes(150000, 9);
    for (size_t i = 0; i < d.size(); ++i) d[i] = i % 53 == 0 ? d[i] : 0;
    cmds.diff(300000, 302000, d);                                    // shift 2000: undo steps
    cmds.diff(240000, 190000, Bytes(d.begin(), d.begin() + 90000));  // plain steps
    cmds.fill(90000, 60000, 0xCD);
    cmds.writeAt(560000, randomBytes(2000, 8));  // grows, with a gap of zeros
    cmds.end();
    PatchBuilder p = withChecks(old_, cmds, {{1000, 256}, {300000, 256}}, &new_);
    p.version(1, 1, 0);
    writeFile(patchPath_, carrier(withBlock(p.build(), old_, new_, 64 * 1024)));
  }

  // One run of the program's applier on the disk's target.
  AppliedRun run(SimDisk& disk, const ResumeOptions& options) {
    PatchApplier applier;
    applier.setTargetPath(targetPath_.c_str());
    applier.setPatchPath(patchPath_.c_str());
    applier.setEnv(&disk);
    applier.setResumeOptions(options);
    const bool ok = applier.run();
    std::string out;
    for (const Message& m : applier.messages()) out.append(m.begin(), m.end());
    return {ok, applier.outcome(), out};
  }

  // Cuts a fresh run after `point` changes; the disk the cut leaves.
  SimDisk cutAt(const ResumeOptions& options, int64_t point, CutKeeps keeps, uint64_t seed,
                bool* finished) {
    SimDisk disk(point);
    disk.put(targetPath_, old_);
    const AppliedRun first = run(disk, options);
    *finished = first.ok;
    if (first.ok) {
      EXPECT_TRUE(disk.content(targetPath_) == new_) << "success over a wrong file";
    }
    return disk.afterCut(keeps, seed);
  }

  int64_t changesOfAFullRun(const ResumeOptions& options) {
    SimDisk disk;
    disk.put(targetPath_, old_);
    const AppliedRun r = run(disk, options);
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_TRUE(disk.content(targetPath_) == new_);
    EXPECT_FALSE(disk.exists(journalPathOf()));
    return disk.changes();
  }

  std::string journalPathOf() {
    SimDisk disk;
    disk.put("p", readFile(patchPath_));
    auto f = disk.open("p");
    PatchLocation where;
    PatchHeader header;
    ExtensionBlock block;
    EXPECT_EQ(locatePatch(&f, &where, &header, nullptr), LocateStatus::LOCATED);
    EXPECT_EQ(readExtensionBlock(*f, where, &block), ExtensionStatus::FOUND);
    return journalPath(targetPath_.c_str(), block.patchDigest).c_str();
  }

  // Every point (or SELFPATCH_CUT_POINTS of them) and every way of keeping: the rerun must
  // complete with the new file and no journal left; `mustComplete` false only asks that a
  // success is over the new file.
  void everyCut(const ResumeOptions& options, const std::vector<CutKeeps>& modes,
                bool mustComplete) {
    const int64_t total = changesOfAFullRun(options);
    ASSERT_GT(total, 20);
    const char* points = getenv("SELFPATCH_CUT_POINTS");
    const int64_t stride = std::max<int64_t>(1, total / (points ? atoi(points) : 150));
    const std::string journal = journalPathOf();
    int failures = 0, completed = 0;
    for (int64_t point = 0; point <= total && failures < 5; point += stride) {
      for (CutKeeps keeps : modes) {
        bool finished = false;
        SimDisk after = cutAt(options, point, keeps, uint64_t(point) * 31 + 7, &finished);
        const AppliedRun again = run(after, options);
        const bool right = after.content(targetPath_) == new_;
        if (again.ok && !right) {
          ADD_FAILURE() << "cut after " << point << ", " << cutKeepsName(keeps)
                        << " kept: success over a wrong file";
          ++failures;
        } else if (mustComplete && (!again.ok || after.exists(journal))) {
          ADD_FAILURE() << "cut after " << point << " of " << total << " changes, "
                        << cutKeepsName(keeps) << " kept: the rerun said " << again.out
                        << (after.exists(journal) ? " and left its journal" : "");
          ++failures;
        }
        completed += again.ok;
      }
    }
    printf("%lld changes in a full run; %d reruns completed\n", (long long)total, completed);
  }

  TempDir dir_;
  const std::string targetPath_ = dir_.file("target"), patchPath_ = dir_.file("update");
  Bytes old_, new_;
};

TEST_F(ApplierPowerCut, SyncedRunsCompleteAfterEveryCut) {
  everyCut(smallSteps(true),
           {CutKeeps::ALL, CutKeeps::NONE, CutKeeps::PREFIX, CutKeeps::SUBSET, CutKeeps::TORN_LAST},
           true);
}

TEST_F(ApplierPowerCut, UnsyncedRunsCompleteAfterTheProcessIsStopped) {
  everyCut(smallSteps(false), {CutKeeps::ALL}, true);
}

TEST_F(ApplierPowerCut, UnsyncedRunsNeverPassAWrongFile) {
  everyCut(smallSteps(false), {CutKeeps::NONE, CutKeeps::SUBSET, CutKeeps::TORN_LAST}, false);
}

// The process stopped at a change while the machine runs on (what it wrote still unsynced), a
// rerun cut by a power cut at one of its first changes or after it ended, and a last run: it
// finishes. A rerun must not use journal bytes that are not on the disk yet, and one that finds
// the file patched must make it durable before it removes the journal. The program's step
// sizes at every stop, the small ones at a spread.
TEST_F(ApplierPowerCut, AStoppedRunThenAPowerCutDuringTheRerunFinish) {
  const std::string journal = journalPathOf();
  int failures = 0;
  for (const bool shipped : {true, false}) {
    const ResumeOptions options = shipped ? resumeOptions(true) : smallSteps(true);
    const int64_t total = changesOfAFullRun(options);
    std::vector<int64_t> stops;
    // Every stop with the program's step sizes, unless SELFPATCH_CUT_POINTS asks for fewer (the
    // suites under Wine and the sanitizers); a spread with the small ones.
    const char* points = getenv("SELFPATCH_CUT_POINTS");
    const int64_t stride =
        shipped && !points ? 1 : std::max<int64_t>(1, total / (points ? atoi(points) : 40));
    for (int64_t stop = 1; stop < total; stop += stride) {
      stops.push_back(stop);
    }
    for (int64_t stop = std::max<int64_t>(1, total - 6); stop < total; ++stop)
      stops.push_back(stop);
    for (int64_t stop : stops) {
      SimDisk disk(stop);
      disk.put(targetPath_, old_);
      if (run(disk, options).ok) continue;
      for (int64_t cut : {0, 1, 2, 3, 4, 6, 9, -1}) {
        SimDisk second = disk.afterStop(cut);
        run(second, options);
        for (CutKeeps keeps : {CutKeeps::NONE, CutKeeps::SUBSET, CutKeeps::TORN_LAST}) {
          SimDisk last = second.afterCut(keeps, uint64_t(stop * 131 + cut));
          const AppliedRun r = run(last, options);
          if ((!r.ok || last.content(targetPath_) != new_ || last.exists(journal)) &&
              ++failures <= 5) {
            ADD_FAILURE() << (shipped ? "shipped" : "small") << " steps, stopped after " << stop
                          << " of " << total << " changes, rerun cut after " << cut << ", "
                          << cutKeepsName(keeps) << " kept: " << r.out
                          << (last.exists(journal) ? " (journal left)" : "");
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// The program's own step sizes (32 MiB undo steps, its limit of plain steps) with syncs.
TEST_F(ApplierPowerCut, TheShippedStepSizesComplete) {
  const ResumeOptions options = resumeOptions(true);
  const int64_t total = changesOfAFullRun(options);
  for (int64_t point = 0; point <= total; point += std::max<int64_t>(1, total / 40)) {
    bool finished = false;
    SimDisk after = cutAt(options, point, CutKeeps::SUBSET, uint64_t(point), &finished);
    const AppliedRun again = run(after, options);
    EXPECT_TRUE(again.ok) << "cut after " << point << ": " << again.out;
    EXPECT_TRUE(after.content(targetPath_) == new_) << "cut after " << point;
  }
}

}  // namespace
}  // namespace selfpatch::test
