// The staged copies of coming Moves' sources: whatever changes the target after they were taken
// (a Write, a Move's destination, a Fill, a cut, growth) must be seen by the next read of those
// bytes, never the copy; sources past the end read as zero; the look-ahead over the patch finds
// exactly the sources of the Moves that come, in batches that add up to all of them.
#include "engine/target/staged_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/patch/patch_reader.h"
#include "engine/patch/source_lookahead.h"
#include "engine/target/block_ops.h"
#include "engine/target/target_cache.h"
#include "tests/applier_fixture.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

// The target as it must read: a plain model of every change.
struct Model {
  Bytes bytes;
  void write(int64_t at, const Bytes& data) {
    if (bytes.size() < size_t(at) + data.size()) bytes.resize(size_t(at) + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + at);
  }
  // What a Move reads: past the end, zero.
  Bytes read(int64_t at, int64_t n) const {
    Bytes out(size_t(n), 0);
    for (int64_t i = 0; i < n; ++i) {
      if (size_t(at + i) < bytes.size()) out[size_t(i)] = bytes[size_t(at + i)];
    }
    return out;
  }
};

// A read of [at, at + n) through the cache as a Move makes it (block_ops: past the end, zero).
Bytes readLikeAMove(TargetCache& cache, int64_t at, int64_t n) {
  Bytes out(size_t(n), 0xEE);
  size_t got = 0;
  EXPECT_TRUE(cache.readAt(at, out.data(), out.size(), &got));
  std::fill(out.begin() + long(got), out.end(), 0);
  return out;
}

enum class Change { WRITE, MOVE_INTO, FILL, CUT, GROW, FLUSH };
struct Step {
  Change change;
  int64_t at, n;  // WRITE/FILL: [at, at + n); MOVE_INTO: n bytes from 200000 to at; CUT/GROW: at
  bool before = false;  // made before the staging (written into the cache, not yet out)
};

constexpr int64_t FILE_SIZE = 256 * 1024;
// The sources staged in every case: two a gap apart (read in one read), one long, two small, one
// reaching past the end and one wholly past it.
const std::vector<TargetRange> SOURCES = {{1000, 200},
                                          {1300, 100},
                                          {5000, 3000},
                                          {20000, 50},
                                          {100, 50},
                                          {FILE_SIZE - 100, 300},
                                          {FILE_SIZE + 1000, 100}};
// Never changed by any case: it must be served from the copy.
constexpr TargetRange UNTOUCHED = {100, 50};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const Case CASES[] = {
    {"a Write inside a source", {{Change::WRITE, 1050, 10}}},
    {"a Write over the head of a source", {{Change::WRITE, 990, 20}}},
    {"a Write over the tail of a source", {{Change::WRITE, 1390, 50}}},
    {"a Write between two sources read in one read", {{Change::WRITE, 1250, 20}}},
    {"a Write over several sources", {{Change::WRITE, 900, 6000}}},
    {"two Writes inside one source", {{Change::WRITE, 5100, 4}, {Change::WRITE, 7000, 4}}},
    {"a Write larger than the cache writes itself", {{Change::WRITE, 3000, 70000}}},
    {"a Move's destination over a source", {{Change::MOVE_INTO, 5500, 1000}}},
    {"a Fill over a source", {{Change::FILL, 1100, 250}}},
    {"a cut through a source, then growth", {{Change::CUT, 5500, 0}, {Change::GROW, 9000, 0}}},
    {"a cut below the sources, then a Write past the end",
     {{Change::CUT, 900, 0}, {Change::WRITE, 5100, 100}}},
    {"growth over the source past the end", {{Change::GROW, FILE_SIZE + 5000, 0}}},
    {"a Write over the source past the end", {{Change::WRITE, FILE_SIZE + 1020, 30}}},
    {"written before the staging and not out yet", {{Change::WRITE, 1010, 30, true}}},
    {"written before the staging, out, then written again",
     {{Change::WRITE, 5010, 30, true}, {Change::FLUSH, 0, 0}, {Change::WRITE, 5020, 8}}},
};

void apply(TargetCache& cache, Model* m, const Step& s, uint8_t* work, uint64_t seed) {
  IoFailure failure = IoFailure::NONE;
  switch (s.change) {
    case Change::WRITE: {
      const Bytes data = randomBytes(size_t(s.n), seed);
      ASSERT_TRUE(cache.writeAt(s.at, data.data(), data.size()));
      m->write(s.at, data);
      break;
    }
    case Change::MOVE_INTO: {
      const Bytes moved = m->read(200000, s.n);
      ASSERT_TRUE(moveBlock(cache, work, 200000, s.at, s.n, &failure));
      m->write(s.at, moved);
      break;
    }
    case Change::FILL:
      ASSERT_TRUE(fillBlock(cache, work, s.at, s.n, 0x5C, &failure));
      m->write(s.at, Bytes(size_t(s.n), 0x5C));
      break;
    case Change::CUT:
    case Change::GROW:
      ASSERT_TRUE(resizeTarget(cache, s.at, &failure));
      m->bytes.resize(size_t(s.at), 0);
      break;
    case Change::FLUSH:
      ASSERT_TRUE(cache.flush(&failure));
      break;
  }
}

