// Memory running out for each of the engine's working buffers: the reader's, the target cache,
// the Check hashing's and the block commands' chunk. The test program replaces the aligned
// nothrow array allocation, which every one of them goes through, with one that refuses a chosen
// size; each run must then end with "out of memory", never another message or a success, and
// leave the target as it was: every buffer is taken before the first change.
#include <gtest/gtest.h>

#include <new>

#include "engine/patch_applier.h"
#include "engine/target/target_cache.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace {
size_t refusedSize = 0;  // 0 refuses nothing
}  // namespace

void* operator new[](size_t n, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  if (refusedSize != 0 && n == refusedSize) return nullptr;
  try {
    return ::operator new[](n, alignment);
  } catch (...) {
    return nullptr;
  }
}

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

TEST(OutOfMemoryTest, EachWorkingBufferReportsOutOfMemory) {
  TempDir dir;
  const std::string t = dir.file("target.bin"), pf = dir.file("patch.exe");
  const Bytes before = randomBytes(size_t(3 * CHUNK_SIZE), 5);
  // Writes first, then block commands, whose buffer is still taken before the Writes run.
  PatchBuilder cmds;
  cmds.writeAt(100, randomBytes(300, 1)).write(0x18, 40, {7});
  cmds.move(CHUNK_SIZE, CHUNK_SIZE + 5000, CHUNK_SIZE).fill(10, 2000, 0x33).end();
  Bytes after;
  // A head Check of more than a chunk hashes through a chunk-sized buffer.
  const PatchBuilder withHash = withChecks(before, cmds, {{0, 2 * CHUNK_SIZE}}, &after);
  const PatchBuilder withoutHash = withChecks(before, cmds, {{0, 200}}, &after);

  struct Row {
    const char* name;
    size_t size;
    const PatchBuilder& patch;
  } rows[] = {
      {"the patch reader's buffer", 64 * 1024, withHash},
      {"the target cache", TargetCache::MEMORY_SIZE, withHash},
      {"hashing a Check region", size_t(CHUNK_SIZE), withHash},
      {"the block commands' chunk", size_t(CHUNK_SIZE), withoutHash},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(t, before);
    writeFile(pf, carrier(row.patch.build()));
    refusedSize = row.size;
    AppliedRun r = runApplier(t, pf);
    refusedSize = 0;
    EXPECT_EQ(r.out, "ERROR: out of memory\n\n");
    EXPECT_EQ(r.outcome, Outcome::OUT_OF_MEMORY);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(readFile(t) == before);
    // And with the memory there, the same patch applies.
    writeFile(t, before);
    r = runApplier(t, pf);
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_TRUE(readFile(t) == after);
  }
}

}  // namespace
}  // namespace selfpatch::test
