// The program as a user runs it (the fixture: tests/program_test.h): patches, finds patched,
// fails with its message, is stopped by a full disk and finished by a rerun, on paths outside the
// code page and past 4 GiB; exit code, standard output byte for byte and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/extension_support.h"
#include "tests/program_test.h"
#include "tests/small_tmpfs.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

// A patch with every kind of command that turns `before` into the returned bytes.
Bytes sampleUpdate(const Bytes& before, PatchBuilder* p) {
  PatchBuilder cmds;
  cmds.move(1000, 3000, 20000).fill(100, 500, 0x11).resize(before.size() + 4000);
  cmds.writeAt(50, randomBytes(300, 1)).write(0x19, 3, randomBytes(70000 - 65536, 2));
  cmds.write(0x1B, 0x1234, randomBytes(65536, 3)).end();
  Bytes after;
  *p = withChecks(before, cmds, {{0, 256}, {3000, 256}, {9000, 256}}, &after);
  return after;
}

TEST_F(ProgramTest, AppliesThenFindsTheTargetPatched) {
  Bytes before = randomBytes(100000, 7);
  PatchBuilder p;
  Bytes after = sampleUpdate(before, &p);
  makeProgram(p.build());
  for (const char* name : {"data.bin", "name with blanks.bin"}) {
    SCOPED_TRACE(name);
    writeFile(dir_.file(name), before);
    expectDone(runProgram({name}), "", name);
    EXPECT_TRUE(readFile(dir_.file(name)) == after);
    expectDone(runProgram({name}), std::string("ERROR: ") + name + " was already patched\n\n",
               name);
    EXPECT_TRUE(readFile(dir_.file(name)) == after);
  }
}

TEST_F(ProgramTest, WrongArgumentCountShowsFailureOnly) {
  makeProgram(PatchBuilder().end().build());
  writeFile(dir_.file("a"), {1});
  // Without a file the usage shows only on a console (tests/progress_test.cc).
  expectOutcome(runProgram({}), false, "", "", "failed: no file given, nothing was changed\n");
  for (const auto& args : {std::vector<std::string>{"a", "a"}, {"a", "b", "c"}}) {
    expectOutcome(runProgram(args), false, "",
                  "one file at a time: run it again with only the path of the file to update\n",
                  "failed: nothing was changed\n");
  }
}

TEST_F(ProgramTest, FailuresPrintTheirMessage) {
  Bytes before = randomBytes(20000, 9);
  PatchBuilder p;
  sampleUpdate(before, &p);
  Bytes good = p.build();
  Bytes damaged(good.begin(), good.end() - 40);  // the last Write and the footer are gone
  damaged.insert(damaged.end(), good.end() - 8, good.end());
  for (size_t i = 0; i < 8; ++i)
    damaged[damaged.size() - 8 + i] = uint8_t((good.size() - 32) >> (8 * i));
  Bytes wrong = before;
  wrong[7100] ^= 1;  // moved into a checked region by the patch

  auto missing = [](const std::string& name) {
    return "cannot open " + name +
           " for changing it (No such file or directory): check the file's name and run the "
           "update again\n";
  };
  struct Row {
    const char* name;
    Bytes patch, target;
    std::string arg, message, cause;
  } rows[] = {
      {"missing target",
       good,
       {},
       "missing.bin",
       "ERROR: open file missing.bin failed\n\n",
       missing("missing.bin")},
      {"empty argument", good, {}, "", "ERROR: open file  failed\n\n", missing("")},
      {"literal asterisk",
       good,
       {},
       "*.bin",
       "ERROR: open file *.bin failed\n\n",
       missing("*.bin")},
      {"question mark",
       good,
       {},
       "t?.bin",
       "ERROR: open file t?.bin failed\n\n",
       missing("t?.bin")},
      {"damaged download", damaged, before, "t.bin",
       "ERROR: damaged patch file " + ownPath() + "\n\n",
       "the update is damaged: download the update again\n"},
      {"wrong file", good, wrong, "t.bin", "ERROR: t.bin does not match this patch\n\n",
       "t.bin is not the file this update is for: restore the original and run the update "
       "again\n"},
      {"unknown command", PatchBuilder().writeAt(1, {2}).raw({0x42}).build(), before, "t.bin",
       "ERROR: unknown patch command 42\n\n",
       "the update holds a command this program does not know: download the update again\n"},
  };
  writeFile(dir_.file("t1.bin"), {1});  // what t?.bin would match if it were expanded
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    makeProgram(row.patch);
    if (!row.target.empty()) writeFile(dir_.file(row.arg), row.target);
    expectOutcome(runProgram({row.arg}), false, row.message, row.cause,
                  "failed: " + row.arg + " was not changed\n");
    if (!row.target.empty()) {
      EXPECT_TRUE(readFile(dir_.file(row.arg)) == row.target);
    }
  }
}

