// The maker's container read back through the applier's view: frames cut at a fixed raw size
// wherever it falls (inside a Write's data, inside a command's head, inside the header, after
// End), in both layouts, give back exactly the raw patch every way the passes read it.
#include <gtest/gtest.h>

#include <algorithm>

#include "maker/emit/compress.h"
#include "tests/container_builder.h"
#include "tests/maker/maker_support.h"

namespace selfpatch::test {
namespace {

Bytes packed(const Bytes& raw, uint32_t frameSize, bool streams) {
  VectorSink sink;
  CompressOptions co;
  co.level = 1;
  co.frameSize = frameSize;
  co.threads = 3;
  co.streams = streams;
  CompressingSink packer(&sink, co);
  CompressStats stats;
  EXPECT_TRUE(packer.write(raw.data(), raw.size()));
  EXPECT_TRUE(packer.finish(&stats)) << packer.error();
  uint64_t split = 0;
  for (uint64_t n : stats.streamRaw) split += n;
  EXPECT_EQ(split, streams ? raw.size() : 0u);
  return sink.bytes;
}

// Every kind of command, Writes of every form, Diffs of every width; `large` adds the longest
// Write and a Diff longer than a small frame.
Bytes rawPatch(int commands, bool large) {
  PatchBuilder p;
  p.version(1, 1, 0).check(5, 300, Digest{}).move(1, 90000, 7000).fill(3, 4, 5).resize(99999);
  for (int i = 0; i < commands; ++i) {
    const Bytes d = randomBytes(size_t(i * 53 % 300 + 1), uint64_t(i));
    p.writeAt(uint64_t(i) * 4099 << (i % 24), d, i % 5 == 0);
    p.diffForm(uint8_t((i % 4) | (i / 4 % 4) << 2 | (d.size() > 256) << 4), uint64_t(i) << 9, 1,
               d.size() - 1, d);
  }
  if (large)
    p.writeAt(0, randomBytes(65536, 1)).diffForm(0x20, 7, 1, 300000 - 1, randomBytes(300000, 2));
  return p.end().raw(randomBytes(5000, 3)).build();
}

TEST(StreamSplit, EveryFrameSizeReadsBackInBothLayouts) {
  const Bytes small = rawPatch(40, false), large = rawPatch(100, true);
  // Frames shorter than a Write's head, than the header, of odd sizes, and large.
  for (uint32_t frameSize : {5u, 16u, 17u, 23u, 700u, 65536u, STREAM_FRAME_SIZE}) {
    const Bytes& raw = frameSize <= 700 ? small : large;
    for (bool streams : {true, false}) {
      SCOPED_TRACE(std::to_string(frameSize) + (streams ? " streams" : " one stream"));
      EXPECT_EQ(readBackMismatch(packed(raw, frameSize, streams), raw), "");
    }
  }
}

// Each frame's differences keep whichever coder made them smaller: LZMA2 for the zero runs of
// a near match, zstd for bytes that neither compresses. The commands stay zstd either way.
TEST(StreamSplit, DifferencesTakeTheSmallerCoder) {
  for (bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "mostly zeros" : "random");
    Bytes d = randomBytes(1 << 20, 9);
    if (sparse) {
      for (size_t i = 0; i < d.size(); ++i) d[i] = i % 97 == 0 ? uint8_t(i / 4096 % 7 + 1) : 0;
    }
    const Bytes raw =
        PatchBuilder().version(1, 1, 0).diffForm(0x20, 7, 1, d.size() - 1, d).end().build();
    const Bytes program = packed(raw, STREAM_FRAME_SIZE, true);
    EXPECT_EQ(readBackMismatch(program, raw), "");
    const ContainerParts parts = containerParts(program);
    ASSERT_EQ(parts.frames, 1u);
    uint8_t b[FRAME_HEADER_SIZE];
    std::copy_n(program.begin() + long(parts.frameStart(program, 0)), FRAME_HEADER_SIZE, b);
    const FrameHeader h = decodeFrameHeader(b);
    EXPECT_EQ(h.streams[STREAM_DIFFERENCES].coder, sparse ? CODER_LZMA2 : CODER_ZSTD);
    EXPECT_EQ(h.streams[STREAM_COMMANDS].coder, CODER_ZSTD);
  }
}

}  // namespace
}  // namespace selfpatch::test
