// The range hasher at the end of a file: a range the file holds whole hashes to the digest of
// those bytes; one the file ends inside is said so to a caller that asks (a Check region that is
// not all there does not match) and is a read failure to the others (a file that shrank after it
// was measured), never a digest of fewer bytes passed off as the range's.
#include "engine/verify/range_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

// A file whose reads all fail.
class UnreadableFile : public FileLayer {
 public:
  using FileLayer::FileLayer;
  bool readAt(int64_t, void*, size_t, size_t*) override { return false; }
};

TEST(RangeHashTest, TheEndOfTheFileIsToldOrFailsNeverHashedShort) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  // Over two chunks, so that a range is fed through the one buffer several times.
  const Bytes data = randomBytes(size_t(2 * CHUNK_SIZE + 123), 7);
  writeFile(path, data);
  const int64_t size = int64_t(data.size());

  struct Row {
    const char* name;
    int64_t offset, length;
    bool whole;  // what the file holds of the range
  } rows[] = {
      {"inside, over a chunk", 5, CHUNK_SIZE + 1000, true},
      {"up to the last byte", 1000, size - 1000, true},
      {"empty, at the end", size, 0, true},
      {"past the end in the last piece", size - 10, 50, false},
      {"past the end by more than a chunk", 0, size + CHUNK_SIZE, false},
      {"wholly past the end", size + 10, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t there = std::max<int64_t>(0, std::min(row.length, size - row.offset));
    const Digest ofBytesThere = sha256(data.data() + std::min(row.offset, size), size_t(there));
    auto file = openFile(path.c_str(), "rb");
    ASSERT_TRUE(file);

    Sha256 told;
    bool whole = !row.whole;
    IoFailure failure = IoFailure::NONE;
    ASSERT_TRUE(hashFileRange(*file, row.offset, row.length, told, &whole, &failure));
    EXPECT_EQ(whole, row.whole);
    EXPECT_EQ(failure, IoFailure::NONE);
    EXPECT_EQ(told.finish(), ofBytesThere);

    Sha256 untold;
    failure = IoFailure::NONE;
    EXPECT_EQ(hashFileRange(*file, row.offset, row.length, untold, nullptr, &failure), row.whole);
    EXPECT_EQ(failure, row.whole ? IoFailure::NONE : IoFailure::READ);
    if (row.whole) {
      EXPECT_EQ(untold.finish(), ofBytesThere);
    }
  }

  // A failed read is a failure whether or not the caller asked about the end.
  std::unique_ptr<File> opened = openFile(path.c_str(), "rb");
  UnreadableFile unreadable(*opened);
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "a failed read, told" : "a failed read, untold");
    Sha256 hash;
    bool whole = true;
    IoFailure failure = IoFailure::NONE;
    EXPECT_FALSE(hashFileRange(unreadable, 0, 100, hash, ask ? &whole : nullptr, &failure));
    EXPECT_EQ(failure, IoFailure::READ);
    if (ask) {
      EXPECT_FALSE(whole);
    }
  }
}

}  // namespace
}  // namespace selfpatch::test
