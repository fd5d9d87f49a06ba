// Compressed programs whose frames carry the raw patch split into streams (commands, literals,
// differences, outside the body): one that holds together reads back byte for byte and applies
// like the plain program; one whose streams, lengths or commands do not add up is refused
// before anything changes.
#include <gtest/gtest.h>

#include <functional>

#include "engine/patch/compressed_patch.h"
#include "engine/patch/patch_reader.h"
#include "tests/container_builder.h"
#include "tests/run_applier.h"
#include "tests/test_support.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

constexpr size_t FRAME = 64 * 1024;

struct Fixture {
  Bytes before, after, patch;
};

// Head Checks, a Move, a Fill, Writes of every width over several frames, End, then bytes that
// no pass over the commands reads: more than a frame of them.
Fixture makeFixture() {
  Fixture f;
  f.before = randomBytes(300000, 11);
  PatchBuilder cmds;
  cmds.move(1000, 5000, 100000).fill(120000, 3000, 0x5A);
  cmds.writeAt(150000, randomBytes(60000, 12)).writeAt(20000, randomBytes(65536, 13));
  for (int i = 0; i < 300; ++i)
    cmds.writeAt(uint64_t(i) * 997, randomBytes(size_t(i % 40 + 1), 14));
  cmds.writeAt(290000, randomBytes(65536, 15)).writeAt(2, randomBytes(9000, 16)).end();
  f.after = f.before;
  EXPECT_TRUE(modelApply(cmds.body(), &f.after));
  PatchBuilder p;
  p.checkOf(f.after, 0, 4096).checkOf(f.after, 150000, 8192).raw(cmds.body());
  p.raw(randomBytes(FRAME + 5000, 17));
  f.patch = p.build();
  return f;
}

TEST(StreamContainer, AppliesLikeThePlainProgram) {
  TempDir dir;
  const Fixture f = makeFixture();
  std::vector<StreamFrameSpec> frames = splitAtCommands(f.patch, FRAME);
  ASSERT_GE(frames.size(), 5u);
  // Both coders in one program: the bytes outside the body as LZMA2, frame 1's literals as LZMA2
  // with a dictionary smaller than the applier's (4 KiB), everything else zstd.
  for (StreamFrameSpec& fr : frames) fr.coders[STREAM_OUTSIDE] = CODER_LZMA2;
  frames[1].coders[STREAM_LITERALS] = CODER_LZMA2;
  frames[1].coded[STREAM_LITERALS] = lzma2Coded(frames[1].streams[STREAM_LITERALS], 0);
  const Bytes program = streamCarrier(frames);
  const std::string target = dir.file("target"), path = dir.file("program");
  writeFile(path, program);
  writeFile(target, f.before);
  AppliedRun r = runApplier(target, path);
  EXPECT_TRUE(r.ok) << r.out;
  EXPECT_TRUE(readFile(target) == f.after);
  EXPECT_EQ(runApplier(target, path).outcome, Outcome::ALREADY_PATCHED);

  PatchApplier a;
  a.setTargetPath(target.c_str());
  a.setPatchPath(path.c_str());
  a.setDryRun(true);
  ::testing::internal::CaptureStdout();
  a.run();
  ::testing::internal::GetCapturedStdout();
  const PatchContainer& c = a.container();
  EXPECT_EQ(c.layout, 2);
  EXPECT_EQ(c.rawLength, f.patch.size());
  EXPECT_EQ(c.frames, frames.size());
  EXPECT_EQ(c.containerLength(), program.size() - 100);
}

// The walk that puts the streams back together, read every way the passes read: Diffs and
// Writes of many lengths, each stream alone in some frame, frames of one command.
Bytes mixedPatch() {
  PatchBuilder p;
  p.check(7, 9, Digest{}).move(1, 2, 3);
  for (int i = 0; i < 2000; ++i) {
    const Bytes d = randomBytes(size_t(i * 37 % 700 + 1), uint64_t(i));
    const uint8_t lengthCode = d.size() > 256 ? 1 : 0;
    if (i % 3 == 0)
      p.diffForm(uint8_t(i % 4 | (i / 3 % 4) << 2 | lengthCode << 4), uint64_t(i), 5, d.size() - 1,
                 d);
    if (i % 3 == 1) p.writeAt(uint64_t(i) << (i % 40), d);
    if (i % 3 == 2) p.fill(uint64_t(i), 9, 1).resize(uint64_t(i));
  }
  p.diffForm(0x20, 1, 1, (1 << 20) - 1, randomBytes(1 << 20, 3))
      .end()
      .raw(randomBytes(3 * FRAME, 4));
  return p.build();
}

