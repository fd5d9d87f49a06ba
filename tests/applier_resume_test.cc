// The resume journal through the real applier on real files: a full disk (the double's free
// space) refused untouched when the room is short, a disk that fills up during the run finished
// by a rerun once space is freed, and hostile journals beside a half-patched target ignored by
// the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/patch_applier.h"
#include "tests/extension_support.h"
#include "tests/fake_env.h"
#include "tests/run_applier.h"

namespace selfpatch::test {
namespace {

// The target's File with a hook after its n-th write: the filler of the disk, or a failure.
class HookedFile final : public FileLayer {
 public:
  // *writes counts the writes made through it (the count outlives the file).
  HookedFile(std::unique_ptr<File> inner, int afterWrites, std::function<bool()> hook, int* writes)
      : FileLayer(*inner),
        owned_(std::move(inner)),
        afterWrites_(afterWrites),
        hook_(std::move(hook)),
        writes_(writes) {}
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if ((*writes_)++ == afterWrites_ && !hook_()) return false;
    return inner_.writeAt(offset, buf, n);
  }

 private:
  std::unique_ptr<File> owned_;
  int afterWrites_;
  std::function<bool()> hook_;
  int* writes_;
};

// Runs the applier with the target's File hooked after `afterWrites` writes (-1: never), on
// `disk` when given; *writes, when given, gets the number of target writes the run made.
AppliedRun runHooked(const std::string& target, const std::string& patch, int afterWrites,
                     std::function<bool()> hook, int* writes = nullptr, FakeEnv* disk = nullptr) {
  FakeEnv own;
  FakeEnv& env = disk ? *disk : own;
  int count = 0;
  env.onOpen([&](const char* path, const char*, std::unique_ptr<File> f) -> std::unique_ptr<File> {
    if (target != path) return f;
    return std::make_unique<HookedFile>(std::move(f), afterWrites, hook, &count);
  });
  AppliedRun r = runApplier(target, patch, &env);
  env.onOpen(nullptr);
  if (writes) *writes = count;
  return r;
}

int journalsIn(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().extension() == ".resume";
  }
  return n;
}

// A patch that moves bytes toward the start (records inside the Move), writes over them and
// grows the target by 512 KiB in Fills at its end.
struct Grower {
  Bytes old = randomBytes(600 * 1024, 21), neu;
  Bytes patch;
  Grower() {
    PatchBuilder cmds;
    cmds.move(100000, 50000, 400000);
    for (int i = 0; i < 8; ++i) {
      cmds.writeAt(uint64_t(60000 + i * 40000), randomBytes(3000, uint64_t(i)));
      cmds.fill(uint64_t(old.size()) + uint64_t(i) * 65536, 65536, uint8_t(i + 1));
    }
    cmds.end();
    PatchBuilder p = withChecks(old, cmds, {{70000, 256}}, &neu);
    patch = carrier(withBlock(p.build(), old, neu, 64 * 1024));
  }
};

// The target's disk is the double, whose free space the tests set: full for any user.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(patchPath_, g_.patch);
    writeFile(target_, g_.old);
  }
  TempDir dir_;
  FakeEnv disk_;
  const std::string target_ = dir_.file("target"), patchPath_ = dir_.file("update");
  Grower g_;
};

// The room for the growth (512 KiB) and the journal is checked before any change.
TEST_F(FullDisk, TooLittleRoomIsRefusedUntouched) {
  disk_.setFreeSpace(200 * 1024);  // less than the growth
  const AppliedRun r = runApplier(target_, patchPath_, &disk_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "ERROR: write file " + target_ + " failed\n\n");
  EXPECT_TRUE(readFile(target_) == g_.old);
  EXPECT_EQ(journalsIn(dir_.path()), 0);
  EXPECT_EQ(disk_.freeSpaceLeft(), 200 * 1024);
}

// The disk fills up for another reason halfway through: the run fails, keeps its journal, and
// after space is freed the same patch finishes the job.
TEST_F(FullDisk, FilledDuringTheRunIsFinishedByARerunAfterFreeingSpace) {
  int writes = 0;
  {  // the target writes of a clean run, on a copy of the target
    const std::string copy = dir_.file("copy");
    writeFile(copy, g_.old);
    const AppliedRun clean = runHooked(copy, patchPath_, -1, nullptr, &writes);
    ASSERT_TRUE(clean.ok) << clean.out;
    ASSERT_GT(writes, 8);
  }
  const AppliedRun first = runHooked(
      target_, patchPath_, writes / 2,
      [&] {
        disk_.setFreeSpace(0);
        return true;
      },
      nullptr, &disk_);
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.out, "ERROR: write file " + target_ + " failed\n\n");
  EXPECT_EQ(journalsIn(dir_.path()), 1);
  EXPECT_FALSE(readFile(target_) == g_.old);

  const AppliedRun stillFull = runApplier(target_, patchPath_, &disk_);
  EXPECT_FALSE(stillFull.ok);
  EXPECT_EQ(stillFull.out, "ERROR: write file " + target_ + " failed\n\n");

  disk_.setFreeSpace(FakeEnv::UNLIMITED);
  const AppliedRun again = runApplier(target_, patchPath_, &disk_);
  EXPECT_TRUE(again.ok) << again.out;
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(readFile(target_) == g_.neu);
  EXPECT_EQ(journalsIn(dir_.path()), 0);
}

