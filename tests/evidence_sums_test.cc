// The evidence's checksums taken many granules to a read (sumGranules) against the same taken one
// granule at a time (sumOutside, what a resume's first check did): a piece that ends inside a
// granule, a skipped stretch longer than a piece, a last granule cut short or a file shorter than
// the length must give the same sums, or a resume refuses the file its own run left.
#include <gtest/gtest.h>

#include <vector>

#include "engine/resume/evidence.h"
#include "power_cut_sim.h"
#include "test_support.h"

namespace selfpatch::test {
namespace {

struct SumCase {
  const char* name;
  int64_t fileSize;  // bytes on the disk
  int64_t length;    // the length the sums are taken below
  int shift;
  size_t bufSize;
  std::vector<Span> skip;
  std::vector<int> unwanted;  // granules not asked for
};

TEST(EvidenceSums, ManyGranulesToAReadGiveTheSumsOfOneAtATime) {
  const SumCase cases[] = {
      {"pieces end inside granules", 50000, 50000, 12, 5000, {{100, 200}, {4090, 4200}}, {}},
      {"a skipped stretch longer than a piece", 60000, 60000, 12, 6000, {{3000, 30000}}, {}},
      {"granules skipped whole and in part",
       40000,
       40000,
       12,
       1 << 16,
       {{4096, 8192}, {9000, 9001}, {12287, 12289}, {16384, 24576}},
       {}},
      {"granules not asked for between runs", 40000, 40000, 12, 7000, {{5000, 6000}}, {1, 2, 6}},
      {"a granule larger than the buffer", 70000, 70000, 14, 3000, {{16000, 17000}}, {}},
      {"the last granule cut by the length", 30000, 21000, 12, 4096, {{20000, 20500}}, {}},
      {"skips reaching past the length", 30000, 30000, 12, 8192, {{28000, 90000}}, {}},
      {"a file shorter than the length", 20000, 30000, 12, 6000, {{1000, 2000}}, {}},
  };
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimDisk disk;
    disk.put("target", randomBytes(size_t(c.fileSize), 11));
    std::unique_ptr<File> f = disk.open("target");
    SpanSet skip;
    skip.clear();
    for (Span s : c.skip) skip.add(s);
    const int64_t granule = int64_t(1) << c.shift;
    const int64_t count = (c.length + granule - 1) >> c.shift;
    std::vector<bool> want(size_t(count), true);
    for (int g : c.unwanted) want[size_t(g)] = false;

    const GranuleSum untouched{0xEE};
    std::vector<GranuleSum> sums(size_t(count), untouched);
    std::vector<uint8_t> buf(c.bufSize);
    bool whole = false;
    ASSERT_TRUE(
        sumGranules(*f, c.length, c.shift, want, skip, buf.data(), c.bufSize, sums.data(), &whole));
    bool allWhole = true;
    std::vector<uint8_t> one(EVIDENCE_BUFFER_SIZE);
    for (int64_t g = 0; g < count; ++g) {
      if (!want[size_t(g)]) {
        EXPECT_EQ(sums[size_t(g)], untouched) << "granule " << g << " was not asked for";
        continue;
      }
      GranuleSum expected{};
      bool full = false;
      ASSERT_TRUE(sumOutside(*f, g * granule, std::min(c.length, (g + 1) * granule), skip,
                             one.data(), &expected, &full));
      allWhole = allWhole && full;
      EXPECT_EQ(sums[size_t(g)], expected) << "granule " << g;
    }
    EXPECT_EQ(whole, allWhole);
  }
}

}  // namespace
}  // namespace selfpatch::test