TEST(StreamContainer, EveryReadGivesTheRawPatch) {
  const Bytes raw = mixedPatch();
  for (uint8_t coder : {CODER_ZSTD, CODER_LZMA2}) {
    for (size_t frameSize : {size_t(700), FRAME, size_t(MAX_FRAME_SIZE)}) {
      SCOPED_TRACE(testing::Message() << "coder " << int(coder) << ", frames of " << frameSize);
      std::vector<StreamFrameSpec> frames = splitAtCommands(raw, frameSize);
      // Every stream of every frame, each read from a decoder that the one before it left.
      for (StreamFrameSpec& f : frames) std::fill_n(f.coders, STREAM_COUNT, coder);
      EXPECT_EQ(readBackMismatch(streamCarrier(frames), raw), "");
    }
  }
}

// The view a journal plans its windows from decodes the commands alone: a reader walking it
// must meet exactly the commands and operands of the whole view, at the same offsets, whether
// the frame's commands are decoded there, or are too many for its room or coded by LZMA2 (and
// so read through the whole view).
TEST(StreamContainer, TheCommandsViewYieldsTheWholeViewsCommands) {
  PatchBuilder many;  // 2.7 MB of commands in a frame of 4 MiB: past the view's room
  for (int i = 0; i < 150000; ++i) many.fill(uint64_t(i) * 3, 2, uint8_t(i));
  many.writeAt(7, randomBytes(5000, 8)).end();
  for (const Bytes& raw : {mixedPatch(), many.build()}) {
    PatchLocation where;
    where.fileSize = where.end = int64_t(raw.size());
    where.length = raw.size();
    where.bodyStart = int64_t(HEADER_SIZE);
    where.bodyEnd = where.end - int64_t(FOOTER_SIZE);
    where.found = where.diffs = true;
    for (uint8_t coder : {CODER_ZSTD, CODER_LZMA2}) {
      for (size_t frameSize : {size_t(700), FRAME, size_t(MAX_FRAME_SIZE)}) {
        SCOPED_TRACE(testing::Message() << raw.size() << " bytes, coder " << int(coder)
                                        << ", frames of " << frameSize);
        std::vector<StreamFrameSpec> frames = splitAtCommands(raw, frameSize);
        for (StreamFrameSpec& f : frames) f.coders[STREAM_COMMANDS] = coder;
        const Bytes program = streamCarrier(frames);
        std::unique_ptr<File> whole = bytesFile(program);
        PatchContainer info;
        ASSERT_EQ(openPatchContent(&whole, &info), ContainerStatus::COMPRESSED);
        bool noMemory = true;
        std::unique_ptr<File> commands = openCommandsView(*whole, &noMemory);
        ASSERT_TRUE(commands && !noMemory);
        // Read apart, so that each view's frame is pushed out by the other's.
        PatchReader a(*whole, where), b(*commands, where);
        ASSERT_TRUE(a.rewind() && b.rewind());
        for (size_t n = 0;; ++n) {
          Command x, y;
          ASSERT_TRUE(a.next(&x, nullptr)) << n;
          ASSERT_TRUE(b.next(&y, nullptr)) << n;
          ASSERT_TRUE(x.opcode == y.opcode && x.at == y.at && x.value == y.value &&
                      std::equal(x.operand, x.operand + 3, y.operand) && x.digest == y.digest &&
                      x.count == y.count && x.dataAt == y.dataAt && x.writeOffset == y.writeOffset)
              << "command " << n << " at " << x.at;
          if (x.opcode == CMD_END) break;
        }
        // Every other byte reads as zero, never as another byte of the patch.
        Bytes seen(raw.size());
        size_t got = 0;
        ASSERT_TRUE(commands->readAt(0, seen.data(), seen.size(), &got));
        ASSERT_EQ(got, raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
          ASSERT_TRUE(seen[i] == raw[i] || seen[i] == 0) << "byte " << i;
        }
      }
    }
  }
  // A layout-1 container has no commands apart, and a plain patch no container.
  bool noMemory = true;
  const Bytes raw = mixedPatch(), oneStream = compressedCarrier(raw);
  std::unique_ptr<File> plain = bytesFile(raw);
  EXPECT_EQ(openCommandsView(*plain, &noMemory), nullptr);
  EXPECT_FALSE(noMemory);
  std::unique_ptr<File> layout1 = bytesFile(oneStream);
  PatchContainer info;
  ASSERT_EQ(openPatchContent(&layout1, &info), ContainerStatus::COMPRESSED);
  EXPECT_EQ(openCommandsView(*layout1, &noMemory), nullptr);
}

