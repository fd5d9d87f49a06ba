/*
 * Plays a whole patch run against a simulated disk and reports how it ended. A run compares the
 * target's content with the scenario's old and new files to choose between stopping, starting
 * fresh and resuming from the journal. Either start yields a patch position and a matching model
 * of the target, which then advance together, command by command. The driver hears of each command
 * before the target changes, and is finished only once the result is on disk and compared.
 */
#include "resume_model.h"

#include <algorithm>
#include <cstring>

#include "engine/io/buffer.h"
#include "engine/patch/patch_reader.h"
#include "engine/run/execute.h"
#include "engine/run/resume_admission.h"
#include "engine/target/block_ops.h"
#include "engine/target/target_cache.h"

namespace selfpatch::test {

const std::string TARGET = "dir/target";

const char* runEndName(RunEnd e) {
  switch (e) {
    case RunEnd::APPLIED:
      return "applied";
    case RunEnd::ALREADY_PATCHED:
      return "already patched";
    case RunEnd::REFUSED:
      return "refused";
    case RunEnd::WRONG_RESULT:
      return "wrong result";
    case RunEnd::FAILED:
      return "failed";
  }
  // The switch has no default, so a compiler can warn when an enumerator lacks a name; only a
  // value outside the enum gets here.
  return "?";
}

// Starts from the common test options, so runs differ from those only in these three sizes.
ResumeOptions smallSteps(bool syncs) {
  ResumeOptions o = resumeOptions(syncs);
  o.policy.undoStep = 64 * 1024;
  o.policy.maxPlainSteps = 8;
  o.logCapacity = 8 * 1024;  // halves of 4 KiB: windows end where their copies fill one
  return o;
}

// What one run leaves for the next is on the disk, so calling this again on the same disk is how a
// resume happens.
RunEnd modelRun(SimDisk& disk, const Scenario& s, ResumeOptions options) {
  SimDisk patchDisk;
  patchDisk.put("patch", s.carrier);
  std::unique_ptr<File> patch = patchDisk.open("patch");
  PatchLocation where;
  PatchHeader header;
  if (locatePatch(&patch, &where, &header, nullptr) != LocateStatus::LOCATED || !where.found) {
    return RunEnd::FAILED;
  }
  // Must equal Scenario::identity(), or the run would use another journal path than
  // Scenario::journal() names.
  const Digest identity = sha256(s.carrier.data() + where.start, size_t(where.length));
  const std::string journal = journalPath(TARGET.c_str(), identity).c_str();

  std::unique_ptr<File> opened = disk.open(TARGET);
  if (!opened) return RunEnd::FAILED;
  // As in the applier: the target behind its cache, which passes every call through until the
  // apply phase starts it.
  auto target = std::make_unique<TargetCache>(std::move(opened));
  int64_t length = 0;
  if (!target->length(&length)) return RunEnd::FAILED;
  const Bytes now = disk.content(TARGET);
  // Tested before the old file, so a patch that changes nothing ends here too. A run cut after its
  // last write but before driver.finish() can also arrive here, hence the discard.
  if (now == s.newFile) {
    if (!ResumeDriver::discard(disk, journal.c_str(), *target)) return RunEnd::FAILED;
    return RunEnd::ALREADY_PATCHED;
  }

  PatchReader reader(*patch, where);
  Command cmd;
  int64_t undoCapacity = 0;
  // As the applier's validating pass: the largest length the commands reach from the old file.
  int64_t largest = int64_t(s.oldFile.size());
  // Walks from the old file's size, since an interrupted target may already have another length.
  TargetModel walk{0, largest};
  if (!reader.rewind()) return RunEnd::FAILED;
  while (reader.next(&cmd, nullptr) && cmd.opcode != CMD_END) {
    if (cmd.isCopy()) {
      // The largest need of a single copy, not the sum over them.
      undoCapacity = std::max(undoCapacity, undoCapacityFor(cmd, options.policy));
    }
    int64_t at = 0;
    if (!walk.step(cmd, &at)) return RunEnd::FAILED;
    // An old file of 300000 bytes resized to 100000, then 310000, gives 310000.
    largest = std::max(largest, walk.length);
  }

  ResumeDriver driver(*target, disk, options);
  driver.planWith(*patch, where);
  target->setWriteBarrier(&driver);
  TargetModel model{0, length};
  if (now == s.oldFile) {
    if (driver.begin(journal.c_str(), identity, where.bodyStart, model, undoCapacity,
                     driver.logCapacityFor(largest), largest) == ResumeDriver::Start::NO_ROOM) {
      return RunEnd::FAILED;
    }
    // The walk above left the reader at the end of the commands.
    if (!reader.rewind()) return RunEnd::FAILED;
  } else {
    ResumePoint point;
    IoFailure failure = IoFailure::NONE;
    switch (resumeAdmitted(driver, *target, journal.c_str(), identity, int64_t(s.oldFile.size()),
                           reader, where.bodyStart, &point, &failure)) {
      case ResumeDriver::Resume::NOT_FOUND:
        // The target is neither the old nor the new file, and no journal explains its state.
        return RunEnd::REFUSED;
      case ResumeDriver::Resume::FAILED:
        return RunEnd::FAILED;
      case ResumeDriver::Resume::RESUMED:
        break;
    }
    // The offset counts from the body's start. Position and model must come from the same point,
    // or later commands would land at wrong offsets.
    if (!reader.seekTo(where.bodyStart + point.bodyOffset)) return RunEnd::FAILED;
    model = point.model;
  }

  TargetCache& writes = *target;
  IoFailure noMemory = IoFailure::NONE;
  if (!writes.start(&noMemory)) return RunEnd::FAILED;
  Buffer work = allocateBuffer(CHUNK_SIZE, &noMemory);
  if (!work) return RunEnd::FAILED;
  static uint8_t data[LITERAL_BUFFER_SIZE];
  for (;;) {
    const uint8_t* carried = nullptr;
    if (!reader.nextInPlace(&cmd, &carried, false)) return RunEnd::FAILED;
    if (cmd.isWrite()) std::memcpy(data, carried, cmd.count);
    PatchDifferences differences(reader, cmd);
    // The driver is given the state ahead of the command, so it is copied before step() advances
    // the model.
    const TargetModel before = model;
    int64_t at = 0;
    if (!model.step(cmd, &at)) return RunEnd::FAILED;
    IoFailure f = IoFailure::NONE;
    bool ok = true;
    if (cmd.opcode == CMD_MOVE) {
      // The driver carries out a Move or Diff itself; the other commands are announced to it, then
      // done here.
      ok = driver.move(cmd, before, work.get(), &f);
    } else if (cmd.opcode == CMD_DIFF) {
      ok = driver.move(cmd, before, work.get(), &f, &differences);
    } else {
      ok = driver.beforeCommand(cmd, before, &f);
      if (ok && cmd.isWrite()) {
        ok = writes.write(at, data, cmd.count, &f);
      } else if (ok && cmd.opcode == CMD_FILL) {
        // Writes the cache still holds go out first, keeping the file's changes in command order.
        ok = writes.flush(&f) &&
             fillBlock(*target, work.get(), cmd.fillOffset(), cmd.fillLength(), cmd.value, &f);
      } else if (ok && cmd.opcode == CMD_RESIZE) {
        ok = writes.flush(&f) && resizeTarget(*target, cmd.newLength(), &f);
      }
    }
    if (!ok) return RunEnd::FAILED;
    if (cmd.opcode == CMD_END) break;
  }
  IoFailure f = IoFailure::NONE;
  // Sync and comparison precede driver.finish(), so a failure in either returns with the driver
  // unfinished.
  if (!writes.finish(&f) || !target->sync()) return RunEnd::FAILED;
  if (disk.content(TARGET) != s.newFile) return RunEnd::WRONG_RESULT;  // the new-file check
  driver.finish();
  return RunEnd::APPLIED;
}

Scenario makeScenario(const Bytes& oldFile, const PatchBuilder& patch) {
  Scenario s;
  s.oldFile = oldFile;
  s.newFile = oldFile;
  // Applied in place, hence the copy of the old file above.
  modelApply(patch.body(), &s.newFile);
  s.carrier = carrier(patch.build());
  return s;
}

Digest Scenario::identity() const {
  // carrier() puts 100 bytes of program image before the patch.
  return sha256(carrier.data() + 100, carrier.size() - 100);
}

std::string Scenario::journal() const { return journalPath(TARGET.c_str(), identity()).c_str(); }

}  // namespace selfpatch::test
