// The journal's fast checksum: the same value however the bytes are fed, a different one for any
// change a torn or stale write makes (a flipped bit, a lost or added byte, words in another
// order), and the value docs/journal-format.md shows, so that a run and its resume agree on every
// build.
#include "engine/resume/fast_sum.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

std::string hexOf(const FastSumValue& v) {
  std::string s;
  for (uint8_t b : v) {
    char h[3];
    snprintf(h, sizeof h, "%02x", b);
    s += h;
  }
  return s;
}

TEST(FastSum, PiecesDoNotChangeTheValue) {
  const Bytes data = randomBytes(300, 11);
  for (size_t n :
       {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(95), size_t(300)}) {
    const FastSumValue whole = fastSum(data.data(), n);
    // Every split in two, and bytes one by one: held parts of a stripe must join up exactly.
    for (size_t cut = 0; cut <= n; ++cut) {
      FastSum s;
      s.update(data.data(), cut);
      s.update(data.data() + cut, n - cut);
      ASSERT_EQ(s.finish(), whole) << n << " cut at " << cut;
    }
    FastSum bytes;
    for (size_t i = 0; i < n; ++i) {
      bytes.update(data.data() + i, 1);
      // finish() takes nothing away: the sum goes on.
      if (i == n / 2) bytes.finish();
    }
    EXPECT_EQ(bytes.finish(), whole) << n;
  }
}

TEST(FastSum, AnyChangeATornWriteMakesChangesTheValue) {
  const Bytes data = randomBytes(200, 5);
  std::set<std::string> seen;
  auto distinct = [&seen](const Bytes& b) {
    return seen.insert(hexOf(fastSum(b.data(), b.size()))).second;
  };
  ASSERT_TRUE(distinct(data));
  // Every single bit, in every lane and in the padded tail.
  for (size_t i = 0; i < data.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes b = data;
      b[i] ^= uint8_t(1 << bit);
      ASSERT_TRUE(distinct(b)) << "byte " << i << " bit " << bit;
    }
  }
  // Zeros: a tail of zeros, fewer or more of them, and all-zero pieces of several lengths.
  for (size_t n = 0; n <= 70; ++n) {
    ASSERT_TRUE(distinct(Bytes(n, 0))) << n << " zeros";
    Bytes b = data;
    b.resize(data.size() + n + 1, 0);
    ASSERT_TRUE(distinct(b)) << n + 1 << " zeros more";
  }
  // Whole words swapped, within a lane's stripe and between lanes: a write that landed at
  // another offset.
  for (size_t a : {size_t(0), size_t(8), size_t(40)}) {
    Bytes b = data;
    for (size_t k = 0; k < 8; ++k) std::swap(b[a + k], b[a + 32 + k]);
    ASSERT_TRUE(distinct(b)) << "words at " << a << " and " << a + 32;
    b = data;
    for (size_t k = 0; k < 8; ++k) std::swap(b[a + k], b[a + 8 + k]);
    ASSERT_TRUE(distinct(b)) << "words at " << a << " and " << a + 8;
  }
}

// The values docs/journal-format.md gives.
TEST(FastSum, MatchesTheDocumentedValues) {
  EXPECT_EQ(hexOf(fastSum(nullptr, 0)), "14e0e26799d386cec25da60bfeb20696");
  const char* abc = "abc";
  EXPECT_EQ(hexOf(fastSum(abc, 3)), "85a22b49e619b8e32a52d95f146d9b5a");
  Bytes counting(100);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
  EXPECT_EQ(hexOf(fastSum(counting.data(), counting.size())), "3553187448e069caf4c19dff458d31ce");
}

}  // namespace
}  // namespace selfpatch::test