// What the run does when the operating system refuses one of its calls: a lock another run
// holds stops it before anything is read; a journal that cannot be made (an unwritable folder, a
// failed create or folder sync) lets it apply without one; a disk whose free space cannot be
// told is still checked by the journal's own reservation; without threads every check is made
// on the run's own.
TEST(RefusingSystem, EachRefusalEndsTheRunAsItShould) {
  Grower g;
  struct Row {
    const char* name;
    std::function<void(FakeEnv&)> refuse;
    bool ok;
    const char* message;  // after "ERROR: "; "" for none
    bool applied;         // the target is the new file, else untouched
  } rows[] = {
      {"lock held by another run", [](FakeEnv& e) { e.holdLock(true); }, false,
       "open file %s failed", false},
      {"folder not writable", [](FakeEnv& e) { e.setFolderWritable(false); }, true, "", true},
      {"create fails", [](FakeEnv& e) { e.failCreate(EIO); }, true, "", true},
      {"folder sync fails", [](FakeEnv& e) { e.failFolderSync(EIO); }, true, "", true},
      {"free space unknown, the disk nearly full",
       [](FakeEnv& e) {
         e.failFreeSpace(ENOSYS);
         e.setFreeSpace(32 * 1024);
       },
       false, "write file %s failed", false},
      {"no threads", [](FakeEnv& e) { e.refuseThreads(true); }, true, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string target = dir.file("target"), patchPath = dir.file("update");
    writeFile(patchPath, g.patch);
    writeFile(target, g.old);
    FakeEnv env;
    row.refuse(env);
    const AppliedRun r = runApplier(target, patchPath, &env);
    EXPECT_EQ(r.ok, row.ok);
    std::string message;
    if (*row.message) {
      message = "ERROR: " + std::string(row.message) + "\n\n";
      message.replace(message.find("%s"), 2, target);
    }
    EXPECT_EQ(r.out, message);
    EXPECT_TRUE(readFile(target) == (row.applied ? g.neu : g.old));
    EXPECT_EQ(journalsIn(dir.path()), 0);
  }
}

std::string journalIn(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".resume") return e.path().string();
  }
  return "";
}

// Beside a target left half patched by a failed write, journals that must not be trusted: the
// run refuses as without one and writes nothing, neither the target nor through the journal's
// name. The journal put back, the run finishes.
TEST(HostileJournalBesideARealRun, IgnoredUntouchedThenTheRealOneFinishes) {
  TempDir dir;
  const std::string target = dir.file("target"), patchPath = dir.file("update");
  Grower g;
  writeFile(patchPath, g.patch);
  writeFile(target, g.old);
  const AppliedRun first = runHooked(target, patchPath, 5, [] { return false; });
  ASSERT_FALSE(first.ok);
  const std::string journal = journalIn(dir.path());
  ASSERT_NE(journal, "");
  const Bytes half = readFile(target), valid = readFile(journal);
  ASSERT_FALSE(half == g.old);

  Bytes flipped = valid;  // both slots, so that neither record holds
  flipped[90] ^= 1;
  flipped[4096 + 90] ^= 1;
  const std::string elsewhere = dir.file("elsewhere");
  struct Row {
    const char* name;
    std::function<void()> plant;
  } rows[] = {
      {"a flipped byte in both records", [&] { writeFile(journal, flipped); }},
      {"a symbolic link to a valid journal",
       [&] {
         writeFile(elsewhere, valid);
         ASSERT_EQ(symlink(elsewhere.c_str(), journal.c_str()), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(mkdir(journal.c_str(), 0755), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(journal);
    row.plant();
    const AppliedRun r = runApplier(target, patchPath);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "ERROR: " + target + " does not match this patch\n\n");
    EXPECT_TRUE(readFile(target) == half) << "the target was written";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(journal)));
    if (fileExists(elsewhere)) {
      EXPECT_TRUE(readFile(elsewhere) == valid) << "written through the link";
    }
  }
  std::filesystem::remove(journal);
  writeFile(journal, valid);
  const AppliedRun again = runApplier(target, patchPath);
  EXPECT_TRUE(again.ok) << again.out;
  EXPECT_TRUE(readFile(target) == g.neu);
  EXPECT_FALSE(fileExists(journal));
}

}  // namespace
}  // namespace selfpatch::test
