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

#include "engine/io/env.h"
#include "engine/patch/extension_reader.h"
#include "engine/patch/patch_reader.h"
#include "engine/patch_applier.h"
#include "engine/resume/journal.h"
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
// failed create or folder sync) stops it untouched, since a stop without one would leave a file
// no rerun finishes (%j: the journal's path); a disk whose free space cannot be
// told is still checked by the journal's own reservation; without threads every check is made
// on the run's own.
std::string journalOf(const std::string& target, const std::string& patchPath);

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
      {"folder sync fails", [](FakeEnv& e) { e.failFolderSync(EIO); }, false,
       "open file %j failed", false},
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

std::string journalIn(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".resume") return e.path().string();
  }
  return "";
}

// The journal's path beside target for the patch program at patchPath.
std::string journalOf(const std::string& target, const std::string& patchPath) {
  std::unique_ptr<File> f = openFile(patchPath.c_str(), "rb");
  PatchLocation where;
  PatchHeader header;
  ExtensionBlock block;
  EXPECT_EQ(locatePatch(&f, &where, &header, nullptr), LocateStatus::LOCATED);
  EXPECT_EQ(readExtensionBlock(*f, where, &block), ExtensionStatus::FOUND);
  return journalPath(target.c_str(), block.patchDigest).c_str();
}

