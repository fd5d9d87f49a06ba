// The resume journal through the real applier on real files: a full disk (the double's free
// space) refused untouched when the room is short, a disk that fills up during the run finished
// by a rerun once space is freed, each refusal of the system, and hostile journals beside a
// half-patched target ignored by the run, and the record held back until the target's sync on a
// thread of its own has returned (the journal's edges: journal_edges_test.cc).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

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

// A target large enough that its evidence is summed by several threads syncs on a thread of its
// own while the window's copies are taken; every record still comes after a sync of the target
// that has returned since the record before it. The target's sync is slowed down so that a
// record that did not wait would be written while it sleeps.
TEST(RecordAfterTheTargetsSync, EveryRecordFollowsASyncThatReturned) {
  struct Watch {
    std::atomic<int> returned{0};  // the target's syncs that have returned
    int returnedAtRecord = 0;      // as the last record was written
    int records = 0, early = 0;
    std::atomic<bool> aside{false};  // a sync ran on a thread other than the run's
    std::thread::id run = std::this_thread::get_id();
  } watch;
  class SlowSync final : public FileLayer {
   public:
    SlowSync(std::unique_ptr<File> f, Watch& w) : FileLayer(*f), own_(std::move(f)), w_(w) {}
    bool sync() override {
      if (std::this_thread::get_id() != w_.run) w_.aside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const bool ok = inner_.sync();
      ++w_.returned;
      return ok;
    }

   private:
    std::unique_ptr<File> own_;
    Watch& w_;
  };
  class JournalWatch final : public FileLayer {
   public:
    JournalWatch(std::unique_ptr<File> f, Watch& w) : FileLayer(*f), own_(std::move(f)), w_(w) {}
    bool writeAt(int64_t offset, const void* buf, size_t n) override {
      if (offset < UNDO_AREA_OFFSET) {  // a record's slot
        ++w_.records;
        if (w_.returned == w_.returnedAtRecord) ++w_.early;
        w_.returnedAtRecord = w_.returned;
      }
      return inner_.writeAt(offset, buf, n);
    }

   private:
    std::unique_ptr<File> own_;
    Watch& w_;
  };
  class WatchedEnv final : public EnvLayer {
   public:
    explicit WatchedEnv(Watch& w) : w_(w) {}
    std::unique_ptr<File> createExclusive(const char* path, int64_t reserve,
                                          SystemError* error) override {
      std::unique_ptr<File> f = EnvLayer::createExclusive(path, reserve, error);
      return f ? std::make_unique<JournalWatch>(std::move(f), w_) : nullptr;
    }
    std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                     SystemError* error) override {
      std::unique_ptr<File> f = EnvLayer::openTarget(path, lock, error);
      return f ? std::make_unique<SlowSync>(std::move(f), w_) : nullptr;
    }

   private:
    Watch& w_;
  };

  TempDir dir;
  const std::string target = dir.file("target"), patchPath = dir.file("update");
  const Bytes old = randomBytes(12 << 20, 31);
  // Moves that shift their bytes a little: each window copies what its chunks read and
  // overwrite.
  PatchBuilder cmds;
  for (uint64_t k = 0; k < 10; ++k) cmds.move(k << 20, (k << 20) + 8192, 600000);
  cmds.end();
  Bytes neu;
  const PatchBuilder p = withChecks(old, cmds, {{70000, 256}}, &neu);
  writeFile(patchPath, carrier(withBlock(p.build(), old, neu, 64 * 1024)));
  writeFile(target, old);
  WatchedEnv env(watch);
  const AppliedRun r = runApplier(target, patchPath, &env);
  ASSERT_TRUE(r.ok) << r.out;
  EXPECT_TRUE(readFile(target) == neu);
  EXPECT_GE(watch.records, 2);
  EXPECT_TRUE(watch.aside) << "no sync of the target ran beside the copies";
  EXPECT_EQ(watch.early, 0) << "a record was written before the target's sync returned";
}

}  // namespace
}  // namespace selfpatch::test
