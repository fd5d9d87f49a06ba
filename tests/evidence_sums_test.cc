// The evidence's checksums taken many granules to a read (sumGranules), and by several threads at
// once for a record, against the same taken one granule at a time (sumOutside below, what a
// resume's first check did): a piece that ends inside a granule, a skipped stretch longer than a
// piece, a last granule cut short, a file shorter than the length or a share of another thread
// must give the same sums, or a resume refuses the file its own run left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/resume/evidence.h"
#include "power_cut_sim.h"
#include "test_support.h"

namespace selfpatch::test {
namespace {

// The checksum of the target's bytes [begin, end) that `skip` does not cover, read the plain way:
// one range at a time, as the evidence took it before it read many granules at once.
bool sumOutside(File& target, int64_t begin, int64_t end, const SpanSet& skip, uint8_t* buf,
                GranuleSum* sum, bool* whole) {
  FastSum hash;
  *whole = true;
  bool failed = false;
  skip.forEachGap(begin, end, [&](Span part) {
    for (int64_t at = part.begin; at < part.end && *whole && !failed;) {
      const size_t n = size_t(std::min<int64_t>(part.end - at, int64_t(EVIDENCE_BUFFER_SIZE)));
      size_t got = 0;
      if (!target.readAt(at, buf, n, &got)) {
        failed = true;
        return;
      }
      hash.update(buf, got);
      if (got < n) *whole = false;
      at += int64_t(n);
    }
  });
  if (failed) return false;
  *sum = hash.finish();
  return true;
}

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
    ASSERT_TRUE(sumGranules(*f, c.length, c.shift, want, 0, count, skip, buf.data(), c.bufSize,
                            sums.data(), &whole));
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

// Reads past `from` fail: a disk that gives out under one of the workers.
class FailingFrom final : public FileLayer {
 public:
  FailingFrom(File& inner, int64_t from) : FileLayer(inner), from_(from) {}
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    if (offset + int64_t(n) > from_) return false;
    return inner_.readAt(offset, buf, n, got);
  }

 private:
  int64_t from_;
};

// A record's table over a target of several pieces, taken by several threads from the file under
// the cache: every entry as one thread takes it, pieces split by the next window's writes
// included; a read that fails in any piece fails the refresh, whose table the record then must
// not name.
TEST(EvidenceSums, ARecordsTableTakenSideBySide) {
  const int64_t length = (9 << 20) + 1234;
  SimDisk disk;
  disk.put("target", randomBytes(size_t(length), 5));
  const int shift = 12;
  const int64_t entries = (length + 4095) >> shift;
  disk.put("journal", Bytes(size_t(2 * entries * EVIDENCE_ENTRY_SIZE), 0));
  std::unique_ptr<File> target = disk.open("target");
  std::unique_ptr<File> journal = disk.open("journal");
  SpanSet next;
  next.clear();
  for (Span s : {Span{100, 5000}, Span{(4 << 20) - 300, (4 << 20) + 300}, Span{6 << 20, 7 << 20},
                 Span{length - 10, length + 50}}) {
    next.add(s);
  }
  std::vector<uint8_t> buf(EVIDENCE_BUFFER_SIZE), one(EVIDENCE_BUFFER_SIZE);
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a read fails" : "every read succeeds");
    FailingFrom direct(*target, failing ? int64_t(8 << 20) : length + 1);
    Evidence evidence;
    evidence.start(0, shift, entries);
    evidence.readFrom(&disk, &direct);
    int64_t fresh = 0;
    Digest digest{};
    IoFailure failure = IoFailure::NONE;
    const bool ok =
        evidence.refresh(*target, *journal, length, 1, next, buf.data(), &fresh, &digest, &failure);
    if (failing) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(failure, IoFailure::READ);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(fresh, entries);
    // Sequence 1: table 1, right after table 0.
    Bytes table(size_t(entries * EVIDENCE_ENTRY_SIZE));
    size_t got = 0;
    ASSERT_TRUE(journal->readAt(entries * EVIDENCE_ENTRY_SIZE, table.data(), table.size(), &got));
    for (int64_t g = 0; g < entries; ++g) {
      GranuleSum expected{};
      bool full = false;
      ASSERT_TRUE(sumOutside(*target, g << shift, std::min(length, (g + 1) << shift), next,
                             one.data(), &expected, &full));
      const uint8_t* e = table.data() + g * EVIDENCE_ENTRY_SIZE;
      ASSERT_EQ(loadLE(e, 8), 1u) << "granule " << g;
      EXPECT_EQ(0, std::memcmp(e + 8, expected.data(), GRANULE_SUM_SIZE)) << "granule " << g;
    }
  }
}

}  // namespace
}  // namespace selfpatch::test
