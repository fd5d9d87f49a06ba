// What the program says after each kind of failure, and when the user stops it: standard output
// keeps its "ERROR: " text byte for byte, standard error gets the cause and the next step, the
// outcome, and natively where the run ended. The fixture is tests/program_test.h; under Wine the
// rows that need a Linux lock, mount or signal are left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "tests/extension_support.h"
#include "tests/program_test.h"
#include "tests/small_tmpfs.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

// An update that grows the file well past a small disk and takes many writes: a Move of most of
// it, then Writes across the end.
struct Update {
  Bytes before, after, plain, withBlock;
};

Update growingUpdate(size_t size) {
  Update u;
  u.before = randomBytes(size, 21);
  PatchBuilder cmds;
  cmds.move(1000, 500, size - 2000).writeAt(300, randomBytes(2000, 22));
  for (uint64_t k = 0; k < 30; ++k) cmds.writeAt(size + 60000 * k, randomBytes(60000, 23 + k));
  cmds.end();
  u.after = u.before;
  EXPECT_TRUE(modelApply(cmds.body(), &u.after));
  PatchBuilder p;
  p.checkOf(u.after, 300, 256).raw(cmds.body());  // bytes the Write changes
  u.plain = p.build();
  u.withBlock = withBlock(u.plain, u.before, u.after);
  return u;
}

class CauseLines : public ProgramTest {
 protected:
  std::string missing(const std::string& name) const {
    return "cannot open " + name +
           " for changing it (No such file or directory): check the file's name and run the "
           "update again\n";
  }
  std::string usage() const {
    return "To patch a file, drop it onto this program, or run it with the file's path:\n    " +
           std::string(windows_ ? "update.exe" : "update") + " FILE\n";
  }
};

// The failures a user meets before any change, each with its exact lines.
TEST_F(CauseLines, FailuresBeforeAnyChange) {
  const Update u = growingUpdate(100000);
  makeProgram(u.withBlock);
  Bytes longer = u.before;
  longer.push_back(0);
  struct Row {
    const char* name;
    std::string arg;
    Bytes target;  // none: no file
    std::string out, before;
  } rows[] = {
      {"option-like --help",
       "--help",
       {},
       "ERROR: open file --help failed\n\n",
       missing("--help") + usage()},
      {"option-like -h", "-h", {}, "ERROR: open file -h failed\n\n", missing("-h") + usage()},
      {"option-like /?", "/?", {}, "ERROR: open file /? failed\n\n", missing("/?") + usage()},
      {"a file of another length", "t.bin", longer, "ERROR: t.bin does not match this patch\n\n",
       "this update is for a file of 100000 bytes: restore the original t.bin and run the update "
       "again\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.target.empty()) writeFile(dir_.file(row.arg), row.target);
    expectOutcome(runProgram({row.arg}), false, row.out, row.before,
                  "failed: " + row.arg + " was not changed\n");
    if (!row.target.empty()) {
      EXPECT_TRUE(readFile(dir_.file(row.arg)) == row.target);
    }
  }
  // A file named like an option is patched like any other.
  writeFile(dir_.file("-h"), u.before);
  expectDone(runProgram({"-h"}), "", "-h");
  EXPECT_TRUE(readFile(dir_.file("-h")) == u.after);
}

// A second run while one holds the file: it waits for nothing and says so, not "missing".
TEST_F(CauseLines, ASecondRunIsToldAnotherRunIsPatching) {
  if (windows_) GTEST_SKIP() << "the lock is the Windows program's own open";
  const Update u = growingUpdate(100000);
  makeProgram(u.withBlock);
  writeFile(dir_.file("t.bin"), u.before);
  const int fd = open(dir_.file("t.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  expectOutcome(runProgram({"t.bin"}), false, "ERROR: open file t.bin failed\n\n",
                "another run is patching t.bin, wait for it to finish\n",
                "failed: t.bin was not changed\n");
  close(fd);
  expectDone(runProgram({"t.bin"}), "", "t.bin");
}

// A file the user may not change, and one on a read-only mount: the system's words, what to do.
TEST_F(CauseLines, ReadOnlyFileAndMount) {
  const Update u = growingUpdate(100000);
  makeProgram(u.withBlock);
  // Root writes to a file without write permission, and so does Wine for root: only the mount
  // stops them there.
  if (!windows_ && geteuid() != 0) {
    writeFile(dir_.file("t.bin"), u.before);
    chmod(dir_.file("t.bin").c_str(), 0444);
    expectOutcome(runProgram({"t.bin"}), false, "ERROR: open file t.bin failed\n\n",
                  "cannot open t.bin for changing it (Permission denied): make it writable and "
                  "run the update again\n",
                  "failed: t.bin was not changed\n");
    EXPECT_TRUE(readFile(dir_.file("t.bin")) == u.before);
  }
  SmallTmpfs ro(dir_.file("ro"), "1m");
  if (!ro.mounted()) GTEST_SKIP() << ro.error();
  writeFile(dir_.file("ro/t.bin"), u.before);
  ASSERT_EQ(mount(nullptr, dir_.file("ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  if (windows_) {
    // Wine turns the mount's error into one of its own codes: the system's words and the step
    // that follows them are its.
    const Outcome o = runProgram({"ro/t.bin"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out, text("ERROR: open file ro/t.bin failed\n\n"));
    EXPECT_EQ(o.err.rfind("cannot open ro/t.bin for changing it (", 0), 0u) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - 9), "\r\n失败\n") << o.err;
    return;
  }
  expectOutcome(runProgram({"ro/t.bin"}), false, "ERROR: open file ro/t.bin failed\n\n",
                "cannot open ro/t.bin for changing it (Read-only file system): copy it to a "
                "writable disk and update the copy\n",
                "failed: ro/t.bin was not changed\n");
}

// A real small disk: with the block the run asks for its room before any change and says how
// much to free; the figures are the disk's own.
TEST_F(CauseLines, AFullDiskSaysHowMuchToFree) {
  if (windows_) GTEST_SKIP() << "the figures are checked natively";
  SmallTmpfs small(dir_.file("small"), "1m");
  if (!small.mounted()) GTEST_SKIP() << small.error();
  const Update u = growingUpdate(300000);
  makeProgram(u.withBlock);
  writeFile(dir_.file("small/t.bin"), u.before);
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir_.file("small").c_str(), &fs), 0);
  const int64_t MIB = 1 << 20, free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
  const Outcome o = runProgram({"small/t.bin"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.out, "ERROR: write file small/t.bin failed\n\n");
  long long needed = -1, shown = -1, toFree = -1;
  int end = 0;
  ASSERT_EQ(sscanf(o.err.c_str(),
                   "not enough room on the disk: %lld MiB needed, %lld MiB free; free %lld MiB "
                   "and run the update again\n%n",
                   &needed, &shown, &toFree, &end),
            3)
      << o.err;
  EXPECT_EQ(o.err.substr(size_t(end)), "失败\nfailed: small/t.bin was not changed\n");
  EXPECT_GE(needed, int64_t(u.after.size()) / MIB);
  EXPECT_EQ(shown, (free + MIB - 1) / MIB);
  EXPECT_GE(toFree, needed - shown);
  EXPECT_TRUE(readFile(dir_.file("small/t.bin")) == u.before);
}

// Starts the program traced and sends it SIGINT at the entry of its stopAt-th write-like call
// (never when 0); the program goes on from there as the signal finds it. *writes: the calls
// counted up to the signal.
bool writeLike(long nr) {
  static const std::set<long> calls = {
      SYS_write,     SYS_pwrite64,  SYS_writev, SYS_pwritev,   SYS_pwritev2,
      SYS_ftruncate, SYS_fallocate, SYS_fsync,  SYS_fdatasync, SYS_sync_file_range};
  return calls.count(nr) != 0;
}

ProgramResult interruptedAt(const std::string& dir, const std::string& exe, const std::string& arg,
                            int stopAt, int* writes) {
  const std::string out = dir + "/.stdout", err = dir + "/.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(dir.c_str()) != 0 || o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(125);
    // LeakSanitizer stops itself under a tracer.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execl(exe.c_str(), exe.c_str(), arg.c_str(), (char*)nullptr);
    _exit(126);
  }
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  *writes = 0;
  bool sent = false;
  int signal = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, (void*)(long)signal);
    signal = 0;
    if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    struct __ptrace_syscall_info info = {};
    if (sent || ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void*)sizeof info, &info) <= 0) continue;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !writeLike(long(info.entry.nr))) continue;
    if (++*writes == stopAt) sent = kill(pid, SIGINT) == 0;
  }
  Bytes o = readFile(out), e = readFile(err);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          std::string(o.begin(), o.end()), std::string(e.begin(), e.end())};
}

