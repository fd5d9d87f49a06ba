// The resume journal through the real applier on real files: a full disk (the double's free
// space) refused untouched when the room is short, a disk that fills up during the run finished
// by a rerun once space is freed, each refusal of the system, and hostile journals beside a
// half-patched target ignored by the run (the journal's edges: journal_edges_test.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/applier_resume_support.h"

namespace selfpatch::test {
namespace {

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
// failed create or folder sync) stops it untouched, since a stop without one would leave a file
// no rerun finishes (%j: the journal's path); a disk whose free space cannot be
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
      {"folder not writable", [](FakeEnv& e) { e.setFolderWritable(false); }, false,
       "open file %j failed", false},
      {"create fails", [](FakeEnv& e) { e.failCreate(EIO); }, false, "open file %j failed", false},
      {"folder sync fails", [](FakeEnv& e) { e.failFolderSync(EIO); }, false, "open file %j failed",
       false},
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
      const size_t at = message.find('%');
      message.replace(at, 2, message[at + 1] == 'j' ? journalOf(target, patchPath) : target);
    }
    EXPECT_EQ(r.out, message);
    EXPECT_TRUE(readFile(target) == (row.applied ? g.neu : g.old));
    EXPECT_EQ(journalsIn(dir.path()), 0);
  }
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
