// Progress while the applier works: what the engine tells its sink (phases in order, bytes that
// only grow, a call per MiB or few thousand I/O calls and never per command, nothing printed by
// the engine), and the line the program draws as a person sees it, on a pseudo-terminal, cleared
// before the messages and the outcome, and nothing new when standard error is not a terminal.
#include "engine/patch/progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/patch_applier.h"
#include "tests/extension_support.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

struct Recorded {
  ProgressPhase phase;
  int64_t done, total;
};

// Keeps every update; marks each clear on standard output, where a clear by the engine would
// show.
struct RecordingSink final : ProgressSink {
  std::vector<Recorded> updates;
  void update(ProgressPhase phase, int64_t done, int64_t total) override {
    updates.push_back({phase, done, total});
  }
  void clear() override { std::fputs("<clear>", stdout); }
};

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = randomBytes(12 << 20, 3);
    // Moved 8 MiB toward the end, then 30,000 one-byte Writes spread over the file.
    neu_ = old_;
    neu_.insert(neu_.begin() + 1000, 4096, 0);
    PatchBuilder p;
    p.move(1000, 1000 + 4096, int64_t(old_.size()) - 1000).fill(1000, 4096, 0);
    for (int i = 0; i < 30000; ++i) {
      size_t at = size_t(i) * 400 + 7;
      neu_[at] ^= 0x5A;
      p.writeAt(at, {neu_[at]});
    }
    p.end();
    patch_ = PatchBuilder().checkOf(neu_, 5000, 100000).raw(p.body()).build();
  }
  std::string target() const { return dir_.file("target"); }

  // Writes the target and the patch file and runs an applier that tells `sink`; the engine's
  // own standard output is kept in *out, where a clear would show.
  bool runWithSink(const Bytes& target, const Bytes& patch, RecordingSink& sink, PatchApplier& a,
                   std::string* out) {
    writeFile(this->target(), target);
    writeFile(patchPath(), carrier(patch));
    targetPath_ = this->target();  // borrowed by the applier
    patchPath_ = patchPath();
    a.setTargetPath(targetPath_.c_str());
    a.setPatchPath(patchPath_.c_str());
    a.setProgress(&sink);
    ::testing::internal::CaptureStdout();
    bool ok = a.run();
    *out = ::testing::internal::GetCapturedStdout();
    return ok;
  }
  std::string patchPath() const { return dir_.file("patch"); }

  TempDir dir_;
  Bytes old_, neu_, patch_;
  std::string targetPath_, patchPath_;
};