TEST(StagedReadTest, AChangeAfterTheStagingIsReadNeverTheCopy) {
  TempDir dir;
  const std::string path = dir.file("target.bin");
  Bytes work(static_cast<size_t>(CHUNK_SIZE));
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    Model m{randomBytes(size_t(FILE_SIZE), 7)};
    writeFile(path, m.bytes);
    TargetCache cache(openFile(path, "rb+"));
    IoFailure failure = IoFailure::NONE;
    ASSERT_TRUE(cache.start(&failure));
    uint64_t seed = 100;
    for (const Step& s : c.steps) {
      if (s.before) apply(cache, &m, s, work.data(), ++seed);
    }
    std::vector<TargetRange> ranges = SOURCES;
    ASSERT_TRUE(cache.stage(ranges.data(), ranges.size()));
    EXPECT_LE(cache.stagingReads(), 5u) << "the two near sources in one read";
    for (const Step& s : c.steps) {
      if (!s.before) apply(cache, &m, s, work.data(), ++seed);
    }
    for (const TargetRange& r : SOURCES) {
      EXPECT_TRUE(readLikeAMove(cache, r.offset, r.length) == m.read(r.offset, r.length))
          << "source at " << r.offset;
    }
    const uint64_t served = cache.stagedServed();
    EXPECT_TRUE(readLikeAMove(cache, UNTOUCHED.offset, UNTOUCHED.length) ==
                m.read(UNTOUCHED.offset, UNTOUCHED.length));
    EXPECT_EQ(cache.stagedServed(), served + 1) << "an untouched source comes from the copy";
    ASSERT_TRUE(cache.finish(&failure));
    ASSERT_TRUE(cache.close());
    EXPECT_TRUE(readFile(path) == m.bytes);
  }
}

// Staging, Moves, Writes, Fills and length changes at random, near one another as in a patch:
// every Move reads what the model holds.
TEST(StagedReadTest, RandomStagingAndChangesMatchAPlainModel) {
  TempDir dir;
  const std::string path = dir.file("target.bin");
  Bytes work(static_cast<size_t>(CHUNK_SIZE));
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Model m{randomBytes(size_t(1 << 20), seed)};
    writeFile(path, m.bytes);
    TargetCache cache(openFile(path, "rb+"));
    IoFailure failure = IoFailure::NONE;
    ASSERT_TRUE(cache.start(&failure));
    int64_t cursor = 0;
    std::vector<TargetRange> ranges;
    for (int op = 0; op < 6000; ++op) {
      if (rng() % 16 == 0) cursor = int64_t(rng() % (m.bytes.size() + 50000));
      cursor = std::max<int64_t>(0, cursor + int64_t(rng() % 20000) - 10000);
      const int64_t n = 1 + int64_t(rng() % (rng() % 20 == 0 ? 100000 : 600));
      const int kind = int(rng() % 100);
      if (kind < 5) {
        ranges.clear();
        for (int k = 0, count = 1 + int(rng() % 300); k < count; ++k) {
          ranges.push_back({std::max<int64_t>(0, cursor + int64_t(rng() % 200000) - 100000),
                            1 + int64_t(rng() % 900)});
        }
        std::vector<TargetRange> sorted = ranges;
        ASSERT_TRUE(cache.stage(sorted.data(), sorted.size()));
      } else if (kind < 45 && !ranges.empty()) {
        // A Move whose source was staged, as the look-ahead makes them.
        const TargetRange r = ranges[rng() % ranges.size()];
        const int64_t to = std::max<int64_t>(0, r.offset + int64_t(rng() % 4000) - 2000);
        const Bytes moved = m.read(r.offset, r.length);
        ASSERT_TRUE(moveBlock(cache, work.data(), r.offset, to, r.length, &failure));
        if (r.offset != to) m.write(to, moved);
      } else if (kind < 85) {
        const Bytes data = randomBytes(size_t(n), rng());
        ASSERT_TRUE(cache.writeAt(cursor, data.data(), data.size()));
        m.write(cursor, data);
      } else if (kind < 92) {
        const uint8_t value = uint8_t(rng());
        ASSERT_TRUE(fillBlock(cache, work.data(), cursor, n, value, &failure));
        m.write(cursor, Bytes(size_t(n), value));
      } else if (kind < 97) {
        const int64_t to = int64_t(rng() % (3 << 20) / 2);
        ASSERT_TRUE(resizeTarget(cache, to, &failure));
        m.bytes.resize(size_t(to), 0);
      } else {
        ASSERT_TRUE(cache.flush(&failure));
      }
      if (!ranges.empty()) {
        const TargetRange r = ranges[rng() % ranges.size()];
        ASSERT_TRUE(readLikeAMove(cache, r.offset, r.length) == m.read(r.offset, r.length))
            << "op " << op << ": source " << r.length << " at " << r.offset;
      }
    }
    EXPECT_GT(cache.stagedServed(), 1000u);
    ASSERT_TRUE(cache.finish(&failure));
    ASSERT_TRUE(cache.close());
    ASSERT_TRUE(readFile(path) == m.bytes);
  }
}

