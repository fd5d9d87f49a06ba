// The journal's fast checksum: the same value however the bytes are fed and whichever path mixes
// them, a different one for any change a torn or stale write makes (a flipped bit, a lost or
// added byte, words in another order), and the values docs/journal-format.md shows, so that a run
// and its resume agree on every build (this suite runs natively and in the 32-bit Windows build).
#include "engine/resume/fast_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "engine/io/env.h"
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

constexpr size_t S = FastSum::STRIPE;

TEST(FastSum, PiecesDoNotChangeTheValue) {
  const Bytes data = randomBytes(3 * S + 44, 11);
  for (size_t n : {size_t(0), size_t(1), S - 1, S, S + 1, 3 * S - 1, data.size()}) {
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

// The SSE2 path against the word-by-word one, over stripes and tails of every length and pieces
// that start anywhere in a stripe: a slip in the vector code (a lane pair loaded from the wrong
// place, halves swapped the other way, a multiplier in the wrong half) shows here on the build
// that has it.
TEST(FastSum, VectorPathGivesTheWordPathsValue) {
  const Bytes data = randomBytes(8 * S + 77, 3);
  for (size_t n = 0; n <= data.size(); n += (n < 2 * S + 9 ? 1 : 37)) {
    const FastSumValue words = fastSumByWords(data.data(), n);
    ASSERT_EQ(fastSum(data.data(), n), words) << n << " bytes";
    FastSum pieces;
    for (size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 251 + 1) {
      pieces.update(data.data() + at, std::min(step, n - at));
    }
    ASSERT_EQ(pieces.finish(), words) << n << " bytes in pieces";
  }
}

TEST(FastSum, AnyChangeATornWriteMakesChangesTheValue) {
  const Bytes data = randomBytes(2 * S + 56, 5);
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
  for (size_t n = 0; n <= S + 8; ++n) {
    ASSERT_TRUE(distinct(Bytes(n, 0))) << n << " zeros";
    Bytes b = data;
    b.resize(data.size() + n + 1, 0);
    ASSERT_TRUE(distinct(b)) << n + 1 << " zeros more";
  }
  // Whole words swapped, within a lane (a stripe apart) and between lanes: a write that landed
  // at another offset.
  for (size_t a : {size_t(0), size_t(8), size_t(40), S - 8}) {
    Bytes b = data;
    for (size_t k = 0; k < 8; ++k) std::swap(b[a + k], b[a + S + k]);
    ASSERT_TRUE(distinct(b)) << "words at " << a << " and " << a + S;
    b = data;
    for (size_t k = 0; k < 8; ++k) std::swap(b[a + k], b[a + 8 + k]);
    ASSERT_TRUE(distinct(b)) << "words at " << a << " and " << a + 8;
  }
}

// The values docs/journal-format.md gives, by both paths: no bytes, a tail alone, and two whole
// stripes and a tail.
TEST(FastSum, MatchesTheDocumentedValues) {
  Bytes counting(300);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
  const struct {
    const void* data;
    size_t n;
    const char* value;
  } cases[] = {
      {nullptr, 0, "04a0f4605b62b718456a455f675d0b78"},
      {"abc", 3, "47a091cda98b1af2557211fd7dd8dcfa"},
      {counting.data(), counting.size(), "b7c5b471850a162ba535e10c3626e132"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexOf(fastSum(c.data, c.n)), c.value) << c.n << " bytes";
    EXPECT_EQ(hexOf(fastSumByWords(c.data, c.n)), c.value) << c.n << " bytes, word by word";
  }
}

// The evidence is summed on threads the platform starts: in a 32-bit process such a thread's
// stack is only 4-byte aligned, where the vector path keeps 16-byte values. Its sums must be
// the calling thread's, not a crash.
TEST(FastSum, AThreadOfThePlatformGivesTheSameValue) {
  Bytes counting(300);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
  struct Job {
    const Bytes* bytes;
    FastSumValue value;
  } job{&counting, {}};
  SystemError error;
  Thread* t = platformEnv().startThread(
      [](void* p) {
        Job* j = static_cast<Job*>(p);
        FastSum sum;
        sum.update(j->bytes->data(), 1);
        sum.update(j->bytes->data() + 1, j->bytes->size() - 1);
        j->value = sum.finish();
      },
      &job, &error);
  ASSERT_NE(t, nullptr);
  platformEnv().joinThread(t);
  EXPECT_EQ(hexOf(job.value), "b7c5b471850a162ba535e10c3626e132");
}

}  // namespace
}  // namespace selfpatch::test