TEST_F(ProgressTest, PhasesInOrderBytesGrowAndFewCalls) {
  RecordingSink sink;
  PatchApplier a;
  std::string out;
  EXPECT_TRUE(runWithSink(old_, patch_, sink, a, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(readFile(target()) == neu_);

  ASSERT_FALSE(sink.updates.empty());
  int phase = 0;
  int64_t last = 0;
  for (const Recorded& r : sink.updates) {
    ASSERT_GE(int(r.phase), phase);
    if (int(r.phase) != phase) last = 0;
    phase = int(r.phase);
    EXPECT_GE(r.done, last);
    EXPECT_LE(r.done, r.total);
    last = r.done;
  }
  EXPECT_EQ(phase, int(ProgressPhase::VERIFYING));
  // The Move's pieces were told as they went: patching got past the moved bytes.
  int64_t patched = 0;
  for (const Recorded& r : sink.updates) {
    if (r.phase == ProgressPhase::PATCHING) patched = std::max(patched, r.done);
  }
  EXPECT_GE(patched, int64_t(old_.size()) - 1000);
  // 30,000 commands and 24 MiB of I/O: a few dozen calls, not one per command.
  EXPECT_LT(sink.updates.size(), 100u);
}

// With the extension block the old file is hashed whole while checking and the new one while
// verifying: both count, from the pieces' threads too, and never past the phase's total.
TEST_F(ProgressTest, WholeFileChecksCount) {
  RecordingSink sink;
  PatchApplier a;
  std::string out;
  EXPECT_TRUE(runWithSink(old_, withBlock(patch_, old_, neu_, 1 << 20), sink, a, &out));
  EXPECT_TRUE(readFile(target()) == neu_);
  int64_t most[3] = {}, total[3] = {};
  for (const Recorded& r : sink.updates) {
    EXPECT_LE(r.done, r.total);
    most[int(r.phase)] = std::max(most[int(r.phase)], r.done);
    total[int(r.phase)] = std::max(total[int(r.phase)], r.total);
  }
  EXPECT_GE(total[int(ProgressPhase::CHECKING)], int64_t(old_.size()));
  EXPECT_GE(most[int(ProgressPhase::CHECKING)], int64_t(old_.size()) / 2);
  EXPECT_GE(total[int(ProgressPhase::VERIFYING)], int64_t(neu_.size()));
  EXPECT_GE(most[int(ProgressPhase::VERIFYING)], int64_t(neu_.size()) / 2);
}

// The engine keeps its messages and prints nothing, the line included: the program clears the
// line before it prints them. A sink changes none of them.
TEST_F(ProgressTest, MessagesKeptAsWithoutASink) {
  Bytes other = old_;
  other[6000] ^= 1;  // no longer the file the patch was made for
  RecordingSink sink;
  PatchApplier a;
  std::string out;
  EXPECT_FALSE(runWithSink(other, patch_, sink, a, &out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(sink.updates.empty());
  const std::string expected = "ERROR: " + target() + " does not match this patch\n\n";
  ASSERT_EQ(a.messages().size(), 1u);
  EXPECT_EQ(std::string(a.messages()[0].begin(), a.messages()[0].end()), expected);
  EXPECT_TRUE(readFile(target()) == other);
  AppliedRun r = runApplier(target(), patchPath());
  EXPECT_EQ(r.out, expected);
}

// The patch program itself: the native applier with the patch appended.
std::string makeProgram(const TempDir& dir, const Bytes& patch) {
  Bytes prog = readFile(SELFPATCH_NATIVE_APPLIER);
  prog.insert(prog.end(), patch.begin(), patch.end());
  std::string path = dir.file("prog");
  writeFile(path, prog);
  chmod(path.c_str(), 0755);
  return path;
}

// Runs argv on a pseudo-terminal (standard input, output and error) and returns all it showed.
std::string onTerminal(const std::vector<std::string>& args, int* code) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, size_t(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST_F(ProgressTest, OnATerminalTheLineShowsAndIsClearedFirst) {
  ASSERT_NE(SELFPATCH_NATIVE_APPLIER[0], 0);
  const std::string prog = makeProgram(dir_, patch_);
  const std::string blank = "\r              \r";  // as wide as "verifying 100%"
  writeFile(target(), old_);
  int code = -1;
  std::string out = onTerminal({prog, target()}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(readFile(target()) == neu_);
  size_t checking = out.find("\rchecking    0%"), patching = out.find("\rpatching    0%"),
         verifying = out.find("\rverifying   0%");
  EXPECT_EQ(checking, 0u) << out;
  EXPECT_LT(checking, patching) << out;
  EXPECT_LT(patching, verifying) << out;
  // The terminal turns each line feed into CR LF.
  const std::string done = blank + "完成\r\ndone: " + target() + " is now the new version\r\n";
  ASSERT_GE(out.size(), done.size()) << out;
  EXPECT_EQ(out.substr(out.size() - done.size()), done) << out;

  // A message: the line goes first, then the ERROR line, then the outcome.
  out = onTerminal({prog, target()}, &code);  // already patched now
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find(blank + "ERROR: " + target() + " was already patched\r\n\r\n完成\r\n" +
                     target() + " was already up to date\r\n"),
            std::string::npos)
      << out;
  // A failure after the line has shown: cleared, then the message and the outcome, and
  // nothing after.
  Bytes other = old_;
  other[6000] ^= 1;
  writeFile(target(), other);
  out = onTerminal({prog, target()}, &code);
  EXPECT_EQ(code, 1);
  const std::string tail = "ERROR: " + target() + " does not match this patch\r\n\r\n" + target() +
                           " is not the file this update is for: restore the original and run "
                           "the update again\r\n失败\r\nfailed: " +
                           target() + " was not changed\r\n";
  EXPECT_EQ(out.find("\rchecking    0%"), 0u) << out;
  ASSERT_GE(out.size(), blank.size() + tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - blank.size() - tail.size()), blank + tail) << out;

  // Started without the file: how to use it, then the outcome.
  out = onTerminal({prog}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out,
            "To patch a file, drop it onto this program, or run it with the file's path:\r\n"
            "    prog FILE\r\n失败\r\nfailed: no file given, nothing was changed\r\n");
}

TEST_F(ProgressTest, NothingNewWhenStandardErrorIsNotATerminal) {
  const std::string prog = makeProgram(dir_, patch_);
  writeFile(target(), old_);
  // Standard output on the terminal, standard error into a file.
  int code = -1;
  std::string errPath = dir_.file("stderr");
  std::string out =
      onTerminal({"/bin/sh", "-c", "\"$0\" \"$1\" 2>\"$2\"", prog, target(), errPath}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "");
  const Bytes done = readFile(errPath);
  EXPECT_EQ(std::string(done.begin(), done.end()),
            "完成\ndone: " + target() + " is now the new version\n");
  out = onTerminal({"/bin/sh", "-c", "\"$0\" 2>\"$1\"", prog, errPath}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  const Bytes failed = readFile(errPath);
  EXPECT_EQ(std::string(failed.begin(), failed.end()),
            "失败\nfailed: no file given, nothing was changed\n");
}

}  // namespace
}  // namespace selfpatch::test
