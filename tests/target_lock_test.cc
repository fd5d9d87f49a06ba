// One run at a time on one file, through the platform's lock: the file a run locks is the file
// it works on, whatever is put at the path once the lock is taken, and a second run on that
// file meanwhile is refused while one on the file now at the path goes its own way.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/fake_env.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

TEST(TargetLock, TheFileLockedIsTheFileWorkedOn) {
  const Bytes old = randomBytes(200 * 1024, 41);
  PatchBuilder cmds;
  cmds.writeAt(1000, randomBytes(300, 42)).writeAt(150000, randomBytes(5000, 43)).end();
  Bytes neu;
  const Bytes patch = carrier(withChecks(old, cmds, {{1100, 64}}, &neu).build());
  struct Row {
    const char* name;
    bool swapped;  // the locked file moved away, a copy of the old one put at the path
  };
  for (const Row& row : {Row{"the path swapped once the lock is taken", true},
                         Row{"the same file at the path", false}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string target = dir.file("target"), away = dir.file("locked"),
                      patchPath = dir.file("update");
    writeFile(target, old);
    writeFile(patchPath, patch);
    FakeEnv env;
    AppliedRun second{};
    env.onLocked([&](const char*) {
      if (row.swapped) {
        ASSERT_EQ(std::rename(target.c_str(), away.c_str()), 0);
        writeFile(target, old);
      }
      // Another run on the path while this one holds its lock.
      second = runApplier(target, patchPath);
    });
    const AppliedRun first = runApplier(target, patchPath, &env);
    EXPECT_EQ(first.outcome, Outcome::APPLIED) << first.out;
    EXPECT_TRUE(readFile(row.swapped ? away : target) == neu) << "the locked file not patched";
    if (row.swapped) {
      // Another file: the second run had it to itself.
      EXPECT_EQ(second.outcome, Outcome::APPLIED) << second.out;
      EXPECT_TRUE(readFile(target) == neu);
    } else {
      EXPECT_EQ(second.outcome, Outcome::OPEN_FAILED) << second.out;
    }
  }
}

}  // namespace
}  // namespace selfpatch::test
