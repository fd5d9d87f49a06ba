// The extension block: its bytes against the annotated example of docs/patch-format.md, and
// damaged blocks refused before the target is read, while what the format alone allows (a stray
// body Check, bytes after End without the magic) still applies as it always did.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "engine/patch_applier.h"
#include "tests/container_builder.h"
#include "tests/extension_support.h"
#include "tests/fake_env.h"
#include "tests/run_applier.h"

namespace selfpatch::test {
namespace {

using Outcome = PatchApplier::Outcome;

Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ' || s[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The example of docs/patch-format.md: an empty old file, "abc" as the new one, 1 MiB pieces.
const char* const EXAMPLE =
    "33 50 53 00  01 00 00 00  b7 00 00 00 00 00 00 00\n"  // header, L - 8 = 183
    "10 00 02 61 62 63\n"                                  // Write "abc" at 0
    "00\n"                                                 // End
    "01 00 00 00  03 00 00 00\n"                           // block version 1, 3 entries
    "01 00 00 00  18 00 00 00\n"                           // old file, 24 bytes
    "00 00 00 00 00 00 00 00  00 00 10 00 00 00 00 00  00 00 00 00 00 00 00 00\n"
    "02 00 00 00  38 00 00 00\n"  // new file, 56 bytes
    "03 00 00 00 00 00 00 00  00 00 10 00 00 00 00 00  01 00 00 00 00 00 00 00\n"
    "ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff 61 f2 00 "
    "15 ad\n"                     // SHA-256 of "abc"
    "03 00 00 00  20 00 00 00\n"  // patch digest, 32 bytes
    "ee 2b 97 be 30 8e bd a7 c3 5e db 6c 9a 73 d2 ee c1 e7 e9 f8 29 ea cc 85 d5 ba 4c 89 76 b9 "
    "2b 44\n"
    "a0 00 00 00 00 00 00 00  33 50 53 2d 45 58 54 1a\n"  // block length 160, magic
    "bf 00 00 00 00 00 00 00\n";                          // footer, L = 191

class ExtensionBlockTest : public ::testing::Test {
 protected:
  std::string target() const { return dir_.file("target.bin"); }
  std::string patchFile() const { return dir_.file("patch.exe"); }
  AppliedRun run(const Bytes& patch, std::atomic<int>* targetReads = nullptr) {
    // Small frames: the passes over a compressed program cross many of them.
    writeFile(patchFile(), compressed_ ? compressedCarrier(patch, 4096) : carrier(patch));
    if (!targetReads) return runApplier(target(), patchFile());
    const std::string t = target();
    FakeEnv env;
    env.onOpen([t, targetReads](const char* path, const char*,
                                std::unique_ptr<File> f) -> std::unique_ptr<File> {
      if (t != path) return f;
      return std::make_unique<ReadCounter>(std::move(f), targetReads);
    });
    return runApplier(t, patchFile(), &env);
  }

  // Counts the reads of the file under it, which the whole-file checks make from several threads.
  class ReadCounter final : public File {
   public:
    ReadCounter(std::unique_ptr<File> f, std::atomic<int>* reads)
        : f_(std::move(f)), reads_(reads) {}
    bool setLength(int64_t l) override { return f_->setLength(l); }
    bool readAt(int64_t o, void* b, size_t n, size_t* got) override {
      return ++*reads_, f_->readAt(o, b, n, got);
    }
    bool writeAt(int64_t o, const void* b, size_t n) override { return f_->writeAt(o, b, n); }
    bool length(int64_t* l) override { return f_->length(l); }
    bool sync() override { return f_->sync(); }
    bool close() override { return f_->close(); }

   private:
    std::unique_ptr<File> f_;
    std::atomic<int>* reads_;
  };

