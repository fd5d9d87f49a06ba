// Compressed patch programs as the applier meets them: one that holds together applies like the
// plain program with the same patch; a damaged one (cut, flipped, lengths that point anywhere
// but where they should) is refused before anything changes. These programs carry the
// container's layout 1, one stream per frame, as programs made before layout 2 do, from seeded
// bytes: the applier must go on applying them (layout 2 has tests/stream_container_test.cc).
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <functional>

#include "engine/patch/compressed_patch.h"
#include "engine/patch/patch_reader.h"
#include "engine/patch/progress.h"
#include "tests/container_builder.h"
#include "tests/pe_fixture.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

constexpr size_t FRAME = 64 * 1024;

struct Fixture {
  Bytes before, after, patch, program;
};

// Head Checks, a Move, Writes of incompressible bytes over several frames, End, then bytes that
// no pass over the commands reads: two frames lie wholly past End.
Fixture makeFixture() {
  Fixture f;
  f.before = randomBytes(300000, 1);
  PatchBuilder cmds;
  cmds.move(1000, 5000, 100000);
  cmds.writeAt(150000, randomBytes(60000, 2)).writeAt(20000, randomBytes(65536, 3));
  cmds.writeAt(290000, randomBytes(65536, 4)).writeAt(2, randomBytes(9000, 5)).end();
  f.after = f.before;
  EXPECT_TRUE(modelApply(cmds.body(), &f.after));
  PatchBuilder p;
  p.checkOf(f.after, 0, 4096).checkOf(f.after, 150000, 8192).raw(cmds.body());
  p.raw(randomBytes(3 * FRAME, 6));
  f.patch = p.build();
  f.program = compressedCarrier(f.patch, FRAME);
  return f;
}

TEST(CompressedPatch, AppliesLikeThePlainProgramAndSaysWhatItIs) {
  TempDir dir;
  Fixture f = makeFixture();
  const std::string target = dir.file("target"), program = dir.file("program");
  writeFile(program, f.program);
  writeFile(target, f.before);
  AppliedRun r = runApplier(target, program);
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(readFile(target) == f.after);
  r = runApplier(target, program);
  EXPECT_EQ(r.outcome, Outcome::ALREADY_PATCHED) << r.out;

  PatchApplier a;
  a.setTargetPath(target.c_str());
  a.setPatchPath(program.c_str());
  a.setDryRun(true);
  ::testing::internal::CaptureStdout();
  a.run();
  ::testing::internal::GetCapturedStdout();
  const PatchContainer& c = a.container();
  EXPECT_TRUE(c.compressed);
  EXPECT_EQ(c.start, 100);
  EXPECT_EQ(c.rawLength, f.patch.size());
  EXPECT_EQ(c.frames, (f.patch.size() + FRAME - 1) / FRAME);
  EXPECT_EQ(c.containerLength(), f.program.size() - 100);
}

// An applier that knows only the plain layout reads the trailer's magic as the patch length:
// longer than any file, so it finds no patch and refuses the program as unsupported.
TEST(CompressedPatch, APlainReaderFindsNoPatchInIt) {
  Fixture f = makeFixture();
  const uint64_t footer = loadLE(f.program.data() + f.program.size() - FOOTER_SIZE, FOOTER_SIZE);
  EXPECT_GT(footer, uint64_t(INT64_MAX));
}