// A full disk while applying: the write failure is reported, never a success.
TEST_F(ProgramTest, DiskFullIsAWriteFailure) {
  std::string mnt = dir_.file("small");
  SmallTmpfs small(mnt, "1m");
  if (!small.mounted()) GTEST_SKIP() << small.error();
  Bytes before = randomBytes(300000, 4);
  writeFile(mnt + "/t.bin", before);
  makeProgram(PatchBuilder().writeAt(5, {1}).fill(200000, 3 * CHUNK_SIZE, 0x77).end().build());
  expectOutcome(runProgram({"small/t.bin"}), false, "ERROR: write file small/t.bin failed\n\n",
                "the disk holding small/t.bin is full (No space left on device): free some room, "
                "then restore the original file and run the update again\n",
                "failed: small/t.bin is partly changed\n");
}

// A run stopped by a full disk, then run again with room: the rerun finishes the job. Neither the
// byte the applier holds back in a head Check region (so that a stopped run cannot look
// patched) nor its absence may get in the way.
TEST_F(ProgramTest, ARunStoppedByAFullDiskIsFinishedByARerun) {
  const Bytes before = randomBytes(100000, 12);
  const int64_t limit = 98 * 1024;  // ulimit -f 98
  auto grow = [](PatchBuilder& p) {
    for (uint64_t k = 0; k < 5; ++k) p.writeAt(100000 + 60000 * k, randomBytes(60000, 30 + k));
  };
  // The held byte lies in bytes no command writes: the run fails at its first write.
  PatchBuilder untouched;
  grow(untouched);
  untouched.writeAt(10, {1, 2, 3, 4}).end();
  // The head bytes get their final value, a Move reads them, then the file grows.
  PatchBuilder readAfter;
  readAfter.writeAt(0, randomBytes(256, 40)).move(0, 1000, 256);
  grow(readAfter);
  readAfter.end();
  struct Row {
    const char* name;
    PatchBuilder cmds;
    bool firstRunChangesTheHead;
  } rows[] = {
      {"held byte in a region no command changes", untouched, false},
      {"head bytes read by a Move after their last change", readAfter, true},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes after = before;
    ASSERT_TRUE(modelApply(row.cmds.body(), &after));
    PatchBuilder p;
    p.checkOf(after, 0, 256).raw(row.cmds.body());
    makeProgram(p.build());
    writeFile(dir_.file("t.bin"), before);
    // Past the limit a write fails as on a file too large for its file system. A failed write
    // may have written part of its bytes: the words count the file as changed either way.
    expectOutcome(runProgram({"t.bin"}, limit), false, "ERROR: write file t.bin failed\n\n",
                  "cannot write t.bin (File too large): restore the original file and run the "
                  "update again\n",
                  "failed: t.bin is partly changed\n");
    Bytes half = readFile(dir_.file("t.bin"));
    ASSERT_GE(half.size(), before.size());
    if (!row.firstRunChangesTheHead) {
      EXPECT_TRUE(std::equal(before.begin(), before.end(), half.begin()));
    }
    expectDone(runProgram({"t.bin"}), "", "t.bin");
    EXPECT_TRUE(readFile(dir_.file("t.bin")) == after);
  }
}