// Ctrl-C (SIGINT) while the program works: it writes nothing more, says what the stop leaves and
// fails; with the block a rerun finishes the file.
TEST_F(CauseLines, AStopSaysWhatItLeaves) {
  if (windows_) GTEST_SKIP() << "signals are the native program's";
  const Update u = growingUpdate(2 << 20);
  struct Row {
    const char* name;
    const Bytes* patch;
    bool midway;  // else at the first write-like call
    std::string line;
    bool rerunFinishes;
  } rows[] = {
      {"with the block, midway", &u.withBlock, true,
       "stopped: run the update again on the same file to finish it\n", true},
      {"with the block, before any change", &u.withBlock, false, "stopped before any change\n",
       true},
      {"without the block, midway", &u.plain, true,
       "stopped: t.bin is partly changed; restore the original file and run the update again\n",
       false},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A program of its own for each row: the system may still hold the last one's file.
    PatchProgram program(dir_.path(), dir_.file("update" + std::to_string(++serial)));
    program.make(applier_, *row.patch);
    const std::string exe = program.exe();
    writeFile(dir_.file("t.bin"), u.before);
    int total = 0;
    ASSERT_EQ(interruptedAt(dir_.path(), exe, "t.bin", 0, &total).exitCode, 0);
    ASSERT_TRUE(readFile(dir_.file("t.bin")) == u.after);
    // Midway: the first stop from the middle on that finds the file changed (a journal's copies
    // may take the first half of the write-like calls, and how many depends on the build).
    Bytes left;
    for (int stopAt = row.midway ? total / 2 : 1;; stopAt += std::max(1, total / 8)) {
      writeFile(dir_.file("t.bin"), u.before);
      int writes = 0;
      const ProgramResult o = interruptedAt(dir_.path(), exe, "t.bin", stopAt, &writes);
      EXPECT_EQ(o.exitCode, 1) << "stopped at write-like call " << stopAt;
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, row.line + "失败\n");
      left = readFile(dir_.file("t.bin"));
      if (!row.midway || left != u.before || stopAt + std::max(1, total / 8) >= total) break;
    }
    EXPECT_EQ(left == u.before, !row.midway);
    if (row.rerunFinishes) {
      expectDone(program.run({"t.bin"}, 300), "", "t.bin");
      EXPECT_TRUE(readFile(dir_.file("t.bin")) == u.after);
    }
  }
}

}  // namespace
}  // namespace selfpatch::test