// Where no journal can be made beside the file, the run writes nothing and says so with the
// journal's path; where the name is too long for the journal's suffix, the shorter name is used
// and a run stopped at any write is finished by the next. Run as root, a folder without write
// permission is still writable: the OS seam's double stands in for it there.
TEST(NoJournalPossible, NothingWrittenOrAStopFinishes) {
  Grower g;
  struct Row {
    const char* name;
    size_t nameBytes;  // of the target's file name
    bool readOnlyFolder;
    bool realReadOnlyFolder;
    bool finishes;  // else refused untouched with the message
  } rows[] = {
      {"a folder that cannot be written (the seam)", 6, true, false, false},
      {"a folder that cannot be written (its mode)", 6, false, true, false},
      {"the longest name the plain journal name fits", 231, false, false, true},
      {"one byte longer", 232, false, false, true},
      {"a name at the system's limit", 255, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.realReadOnlyFolder && geteuid() == 0) continue;
    TempDir dir;
    const std::string folder = dir.file("d");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string target = folder + "/" + std::string(row.nameBytes - 1, 'n') + "t";
    const std::string patchPath = dir.file("update");
    writeFile(patchPath, g.patch);
    writeFile(target, g.old);
    const std::string journal = journalOf(target, patchPath);
    EXPECT_LE(journal.size() - folder.size() - 1, NAME_BYTES_MAX);
    if (!row.finishes) {
      FakeEnv env;
      env.setFolderWritable(!row.readOnlyFolder);
      if (row.realReadOnlyFolder) {
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
      }
      int writes = 0;
      const AppliedRun refused = runHooked(target, patchPath, -1, nullptr, &writes, &env);
      EXPECT_FALSE(refused.ok);
      EXPECT_EQ(refused.out, "ERROR: open file " + journal + " failed\n\n");
      EXPECT_EQ(writes, 0) << "the target was written";
      EXPECT_TRUE(readFile(target) == g.old);
      chmod(folder.c_str(), 0755);
      continue;
    }
    int total = 0;
    ASSERT_TRUE(runHooked(target, patchPath, -1, nullptr, &total).ok);
    for (int stop = 1; stop < total; stop += std::max(1, total / 8)) {
      writeFile(target, g.old);
      const AppliedRun first = runHooked(target, patchPath, stop, [] { return false; });
      ASSERT_FALSE(first.ok) << "stopped at write " << stop;
      EXPECT_TRUE(fileExists(journal)) << "stopped at write " << stop;
      const AppliedRun again = runApplier(target, patchPath);
      EXPECT_TRUE(again.ok) << "stopped at write " << stop << ": " << again.out;
      EXPECT_TRUE(readFile(target) == g.neu) << "stopped at write " << stop;
      EXPECT_FALSE(fileExists(journal));
    }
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

namespace selfpatch::test {
namespace {

// The target's File whose close reports an error (as a network file system may for writes it
// had accepted).
class FailingClose final : public FileLayer {
 public:
  explicit FailingClose(std::unique_ptr<File> inner) : FileLayer(*inner), owned_(std::move(inner)) {}
  bool close() override {
    inner_.close();
    return false;
  }

 private:
  std::unique_ptr<File> owned_;
};

// The result was synced before the close: the run is done, and nothing is left to resume.
TEST(SyncedResult, ACloseThatFailsAfterwardsStillSucceeds) {
  TempDir dir;
  const std::string target = dir.file("target"), patchPath = dir.file("update");
  Grower g;
  writeFile(patchPath, g.patch);
  writeFile(target, g.old);
  FakeEnv env;
  env.onOpen([&](const char* path, const char*, std::unique_ptr<File> f) -> std::unique_ptr<File> {
    if (target != path) return f;
    return std::make_unique<FailingClose>(std::move(f));
  });
  const AppliedRun r = runApplier(target, patchPath, &env);
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(readFile(target) == g.neu);
  EXPECT_EQ(journalsIn(dir.path()), 0);
}

}  // namespace
}  // namespace selfpatch::test

namespace selfpatch::test {
namespace {

Bytes flipped(Bytes b, size_t at) {
  b[at % b.size()] ^= 0x20;
  return b;
}

// A run stopped at a spread of its target writes leaves its file and journal; another file is
// then put at the path. The rerun either refuses it untouched, with the message and the journal
// kept, or (only where every difference lies in bytes the rest of the run rewrites) finishes it
// exactly to the new file: never does it leave a changed file that is not the new one. The
// stopped run's own file, moved or copied away and back, finishes; and after every row the
// file the journal belongs to still does.
TEST(StaleJournal, AResumeWritesOnlyIntoTheFileTheStoppedRunLeft) {
  TempDir dir;
  const std::string target = dir.file("target"), patchPath = dir.file("update");
  Grower g;
  writeFile(patchPath, g.patch);
  writeFile(target, g.old);
  int total = 0;
  ASSERT_TRUE(runHooked(target, patchPath, -1, nullptr, &total).ok);
  const size_t n = g.old.size();
  int finished = 0, refused = 0;
  for (int stop : {1, 3, 5, total / 3, total / 2, total - 2}) {
    SCOPED_TRACE("stopped at target write " + std::to_string(stop) + " of " +
                 std::to_string(total));
    writeFile(target, g.old);
    ASSERT_FALSE(runHooked(target, patchPath, stop, [] { return false; }).ok);
    const std::string journal = journalIn(dir.path());
    ASSERT_NE(journal, "");
    const Bytes half = readFile(target), kept = readFile(journal);
    struct Row {
      std::string name;
      Bytes file;
      bool mustFinish;
    };
    std::vector<Row> rows = {
        {"another version of the same length", randomBytes(n, 77), false},
        {"truncated", Bytes(half.begin(), half.begin() + long(half.size() / 2)), false},
        {"an unrelated small file", randomBytes(10 * 1024, 78), false},
        {"copied away and back", half, true},
    };
    for (size_t at : {size_t(0), n / 5, n / 2, n * 4 / 5, n - 1}) {
      rows.push_back(
          {"old with a byte changed at " + std::to_string(at), flipped(g.old, at), false});
      rows.push_back(
          {"new with a byte changed at " + std::to_string(at), flipped(g.neu, at), false});
      rows.push_back({"the stopped run's file with a byte changed at " + std::to_string(at),
                      flipped(half, at), false});
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      writeFile(target, row.file);
      writeFile(journal, kept);
      const AppliedRun r = runApplier(target, patchPath);
      const Bytes after = readFile(target);
      if (r.ok) {
        EXPECT_TRUE(after == g.neu) << "a success over a wrong file";
        EXPECT_FALSE(fileExists(journal));
        ++finished;
      } else {
        EXPECT_FALSE(row.mustFinish) << r.out;
        EXPECT_EQ(r.out, "ERROR: " + target + " does not match this patch\n\n");
        EXPECT_TRUE(after == row.file) << "a changed file that is not the new one";
        EXPECT_TRUE(fileExists(journal) && readFile(journal) == kept) << "the journal changed";
        ++refused;
      }
    }
    // Moved away and back: another name meanwhile, the same file again.
    writeFile(target, half);
    writeFile(journal, kept);
    ASSERT_EQ(rename(target.c_str(), dir.file("elsewhere").c_str()), 0);
    ASSERT_EQ(rename(dir.file("elsewhere").c_str(), target.c_str()), 0);
    const AppliedRun back = runApplier(target, patchPath);
    EXPECT_TRUE(back.ok) << back.out;
    EXPECT_TRUE(readFile(target) == g.neu);
    EXPECT_FALSE(fileExists(journal));
  }
  printf("stale files: %d finished to the new file, %d refused untouched\n", finished, refused);
}

}  // namespace
}  // namespace selfpatch::test
