// The meter that decides when the maker drops a mapped input's pages: it counts each folio once
// between sweeps, so that dense small reads do not sweep at every read, and it does sweep once
// the distinct folios read reach the mark.
#include <gtest/gtest.h>

#include "maker/diff/byte_view.h"

namespace selfpatch {
namespace {

TEST(ReadMeter, SweepsOnceTheDistinctFoliosReadReachTheMark) {
  const int64_t folios = SWEEP_BYTES / RELEASE_GRAIN;
  ReadMeter meter;
  ASSERT_TRUE(meter.reset(4 * SWEEP_BYTES));
  // Reads again and again inside one folio count it once: no sweep however many there are.
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(meter.mark(0, 0));
  // Distinct folios up to one short of the mark, then the one that reaches it.
  for (int64_t g = 1; g < folios - 1; ++g) EXPECT_FALSE(meter.mark(g, g)) << g;
  EXPECT_TRUE(meter.mark(folios - 1, folios - 1));
  // The sweep cleared the marks: the same folios count again, and a range counts each of its
  // folios (the range reaches the mark by itself).
  EXPECT_FALSE(meter.mark(0, 0));
  EXPECT_TRUE(meter.mark(1, folios));
  // A range past the view's last folio counts only the folios the view has.
  ReadMeter small;
  ASSERT_TRUE(small.reset(2 * RELEASE_GRAIN));
  EXPECT_FALSE(small.mark(0, 1000));
}

}  // namespace
}  // namespace selfpatch
