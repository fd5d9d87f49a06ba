// Hostile journals beside a target a run stopped inside an undo step left: each must be ignored
// without a byte of the target or of anything it points to being written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/patch/patch_reader.h"
#include "engine/resume/evidence.h"
#include "engine/resume/journal.h"
#include "engine/resume/resume.h"
#include "engine/resume/resume_plan.h"
#include "engine/run/resume_admission.h"
#include "power_cut_sim.h"
#include "resume_model.h"
#include "test_support.h"
#include "tests/fake_env.h"

namespace selfpatch::test {
namespace {

// A run of a Move with undo steps, cut at the first point where the newest record is one
// inside the Move with an undo copy: the journal and target the hostile rows start from.
struct CutState {
  Scenario scenario;
  // Both are images from the same cut, so the journal's undo copy belongs to exactly this target.
  Bytes target, journal;
  JournalRecord newest;
};

// Tries the cut points in order, replaying the whole run on a new disk each time, and returns at
// the first one whose journal fits. If none of the 199 points fits, it records a failure and
// returns empty bytes, which the caller must check for.
CutState cutInsideAnUndoStep() {
  PatchBuilder p;
  // Source [0, 400000) and destination [3000, 403000) share 397000 bytes, so the Move overwrites
  // its own source as it goes. Both lie inside the 410000-byte file, so its length stays the same.
  p.move(0, 3000, 400000);
  p.writeAt(100, randomBytes(100, 5));
  p.end();
  CutState c;
  c.scenario = makeScenario(randomBytes(410000, 4), p);
  for (int64_t point = 1; point < 200; ++point) {
    SimDisk disk(point);
    disk.put(TARGET, c.scenario.oldFile);
    modelRun(disk, c.scenario, smallSteps(true));
    SimDisk after = disk.afterCut(CutKeeps::ALL, 0);
    // An early cut can come before the journal exists.
    if (!after.exists(c.scenario.journal())) continue;
    auto j = after.open(c.scenario.journal());
    Journal journal(std::move(j));
    bool found = false;
    if (!journal.newest(c.scenario.identity(), &found, &c.newest) || !found) continue;
    // Both conditions matter to the rows below: they alter the undo copy and the progress, so the
    // record must have an undo copy and a Move already under way.
    if (c.newest.undoLength > 0 && c.newest.moveDone > 0) {
      c.target = after.content(TARGET);
      c.journal = after.content(c.scenario.journal());
      return c;
    }
  }
  ADD_FAILURE() << "no cut inside an undo step";
  return c;
}

// Encodes the record into the slot its sequence number selects by parity, leaving the undo area
// alone. The journal must already be long enough to hold that slot.
void putRecord(Bytes* journal, const JournalRecord& r) {
  uint8_t bytes[RECORD_SIZE];
  encodeRecord(r, bytes);
  std::memcpy(journal->data() + (r.sequence % 2) * SLOT_SIZE, bytes, RECORD_SIZE);
}

TEST(HostileJournal, IgnoredWithoutWritingAnything) {
  const CutState c = cutInsideAnUndoStep();
  ASSERT_FALSE(c.journal.empty());
  const Scenario& s = c.scenario;
  // The other slot is cleared, so that each row's record is the only candidate.
  Bytes only = c.journal;
  // With sequence 7, for example, the record is in slot 1 and slot 0 is cleared.
  std::memset(only.data() + ((c.newest.sequence + 1) % 2) * SLOT_SIZE, 0, RECORD_SIZE);
  // The changed record is encoded anew, so a row tests the field's value and not a damaged
  // encoding. The sequence stays the same, so it replaces the original in its slot.
  auto edited = [&](auto change) {
    JournalRecord r = c.newest;
    change(r);
    Bytes j = only;
    putRecord(&j, r);
    return j;
  };
  // The carrier less its 100-byte program image, the 16-byte header and the 8-byte footer.
  const int64_t bodyLength = int64_t(s.carrier.size()) - 100 - 16 - 8;
  struct Row {
    const char* name;
    Bytes journal;
  } rows[] = {
      {"cut", Bytes(only.begin(), only.begin() + 100)},
      {"flipped byte",
       [&] {
         Bytes j = only;
         // Flipped in the raw bytes, without encoding the record again as the edited rows do.
         j[(c.newest.sequence % 2) * SLOT_SIZE + 90] ^= 4;
         return j;
       }()},
      {"another patch's", edited([](JournalRecord& r) { r.patch[3] ^= 1; })},
      {"command past the end of the body",
       edited([&](JournalRecord& r) { r.bodyOffset = bodyLength + 10; })},
      {"inside a command", edited([](JournalRecord& r) { r.bodyOffset += 1; })},
      {"position not the model's", edited([](JournalRecord& r) { r.position += 1; })},
      {"length past the file's", edited([](JournalRecord& r) { r.length += 4096; })},
      {"progress past the Move", edited([](JournalRecord& r) { r.moveDone = 400000; })},
      {"undo copy outside the Move", edited([](JournalRecord& r) { r.undoOffset = 0; })},
      {"undo copy longer than the journal", edited([](JournalRecord& r) { r.undoLength += 1; })},
      {"initial length not the old file's", edited([](JournalRecord& r) { r.initialLength -= 1; })},
      {"start position no head Check gives", edited([](JournalRecord& r) { r.startPosition = 7; })},
      {"undo bytes changed",
       [&] {
         Bytes j = only;
         // The record stays as the run wrote it; only the undo bytes it refers to differ.
         j[UNDO_AREA_OFFSET + 17] ^= 1;
         return j;
       }()},
  };

  TempDir dir;
  // The model's journal name is the target's name plus a suffix; the same suffix is put on a real
  // path here.
  const std::string journal = dir.file("target") + s.journal().substr(TARGET.size());
  // The target and patch are simulated, while the journal is a real file reached through
  // platformEnv(). Each call starts again from the cut target, so no attempt sees what an earlier
  // one did.
  auto tryResume = [&](const std::string& path, ResumeDriver::Resume* result) {
    SimDisk disk;
    disk.put(TARGET, c.target);
    auto target = disk.open(TARGET);
    SimDisk patchDisk;
    patchDisk.put("patch", s.carrier);
    auto patch = patchDisk.open("patch");
    PatchLocation where;
    PatchHeader header;
    ASSERT_EQ(locatePatch(&patch, &where, &header, nullptr), LocateStatus::LOCATED);
    PatchReader reader(*patch, where);
    ResumeDriver driver(*target, platformEnv(), smallSteps(true));
    driver.planWith(*patch, where);
    ResumePoint point;
    IoFailure failure = IoFailure::NONE;
    *result = resumeAdmitted(driver, *target, path.c_str(), s.identity(), int64_t(s.oldFile.size()),
                             reader, where.bodyStart, &point, &failure);
    if (*result != ResumeDriver::Resume::RESUMED) {
      // Counting changes also catches a write that puts the same bytes back, which comparing
      // contents would miss.
      EXPECT_EQ(disk.changes(), 0) << "the target was written";
      EXPECT_EQ(disk.content(TARGET), c.target);
    }
  };

  ResumeDriver::Resume result;
  writeFile(journal, only);
  tryResume(journal, &result);
  // The control: without it, the rows could all be refused for a reason unrelated to their edits.
  ASSERT_EQ(result, ResumeDriver::Resume::RESUMED) << "the unchanged journal";
  for (const Row& row : rows) {
    writeFile(journal, row.journal);
    tryResume(journal, &result);
    EXPECT_EQ(result, ResumeDriver::Resume::NOT_FOUND) << row.name;
    EXPECT_EQ(readFile(journal), row.journal) << row.name << ": the journal was written";
  }

  // A symbolic link to a file holding a valid journal, and a folder, in the journal's place.
  ASSERT_EQ(unlink(journal.c_str()), 0);
  const std::string elsewhere = dir.file("elsewhere");
  // The same bytes were resumed from a regular file above, so a refusal here comes from the link.
  writeFile(elsewhere, only);
  ASSERT_EQ(symlink(elsewhere.c_str(), journal.c_str()), 0);
  tryResume(journal, &result);
  EXPECT_EQ(result, ResumeDriver::Resume::NOT_FOUND) << "symbolic link";
  SimDisk disk;
  disk.put(TARGET, s.oldFile);
  auto target = disk.open(TARGET);
  ResumeDriver fresh(*target, platformEnv());
  // Starting a new journal must fail too, rather than write through the link; the file it points
  // to is compared next. 116 is where the body starts: 100 bytes of image plus the header.
  EXPECT_EQ(fresh.begin(journal.c_str(), s.identity(), 116, TargetModel{0, 410000}, 0,
                        LOG_MIN_CAPACITY, 410000),
            ResumeDriver::Start::CREATE_FAILED);
  EXPECT_EQ(readFile(elsewhere), only);
  // Removes the link itself, not the file it points to, freeing the name for the folder.
  ASSERT_EQ(unlink(journal.c_str()), 0);
  ASSERT_EQ(mkdir(journal.c_str(), 0755), 0);
  tryResume(journal, &result);
  EXPECT_EQ(result, ResumeDriver::Resume::NOT_FOUND) << "folder";
  EXPECT_EQ(fresh.begin(journal.c_str(), s.identity(), 116, TargetModel{0, 410000}, 0,
                        LOG_MIN_CAPACITY, 410000),
            ResumeDriver::Start::CREATE_FAILED);
  // Neither failed start may leave the driver believing it has a journal.
  EXPECT_FALSE(fresh.active());
}

}  // namespace
}  // namespace selfpatch::test
