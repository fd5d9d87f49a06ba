// Every I/O call the applier makes can fail: a real patch is applied once cleanly to count the
// calls, then once for each N with the Nth call failing (opens included). Each such run must
// fail with the message that names the file and the kind of failure, never report success, and
// leave the target untouched when the failure comes before its first change. Both kinds of patch
// program go through it: plain, and compressed (several frames, decoded as the passes read), and
// a plain one whose patch has the extension block, where the patch digest, the validating pass
// and the whole-file checks read from several threads. A full disk (the double's) ends runs
// whose lengths no disk holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "engine/patch_applier.h"
#include "tests/container_builder.h"
#include "tests/extension_support.h"
#include "tests/fake_env.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

enum class Call { OPEN, READ_AT, WRITE_AT, LENGTH, SET_LENGTH, SYNC, CLOSE };

const char* callName(Call c) {
  static const char* names[] = {"open",      "readAt", "writeAt", "length",
                                "setLength", "sync",   "close"};
  return names[int(c)];
}

// Shared by every file of one run: counts the calls and fails the one asked for. Calls come from
// several threads while the block's passes read.
struct FaultPlan {
  std::mutex lock;
  int failAt = 0;  // 1-based; 0 fails nothing
  int calls = 0;
  int firstChange = 0;  // the call that first wrote to or resized the target, 0 if none
  std::string targetPath;
  // The call that was made to fail.
  bool failed = false;
  Call failedCall = Call::OPEN;
  std::string failedPath;

  bool fails(Call call, const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    ++calls;
    if ((call == Call::WRITE_AT || call == Call::SET_LENGTH) && path == targetPath &&
        !firstChange) {
      firstChange = calls;
    }
    if (calls != failAt) return false;
    failed = true;
    failedCall = call;
    failedPath = path;
    return true;
  }
};

class FaultyFile final : public File {
 public:
  FaultyFile(std::unique_ptr<File> inner, std::string path, FaultPlan* plan)
      : inner_(std::move(inner)), path_(std::move(path)), plan_(plan) {}

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    return !plan_->fails(Call::READ_AT, path_) && inner_->readAt(offset, buf, n, got);
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    return !plan_->fails(Call::WRITE_AT, path_) && inner_->writeAt(offset, buf, n);
  }
  bool length(int64_t* length) override {
    return !plan_->fails(Call::LENGTH, path_) && inner_->length(length);
  }
  bool setLength(int64_t length) override {
    return !plan_->fails(Call::SET_LENGTH, path_) && inner_->setLength(length);
  }
  bool sync() override { return !plan_->fails(Call::SYNC, path_) && inner_->sync(); }
  bool close() override {
    bool fail = plan_->fails(Call::CLOSE, path_);
    return inner_->close() && !fail;  // the descriptor is released either way
  }

 private:
  std::unique_ptr<File> inner_;
  std::string path_;
  FaultPlan* plan_;
};

// The whole file in a few large reads: the matrix compares the target thousands of times.
Bytes contents(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[1 << 16];
  for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + got);
  fclose(f);
  return out;
}

using RunResult = AppliedRun;

// The journal of a patch with the block is kept without syncs: a journal that cannot begin (its
// first record syncs the target) lets the run go on without one, which the resume tests cover.
RunResult runWithFaults(const std::string& target, const std::string& patch, FaultPlan* plan) {
  const ResumeOptions noSyncs = resumeOptions(false);
  FakeEnv env;
  env.onOpen(
      [plan](const char* path, const char*, std::unique_ptr<File> f) -> std::unique_ptr<File> {
        if (plan->fails(Call::OPEN, path)) return nullptr;
        return std::make_unique<FaultyFile>(std::move(f), path, plan);
      });
  return runApplier(target, patch, &env, &noSyncs);
}

