// The target cache against a plain model of the file: random runs of reads, writes, length
// changes and flushes, local and far apart, small and past the direct size, over more blocks
// than the cache holds. Every read must see every earlier write, and after finish() the file
// must be the model byte for byte.
#include "engine/target/target_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

// What the file must hold: writes grow it with zeros (an empty one does not), setLength cuts or
// extends it.
void modelWrite(Bytes* m, int64_t at, const Bytes& data) {
  if (!data.empty() && m->size() < size_t(at) + data.size()) m->resize(size_t(at) + data.size(), 0);
  std::copy(data.begin(), data.end(), m->begin() + at);
}

TEST(TargetCacheTest, RandomRunsMatchAPlainModelOfTheFile) {
  TempDir dir;
  const std::string path = dir.file("target.bin");
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Bytes model = randomBytes(size_t(3 << 20) + size_t(rng() % 5000), seed);
    writeFile(path, model);
    TargetCache cache(openFile(path.c_str(), "rb+"));
    IoFailure failure = IoFailure::NONE;
    ASSERT_TRUE(cache.start(&failure));
    int64_t cursor = 0;  // runs of nearby accesses, as the Moves and Writes of a patch make
    for (int op = 0; op < 20000; ++op) {
      const int kind = int(rng() % 100);
      if (rng() % 8 == 0) cursor = int64_t(rng() % (model.size() + 200000));
      cursor = std::max<int64_t>(0, cursor + int64_t(rng() % 9000) - 4500);
      const size_t n = rng() % 16 == 0 ? size_t(rng() % 200000) : size_t(rng() % 700);
      if (kind < 45) {
        Bytes got(n + 1, 0xEE);
        size_t count = 0;
        ASSERT_TRUE(cache.readAt(cursor, got.data(), n, &count));
        const size_t expect =
            cursor >= int64_t(model.size()) ? 0 : std::min(n, model.size() - size_t(cursor));
        ASSERT_EQ(count, expect) << "read " << n << " at " << cursor;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(count), model.begin() + cursor))
            << "read " << n << " at " << cursor;
      } else if (kind < 92) {
        Bytes data = randomBytes(n, rng());
        ASSERT_TRUE(cache.writeAt(cursor, data.data(), data.size()));
        modelWrite(&model, cursor, data);
      } else if (kind < 95) {
        const int64_t to = int64_t(rng() % (4 << 20));
        ASSERT_TRUE(cache.setLength(to));
        model.resize(size_t(to), 0);
      } else if (kind < 98) {
        ASSERT_TRUE(cache.flush(&failure));
      } else {
        int64_t length = 0;
        ASSERT_TRUE(cache.length(&length));  // writes out first: the file's own length
        ASSERT_EQ(length, int64_t(model.size()));
      }
    }
    ASSERT_TRUE(cache.finish(&failure));
    ASSERT_TRUE(cache.close());
    ASSERT_TRUE(readFile(path) == model);
  }
}

}  // namespace
}  // namespace selfpatch::test