// Whole patches whose Moves read what commands of the same batch wrote before them.
TEST_F(ApplierTest, MovesReadWhatTheCommandsBeforeThemWrote) {
  const Bytes before = randomBytes(300000, 5);
  struct Patch {
    const char* name;
    PatchBuilder cmds;
  };
  std::vector<Patch> patches;
  patches.push_back({"a Write, then a Move from it", PatchBuilder()});
  patches.back().cmds.writeAt(10000, randomBytes(300, 1)).move(10100, 50000, 150);
  patches.push_back({"a Move, then a Move from its destination", PatchBuilder()});
  patches.back().cmds.move(100, 20000, 500).move(20100, 90000, 300).move(20000, 60000, 40);
  patches.push_back({"a Fill, then a Move from it", PatchBuilder()});
  patches.back().cmds.fill(30000, 100, 0xA5).move(29950, 70000, 200);
  patches.push_back({"a cut, growth, then a Move from the zeros", PatchBuilder()});
  patches.back().cmds.resize(100000).resize(300000).move(99000, 1000, 4000);
  patches.push_back({"a Move from past the end", PatchBuilder()});
  patches.back().cmds.move(299900, 5000, 400).resize(310000).move(300500, 8000, 100);
  patches.push_back({"Moves over themselves both ways", PatchBuilder()});
  patches.back().cmds.move(40000, 40100, 20000).move(80100, 80000, 20000).move(40050, 0, 100);
  for (Patch& p : patches) {
    SCOPED_TRACE(p.name);
    p.cmds.end();
    expectLikeModel(before, p.cmds);
  }
}

// The look-ahead finds every Move's source, in order, across batches and across the Writes it
// passes over, whatever their form and wherever the reader's buffer ends.
TEST(SourceLookaheadTest, FindsTheSourcesOfTheComingMovesInBatches) {
  std::mt19937_64 rng(3);
  PatchBuilder cmds;
  std::vector<TargetRange> expected;
  for (int i = 0; i < 9000; ++i) {
    const int kind = int(rng() % 10);
    if (kind < 3) {
      const int64_t from = int64_t(rng() % 1000000), length = 1 + int64_t(rng() % 3000);
      cmds.move(uint64_t(from), uint64_t(from + 7), uint64_t(length));
      expected.push_back({from, length});
    } else if (kind == 3) {
      cmds.move(5, 5, 100);  // reads nothing: stays in place
    } else if (kind == 4) {
      cmds.move(0, 1, uint64_t(SourceLookahead::MAX_SOURCE + 1));  // long: left to the apply
    } else if (kind == 5) {
      cmds.fill(rng() % 1000, 10, 1).resize(2000000);
    } else {
      // Every form, some as long as a Write gets.
      const uint8_t opcode = uint8_t(CMD_WRITE_FIRST + rng() % 16);
      const size_t count = rng() % 50 == 0 ? decodeWriteForm(opcode).maxCount() : 1 + rng() % 40;
      cmds.write(opcode, rng() % 200, randomBytes(count, rng()));
    }
  }
  cmds.end();
  TempDir dir;
  writeFile(dir.file("patch"), carrier(cmds.build()));
  std::unique_ptr<File> patch = openFile(dir.file("patch"), "rb");
  PatchLocation where;
  PatchHeader header;
  ASSERT_EQ(locatePatch(&patch, &where, &header, nullptr), LocateStatus::LOCATED);
  SourceLookahead lookahead(*patch, where);
  ASSERT_TRUE(lookahead.start());
  std::vector<TargetRange> found;
  int64_t until = where.bodyStart;
  size_t batches = 0;
  while (lookahead.active()) {
    ASSERT_TRUE(lookahead.collect(until, &until));
    ASSERT_LE(lookahead.count(), SourceLookahead::MAX_RANGES);
    found.insert(found.end(), lookahead.ranges(), lookahead.ranges() + lookahead.count());
    ++batches;
  }
  ASSERT_EQ(found.size(), expected.size());
  for (size_t i = 0; i < found.size(); ++i) {
    ASSERT_EQ(found[i].offset, expected[i].offset) << i;
    ASSERT_EQ(found[i].length, expected[i].length) << i;
  }
  EXPECT_GT(batches, 4u) << "the byte budget splits them";
}

}  // namespace
}  // namespace selfpatch::test