// The message a failure of `call` on `path` must produce. On the target, which is open for
// writing, everything but a read counts as a write (measuring its length too); on the patch file
// everything counts as a read.
std::string expectedMessage(const FaultPlan& plan) {
  if (plan.failedCall == Call::OPEN) return "ERROR: open file " + plan.failedPath + " failed\n\n";
  bool onTarget = plan.failedPath == plan.targetPath;
  if (plan.failedCall == Call::READ_AT || !onTarget) {
    return "ERROR: read file " + plan.failedPath + " failed\n\n";
  }
  return "ERROR: write file " + plan.failedPath + " failed\n\n";
}

// The one failure a run does not report: the target's close, its last call, after the result
// was synced; nothing of the result can be lost then.
bool resultWasSynced(const FaultPlan& plan) {
  return plan.failedCall == Call::CLOSE && plan.failedPath == plan.targetPath;
}

enum class Program { PLAIN, COMPRESSED, WITH_BLOCK };

// The patch program for a patch that makes after of before, as the test's parameter says.
class FaultMatrixTest : public ::testing::TestWithParam<Program> {
 protected:
  Bytes program(const Bytes& patch, const Bytes& before, const Bytes& after) const {
    switch (GetParam()) {
      case Program::COMPRESSED:
        return compressedCarrier(patch, 16 * 1024);
      case Program::WITH_BLOCK:
        return carrier(withBlock(patch, before, after, 64 * 1024));
      default:
        return carrier(patch);
    }
  }
};

TEST_P(FaultMatrixTest, EveryFailingCallIsReportedAndNeverASuccess) {
  TempDir dir(fileExists("/dev/shm") ? "/dev/shm"
                                     : "");  // thousands of runs: keep them off the disk
  const std::string target = dir.file("target.bin"), patchPath = dir.file("patch.exe");
  const int64_t MiB = CHUNK_SIZE;
  const Bytes before = randomBytes(size_t(2 * MiB + 3000), 31);

  // Moves both ways over more than one chunk, growth, a Fill, a Resize and many Writes, some
  // of them contiguous; head Checks so that the verification and the prediction read too.
  PatchBuilder cmds;
  cmds.move(MiB, MiB + 70000, MiB + 100).move(5000, 1000, MiB + 20);
  cmds.fill(2 * MiB + 80000, 3000, 0x5C).resize(2 * MiB + 90000);
  cmds.writeAt(200, randomBytes(2000, 1));
  for (int i = 0; i < 60; ++i) cmds.write(0x18, uint64_t(i % 7), randomBytes(1 + i % 40, i));
  cmds.write(0x19, 0, randomBytes(65536, 2)).write(0x18, 0, randomBytes(100, 3));
  cmds.writeAt(MiB + 69000, randomBytes(3000, 4)).end();
  Bytes after;
  PatchBuilder p = withChecks(before, cmds, {{0, 1024}, {MiB + 68000, 5000}}, &after);
  writeFile(patchPath, program(p.build(), before, after));

  FaultPlan clean;
  clean.targetPath = target;
  writeFile(target, before);
  RunResult r = runWithFaults(target, patchPath, &clean);
  ASSERT_TRUE(r.ok) << r.out;
  ASSERT_TRUE(readFile(target) == after);
  ASSERT_GT(clean.firstChange, 1);

  for (int n = 1; n <= clean.calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(clean.calls));
    FaultPlan plan;
    plan.failAt = n;
    plan.targetPath = target;
    if (n > clean.firstChange || n == 1) writeFile(target, before);  // earlier runs change nothing
    r = runWithFaults(target, patchPath, &plan);
    ASSERT_TRUE(plan.failed);
    SCOPED_TRACE(std::string(callName(plan.failedCall)) + " on " + plan.failedPath);
    if (resultWasSynced(plan)) {
      EXPECT_TRUE(r.ok) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(contents(target) == after);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.outcome, Outcome::APPLIED);
    EXPECT_EQ(r.out, expectedMessage(plan));
    if (n <= clean.firstChange) {
      EXPECT_TRUE(contents(target) == before);
    }
  }
}