  TempDir dir_;
  bool compressed_ = false;  // run() carries the patch compressed
};

TEST_F(ExtensionBlockTest, BytesAreTheDocumentedExample) {
  const Bytes abc = {'a', 'b', 'c'};
  Bytes made = withBlock(PatchBuilder().write(0x10, 0, abc).end().build(), {}, abc, 1 << 20);
  ASSERT_EQ(made, hex(EXAMPLE));
  writeFile(target(), {});
  AppliedRun r = run(made);
  EXPECT_EQ(r.outcome, Outcome::APPLIED) << r.out;
  EXPECT_EQ(readFile(target()), abc);
  // Any other file is refused as it is: without head Checks nothing counts as patched.
  for (const Bytes& other : {abc, Bytes{'x'}, Bytes{'a', 'b', 'c', 'd'}}) {
    writeFile(target(), other);
    r = run(made);
    EXPECT_EQ(r.out, "ERROR: " + target() + " does not match this patch\n\n");
    EXPECT_EQ(readFile(target()), other);
  }
}

// A block entry: tag, payload.
struct Entry {
  uint32_t tag;
  Bytes payload;
};

Bytes fileEntry(const FilePieces& f, int64_t countDelta = 0) {
  Bytes b(24);
  storeLE(b.data(), uint64_t(f.length), 8);
  storeLE(b.data() + 8, uint64_t(f.pieceSize), 8);
  storeLE(b.data() + 16, uint64_t(int64_t(f.digests.size()) + countDelta), 8);
  for (const Digest& d : f.digests) b.insert(b.end(), d.begin(), d.end());
  return b;
}

// A block built field by field, so that each field can be got wrong on its own.
struct BlockSpec {
  uint32_t version = EXTENSION_VERSION;
  std::vector<Entry> entries;
  int64_t countDelta = 0;   // added to the entry count
  int64_t lengthDelta = 0;  // added to the block length in the trailer
  bool withPatchDigest = true;
  bool flipPatchDigest = false;
  Bytes before;  // bytes between End and the block

