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

// A file's sync on a thread of its own, waited for before anything that needs it durable: the
// writeback it makes the system do costs the run's thread as much as taking the copies.
class SyncAside {
 public:
  SyncAside() = default;
  SyncAside(const SyncAside&) = delete;
  ~SyncAside() { wait(); }
  // Starts file.sync(); false when no thread could be had (nothing runs then).
  bool start(Env& env, File& file) {
    env_ = &env;
    file_ = &file;
    SystemError error;
    thread_ = env.startThread(run, this, &error);
    return thread_ != nullptr;
  }
  // Whether the sync succeeded, once it has returned.
  bool wait() {
    if (thread_) env_->joinThread(thread_);
    thread_ = nullptr;
    return synced_;
  }

 private:
  static void run(void* self) {
    static_cast<SyncAside*>(self)->synced_ = static_cast<SyncAside*>(self)->file_->sync();
  }
  Env* env_ = nullptr;
  File* file_ = nullptr;
  Thread* thread_ = nullptr;
  bool synced_ = false;  // read only after the join
};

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
  windowOpen_ = false;
  lastHasUndo_ = false;
  if (!folderSynced || !openWindow(bodyStart, 0, start, nullptr, &startFailure_)) {
    journal_->close();
    journal_.reset();
    env_.removeRegular(path, &error);
    // The first record syncs the target and reads all of it for the evidence: a failure there
    // is the target's.
    return !folderSynced || journalFailed_ ? Start::CREATE_FAILED : Start::TARGET_FAILED;
  }
  return Start::WITH_JOURNAL;
}

bool ResumeDriver::takeCopies(IoFailure* failure) {
  journal_->moveLog(logHalf(sequence_ + 1));
  bool ok = true;
  planner_.forEachCopy([&](Span c) {
    if (ok) ok = journal_->logCopy(target_, c, sequence_ + 1, failure);
  });
  if (!ok) return false;
  if (!journal_->writeLog(false)) return failed(failure, IoFailure::WRITE);
  return true;
}

bool ResumeDriver::writeRecord(int64_t commandAt, int64_t position, int64_t length,
                               int64_t moveDone, Span undo, const FastSumValue& undoSum,
                               bool copies, IoFailure* failure) {
  // The record covers exactly the target writes made so far: they must be durable first, or
  // without syncs at least in the file, out of any cache in front of it. Where the sums run on
  // threads of their own (a target of several pieces), the file's sync runs on one too, while
  // this thread takes the copies, and is waited for before the record.
  if (!target_.flush()) return failed(failure, IoFailure::WRITE);
  SyncAside aside;
  const bool syncAside = options_.syncs && copies && direct_ && evidence_.sideBySide(length) &&
                         aside.start(env_, *direct_);
  if (options_.syncs && !syncAside && !target_.sync()) return failed(failure, IoFailure::WRITE);
  // Nothing writes to the target from here to the record: the evidence's sums are taken on
  // other threads while this one takes the copies, which read only what the sums skip or the
  // same unchanged bytes.
  evidence_.beginRefresh(length, planner_.writes());
  const bool copied = !copies || takeCopies(failure);
  if (!copied || (syncAside && !aside.wait())) {
    evidence_.endSums();
    return copied ? failed(failure, IoFailure::WRITE) : false;
  }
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
    r.undoSum = undoSum;
  }
  if (journal_->logUsable()) {
    r.logOffset = journal_->logOffset();
    r.logRoom = logCapacity_ / 2;
    r.logBytes = journal_->logBytes();
    r.logDigest = journal_->logDigest();
  }
  r.evidenceOffset = evidence_.offset();
  r.granuleShift = evidence_.shift();
  r.evidenceEntries = evidence_.entries();
  r.window = window_;
  // Only to word a refusal later: content alone decides whether the file is resumed.
  if (!target_.identity(&r.device, &r.inode)) r.device = r.inode = 0;
  // The table and the record reach the disk in any order by the one sync after them: a torn
  // table fails the record's count and digest of what it refreshed.
  if (!evidence_.refresh(target_, journal_->file(), length, r.sequence, planner_.writes(),
                         evidenceBuffer_.get(), &r.freshCount, &r.freshDigest, failure)) {
    journalFailed_ = *failure == IoFailure::WRITE;  // a read is the target's
    return false;
  }
  if (!journal_->writeRecord(r, options_.syncs)) {
    journalFailed_ = true;
    return failed(failure, IoFailure::WRITE);
  }
  sequence_ = r.sequence;
  lastHasUndo_ = !undo.empty();
  return true;
}

void ResumeDriver::startLog() {
  IoFailure ignored = IoFailure::NONE;
  Buffer buffer;
  if (logCapacity_ > 0) buffer = allocateBuffer(LOG_BUFFER_SIZE, &ignored);
  journal_->startLog(logHalf(sequence_ + 1), logCapacity_ / 2, std::move(buffer));
}

WindowLimits ResumeDriver::limits() const {
  return WindowLimits{journal_ && journal_->logUsable() ? logCapacity_ / 2 : 0, window_,
                      options_.policy};
}

WindowLimits ResumeDriver::limitsOf(const JournalRecord& r) const {
  return WindowLimits{r.logOffset > 0 ? r.logRoom : 0, r.window, options_.policy};
}