// A run stopped by a failing call is the cheap, exact stand-in for a killed one: whatever call
// stops it, a second clean run on what it left must give exactly the new file or refuse with
// "does not match this patch" and change nothing. The patch gives its head Check regions their
// final bytes early (a Write near the start, the first Moves) and keeps writing long after, as
// real updates do, so a half-patched file can look patched.
TEST_P(FaultMatrixTest, ARerunAfterAnyStopCompletesOrRefusesUntouched) {
  TempDir dir(fileExists("/dev/shm") ? "/dev/shm" : "");
  const std::string target = dir.file("target.bin"), patchPath = dir.file("patch.exe");
  const int64_t MiB = CHUNK_SIZE;
  const Bytes before = randomBytes(size_t(MiB + MiB / 2), 41);
  PatchBuilder cmds;
  cmds.move(MiB + 100000, MiB + 150000, MiB / 2 - 100000);
  cmds.move(100000, 120000, MiB + 20);
  cmds.writeAt(300, randomBytes(20, 1));
  for (int i = 0; i < 100; ++i) cmds.write(0x1A, uint64_t(2000 + i * 97), randomBytes(30, i));
  cmds.end();
  Bytes after;
  PatchBuilder p =
      withChecks(before, cmds, {{256, 256}, {MiB + 150256, 256}, {120256, 256}}, &after);
  writeFile(patchPath, program(p.build(), before, after));

  FaultPlan clean;
  clean.targetPath = target;
  writeFile(target, before);
  ASSERT_TRUE(runWithFaults(target, patchPath, &clean).ok);
  ASSERT_TRUE(contents(target) == after);

  for (int n = clean.firstChange; n <= clean.calls; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n) + " of " + std::to_string(clean.calls));
    FaultPlan plan;
    plan.failAt = n;
    plan.targetPath = target;
    writeFile(target, before);
    if (runWithFaults(target, patchPath, &plan).ok) {
      EXPECT_TRUE(resultWasSynced(plan));
      EXPECT_TRUE(contents(target) == after);
      continue;
    }
    const Bytes half = contents(target);
    FaultPlan none;
    none.targetPath = target;
    RunResult r = runWithFaults(target, patchPath, &none);
    if (r.ok) {
      EXPECT_TRUE(contents(target) == after) << "a success over a wrong file: " << r.out;
    } else {
      EXPECT_EQ(r.out, "ERROR: " + target + " does not match this patch\n\n");
      EXPECT_TRUE(contents(target) == half);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultMatrixTest,
                         ::testing::Values(Program::PLAIN, Program::COMPRESSED,
                                           Program::WITH_BLOCK),
                         [](const ::testing::TestParamInfo<Program>& i) {
                           return i.param == Program::COMPRESSED   ? "Compressed"
                                  : i.param == Program::WITH_BLOCK ? "WithBlock"
                                                                   : "Plain";
                         });

// Lengths just inside the data model that no disk can hold: the applier writes until the file
// system refuses, then reports it. A disk of 2 MiB free makes that quick.
TEST(FaultMatrixTest, HugeLengthsEndAtTheFullDisk) {
  constexpr uint64_t MAX = (uint64_t(1) << 63) - 1;
  TempDir dir;
  FakeEnv disk;
  const std::string t = dir.file("target.bin"), pf = dir.file("patch.exe");
  struct Row {
    const char* name;
    PatchBuilder patch;
  } rows[] = {
      {"Fill of 2^63 - 1 bytes", PatchBuilder().fill(0, MAX, 0x11)},
      {"Move of 2^62 bytes toward the end", PatchBuilder().move(0, 1, uint64_t(1) << 62)},
      {"Move of 2^62 bytes toward the start", PatchBuilder().move(1, 0, uint64_t(1) << 62)},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(t, randomBytes(4096, 2));
    writeFile(pf, carrier(row.patch.end().build()));
    disk.setFreeSpace(2 << 20);
    AppliedRun r = runApplier(t, pf, &disk);
    EXPECT_EQ(r.out, "ERROR: write file " + t + " failed\n\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome, Outcome::WRITE_FAILED);
    unlink(t.c_str());
  }
}

}  // namespace
}  // namespace selfpatch::test
