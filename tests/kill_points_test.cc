// The program killed with SIGKILL at a spread of its write-like system calls (write, pwrite,
// ftruncate, fsync and the like), then run again on what it left: the rerun finishes the job
// from the resume journal (or finds the file patched), never shows success over a file that is
// not exactly the new one, and leaves no journal behind. Two patches with the
// extension block: one made by patchmaker from a pair of related files generated here, and one
// shaped like the delivered patch (three Moves that shift almost the whole file, then thousands
// of small Writes).
//
// The kill comes from a tracer of our own (ptrace, the tracee's main thread only): at the entry
// of the Nth write-like call the program is killed before that call does anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "tests/extension_support.h"

namespace selfpatch::test {
namespace {

// A rerun after a kill must finish the job (the resume journal); false would let it refuse,
// untouched.
constexpr bool RERUN_MUST_COMPLETE = true;
constexpr int MIN_KILL_POINTS = 40;

// The whole file in large reads: it is compared after every kill and every rerun.
Bytes contents(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  Bytes buf(1 << 20);
  for (size_t got; (got = fread(buf.data(), 1, buf.size(), f)) > 0;) {
    out.insert(out.end(), buf.begin(), buf.begin() + long(got));
  }
  fclose(f);
  return out;
}

bool isWriteLike(uint64_t nr) {
  static const std::set<uint64_t> calls = {
      SYS_write,     SYS_pwrite64,  SYS_writev, SYS_pwritev,   SYS_pwritev2,
      SYS_ftruncate, SYS_fallocate, SYS_fsync,  SYS_fdatasync, SYS_sync_file_range};
  return calls.count(nr) != 0;
}

struct Traced {
  int exitCode = -1;  // 128 + signal when killed
  int writeCalls = 0;
};

// Runs `exe arg` in dir with its output in dir/.stdout and kills it at the entry of its killAt-th
// write-like call (never when killAt is 0). With whilePaused, that is called there instead,
// with the program stopped, and the program then goes on.
Traced runTraced(const std::string& dir, const std::string& exe, const std::string& arg, int killAt,
                 const std::function<void()>& whilePaused = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(125);
    int o = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // LeakSanitizer stops itself under a tracer (it traces the process at exit): a sanitizer
    // build of the program would then always fail.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan.empty() ? asan : asan + ":").append("detect_leaks=0").c_str(), 1);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execl(exe.c_str(), exe.c_str(), arg.c_str(), (char*)nullptr);
    _exit(126);
  }
  Traced t;
  int status = 0;
  waitpid(pid, &status, 0);  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int signal = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, (void*)(long)signal);
    signal = 0;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status)) {
      t.exitCode = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) {
      t.exitCode = 128 + WTERMSIG(status);
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    struct __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void*)sizeof info, &info) <= 0) continue;
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !isWriteLike(info.entry.nr)) continue;
    if (++t.writeCalls == killAt && whilePaused) {
      whilePaused();
    } else if (t.writeCalls == killAt) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      t.exitCode = 128 + SIGKILL;
      break;
    }
  }
  return t;
}

