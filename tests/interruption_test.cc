// The program killed with SIGKILL partway through a large apply, then run again on the
// half-patched file: the second run must either finish with exactly the new file or refuse
// with "does not match this patch" and change nothing. A success over a wrong file fails.
//
// The patch is shaped like a real update of a large file: three Moves toward the end, highest
// block first, shifting almost the whole file; then many small relative Writes; four head
// Checks, two of them just inside the destinations of the first two Moves. The target's size
// in MiB comes from SELFPATCH_INTERRUPT_MB (default 48); the kill points are spread over the
// time a clean apply takes, SELFPATCH_INTERRUPT_POINTS of them (default 8).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/program_runner.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

Digest fileDigest(const std::string& path) {
  Sha256 h;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::vector<uint8_t> buf(1 << 20);
  for (size_t got; (got = fread(buf.data(), 1, buf.size(), f)) > 0;) h.update(buf.data(), got);
  fclose(f);
  return h.finish();
}

class InterruptionTest : public ::testing::Test {
 protected:
  pid_t start(const std::string& arg) { return program_.start({arg}); }
  // Waits; the exit code, or 128 + the signal. Keeps what it printed for output().
  int finish(pid_t pid) {
    last_ = program_.finish(pid);
    return last_.exitCode;
  }
  const std::string& output() const { return last_.out; }

  TempDir dir_;
  PatchProgram program_{dir_.path(), dir_.file("update")};
  ProgramResult last_;
};

TEST_F(InterruptionTest, SecondRunCompletesOrRefusesUntouched) {
  const int64_t size = envNumber("SELFPATCH_INTERRUPT_MB", 48) << 20;
  const int points = int(envNumber("SELFPATCH_INTERRUPT_POINTS", 8));
  ASSERT_GE(size, int64_t(8) << 20);

  Bytes old = randomBytes(size_t(size), 2026);
  std::vector<std::pair<int64_t, int64_t>> checks;
  const PatchBuilder cmds = releaseShapedCommands(size, &checks);
  Bytes updated;
  PatchBuilder p = withChecks(old, cmds, checks, &updated);
  program_.make(SELFPATCH_NATIVE_APPLIER, p.build());
  const std::string original = dir_.file("original.bin"), target = dir_.file("t.bin");
  writeFile(original, old);
  const Digest oldDigest = fileDigest(original), newDigest = sha256(updated.data(), updated.size());
  old.clear();
  old.shrink_to_fit();
  updated.clear();
  updated.shrink_to_fit();
  namespace fs = std::filesystem;
  auto fresh = [&] { fs::copy_file(original, target, fs::copy_options::overwrite_existing); };

  // Clean runs give the new file and the time the kill points spread over (the second one,
  // with the files in the page cache as they are for the runs that follow).
  std::chrono::steady_clock::duration full{};
  for (int run = 0; run < 2; ++run) {
    fresh();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(finish(start("t.bin")), 0) << output();
    full = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(fileDigest(target) == newDigest);
  }

  int completed = 0, untouched = 0, alreadyPatched = 0, refused = 0, notReached = 0;
  for (int k = 0; k < points; ++k) {
    auto delay = full * k / points;  // the first one before the program has read anything
    SCOPED_TRACE(
        "killed after " +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) +
        " us of " +
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(full).count()));
    fresh();
    pid_t pid = start("t.bin");
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    if (finish(pid) != 128 + SIGKILL) {
      ++notReached;  // it had finished already
      continue;
    }
    const Digest half = fileDigest(target);
    untouched += half == oldDigest;
    const int code = finish(start("t.bin"));
    const std::string out = output();
    const Digest after = fileDigest(target);
    if (code == 0) {
      EXPECT_TRUE(after == newDigest) << "a success over a wrong file: " << out;
      (out.empty() ? completed : alreadyPatched)++;
    } else {
      EXPECT_EQ(out, "ERROR: t.bin does not match this patch\n\n");
      EXPECT_TRUE(after == half) << "a refusal changed the file";
      ++refused;
      if (half == oldDigest) ADD_FAILURE() << "refused the untouched original";
    }
  }
  printf(
      "interruption: %lld MiB, clean apply %lld ms; of %d kill points: %d completed on rerun, "
      "%d found already patched, %d refused unchanged, %d came after the end; %d of the "
      "killed runs had not changed the file yet\n",
      (long long)(size >> 20),
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(full).count(), points,
      completed, alreadyPatched, refused, notReached, untouched);
}

}  // namespace
}  // namespace selfpatch::test