// A patch with the block that moves 90,000 bytes of a 100,000-byte `before`, then grows it by
// 300,000 bytes of Writes: a disk that fills stops it after the first change. Bytes from seed.
Bytes growingPatch(const Bytes& before, uint64_t seed, Bytes* after) {
  PatchBuilder cmds;
  cmds.move(1000, 500, 90000).writeAt(300, randomBytes(2000, seed));
  for (uint64_t k = 0; k < 5; ++k) {
    cmds.writeAt(100000 + 60000 * k, randomBytes(60000, seed + 9 + k));
  }
  cmds.end();
  *after = before;
  EXPECT_TRUE(modelApply(cmds.body(), after));
  PatchBuilder p;
  p.checkOf(*after, 0, 256).raw(cmds.body());
  return withBlock(p.build(), before, *after);
}

// The same with the extension block: the first run keeps its resume journal beside the target,
// the rerun goes on from it, finishes and removes it.
TEST_F(ProgramTest, AStoppedRunOfAPatchWithTheBlockIsResumed) {
  const Bytes before = randomBytes(100000, 13);
  Bytes after;
  makeProgram(growingPatch(before, 41, &after));
  writeFile(dir_.file("t.bin"), before);
  auto journals = [&] { return journalsIn(dir_.path()); };
  // Room for the journal (half the 400,000 bytes the target reaches), not for the growth.
  expectOutcome(runProgram({"t.bin"}, 300 * 1024), false, "ERROR: write file t.bin failed\n\n",
                "cannot write t.bin (File too large): run the update again to finish it\n",
                "failed: t.bin is partly updated, a rerun finishes it\n");
  EXPECT_FALSE(readFile(dir_.file("t.bin")) == before);
  EXPECT_EQ(journals(), 1);
  expectDone(runProgram({"t.bin"}), "", "t.bin");
  EXPECT_TRUE(readFile(dir_.file("t.bin")) == after);
  EXPECT_EQ(journals(), 0);
}

// Paths the ANSI code page cannot spell, and one whose journal is past MAX_PATH (the target's full
// path 240 characters, its journal's 24 more): a run stopped by a full disk keeps its journal
// beside the target, the rerun finds it, finishes and removes it, a third run finds the target
// patched. The messages show the path as given.
TEST_F(ProgramTest, PathsOutsideTheCodePageAndPastMaxPath) {
  const Bytes before = randomBytes(100000, 14);
  Bytes after;
  const Bytes patch = growingPatch(before, 42, &after);

  // Folders of 50 characters, then a file name that makes the path 240 characters long; given
  // whole, so that the system counts it as given too (Wine limits the narrow calls by the path
  // given, Windows by the full path: "Z:" in front of it under Wine, 242).
  std::string longPath = std::filesystem::canonical(dir_.path()).string() + "/";
  while (longPath.size() + 60 < 240) longPath += std::string(50, 'd') + "/";
  longPath += "t" + std::string(240 - longPath.size() - 5, 'x') + ".bin";
  ASSERT_EQ(longPath.size(), 240u);

  struct Row {
    const char* name;
    std::string programFolder, target;  // from the folder the program starts in
  } rows[] = {
      {"Greek folder", "", "Ελληνικά/t.bin"},
      {"Chinese folder and name", "", "中文/补丁目标.bin"},
      {"program in a Greek and Chinese folder", "Ελληνικά 中文", "café.bin"},
      {"240-character path", "", longPath},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path target = std::filesystem::path(dir_.path()) / row.target;
    std::filesystem::create_directories(target.parent_path());
    // A program of its own for each row: the system may still hold the last one's file for a
    // moment after it has exited (Linux: writing it then fails with ETXTBSY).
    const std::string folder =
        row.programFolder.empty() ? dir_.path() : dir_.file(row.programFolder);
    std::filesystem::create_directories(folder);
    const std::string exe =
        folder + "/update" + std::to_string(++serial) + (windows_ ? ".exe" : "");
    PatchProgram program(dir_.path(), exe, env("SELFPATCH_RUNNER"));
    program.make(applier_, patch);
    writeFile(target.string(), before);
    auto journals = [&] { return journalsIn(target.parent_path().string()); };
    expectOutcome(
        program.run({row.target}, 300, 300 * 1024), false,
        shown("ERROR: write file " + row.target + " failed\n\n"),
        "cannot write " + row.target + " (File too large): run the update again to finish it\n",
        "failed: " + row.target + " is partly updated, a rerun finishes it\n");
    EXPECT_FALSE(readFile(target.string()) == before);
    EXPECT_EQ(journals(), 1);
    expectDone(program.run({row.target}, 300), "", row.target);
    EXPECT_TRUE(readFile(target.string()) == after);
    EXPECT_EQ(journals(), 0);
    expectOutcome(program.run({row.target}, 300), true,
                  shown("ERROR: " + row.target + " was already patched\n\n"), "",
                  row.target + " was already up to date\n");
  }
}

