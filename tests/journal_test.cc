// The resume journal's parts: the record-placement rule and the Move plans, the record format
// against its documented fixture, and its room (hostile journals: hostile_journal_test.cc).
#include "engine/resume/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/patch/patch_reader.h"
#include "engine/resume/evidence.h"
#include "engine/resume/resume.h"
#include "engine/resume/resume_plan.h"
#include "engine/run/resume_admission.h"
#include "power_cut_sim.h"
#include "resume_model.h"
#include "test_support.h"
#include "tests/fake_env.h"

namespace selfpatch::test {
namespace {

// Builds a Write for the tables below. The form is decoded back from the opcode just encoded, so
// the two always agree. With `relative` set, the offset counts from the model's position, not from
// the start of the file, and may be negative.
Command writeCommand(int64_t offset, uint32_t count, bool relative = false) {
  Command c;
  c.opcode = encodeWriteOpcode(8, 2, relative);
  c.form = decodeWriteForm(c.opcode);
  c.writeOffset = offset;
  c.count = count;
  return c;
}

// The meaning of a, b and c depends on the opcode: offset and length for a Fill, the new length
// for a Resize, and source, destination and length for a Move.
Command blockCommand(uint8_t opcode, int64_t a, int64_t b = 0, int64_t c = 0) {
  return Command::block(opcode, a, b, c);
}

// Each row gives the span of the target a command changes, whether by writing, growing or cutting.
// A change that starts past the end also covers the gap, since the file grows through it: a Write
// of 10 bytes at 1500 in a file of 1000 gives [1000, 1510). A cut counts the bytes it drops,
// because they are lost just like overwritten ones.
TEST(RecordRule, WhatEachCommandWrites) {
  // Position 500, length 1000: the relative Write at -100 therefore lands at 400.
  const TargetModel before{500, 1000};
  struct Row {
    const char* name;
    Command cmd;
    Span writes;
  } rows[] = {
      {"write inside", writeCommand(10, 20), {10, 30}},
      {"relative write", writeCommand(-100, 5, true), {400, 405}},
      {"write past the end grows from the end", writeCommand(1500, 10), {1000, 1510}},
      {"fill", blockCommand(CMD_FILL, 100, 50), {100, 150}},
      {"fill past the end", blockCommand(CMD_FILL, 2000, 1), {1000, 2001}},
      {"empty fill", blockCommand(CMD_FILL, 100, 0), {}},
      {"resize cuts", blockCommand(CMD_RESIZE, 600), {600, 1000}},
      {"resize grows", blockCommand(CMD_RESIZE, 1200), {1000, 1200}},
      {"check", blockCommand(CMD_CHECK, 0, 256), {}},
  };
  for (const Row& r : rows) {
    const Span got = commandWrites(r.cmd, before);
    // Size is compared first, and the ends only for spans that hold something: an empty span may
    // sit anywhere.
    EXPECT_EQ(got.size(), r.writes.size()) << r.name;
    if (!r.writes.empty()) {
      EXPECT_EQ(got.begin, r.writes.begin) << r.name;
      EXPECT_EQ(got.end, r.writes.end) << r.name;
    }
  }
}

// A plain step is as long as the shift, so the number of steps is the length divided by the shift.
// For the delivered Move that is 858480640 / 45056, or 19,054 steps, too many when each is synced,
// so the synced policy takes larger steps with undo copies while the unsynced one stays plain. A
// 20 MiB shift over 20 GiB needs just 1,024 steps and stays plain even when synced. Step 0 means
// there is nothing to do.
TEST(RecordRule, MovePlans) {
  const MovePolicy synced = defaultMovePolicy(true), unsynced = defaultMovePolicy(false);
  struct Row {
    const char* name;
    int64_t source, destination, length;
    MovePolicy policy;
    int64_t step;
    bool undo;
  } rows[] = {
      {"in place", 10, 10, 100, synced, 0, false},
      {"nothing to copy", 10, 20, 0, synced, 0, false},
      {"apart: one step", 0, 1000, 1000, synced, 1000, false},
      {"few plain steps", 0, 100, 1000, synced, 100, false},
      {"the delivered shift, synced", 0, 45056, 858480640, synced, UNDO_STEP, true},
      {"the delivered shift, unsynced", 0, 45056, 858480640, unsynced, 45056, false},
      {"toward the start", 45056, 0, 858480640, synced, UNDO_STEP, true},
      {"a shift near the undo step stays plain", 0, 20 << 20, int64_t(20) << 30, synced, 20 << 20,
       false},
  };
  for (const Row& r : rows) {
    const MovePlan p = planMove(r.source, r.destination, r.length, r.policy);
    EXPECT_EQ(p.step, r.step) << r.name;
    EXPECT_EQ(p.undo, r.undo) << r.name;
  }
}

// Plain steps never overwrite their own source; undo steps keep exactly the bytes they do,
// below the target's length; the delivered Move takes 26 of them.
TEST(RecordRule, MoveStepsAndTheirUndoCopies) {
  const MovePolicy synced = defaultMovePolicy(true);
  for (bool backward : {true, false}) {
    const int64_t src = backward ? 0 : 45056, dst = backward ? 45056 : 0, len = 858480640;
    const MovePlan p = planMove(src, dst, len, synced);
    // The length covers both the source and the destination, so no undo copy is cut short at the
    // end of the file here.
    int64_t length = len + 45056, done = 0, steps = 0;
    while (done < len) {
      const MoveStep s = moveStep(p, done, length);
      // A step of S bytes shifted by D < S overwrites S - D bytes of its own source, and those are
      // what the undo copy must hold.
      EXPECT_EQ(s.undo.size(), std::min<int64_t>(s.hi - s.lo, UNDO_STEP) - 45056);
      // The overwritten part lies at the end of the step's source when moving toward the end of
      // the file, and at its beginning when moving toward the start.
      EXPECT_EQ(backward ? s.undo.end : s.undo.begin, backward ? src + s.hi : src + s.lo);
      // The bounds are worked out from the progress before the step, and the step's undo copy must
      // fall inside them.
      const Span bounds = undoBounds(p, done, length);
      EXPECT_TRUE(s.undo.begin >= bounds.begin && s.undo.end <= bounds.end);
      done += s.hi - s.lo;
      ++steps;
    }
    EXPECT_EQ(steps, 26);
  }
  EXPECT_EQ(undoCapacityFor(blockCommand(CMD_MOVE, 0, 45056, 858480640), synced),
            UNDO_STEP - 45056);

  // Copying starts from the top: the first of ten steps takes source bytes [900, 1000) to [1000,
  // 1100), wholly past the old end. The file thus has its final length after one step, which is
  // why lengthInsideMove gives 1100 once 100 bytes are done.
  const MovePlan plain = planMove(0, 100, 1000, synced);
  const MoveStep first = moveStep(plain, 0, 1000);
  EXPECT_EQ(first.lo, 900);
  EXPECT_TRUE(first.undo.empty());
  EXPECT_EQ(first.writes.begin, 1000);  // the growth from the old end
  EXPECT_EQ(first.writes.end, 1100);
  EXPECT_EQ(first.lengthAfter, 1100);
  EXPECT_EQ(lengthInsideMove(plain, 100, 1000), 1100);

  // Bytes past the end read as zero and come back so once the length is set again: the undo
  // copy keeps only what lies below the length.
  const MovePlan grow = planMove(0, 10, 1000, MovePolicy{1 << 20, 1});
  // This step covers the whole Move, so its overlap is [10, 1000); the length of 500 cuts the copy
  // to [10, 500).
  const MoveStep top = moveStep(grow, 0, 500);
  EXPECT_EQ(top.undo.begin, 10);
  EXPECT_EQ(top.undo.end, 500);
}

const char* FIXTURE =
    "53 50 52 45 53 55 4d 45 05 00 48 01 00 00 00 00 "
    "04 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07 "
    "08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 "
    "18 19 1a 1b 1c 1d 1e 1f 40 42 0f 00 00 00 00 00 "
    "00 01 00 00 00 00 00 00 31 00 00 00 00 00 00 00 "
    "00 01 00 00 00 00 00 00 f8 4d 0f 00 00 00 00 00 "
    "00 00 01 00 00 00 00 00 f8 4d 0d 00 00 00 00 00 "
    "48 f4 00 00 00 00 00 00 a0 a1 a2 a3 a4 a5 a6 a7 "
    "a8 a9 aa ab ac ad ae af 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 20 01 00 00 00 00 00 "
    "00 80 00 00 00 00 00 00 40 10 00 00 00 00 00 00 "
    "00 20 02 00 00 00 00 00 0c 00 00 00 00 00 00 00 "
    "f5 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "
    "00 00 01 00 00 00 00 00 e0 e1 e2 e3 e4 e5 e6 e7 "
    "e8 e9 ea eb ec ed ee ef f0 f1 f2 f3 f4 f5 f6 f7 "
    "f8 f9 fa fb fc fd fe ff 01 08 00 00 00 00 00 00 "
    "87 d6 12 00 00 00 00 00 c0 c1 c2 c3 c4 c5 c6 c7 "
    "c8 c9 ca cb cc cd ce cf d0 d1 d2 d3 d4 d5 d6 d7 "
    "d8 d9 da db dc dd de df 05 bd c4 18 3d a5 98 25 "
    "a9 67 3f 33 a8 0c 58 96 7c e0 e4 55 b9 e6 55 33 "
    "d3 55 80 6a 74 a3 87 4b";

JournalRecord fixtureRecord() {
  JournalRecord r;
  r.sequence = 4;
  for (int i = 0; i < 32; ++i) r.patch[size_t(i)] = uint8_t(i);
  for (int i = 0; i < 16; ++i) r.undoSum[size_t(i)] = uint8_t(0xA0 + i);
  r.initialLength = 1000000;
  r.startPosition = 256;
  r.bodyOffset = 49;
  r.position = 256;
  r.length = 1003000;
  r.moveDone = 65536;
  r.undoOffset = 871928;
  r.undoLength = 62536;
  r.logOffset = 73728;  // half 0 of the log, for an even sequence
  r.logRoom = 32768;    // halves of 32 KiB
  r.logBytes = 4160;    // entries of 4,096 bytes of copies in all
  for (int i = 0; i < 32; ++i) r.logDigest[size_t(i)] = uint8_t(0xE0 + i);
  r.evidenceOffset = 139264;  // after a log of 64 KiB
  r.device = 2049;
  r.inode = 1234567;
  r.granuleShift = 12;
  r.evidenceEntries = 245;
  r.freshCount = 3;
  r.window = 65536;
  for (int i = 0; i < 32; ++i) r.freshDigest[size_t(i)] = uint8_t(0xC0 + i);
  return r;
}

// The fixture of docs/journal-format.md, byte for byte.
TEST(JournalFormat, RecordMatchesTheDocumentedFixture) {
  uint8_t bytes[RECORD_SIZE];
  encodeRecord(fixtureRecord(), bytes);
  std::string hex;
  for (size_t i = 0; i < RECORD_SIZE; ++i) {
    // Two digits, a space and the terminating zero fill the buffer exactly.
    char b[4];
    snprintf(b, sizeof b, i + 1 < RECORD_SIZE ? "%02x " : "%02x", bytes[i]);
    hex += b;
  }
  EXPECT_EQ(hex, FIXTURE);
  JournalRecord back;
  ASSERT_TRUE(decodeRecord(bytes, &back));
  EXPECT_EQ(back.undoOffset, 871928);
  EXPECT_EQ(back.moveDone, 65536);
  // The name carries the first eight bytes of the patch digest, so different patches get different
  // journals beside the same target.
  EXPECT_STREQ(journalPath("dir/target", back.patch).c_str(),
               "dir/target.0001020304050607.update-in-progress");
}

// The log entry of docs/journal-format.md: the copy "abc" of target offset 4,096 for record 4.
TEST(JournalFormat, LogEntryMatchesTheDocumentedFixture) {
  const uint8_t copy[] = {'a', 'b', 'c'};
  uint8_t header[LOG_HEADER_SIZE];
  encodeLogHeader(LogEntry{4, 4096, 3}, copy, header);
  std::string hex;
  for (size_t i = 0; i < LOG_HEADER_SIZE; ++i) {
    char b[4];
    snprintf(b, sizeof b, i + 1 < LOG_HEADER_SIZE ? "%02x " : "%02x", header[i]);
    hex += b;
  }
  EXPECT_EQ(hex,
            "04 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 "
            "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "b6 5f 4a 09 ee 2d 84 d8 6f 88 b7 33 86 fd 82 cf "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(JournalFormat, EveryFlippedByteIsRefused) {
  uint8_t good[RECORD_SIZE];
  encodeRecord(fixtureRecord(), good);
  for (size_t i = 0; i < RECORD_SIZE; ++i) {
    uint8_t bad[RECORD_SIZE];
    std::memcpy(bad, good, RECORD_SIZE);
    bad[i] ^= 0x10;
    JournalRecord r;
    EXPECT_FALSE(decodeRecord(bad, &r)) << "byte " << i;
  }
  // Well-formed, checksum included, but outside the data model.
  JournalRecord negative = fixtureRecord();
  // Encoding again gives the bad length a matching checksum, so the refusal has to come from the
  // check of the values.
  negative.length = -1;
  encodeRecord(negative, good);
  JournalRecord r;
  EXPECT_FALSE(decodeRecord(good, &r));
}

// A torn newest record leaves the one before it; the slots alternate.
TEST(JournalFormat, ATornRecordLeavesThePreviousOne) {
  SimDisk disk;
  SystemError error;
  JournalRecord r = fixtureRecord();
  // Tables of zeros: no entry refreshed by either record; an empty log.
  r.freshCount = 0;
  // Count and digest must agree: with nothing refreshed and nothing logged, both digests are taken
  // over zero bytes.
  r.freshDigest = sha256(nullptr, 0);
  r.logBytes = 0;
  r.logDigest = sha256(nullptr, 0);
  // The file has room for two evidence tables after the log.
  auto f = disk.createExclusive("j", r.evidenceOffset + 2 * r.evidenceEntries * EVIDENCE_ENTRY_SIZE,
                                &error);
  ASSERT_TRUE(f);
  // The journal takes ownership of the file; this pointer stays usable for the tearing below only
  // while the journal lives.
  File* raw = f.get();
  Journal journal(std::move(f));
  r.sequence = 7;
  ASSERT_TRUE(journal.writeRecord(r, true));
  r.sequence = 8;
  r.bodyOffset = 1234;
  ASSERT_TRUE(journal.writeRecord(r, true));
  bool found = false;
  JournalRecord newest;
  ASSERT_TRUE(journal.newest(r.patch, &found, &newest));
  ASSERT_TRUE(found);
  EXPECT_EQ(newest.sequence, 8u);
  const uint8_t torn[100] = {};
  ASSERT_TRUE(raw->writeAt(0, torn, sizeof torn));  // sequence 8 lives in slot 0
  ASSERT_TRUE(journal.newest(r.patch, &found, &newest));
  ASSERT_TRUE(found);
  EXPECT_EQ(newest.sequence, 7u);
  // A record of another patch is not an error: the call succeeds and must clear `found`, which is
  // still true from the call before.
  Digest other = r.patch;
  other[0] ^= 1;
  ASSERT_TRUE(journal.newest(other, &found, &newest));
  EXPECT_FALSE(found);
}

// The journal's room is set aside before any change: short of it, begin says so and leaves
// nothing behind.
TEST(JournalRoom, NoRoomForTheJournalIsSaidBeforeAnyChange) {
  TempDir dir;
  FakeEnv env;
  const std::string target = dir.file("target");
  writeFile(target, Bytes(1000, 3));
  auto file = openFile(target, "rb+");
  ASSERT_TRUE(file);
  // 1 MiB free lies between the two requests below: 4 MiB cannot fit, 64 KiB can.
  env.setFreeSpace(1 << 20);
  // The first record plans its window from the patch: one that ends at once.
  PatchBuilder onlyEnd;
  onlyEnd.end();
  // The patch lives on a simulated disk of its own and takes nothing from the free space set on
  // env.
  SimDisk patchDisk;
  patchDisk.put("patch", carrier(onlyEnd.build()));
  auto patchFile = patchDisk.open("patch");
  PatchLocation where;
  PatchHeader header;
  ASSERT_EQ(locatePatch(&patchFile, &where, &header, nullptr), LocateStatus::LOCATED);
  // planWith has to come before begin, which needs the patch to plan the first record.
  ResumeDriver driver(*file, env);
  driver.planWith(*patchFile, where);
  const Digest patch{};
  const std::string journal = journalPath(target.c_str(), patch).c_str();
  EXPECT_EQ(driver.begin(journal.c_str(), patch, where.bodyStart, TargetModel{0, 1000}, 4 << 20,
                         LOG_MIN_CAPACITY, 1000),
            ResumeDriver::Start::NO_ROOM);
  EXPECT_FALSE(fileExists(journal));
  // All the space is free again after the refusal, and the same driver can begin anew with a
  // smaller request.
  EXPECT_EQ(env.freeSpaceLeft(), 1 << 20);
  EXPECT_EQ(driver.begin(journal.c_str(), patch, where.bodyStart, TargetModel{0, 1000}, 64 << 10,
                         LOG_MIN_CAPACITY, 1000),
            ResumeDriver::Start::WITH_JOURNAL);
  EXPECT_TRUE(fileExists(journal));
  // No command ran in between, so finish removes the journal, gives its room back and leaves the
  // target as it was.
  EXPECT_TRUE(driver.finish());
  EXPECT_FALSE(fileExists(journal));
  EXPECT_EQ(env.freeSpaceLeft(), 1 << 20);
  EXPECT_EQ(readFile(target), Bytes(1000, 3));
}

}  // namespace
}  // namespace selfpatch::test