bool ResumeDriver::openWindow(int64_t at, int64_t done, const TargetModel& model, uint8_t* work,
                              IoFailure* failure) {
  // What the window that ends here wrote: the next record takes its granules in again.
  if (windowOpen_) planner_.writes().forEach([this](Span s) { evidence_.touched(s); });
  windowOpen_ = false;
  bool valid = false;
  if (!planReader_ || !planner_.plan(*planReader_, at, done, model, limits(), &valid) || !valid) {
    // The patch checked at the start reads otherwise now: a read of the patch failed.
    patchReadFailed_ = true;
    return failed(failure, IoFailure::READ);
  }
  const Window& w = planner_.window();
  Span undo;
  FastSumValue undoSum{};
  if (!w.undo.empty()) {
    // The undo area is overwritten only while the newest record does not need it: first a
    // record here with no copy at all, true of the target as it is now, synced.
    if (lastHasUndo_) {
      journal_->moveLog(logHalf(sequence_ + 1));
      if (!writeRecord(at, model.position, model.length, done, Span{}, FastSumValue{}, false,
                       failure)) {
        return false;
      }
    }
    Buffer own;
    if (!work) {
      own = allocateBuffer(CHUNK_SIZE, failure);
      if (!own) return false;
      work = own.get();
    }
    if (!journal_->copyUndo(target_, w.undo, work, &undoSum, failure)) return false;
    // Before the record that refers to it: a record whose copy is torn would not be used.
    if (options_.syncs && !journal_->sync()) return failed(failure, IoFailure::WRITE);
    undo = w.undo;
  }
  // The copies go to the half the newest record does not use: its own copies stand until the
  // new record is on the disk, and one sync makes both the copies and the record durable.
  if (!writeRecord(at, model.position, model.length, done, undo, undoSum, journal_->logUsable(),
                   failure)) {
    return false;
  }
  windowOpen_ = true;
  return true;
}

bool ResumeDriver::atBoundary(int64_t at, int64_t done, const TargetModel& model, uint8_t* work,
                              IoFailure* failure) {
  const Window& w = planner_.window();
  if (at == w.endAt && done == w.endDone) return openWindow(at, done, model, work, failure);
  // Past the end of the planned window without its record: nothing may be written so.
  if (at > w.endAt || (at == w.endAt && done > w.endDone)) return failed(failure, IoFailure::WRITE);
  return true;
}

bool ResumeDriver::startEvidence(int64_t offset, int shift, int64_t entries, int64_t window) {
  IoFailure ignored = IoFailure::NONE;
  evidenceBuffer_ = allocateBuffer(EVIDENCE_BUFFER_SIZE, &ignored);
  if (!evidenceBuffer_) return false;
  evidence_.start(offset, shift, entries);
  evidence_.readFrom(&env_, direct_);
  window_ = window;
  return true;
}

bool ResumeDriver::beforeCommand(const Command& cmd, const TargetModel& before,
                                 IoFailure* failure) {
  if (!journal_ || cmd.isCopy() || cmd.opcode == CMD_CHECK || cmd.opcode == CMD_END) {
    return true;
  }
  return atBoundary(cmd.at, 0, before, nullptr, failure);
}

bool ResumeDriver::move(const Command& cmd, const TargetModel& before, uint8_t* work,
                        IoFailure* failure, DifferenceSource* differences) {
  // Block bytes [lo, hi) of the command.
  auto copy = [&](int64_t lo, int64_t hi) {
    return differences ? diffBlock(target_, work, *differences, lo, cmd.moveSource() + lo,
                                   cmd.moveDestination() + lo, hi - lo, failure)
                       : moveBlock(target_, work, cmd.moveSource() + lo, cmd.moveDestination() + lo,
                                   hi - lo, failure);
  };
  if (!journal_) return copy(0, cmd.moveLength());
  bool ownWindows = false;
  const MovePlan plan = movePlanFor(cmd, limits(), &ownWindows);
  int64_t done = 0;
  if (pendingMoveAt_ == cmd.at) done = pendingMoveDone_;
  pendingMoveAt_ = -1;
  if (plan.step == 0) return true;  // copies nothing
  int64_t length = before.length;
  while (done < plan.length) {
    const MoveStep s = moveStep(plan, done, length);
    if (!atBoundary(cmd.at, done, TargetModel{before.position, length}, work, failure) ||
        !copy(s.lo, s.hi)) {
      return false;
    }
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
    patchReadFailed_ = true;
    return resumeFailed(failure, IoFailure::READ);
  }
  if (!valid) return Resume::NOT_FOUND;
  // The window from the record must be one a run plans there, its undo copy that window's.
  WindowPlanner planner;
  if (!planner.plan(reader, bodyStart + r.bodyOffset, r.moveDone, TargetModel{r.position, r.length},
                    limitsOf(r), &valid)) {
    patchReadFailed_ = true;
    return resumeFailed(failure, IoFailure::READ);
  }
  const Span undo = planner.window().undo;
  if (!valid || (r.undoLength > 0 && (undo.begin != r.undoOffset || undo.size() != r.undoLength))) {
    return Resume::NOT_FOUND;
  }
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

  // Admitted from here on: the target goes back to the state the record describes, its length
  // first, then the copies of what the window read and overwrote.
  if (!target_.setLength(r.length)) return resumeFailed(failure, IoFailure::WRITE);
  if (r.logOffset > 0 && !pending_->restoreLog(target_, r, r.logBytes, failure)) {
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
  lastHasUndo_ = r.undoLength > 0;
  // The log as the stopped run had it, so that this run plans the same windows; a run that had
  // none has no room for one.
  logCapacity_ = r.logOffset > 0 ? 2 * r.logRoom : 0;
  undoCapacity_ = r.evidenceOffset - UNDO_AREA_OFFSET - logCapacity_;
  if (logCapacity_ > 0) startLog();
  // The same window again, its copies taken anew into the other half and a new record written,
  // so that this run's log does not mix with the one just restored.
  windowOpen_ = false;
  if (!openWindow(bodyStart_ + r.bodyOffset, r.moveDone, TargetModel{r.position, r.length}, nullptr,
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