  Bytes operator()(const Digest& patchDigest) const {
    Bytes b = before;
    b.resize(b.size() + 8);
    storeLE(b.data() + before.size(), version, 4);
    storeLE(b.data() + before.size() + 4,
            uint64_t(int64_t(entries.size()) + countDelta + (withPatchDigest ? 1 : 0)), 4);
    auto put = [&b](uint32_t tag, const Bytes& payload) {
      size_t at = b.size();
      b.resize(at + 8);
      storeLE(b.data() + at, tag, 4);
      storeLE(b.data() + at + 4, payload.size(), 4);
      b.insert(b.end(), payload.begin(), payload.end());
    };
    for (const Entry& e : entries) put(e.tag, e.payload);
    if (withPatchDigest) {
      Digest d = patchDigest;
      if (flipPatchDigest) d[0] ^= 1;
      put(EXT_PATCH_DIGEST, Bytes(d.begin(), d.end()));
    }
    size_t at = b.size();
    b.resize(at + 16);
    storeLE(b.data() + at, uint64_t(int64_t(b.size() - before.size()) + lengthDelta), 8);
    std::copy(EXTENSION_MAGIC, EXTENSION_MAGIC + 8, b.data() + at + 8);
    return b;
  }
};

TEST_F(ExtensionBlockTest, DamagedBlocksAreRefusedBeforeTheTargetIsRead) {
  const Bytes old = randomBytes(20000, 5);
  PatchBuilder cmds;
  cmds.move(100, 9000, 3000).writeAt(50, randomBytes(40, 6)).end();
  Bytes neu = old;
  ASSERT_TRUE(modelApply(cmds.body(), &neu));
  PatchBuilder p;
  p.checkOf(neu, 9000, 256).raw(cmds.body());
  const Bytes patch = p.build();
  const FilePieces o = describe(old, 4096), n = describe(neu, 4096);
  const Entry oldEntry{EXT_OLD_FILE, fileEntry(o)}, newEntry{EXT_NEW_FILE, fileEntry(n)};
  auto spec = [&](auto change) {
    BlockSpec s;
    s.entries = {oldEntry, newEntry};
    change(s);
    return withBlockBytes(patch, s);
  };
  FilePieces shorter = n;
  shorter.length -= 4096;  // one digest too many for this length
  FilePieces zeroPiece = n;
  zeroPiece.pieceSize = 0;
  FilePieces otherLength = n;
  otherLength.length += 1;  // not what the body makes; still tiled by the same pieces
  Bytes bodyFlip = withBlock(patch, old, neu);
  bodyFlip[HEADER_SIZE + 49 + 30] ^= 1;  // inside the Move's operands
  Bytes literalFlip = withBlock(patch, old, neu);
  literalFlip[patch.size() - FOOTER_SIZE - 2] ^= 1;  // the Write's last byte: only the digest sees

  struct Row {
    const char* name;
    Bytes patch;
    bool readsTarget;  // damage that only the body shows is found after the head Checks
  } rows[] = {
      {"block longer than the body",
       spec([&](BlockSpec& s) { s.lengthDelta = int64_t(patch.size()); }), false},
      {"block length below its fixed part", spec([](BlockSpec& s) {
         s.entries.clear();
         s.withPatchDigest = false;
         s.lengthDelta = -1;
       }),
       false},
      {"block length one short", spec([](BlockSpec& s) { s.lengthDelta = -1; }), false},
      {"block length past 1 MiB", spec([](BlockSpec& s) { s.lengthDelta = 1 << 20; }), false},
      {"unknown version", spec([](BlockSpec& s) { s.version = 2; }), false},
      {"one entry more than there are", spec([](BlockSpec& s) { s.countDelta = 1; }), false},
      {"one entry fewer than there are", spec([](BlockSpec& s) { s.countDelta = -1; }), false},
      {"entry size past the block's end",
       spec([&](BlockSpec& s) { s.entries[1].payload.resize(s.entries[1].payload.size() + 5); }),
       false},
      {"piece count that does not tile the length",
       spec([&](BlockSpec& s) { s.entries[1].payload = fileEntry(shorter); }), false},
      {"piece count one more than the digests",
       spec([&](BlockSpec& s) { s.entries[0].payload = fileEntry(o, 1); }), false},
      {"piece size 0", spec([&](BlockSpec& s) { s.entries[1].payload = fileEntry(zeroPiece); }),
       false},
      {"no new-file entry", spec([](BlockSpec& s) { s.entries.pop_back(); }), false},
      {"two old-file entries", spec([&](BlockSpec& s) { s.entries.push_back(oldEntry); }), false},
      {"no patch digest", spec([](BlockSpec& s) { s.withPatchDigest = false; }), false},
      {"a byte between End and the block", spec([](BlockSpec& s) { s.before = {0x00}; }), true},
      {"a byte other than End before the block", spec([](BlockSpec& s) { s.before = {0x07}; }),
       false},
      {"patch digest of another patch", spec([](BlockSpec& s) { s.flipPatchDigest = true; }),
       false},
      {"a flipped byte in the body", bodyFlip, false},
      {"a flipped byte in a Write's data", literalFlip, false},
      {"new length other than the body makes",
       spec([&](BlockSpec& s) { s.entries[1].payload = fileEntry(otherLength); }), true},
  };
  // Plain, and compressed, where the digest is taken of what the validating pass reads.
  for (bool compressed : {false, true}) {
    compressed_ = compressed;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (compressed ? ", compressed" : ""));
      writeFile(target(), old);
      std::atomic<int> reads{0};
      AppliedRun r = run(row.patch, &reads);
      EXPECT_EQ(r.out, "ERROR: damaged patch file " + patchFile() + "\n\n");
      EXPECT_EQ(r.outcome, Outcome::DAMAGED);
      if (!row.readsTarget) {
        EXPECT_EQ(reads.load(), 0);
      }
      EXPECT_TRUE(readFile(target()) == old);
    }
    // The same patch with a good block, and with an entry of a later minor addition.
    for (const Bytes& good : {withBlock(patch, old, neu), spec([](BlockSpec& s) {
                                s.entries.insert(s.entries.begin(), Entry{77, {1, 2, 3}});
                              })}) {
      writeFile(target(), old);
      AppliedRun r = run(good);
      EXPECT_EQ(r.outcome, Outcome::APPLIED) << r.out;
      EXPECT_TRUE(readFile(target()) == neu);
    }
  }
  compressed_ = false;
}