// The example of docs/patch-format.md, byte for byte: the Write "abc" at 0 and End.
TEST(StreamContainer, TheDocumentsExampleReadsBack) {
  const Bytes program = {
      0x10, 0x00, 0x00, 0x00,                                                  // P = 16
      0x04, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x01,                    // commands
      0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01,                    // literals
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                    // differences
      0x18, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00, 0x00, 0x01,                    // outside
      0x28, 0xb5, 0x2f, 0xfd, 0x24, 0x04, 0x21, 0x00, 0x00,                    // commands' frame
      0x10, 0x00, 0x02, 0x00, 0x4f, 0x0b, 0x45, 0xf4,                          //
      0x28, 0xb5, 0x2f, 0xfd, 0x24, 0x03, 0x19, 0x00, 0x00,                    // literals' frame
      0x61, 0x62, 0x63, 0x99, 0x09, 0x77, 0xad,                                //
      0x28, 0xb5, 0x2f, 0xfd, 0x24, 0x18, 0xc1, 0x00, 0x00,                    // outside's frame
      0x33, 0x50, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00,                          //
      0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
      0x1f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xbf, 0x47, 0x38, 0x9d,  //
      0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // index
      0x1f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // N
      0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // C
      0x1f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // R
      0x33, 0x50, 0x53, 0x5a, 0x02, 0x00, 0x00, 0x80,                          // magic
  };
  const Bytes raw = PatchBuilder().write(0x10, 0, {0x61, 0x62, 0x63}).end().build();
  ASSERT_EQ(raw.size(), 31u);
  EXPECT_EQ(readBackMismatch(program, raw), "");
}

