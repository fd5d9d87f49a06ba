#include "engine/resume/resume.h"

#include <algorithm>

#include "engine/io/buffer.h"
#include "engine/io/env.h"
#include "engine/target/block_ops.h"

namespace selfpatch {
namespace {

bool failed(IoFailure* failure, IoFailure why) {
  *failure = why;
  return false;
}

ResumeDriver::Resume resumeFailed(IoFailure* failure, IoFailure why) {
  *failure = why;
  return ResumeDriver::Resume::FAILED;
}

}  // namespace

ResumeDriver::Start ResumeDriver::begin(const char* path, const Digest& patch, int64_t bodyStart,
                                        const TargetModel& start, int64_t undoCapacity,
                                        int64_t logCapacity, int64_t largestLength) {
  path_ = PathName(path);
  patch_ = patch;
  bodyStart_ = bodyStart;
  initialLength_ = start.length;
  startPosition_ = start.position;
  undoCapacity_ = undoCapacity;
  logCapacity_ = logCapacity;
  if (!options_.keepJournal) return Start::WITHOUT_JOURNAL;
  SystemError error;
  // A journal of an earlier run that did not get far enough to matter.
  env_.removeRegular(path, &error);
  std::unique_ptr<File> f =
      env_.createExclusive(path, journalSize(undoCapacity, logCapacity, largestLength), &error);
  if (!f) return error.noRoom ? Start::NO_ROOM : Start::CREATE_FAILED;
  journal_ = std::make_unique<Journal>(std::move(f));
  sequence_ = 0;
  startLog();
  const int64_t window = options_.window > 0 ? options_.window : windowFor(largestLength);
  if (!startEvidence(UNDO_AREA_OFFSET + undoCapacity + logCapacity, evidenceShiftFor(largestLength),
                     evidenceEntriesFor(largestLength), window)) {
    journal_->close();
    journal_.reset();
    env_.removeRegular(path, &error);
    return Start::CREATE_FAILED;
  }
  journalFailed_ = false;
  startFailure_ = IoFailure::NONE;
  const bool folderSynced = !options_.syncs || env_.syncFolderOf(path, &error);
  if (!folderSynced ||
      !writeRecord(bodyStart, start.position, start.length, 0, Span{}, Digest{}, &startFailure_)) {
    journal_->close();
    journal_.reset();
    env_.removeRegular(path, &error);
    // The first record syncs the target and reads all of it for the evidence: a failure there
    // is the target's.
    return !folderSynced || journalFailed_ ? Start::CREATE_FAILED : Start::TARGET_FAILED;
  }
  return Start::WITH_JOURNAL;
}

bool ResumeDriver::writeRecord(int64_t commandAt, int64_t position, int64_t length,
                               int64_t moveDone, Span undo, const Digest& undoDigest,
                               IoFailure* failure) {
  // The record covers exactly the target writes made so far: they must be durable first, or
  // without syncs at least in the file, out of any cache in front of it.
  if (!(options_.syncs ? target_.sync() : target_.flush()))
    return failed(failure, IoFailure::WRITE);
  JournalRecord r;
  r.sequence = sequence_ + 1;
  r.patch = patch_;
  r.initialLength = initialLength_;
  r.startPosition = startPosition_;
  r.bodyOffset = commandAt - bodyStart_;
  r.position = position;
  r.length = length;
  r.moveDone = moveDone;
  if (!undo.empty()) {
    r.undoOffset = undo.begin;
    r.undoLength = undo.size();
    r.undoDigest = undoDigest;
  }
  r.logOffset = journal_->logUsable() ? journal_->logOffset() : 0;
  r.evidenceOffset = evidence_.offset();
  r.granuleShift = evidence_.shift();
  r.evidenceEntries = evidence_.entries();
  r.window = window_;
  // The table and the record reach the disk in any order by the one sync after them: a torn
  // table fails the record's count and digest of what it refreshed.
  if (!evidence_.refresh(target_, journal_->file(), length, r.sequence, evidenceBuffer_.get(),
                         &r.freshCount, &r.freshDigest, failure)) {
    journalFailed_ = *failure == IoFailure::WRITE;  // a read is the target's
    return false;
  }
  if (!journal_->writeRecord(r, options_.syncs)) {
    journalFailed_ = true;
    return failed(failure, IoFailure::WRITE);
  }
  written_ = 0;
  sequence_ = r.sequence;
  lastHasUndo_ = !undo.empty();
  planner_.recorded();
  // Re-execution starts here now: what the log kept is no longer needed.
  journal_->clearLog();
  copies_ = 0;
  return true;
}

void ResumeDriver::startLog() {
  IoFailure ignored = IoFailure::NONE;
  Buffer buffer;
  if (logCapacity_ > 0) buffer = allocateBuffer(LOG_BUFFER_SIZE, &ignored);
  journal_->startLog(UNDO_AREA_OFFSET + undoCapacity_, logCapacity_, std::move(buffer));
}

bool ResumeDriver::protect(Span writes, int64_t length, int64_t commandAt, int64_t position,
                           int64_t moveDone, IoFailure* failure) {
  // Bytes at or past the current end hold nothing a re-execution could read: the resume sets
  // the target to the recorded length, and the commands after it make the same ends again.
  const Span kept{writes.begin, std::min(writes.end, length)};
  if (kept.empty()) return true;
  const int64_t most = options_.syncs ? LOG_COPY_MAX : LOG_COPY_MAX_UNSYNCED;
  if (copies_ < options_.copiesPerRecord && kept.size() <= most && journal_->logFits(kept.size())) {
    ++copies_;
    return journal_->logCopy(target_, kept, sequence_, failure);
  }
  return writeRecord(commandAt, position, length, moveDone, Span{}, Digest{}, failure);
}

bool ResumeDriver::beforeFileWrite() {
  return !journal_ || !journal_->logPending() || journal_->writeLog(options_.syncs);
}

bool ResumeDriver::startEvidence(int64_t offset, int shift, int64_t entries, int64_t window) {
  IoFailure ignored = IoFailure::NONE;
  evidenceBuffer_ = allocateBuffer(EVIDENCE_BUFFER_SIZE, &ignored);
  if (!evidenceBuffer_) return false;
  evidence_.start(offset, shift, entries);
  window_ = window;
  written_ = 0;
  return true;
}

void ResumeDriver::noteWrites(Span writes) {
  written_ += writes.size();
  evidence_.touched(writes);
}

bool ResumeDriver::beforeCommand(const Command& cmd, const TargetModel& before,
                                 IoFailure* failure) {
  if (!journal_ || cmd.isCopy()) return true;
  const Span writes = commandWrites(cmd, before);
  if (writes.empty()) return true;
  // A window's record first: it empties the read set, which may spare the protection.
  if (written_ >= window_ &&
      !writeRecord(cmd.at, before.position, before.length, 0, Span{}, Digest{}, failure)) {
    return false;
  }
  if (recordNeededBefore(cmd, before) && !protectBefore(cmd, before, failure)) return false;
  noteWrites(writes);
  return true;
}

bool ResumeDriver::recordNeededBefore(const Command& cmd, const TargetModel& before) const {
  return journal_ && !cmd.isCopy() && planner_.needsRecord(commandWrites(cmd, before));
}

bool ResumeDriver::protectBefore(const Command& cmd, const TargetModel& before,
                                 IoFailure* failure) {
  if (!journal_) return true;
  return protect(commandWrites(cmd, before), before.length, cmd.at, before.position, 0, failure);
}

bool ResumeDriver::move(const Command& cmd, const TargetModel& before, uint8_t* work,
                        IoFailure* failure, DifferenceSource* differences) {
  // One step of the plan: block bytes [lo, hi).
  auto copy = [&](int64_t lo, int64_t hi) {
    return differences ? diffBlock(target_, work, *differences, lo, cmd.moveSource() + lo,
                                   cmd.moveDestination() + lo, hi - lo, failure)
                       : moveBlock(target_, work, cmd.moveSource() + lo, cmd.moveDestination() + lo,
                                   hi - lo, failure);
  };
  if (!journal_) return copy(0, cmd.moveLength());
  const MovePlan plan =
      planMove(cmd.moveSource(), cmd.moveDestination(), cmd.moveLength(), options_.policy);
  int64_t done = 0;
  if (pendingMoveAt_ == cmd.at) done = pendingMoveDone_;
  pendingMoveAt_ = -1;
  if (plan.step == 0) return true;  // copies nothing
  int64_t length = before.length;
  while (done < plan.length) {
    const MoveStep s = moveStep(plan, done, length);
    // A window's record first: it empties the read set, which may spare the protection.
    if (written_ >= window_ &&
        !writeRecord(cmd.at, before.position, length, done, Span{}, Digest{}, failure)) {
      return false;
    }
    // A step that overwrites its own source: its bytes before it go to the log when the log has
    // room (no record needed), else to the undo area with a record.
    const Span overwritten{s.writes.begin, std::min(s.writes.end, length)};
    if (!s.undo.empty() && overwritten.size() <= LOG_COPY_MAX &&
        journal_->logFits(overwritten.size())) {
      if (!journal_->logCopy(target_, overwritten, sequence_, failure)) return false;
    } else if (!s.undo.empty()) {
      // The undo area is overwritten only while the newest record does not need it.
      if (lastHasUndo_ &&
          !writeRecord(cmd.at, before.position, length, done, Span{}, Digest{}, failure)) {
        return false;
      }
      Digest digest{};
      if (!journal_->copyUndo(target_, s.undo, work, &digest, failure)) return false;
      if (options_.syncs && !journal_->sync()) return failed(failure, IoFailure::WRITE);
      if (!writeRecord(cmd.at, before.position, length, done, s.undo, digest, failure)) {
        return false;
      }
    } else if (planner_.needsRecord(s.writes) &&
               !protect(s.writes, length, cmd.at, before.position, done, failure)) {
      return false;
    }
    // After the last record before the step: its writes are the next record's to take in.
    noteWrites(s.writes);
    if (!copy(s.lo, s.hi)) return false;
    planner_.read(s.reads);
    length = s.lengthAfter;
    done += s.hi - s.lo;
  }
  return true;
}

bool ResumeDriver::checkAgainstPatch(const JournalRecord& r, int64_t initialLength,
                                     PatchReader& reader, bool* valid) {
  *valid = false;
  if (initialLength >= 0 && r.initialLength != initialLength) return true;
  auto readFailed = [&reader] { return reader.status() == PatchReader::Status::READ_FAILED; };

  // The start position is the one some head Check gives over the initial length, or 0.
  if (!reader.rewind()) return false;
  Command cmd;
  bool startKnown = false, anyCheck = false;
  while (reader.next(&cmd, nullptr) && cmd.opcode == CMD_CHECK) {
    anyCheck = true;
    if (startAfterCheck(cmd, r.initialLength) == r.startPosition) startKnown = true;
  }
  if (readFailed()) return false;
  if (!anyCheck) startKnown = r.startPosition == 0;
  if (!startKnown) return true;

  if (!reader.rewind()) return false;
  TargetModel model{r.startPosition, r.initialLength};
  for (;;) {
    if (!reader.next(&cmd, nullptr)) return !readFailed();
    const int64_t offset = cmd.at - bodyStart_;
    if (offset > r.bodyOffset) return true;  // not the start of a command
    if (offset == r.bodyOffset) break;
    int64_t at = 0;
    if (cmd.opcode == CMD_END || !model.step(cmd, &at)) return true;
  }
  if (r.position != model.position) return true;
  if (r.undoLength == 0 && r.undoOffset != 0) return true;
  if (!cmd.isCopy()) {
    *valid = r.moveDone == 0 && r.undoLength == 0 && r.length == model.length;
    return true;
  }
  const MovePlan plan =
      planMove(cmd.moveSource(), cmd.moveDestination(), cmd.moveLength(), options_.policy);
  if (r.moveDone > 0 && (plan.step == 0 || r.moveDone >= plan.length)) return true;
  if (r.length != lengthInsideMove(plan, r.moveDone, model.length)) return true;
  if (r.undoLength > 0) {
    const Span bounds = undoBounds(plan, r.moveDone, r.length);
    if (r.undoLength > std::max(UNDO_STEP, options_.policy.undoStep) ||
        r.undoOffset < bounds.begin || r.undoOffset + r.undoLength > bounds.end) {
      return true;
    }
  }
  *valid = true;
  return true;
}

ResumeDriver::Resume ResumeDriver::find(const char* path, const Digest& patch,
                                        int64_t initialLength, PatchReader& reader,
                                        int64_t bodyStart, JournalRecord* record,
                                        IoFailure* failure) {
  *failure = IoFailure::NONE;
  pending_.reset();
  SystemError error;
  std::unique_ptr<File> f = env_.openExistingRegular(path, &error);
  if (!f) return Resume::NOT_FOUND;
  auto journal = std::make_unique<Journal>(std::move(f));
  // A stopped run's last writes to the journal may still be in the system's cache only: none of
  // them may be used (written into the target) before they are on the disk too.
  if (options_.syncs && !journal->sync()) return resumeFailed(failure, IoFailure::WRITE);
  JournalRecord r;
  bool found = false;
  if (!journal->newest(patch, &found, &r)) return resumeFailed(failure, IoFailure::READ);
  if (!found) return Resume::NOT_FOUND;
  patch_ = patch;
  bodyStart_ = bodyStart;
  bool valid = false;
  if (!checkAgainstPatch(r, initialLength, reader, &valid)) {
    return resumeFailed(failure, IoFailure::READ);
  }
  if (!valid) return Resume::NOT_FOUND;
  if (r.undoLength > 0) {
    bool intact = false;
    if (!journal->undoIntact(r, &intact)) return resumeFailed(failure, IoFailure::READ);
    if (!intact) return Resume::NOT_FOUND;
  }
  pending_ = std::move(journal);
  path_ = PathName(path);
  *record = r;
  return Resume::RESUMED;
}

ResumeDriver::Resume ResumeDriver::resumeFrom(const JournalRecord& r, ResumePoint* point,
                                              IoFailure* failure) {
  *failure = IoFailure::NONE;
  if (!pending_) return Resume::NOT_FOUND;
  // The log's own room, as the stopped run made it: up to the evidence after it.
  const int64_t logRoom = r.logOffset > 0 ? r.evidenceOffset - r.logOffset : 0;

  // Admitted from here on: the target goes back to the state the record describes.
  if (!target_.setLength(r.length)) return resumeFailed(failure, IoFailure::WRITE);
  // The log's copies are newer than the undo copy: the oldest copy of each byte goes last.
  if (r.logOffset > 0 && !pending_->restoreLog(target_, r, logRoom, failure)) {
    return Resume::FAILED;
  }
  if (r.undoLength > 0 && !pending_->restoreUndo(target_, r, failure)) return Resume::FAILED;
  if (options_.syncs && !target_.sync()) return resumeFailed(failure, IoFailure::WRITE);

  // The evidence is taken again whole: the restore and the stopped run's writes changed
  // granules the table does not know.
  if (!startEvidence(r.evidenceOffset, int(r.granuleShift), r.evidenceEntries, r.window)) {
    return resumeFailed(failure, IoFailure::OUT_OF_MEMORY);
  }
  journal_ = std::move(pending_);
  initialLength_ = r.initialLength;
  startPosition_ = r.startPosition;
  sequence_ = r.sequence;
  // The log goes where the stopped run had it; a run that had none has no room for one.
  if (r.logOffset > 0) {
    undoCapacity_ = r.logOffset - UNDO_AREA_OFFSET;
    logCapacity_ = std::min(options_.logCapacity, logRoom);
    startLog();
  }
  // A new record at the same point, so that this run's log does not mix with the one just
  // restored; it keeps the undo copy, which the rest of that Move step still needs.
  const Span undo{r.undoOffset, r.undoOffset + r.undoLength};
  if (!writeRecord(bodyStart_ + r.bodyOffset, r.position, r.length, r.moveDone, undo, r.undoDigest,
                   failure)) {
    return Resume::FAILED;
  }
  pendingMoveAt_ = bodyStart_ + r.bodyOffset;
  pendingMoveDone_ = r.moveDone;
  point->bodyOffset = r.bodyOffset;
  point->model = TargetModel{r.position, r.length};
  point->moveDone = r.moveDone;
  return Resume::RESUMED;
}

bool ResumeDriver::finish() {
  if (!journal_) return true;
  journal_->close();
  journal_.reset();
  SystemError error;
  return env_.removeRegular(path_.c_str(), &error) &&
         (!options_.syncs || env_.syncFolderOf(path_.c_str(), &error));
}

bool ResumeDriver::discard(Env& env, const char* path, File& target) {
  if (!target.sync()) return false;
  // A journal that stays is harmless: the next run finds the file patched again.
  SystemError error;
  if (env.removeRegular(path, &error)) env.syncFolderOf(path, &error);
  return true;
}

}  // namespace selfpatch