// The validating pass runs beside the patch digest, on the guess that the target is the old
// file; its verdict stands only for the target the run then finds. A Write 80 bytes before the
// position after the head Check region [0, 100) lies before byte 0 unless the target reaches 80
// bytes into that region.
TEST_F(ExtensionBlockTest, TheBodyIsJudgedForTheTargetFound) {
  const Bytes data = {1, 2, 3, 4};
  const std::string damaged = "ERROR: damaged patch file " + patchFile() + "\n\n";
  const std::string mismatch = "ERROR: " + target() + " does not match this patch\n\n";
  struct Row {
    const char* name;
    size_t oldSize;
    size_t targetSize;  // the old file itself when equal to oldSize
    Outcome outcome;
    const std::string& message;
  } rows[] = {
      {"the old file, too short for the Write", 60, 60, Outcome::DAMAGED, damaged},
      {"a file long enough for it, the old one too short", 60, 100, Outcome::MISMATCH, mismatch},
      {"a file too short for it, the old one long enough", 1000, 50, Outcome::DAMAGED, damaged},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes old = randomBytes(row.oldSize, 11);
    Bytes neu = randomBytes(120, 12);
    if (old.size() >= 100) {
      neu = old;
      std::copy(data.begin(), data.end(), neu.begin() + 20);
    }
    PatchBuilder p;
    p.checkOf(neu, 0, 100).write(0x1E, uint64_t(-80), data).end();
    writeFile(target(), row.targetSize == row.oldSize ? old : randomBytes(row.targetSize, 13));
    AppliedRun r = run(withBlock(p.build(), old, neu));
    EXPECT_EQ(r.outcome, row.outcome);
    EXPECT_EQ(r.out, row.message);
  }
  // The guess right and the body sound: applied.
  const Bytes old = randomBytes(1000, 11);
  Bytes neu = old;
  std::copy(data.begin(), data.end(), neu.begin() + 20);
  PatchBuilder p;
  p.checkOf(neu, 0, 100).write(0x1E, uint64_t(-80), data).end();
  writeFile(target(), old);
  AppliedRun r = run(withBlock(p.build(), old, neu));
  EXPECT_EQ(r.outcome, Outcome::APPLIED) << r.out;
  EXPECT_TRUE(readFile(target()) == neu);
}

// What the format alone allows stays allowed: a Check later in the body is skipped whatever its
// digest, and bytes after End without the magic are ignored.
TEST_F(ExtensionBlockTest, WhatTheFormatAllowsStillApplies) {
  const Bytes old = randomBytes(5000, 8);
  PatchBuilder cmds;
  cmds.writeAt(10, {1, 2, 3}).check(0, 100, sha256("not this", 8)).writeAt(4000, {4}).end();
  Bytes neu = old;
  ASSERT_TRUE(modelApply(cmds.body(), &neu));
  PatchBuilder p;
  p.checkOf(neu, 0, 256).raw(cmds.body());
  Bytes garbage = p.build();
  Bytes tail = randomBytes(300, 9);
  garbage.insert(garbage.end() - FOOTER_SIZE, tail.begin(), tail.end());
  storeLE(garbage.data() + garbage.size() - FOOTER_SIZE, garbage.size(), FOOTER_SIZE);
  for (const Bytes& patch : {withBlock(p.build(), old, neu), garbage}) {
    writeFile(target(), old);
    AppliedRun r = run(patch);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.outcome, Outcome::APPLIED);
    EXPECT_TRUE(readFile(target()) == neu);
  }
}

}  // namespace
}  // namespace selfpatch::test