// A frame whose window is larger than the applier decodes with, though the frame is short.
Bytes frameWithLargeWindow(const Bytes& raw) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 24);
  Bytes out(ZSTD_compressBound(raw.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{raw.data(), raw.size(), 0};
  ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue);  // not told the size: the window stays
  while (ZSTD_compressStream2(c, &o, &i, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

TEST(CompressedPatch, DamagedContainersAreRefusedUntouched) {
  TempDir dir;
  const Fixture f = makeFixture();
  const Bytes& good = f.program;
  const ContainerParts parts = containerParts(good);
  ASSERT_GE(parts.frames, 6u);
  const size_t trailer = parts.trailer;
  auto field = [&](Bytes* b, size_t at, uint64_t v) { storeLE(b->data() + at, v, 8); };
  auto get = [&](const Bytes& b, size_t at) { return loadLE(b.data() + at, 8); };
  auto flip = [](Bytes* b, size_t at) { (*b)[at] ^= 0x20; };
  auto cut = [](Bytes* b, size_t at, size_t n) {
    b->erase(b->begin() + long(at), b->begin() + long(at + n));
  };
  const std::string damaged = "damaged";
  const std::string unsupported = "unsupported";

  struct Case {
    const char* name;
    std::function<void(Bytes*)> damage;
    const std::string& message;
  } cases[] = {
      {"a byte flipped inside a frame", [&](Bytes* b) { flip(b, parts.frameStart(good, 1) + 900); },
       damaged},
      {"a byte flipped in a frame past End, which no pass over the commands reads",
       [&](Bytes* b) { flip(b, parts.frameStart(good, parts.frames - 2) + 700); }, damaged},
      {"a byte flipped in the last frame (the footer)", [&](Bytes* b) { flip(b, parts.index - 9); },
       damaged},
      {"a frame's checksum flipped", [&](Bytes* b) { flip(b, parts.frameStart(good, 3) - 2); },
       damaged},
      {"the checksum flag of a frame header cleared",
       [&](Bytes* b) { (*b)[parts.frameStart(good, 2) + 4] &= uint8_t(~0x04); }, damaged},
      {"bytes cut out of a frame", [&](Bytes* b) { cut(b, parts.frameStart(good, 2) + 50, 5); },
       damaged},
      {"an index entry cut out", [&](Bytes* b) { cut(b, parts.index + 8, 8); }, damaged},
      {"bytes cut out of the trailer", [&](Bytes* b) { cut(b, trailer + 4, 4); }, damaged},
      {"an index entry past the frames",
       [&](Bytes* b) { field(b, parts.index + 8, get(good, trailer + 8) + 100); }, damaged},
      {"two index entries swapped",
       [&](Bytes* b) {
         field(b, parts.index, get(good, parts.index + 8));
         field(b, parts.index + 8, get(good, parts.index));
       },
       damaged},
      {"a compressed length reaching before the file",
       [&](Bytes* b) { field(b, trailer + 8, good.size()); }, damaged},
      {"a compressed length far past the file",
       [&](Bytes* b) { field(b, trailer + 8, uint64_t(1) << 62); }, damaged},
      {"a raw length one frame longer",
       [&](Bytes* b) { field(b, trailer + 16, get(good, trailer + 16) + FRAME); }, damaged},
      {"a raw length one byte shorter",
       [&](Bytes* b) { field(b, trailer + 16, get(good, trailer + 16) - 1); }, damaged},
      {"a raw length that needs more index than the file holds",
       [&](Bytes* b) { field(b, trailer + 16, uint64_t(1) << 60); }, damaged},
      {"a frame size of zero", [&](Bytes* b) { field(b, trailer, 0); }, damaged},
      {"a frame size above 4 MiB", [&](Bytes* b) { field(b, trailer, (4 << 20) + 1); }, damaged},
      {"a frame size halved", [&](Bytes* b) { field(b, trailer, FRAME / 2); }, damaged},
      {"the trailer alone", [&](Bytes* b) { b->erase(b->begin(), b->begin() + long(trailer)); },
       damaged},
      {"a frame that needs a window above 4 MiB",
       [&](Bytes* b) {
         // Replaced whole: one frame holding the patch, with a window of 16 MiB.
         Bytes frame = frameWithLargeWindow(f.patch);
         ASSERT_EQ(frame[4] & 0x20, 0);        // not a single segment: a window is named
         ASSERT_GT(10 + (frame[5] >> 3), 22);  // and it is larger than 4 MiB
         ContainerTrailer t{4 << 20, frame.size(), f.patch.size(), CONTAINER_MAGIC};
         b->assign(100 + frame.size() + INDEX_ENTRY_SIZE + TRAILER_SIZE, 0xCC);
         std::copy(frame.begin(), frame.end(), b->begin() + 100);
         storeLE(b->data() + 100 + frame.size(), frame.size(), 8);
         uint8_t tb[TRAILER_SIZE];
         encodeTrailer(t, tb);
         std::copy(tb, tb + TRAILER_SIZE, b->end() - TRAILER_SIZE);
       },
       damaged},
      // Cut short at the end, the program has no trailer left and nothing tells it from any
      // other file that ends in something else than a patch.
      {"cut short inside the trailer's magic", [&](Bytes* b) { b->resize(b->size() - 3); },
       unsupported},
      {"cut short inside a frame", [&](Bytes* b) { b->resize(parts.frameStart(good, 2) + 10); },
       unsupported},
  };

  const std::string target = dir.file("target"), program = dir.file("program");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    c.damage(&bad);
    if (HasFatalFailure()) return;
    writeFile(program, bad);
    writeFile(target, f.before);
    AppliedRun r = runApplier(target, program);
    EXPECT_FALSE(r.ok);
    if (&c.message == &damaged) {
      EXPECT_EQ(r.outcome, Outcome::DAMAGED);
      EXPECT_EQ(r.out, "ERROR: damaged patch file " + program + "\n\n");
    } else {
      EXPECT_EQ(r.outcome, Outcome::UNSUPPORTED);
      EXPECT_EQ(r.out, "ERROR: not support patch file " + program + "\n\n");
    }
    EXPECT_TRUE(readFile(target) == f.before);
  }
}

// A signed compressed program: the container is found before the certificate table, whether
// patchmaker padded the program for signing or the signing tool padded after the container.
TEST(CompressedPatch, ASignedProgramAppliesPaddedOrNot) {
  TempDir dir;
  const Fixture f = makeFixture();
  const Bytes container = compressedCarrier(f.patch, FRAME, 0);
  const std::string target = dir.file("target"), program = dir.file("program.exe");
  for (bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "padded" : "padded by the signing tool");
    Bytes image = minimalPe();
    image.resize(1027, 0x90);
    const size_t rest = (image.size() + container.size()) % 8;
    if (padded) image.resize(image.size() + (8 - rest) % 8, 0);
    if (!padded && rest == 0) image.push_back(0x90);  // so that the signing tool pads
    image.insert(image.end(), container.begin(), container.end());
    writeFile(program, appendCertificateTable(image, randomBytes(700, 7)));
    writeFile(target, f.before);
    AppliedRun r = runApplier(target, program);
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_TRUE(readFile(target) == f.after);
    EXPECT_EQ(runApplier(target, program).outcome, Outcome::ALREADY_PATCHED);
  }
}

// The progress counts the raw patch the passes read, not the container's bytes: a patch that
// compresses to almost nothing still shows its whole body read while checking.
TEST(CompressedPatch, ProgressCountsTheRawPatch) {
  struct Sink final : ProgressSink {
    int64_t checked = 0, total = 0;
    void update(ProgressPhase phase, int64_t done, int64_t all) override {
      if (phase != ProgressPhase::CHECKING) return;
      checked = std::max(checked, done);
      total = all;
    }
    void clear() override {}
  } sink;
  TempDir dir;
  const Bytes before = randomBytes(4096, 8);
  PatchBuilder cmds;
  for (int i = 0; i < 60; ++i) cmds.writeAt(uint64_t(i) * 60000, Bytes(60000, uint8_t(i)));
  cmds.end();
  const Bytes patch = PatchBuilder().raw(cmds.body()).build();
  const Bytes program = compressedCarrier(patch, 1 << 20);
  ASSERT_LT(program.size(), patch.size() / 50);
  const std::string target = dir.file("target"), programPath = dir.file("program");
  writeFile(target, before);
  writeFile(programPath, program);
  PatchApplier a;
  a.setTargetPath(target.c_str());
  a.setPatchPath(programPath.c_str());
  a.setProgress(&sink);
  ASSERT_TRUE(a.run());
  EXPECT_EQ(sink.total, int64_t(patch.size() - HEADER_SIZE - FOOTER_SIZE));
  // Told per MiB: the last part may go untold. The container is below one MiB.
  EXPECT_GE(sink.checked, sink.total / 2);
}

// A compressed container holding a patch that is itself damaged is refused as a plain one would
// be: the raw patch is read with the same checks.
TEST(CompressedPatch, ADamagedRawPatchInsideIsRefusedToo) {
  TempDir dir;
  Fixture f = makeFixture();
  Bytes raw = f.patch;
  storeLE(raw.data() + raw.size() - FOOTER_SIZE, raw.size() + 1, FOOTER_SIZE);  // L too long
  const std::string target = dir.file("target"), program = dir.file("program");
  writeFile(program, compressedCarrier(raw, FRAME));
  writeFile(target, f.before);
  AppliedRun r = runApplier(target, program);
  EXPECT_EQ(r.out, "ERROR: not support patch file " + program + "\n\n");
  EXPECT_TRUE(readFile(target) == f.before);
}

}  // namespace
}  // namespace selfpatch::test