int runPlain(const std::string& dir, const std::string& exe, const std::string& arg,
             const char* out = ".stdout") {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(125);
    int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    execl(exe.c_str(), exe.c_str(), arg.c_str(), (char*)nullptr);
    _exit(126);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Related files: random stretches, repeated words and zero runs; the new one with an insertion
// that shifts most of the file, scattered edits and a cut.
void relatedPair(size_t n, Bytes* old, Bytes* neu) {
  std::mt19937_64 rng(99);
  Bytes words = randomBytes(8192, 1);
  while (old->size() < n) {
    size_t kind = rng() % 4, len = 1 + rng() % 400;
    if (kind == 0) {
      Bytes r = randomBytes(len, rng());
      old->insert(old->end(), r.begin(), r.end());
    } else if (kind == 1) {
      old->insert(old->end(), len, 0);
    } else {
      size_t at = rng() % (words.size() - 400);
      old->insert(old->end(), words.begin() + long(at), words.begin() + long(at + len));
    }
  }
  old->resize(n);
  *neu = *old;
  Bytes inserted = randomBytes(30000, 2);
  neu->insert(neu->begin() + long(n / 5), inserted.begin(), inserted.end());
  for (size_t at = 4096; at < neu->size(); at += 20000 + rng() % 40000) {
    for (size_t k = 0; k < 1 + rng() % 60 && at + k < neu->size(); ++k) (*neu)[at + k] ^= 0x5A;
  }
  neu->erase(neu->begin() + long(n * 3 / 4), neu->begin() + long(n * 3 / 4 + 50000));
  neu->insert(neu->begin() + long(n / 2), inserted.begin(), inserted.begin() + 7000);
}

// Shaped like the delivered patch, scaled down, with the block.
Bytes shapedPatch(const Bytes& old, Bytes* neu) {
  std::vector<std::pair<int64_t, int64_t>> checks;
  const PatchBuilder cmds = releaseShapedCommands(int64_t(old.size()), &checks);
  return withBlock(withChecks(old, cmds, checks, neu).build(), old, *neu, CHUNK_SIZE);
}

class KillPointsTest : public ::testing::Test {
 protected:
  // Kills a run of `program` on a fresh copy of old at a spread of its write-like calls and
  // reruns it after each.
  void killAndRerun(const std::string& program, const Bytes& old, const Bytes& neu) {
    const std::string target = dir_.file("t.bin");
    writeFile(target, old);
    Traced clean = runTraced(dir_.path(), program, "t.bin", 0);
    ASSERT_EQ(clean.exitCode, 0) << output();
    ASSERT_TRUE(contents(target) == neu);
    const int calls = clean.writeCalls;
    ASSERT_GT(calls, 0);
    ASSERT_GE(calls, MIN_KILL_POINTS) << "too small a run to spread the kill points over";
    std::set<int> points;
    for (int k = 0; k < MIN_KILL_POINTS; ++k) {
      points.insert(1 + int(int64_t(k) * (calls - 1) / (MIN_KILL_POINTS - 1)));
    }

    int completed = 0, alreadyPatched = 0, refused = 0, untouched = 0;
    for (int n : points) {
      SCOPED_TRACE("killed at write-like call " + std::to_string(n) + " of " +
                   std::to_string(calls));
      writeFile(target, old);
      Traced t = runTraced(dir_.path(), program, "t.bin", n);
      ASSERT_EQ(t.exitCode, 128 + SIGKILL);
      const Bytes half = contents(target);
      untouched += half == old;
      const int code = runPlain(dir_.path(), program, "t.bin");
      const std::string out = output();
      const Bytes after = contents(target);
      if (code == 0) {
        EXPECT_TRUE(after == neu) << "success over a wrong file: " << out;
        (out.empty() ? completed : alreadyPatched)++;
        EXPECT_EQ(journals(), 0) << "a journal was left behind";
      } else {
        EXPECT_FALSE(RERUN_MUST_COMPLETE) << out;
        EXPECT_EQ(out, "ERROR: t.bin does not match this patch\n\n");
        EXPECT_TRUE(after == half) << "a refusal changed the file";
        EXPECT_FALSE(half == old) << "refused the untouched old file";
        ++refused;
      }
    }
    printf(
        "kill points: %zu of %d write-like calls; rerun completed %d, found patched %d, "
        "refused %d; %d kills came before the first change\n",
        points.size(), calls, completed, alreadyPatched, refused, untouched);
  }

  int journals() const { return journalsIn(dir_.path()); }
  std::string output() const {
    Bytes b = readFile(dir_.file(".stdout"));
    return std::string(b.begin(), b.end());
  }
  std::string makeProgram(const Bytes& patch) {
    Bytes image = readFile(SELFPATCH_NATIVE_APPLIER);
    image.insert(image.end(), patch.begin(), patch.end());
    const std::string exe = dir_.file("update");
    writeFile(exe, image);
    chmod(exe.c_str(), 0755);
    return exe;
  }

  TempDir dir_{fileExists("/dev/shm") ? "/dev/shm" : ""};  // dozens of runs: off the disk
};

TEST_F(KillPointsTest, PatchmakerPatchOfARelatedPair) {
#ifndef PATCHMAKER_PATH
  GTEST_SKIP() << "built without the patch maker";
#else
  Bytes old, neu;
  relatedPair(8 << 20, &old, &neu);
  writeFile(dir_.file("old.bin"), old);
  writeFile(dir_.file("new.bin"), neu);
  const std::string exe = dir_.file("update");
  const std::string cmd = std::string(PATCHMAKER_PATH) + " create -q --applier " +
                          SELFPATCH_NATIVE_APPLIER + " " + dir_.file("old.bin") + " " +
                          dir_.file("new.bin") + " -o " + exe;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  killAndRerun(exe, old, neu);
#endif
}

TEST_F(KillPointsTest, DeliveredShapedPatch) {
  const Bytes old = randomBytes(8 << 20, 2026);
  Bytes neu;
  const std::string exe = makeProgram(shapedPatch(old, &neu));
  killAndRerun(exe, old, neu);
}

}  // namespace
}  // namespace selfpatch::test

namespace selfpatch::test {
namespace {

// A second run started while the first is working (stopped by the tracer halfway through its
// writes) fails to open the target and changes nothing; the first then finishes.
TEST_F(KillPointsTest, ASecondRunMeanwhileFailsAndChangesNothing) {
  const Bytes old = randomBytes(8 << 20, 2027);
  Bytes neu;
  const std::string exe = makeProgram(shapedPatch(old, &neu));
  const std::string target = dir_.file("t.bin");
  writeFile(target, old);
  const int calls = runTraced(dir_.path(), exe, "t.bin", 0).writeCalls;
  writeFile(target, old);
  bool checked = false;
  Traced first = runTraced(dir_.path(), exe, "t.bin", calls / 2, [&] {
    const Bytes before = contents(target);
    ASSERT_EQ(journals(), 1);
    EXPECT_EQ(runPlain(dir_.path(), exe, "t.bin", ".second"), 1);
    Bytes out = readFile(dir_.file(".second"));
    EXPECT_EQ(std::string(out.begin(), out.end()), "ERROR: open file t.bin failed\n\n");
    EXPECT_TRUE(contents(target) == before) << "the second run changed the target";
    EXPECT_EQ(journals(), 1);
    checked = true;
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(first.exitCode, 0) << output();
  EXPECT_TRUE(contents(target) == neu);
  EXPECT_EQ(journals(), 0);
}

}  // namespace
}  // namespace selfpatch::test
