// The journal's edges through the real applier on real files: no journal possible beside the
// file, a close failing after the synced result, and a stale journal beside another file put at
// the path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/applier_resume_support.h"

namespace selfpatch::test {
namespace {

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
      {"the longest name the plain journal name fits", 219, false, false, true},
      {"one byte longer", 220, false, false, true},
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

// The target's File whose close reports an error (as a network file system may for writes it
// had accepted).
class FailingClose final : public FileLayer {
 public:
  explicit FailingClose(std::unique_ptr<File> inner)
      : FileLayer(*inner), owned_(std::move(inner)) {}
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
    // Beside each Write, in its 4 KiB granule but in a byte it does not write: where the Write
    // lies in the window after the newest record, the granule is partly rewritten, and only
    // the bytes the window writes may differ.
    for (int i = 0; i < 8; ++i) {
      const size_t granule = size_t(60000 + i * 40000) / 4096 * 4096;
      rows.push_back({"the stopped run's file with a byte changed beside Write " +
                          std::to_string(i) + ", at " + std::to_string(granule + 5),
                      flipped(half, granule + 5), false});
    }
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