TEST(StreamContainer, DamagedStreamsAreRefusedUntouched) {
  TempDir dir;
  const Fixture f = makeFixture();
  const std::vector<StreamFrameSpec> good = splitAtCommands(f.patch, FRAME);
  ASSERT_GE(good.size(), 5u);
  ASSERT_FALSE(good[1].streams[STREAM_LITERALS].empty());
  using Frames = std::vector<StreamFrameSpec>;
  auto moveBytes = [](Bytes* from, Bytes* to, size_t n) {  // the last n bytes of from to to's front
    to->insert(to->begin(), from->end() - long(n), from->end());
    from->resize(from->size() - n);
  };
  auto lzma2Literals = [](Frames* fr, const std::function<Bytes(const Bytes&)>& code) {
    StreamFrameSpec& f = (*fr)[1];
    f.coders[STREAM_LITERALS] = CODER_LZMA2;
    f.coded[STREAM_LITERALS] = code(f.streams[STREAM_LITERALS]);
  };
  // Damage to the frames as the builder lays them out, before they are coded.
  struct SpecCase {
    const char* name;
    std::function<void(Frames*)> damage;
  } specCases[] = {
      {"a literal more than the Writes carry",
       [](Frames* fr) { (*fr)[1].streams[STREAM_LITERALS].push_back(1); }},
      {"a Write that claims more than the literals hold",
       [](Frames* fr) { (*fr)[1].streams[STREAM_LITERALS].pop_back(); }},
      {"literals moved to the next frame, each frame's total unchanged",
       [&](Frames* fr) {
         moveBytes(&(*fr)[1].streams[STREAM_LITERALS], &(*fr)[2].streams[STREAM_LITERALS], 10);
       }},
      {"a frame cut inside a command",
       [&](Frames* fr) {
         moveBytes(&(*fr)[1].streams[STREAM_COMMANDS], &(*fr)[2].streams[STREAM_COMMANDS], 3);
       }},
      {"differences no Diff carries",
       [](Frames* fr) { (*fr)[2].streams[STREAM_DIFFERENCES] = Bytes(40, 0); }},
      {"an opcode no command has", [](Frames* fr) { (*fr)[1].streams[STREAM_COMMANDS][0] = 0x07; }},
      {"a Diff whose form has a reserved bit",
       [](Frames* fr) {
         Bytes& c = (*fr)[1].streams[STREAM_COMMANDS];
         const Bytes head = {0x05, 0x40, 1, 1, 3};  // else a Diff of 4 bytes at 1 from 2
         c.insert(c.begin(), head.begin(), head.end());
         (*fr)[1].streams[STREAM_DIFFERENCES] = Bytes(4, 0);
       }},
      {"a command after End",
       [](Frames* fr) {
         size_t k = fr->size() - 1;  // the frame of End: the last one with commands
         while ((*fr)[k].streams[STREAM_COMMANDS].empty()) --k;
         (*fr)[k].streams[STREAM_COMMANDS].push_back(0x00);
       }},
      {"a prefix longer than the bytes outside the body",
       [](Frames* fr) { (*fr)[0].prefix = uint32_t((*fr)[0].streams[STREAM_OUTSIDE].size() + 1); }},
      // Frame 1's literals coded as LZMA2, the stream as the header says but its coding not.
      {"an LZMA2 dictionary of 512 KiB, more than the applier holds",
       [&](Frames* fr) { lzma2Literals(fr, [](const Bytes& l) { return lzma2Coded(l, 13); }); }},
      {"an LZMA2 stream that decodes to a byte more than its entry says",
       [&](Frames* fr) {
         lzma2Literals(fr, [](Bytes l) {
           l.push_back(7);
           return lzma2Coded(l);
         });
       }},
      {"an LZMA2 stream that decodes to a byte fewer",
       [&](Frames* fr) {
         lzma2Literals(fr, [](Bytes l) {
           l.pop_back();
           return lzma2Coded(l);
         });
       }},
      {"an LZMA2 end marker followed by another before the CRC-32",
       [&](Frames* fr) {
         lzma2Literals(fr, [](const Bytes& l) {
           Bytes c = lzma2Coded(l);
           c.insert(c.end() - 4, 0x00);
           return c;
         });
       }},
      {"an LZMA2 stream without its end marker",
       [&](Frames* fr) {
         lzma2Literals(fr, [](const Bytes& l) {
           Bytes c = lzma2Coded(l);
           c.erase(c.end() - 5);
           return c;
         });
       }},
      {"a byte flipped in an LZMA2 chunk",
       [&](Frames* fr) {
         lzma2Literals(fr, [](const Bytes& l) {
           Bytes c = lzma2Coded(l);
           c[c.size() / 2] ^= 0x10;
           return c;
         });
       }},
      {"an LZMA2 CRC-32 that does not match",
       [&](Frames* fr) {
         lzma2Literals(fr, [](const Bytes& l) {
           Bytes c = lzma2Coded(l);
           c.back() ^= 1;
           return c;
         });
       }},
      {"an LZMA2 stream of its dictionary byte alone",
       [&](Frames* fr) { lzma2Literals(fr, [](const Bytes&) { return Bytes{12}; }); }},
  };
  const Bytes program = streamCarrier(good);
  const ContainerParts parts = containerParts(program);
  auto field = [](Bytes* b, size_t at, uint64_t v, size_t width) {
    storeLE(b->data() + at, v, width);
  };
  auto get = [&](size_t at, size_t width) { return loadLE(program.data() + at, width); };
  const size_t header1 = parts.start + size_t(get(parts.index, 8));  // frame 1's header
  const size_t entry = 4 + STREAM_LITERALS * STREAM_ENTRY_SIZE;      // its literals' entry
  const size_t rawEnd1 = parts.index + STREAM_INDEX_ENTRY_SIZE + 8;
  // Damage to the coded program.
  struct ByteCase {
    const char* name;
    std::function<void(Bytes*)> damage;
  } byteCases[] = {
      {"a stream's raw length one more than its frame decodes to",
       [&](Bytes* b) { field(b, header1 + entry, get(header1 + entry, 4) + 1, 4); }},
      {"a stream's coded length one less",
       [&](Bytes* b) { field(b, header1 + entry + 4, get(header1 + entry + 4, 4) - 1, 4); }},
      {"a stream coded by an unknown coder", [&](Bytes* b) { (*b)[header1 + entry + 8] = 3; }},
      {"a zstd stream named LZMA2", [&](Bytes* b) { (*b)[header1 + entry + 8] = CODER_LZMA2; }},
      {"an empty stream that names a coder",
       [&](Bytes* b) { (*b)[header1 + 4 + STREAM_DIFFERENCES * STREAM_ENTRY_SIZE + 8] = 1; }},
      {"a byte flipped in a stream",
       [&](Bytes* b) { (*b)[header1 + FRAME_HEADER_SIZE + 30] ^= 4; }},
      {"raw ends that do not rise",
       [&](Bytes* b) { field(b, rawEnd1, get(rawEnd1 - STREAM_INDEX_ENTRY_SIZE, 8), 8); }},
      {"a frame that claims more raw bytes than it holds, the next fewer",
       [&](Bytes* b) { field(b, rawEnd1, get(rawEnd1, 8) + 1, 8); }},
      {"a frame of more than 4 MiB",
       [&](Bytes* b) {
         for (size_t k = 1; k < parts.frames; ++k) {
           const size_t at = parts.index + k * STREAM_INDEX_ENTRY_SIZE + 8;
           field(b, at, get(at, 8) + (5 << 20), 8);
         }
         field(b, parts.trailer + 16, get(parts.trailer + 16, 8) + (5 << 20), 8);
       }},
      {"a raw length past the last frame's end",
       [&](Bytes* b) { field(b, parts.trailer + 16, get(parts.trailer + 16, 8) + 1, 8); }},
      {"a frame count of zero", [&](Bytes* b) { field(b, parts.trailer, 0, 8); }},
      {"a frame count one more",
       [&](Bytes* b) { field(b, parts.trailer, get(parts.trailer, 8) + 1, 8); }},
  };

  const std::string target = dir.file("target"), path = dir.file("program");
  auto refused = [&](const Bytes& bad) {
    writeFile(path, bad);
    writeFile(target, f.before);
    AppliedRun r = runApplier(target, path);
    EXPECT_EQ(r.outcome, Outcome::DAMAGED);
    EXPECT_EQ(r.out, "ERROR: damaged patch file " + path + "\n\n");
    EXPECT_TRUE(readFile(target) == f.before);
  };
  size_t goodLength = 0;
  for (const StreamFrameSpec& fr : good) goodLength += fr.rawLength();
  for (const SpecCase& c : specCases) {
    SCOPED_TRACE(c.name);
    Frames bad = good;
    c.damage(&bad);
    // The raw patch keeps its length, from bytes past End, so that its footer is where it was:
    // only the container can tell.
    size_t length = 0;
    for (const StreamFrameSpec& fr : bad) length += fr.rawLength();
    Bytes& tail = bad.back().streams[STREAM_OUTSIDE];
    if (length > goodLength) tail.erase(tail.begin(), tail.begin() + long(length - goodLength));
    if (length < goodLength) tail.insert(tail.begin(), goodLength - length, 0);
    refused(streamCarrier(bad));
  }
  for (const ByteCase& c : byteCases) {
    SCOPED_TRACE(c.name);
    Bytes bad = program;
    c.damage(&bad);
    refused(bad);
  }
}

}  // namespace
}  // namespace selfpatch::test