// The program finds its own file in a folder named in Greek and Chinese, and shows that path.
TEST_F(ProgramTest, TheOwnPathInAFolderNamedInGreekAndChinese) {
  const std::string folder = dir_.file("Ελληνικά 中文");
  std::filesystem::create_directories(folder);
  const std::string exe = folder + (windows_ ? "/update.exe" : "/update");
  PatchProgram program(dir_.path(), exe, env("SELFPATCH_RUNNER"));
  Bytes damaged = PatchBuilder().writeAt(0, {1}).end().build();
  damaged[0] ^= 1;  // the magic
  program.make(applier_, damaged);
  writeFile(dir_.file("t.bin"), {0});
  expectOutcome(program.run({"t.bin"}, 300), false,
                shown("ERROR: not support patch file " + ownPath(exe) + "\n\n"),
                "this program carries no update it can read: download the update again\n",
                "failed: t.bin was not changed\n");
}

// Offsets past 4 GiB on a sparse file: Writes, a Fill and a Move across the 4 GiB line and a
// Check far out.
TEST_F(ProgramTest, TargetPastFourGiB) {
  const int64_t G4 = int64_t(1) << 32;
  std::string t = dir_.file("big.bin");
  {
    int fd = open(t.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, G4 + 3 * CHUNK_SIZE), 0);
    Bytes edge = randomBytes(2 * CHUNK_SIZE, 5);
    ASSERT_EQ(pwrite(fd, edge.data(), edge.size(), G4 - CHUNK_SIZE), ssize_t(edge.size()));
    close(fd);
  }
  // What the regions of interest hold after the patch, worked out by hand.
  Bytes mark = randomBytes(300, 6);
  PatchBuilder cmds;
  cmds.move(uint64_t(G4 - CHUNK_SIZE), uint64_t(G4 + 2 * CHUNK_SIZE + 10), 2 * CHUNK_SIZE);
  cmds.fill(uint64_t(G4 + 100), 50, 0xCC).write(0x17, uint64_t(G4 + 1000), mark);
  cmds.write(0x1E, uint64_t(-1300), {0xDD}).end();  // relative: back over the mark
  Bytes edge = randomBytes(2 * CHUNK_SIZE, 5);
  Bytes moved(edge.begin(), edge.end());
  Bytes region(moved.begin(), moved.begin() + 256);  // at G4 + 2 MiB + 10
  PatchBuilder p;
  p.check(uint64_t(G4 + 2 * CHUNK_SIZE + 10), 256, sha256(region.data(), region.size()));
  p.raw(cmds.body());
  makeProgram(p.build());
  expectDone(runProgram({"big.bin"}), "", "big.bin");

  int fd = open(t.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, G4 + 4 * CHUNK_SIZE + 10);
  auto at = [fd](int64_t off, size_t n) {
    Bytes b(n);
    EXPECT_EQ(pread(fd, b.data(), n, off), ssize_t(n));
    return b;
  };
  EXPECT_TRUE(at(G4 + 2 * CHUNK_SIZE + 10, 2 * CHUNK_SIZE) == moved);
  EXPECT_TRUE(at(G4 + 100, 50) == Bytes(50, 0xCC));
  EXPECT_TRUE(at(G4 + 1000, 300) == mark);
  EXPECT_TRUE(at(G4, 1) == Bytes{0xDD});
  close(fd);
}

}  // namespace
}  // namespace selfpatch::test
