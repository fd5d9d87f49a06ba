// The resume driver: what the apply loop calls so that a run stopped at any point (killed, or
// the power cut when syncs are on) is finished by the next run of the same patch on the same
// file. It keeps the journal (engine/resume/journal.h) beside the target and decides where records
// go (engine/resume/resume_plan.h).
//
// Contract for the apply loop (one driver per run, on the target's File):
//  1. A fresh apply (the target passed the old-file check): begin() before the first change.
//     WITH_JOURNAL and WITHOUT_JOURNAL (no journal asked for) go on; NO_ROOM is "write file
//     failed" and CREATE_FAILED "open file failed" (the journal's path), the target untouched:
//     a run that would keep a journal never changes the file without a working one.
//  2. A target that is neither the old nor the new file: resume(). RESUMED: the target has
//     been set back to the record; seek the patch reader to bodyStart + point.bodyOffset (the
//     driver's walk yielded that command), take point.model as the model and go on there.
//     NOT_FOUND: the journal is missing or not trusted; go on as without one (refuse).
//  3. For every command, with `before` the model before it:
//       Move, Diff: call move() instead of moveBlock or diffBlock.
//       any other command: if recordNeededBefore(cmd, before), call protectBefore(cmd, before);
//       then execute the command as always.
//     The target's cache calls the driver (its WriteBarrier) before it writes anything to the
//     file, so that the log of what writes overwrite is in the journal (synced when syncs are
//     on) before those writes are; a record covers only writes that reached the file (synced
//     first when syncs are on), and nothing the command writes may reach the file before
//     protectBefore returns: the buffered writes of the command itself included.
//  4. After End, the new-file check and the target's sync: finish() removes the journal. A run
//     that finds the file already patched calls discard().
// Any false from the driver is a failed write (or read) of the run: stop, leave the journal;
// the next run resumes from its newest record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/format/digest.h"
#include "engine/format/target_model.h"
#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/patch/patch_reader.h"
#include "engine/resume/evidence.h"
#include "engine/resume/journal.h"
#include "engine/resume/resume_options.h"
#include "engine/resume/resume_plan.h"
#include "engine/target/block_ops.h"
#include "engine/target/target_cache.h"

namespace selfpatch {

// Where a resumed run goes on.
struct ResumePoint {
  int64_t bodyOffset = 0;  // of the next command, from the first command of the body
  TargetModel model;       // the target before it
  int64_t moveDone = 0;    // inside a Move: its bytes already copied (move() goes on there)
};

class ResumeDriver final : public WriteBarrier {
 public:
  // The journal's files are made, found and removed through env.
  explicit ResumeDriver(File& target, Env& env = platformEnv(), ResumeOptions options = {})
      : target_(target), env_(env), options_(options) {}
  ResumeDriver(const ResumeDriver&) = delete;
  ResumeDriver& operator=(const ResumeDriver&) = delete;

  // The journal's room: both slots, the largest undo copy (undoCapacityFor over the Moves), the
  // log and the evidence tables for a target that reaches `largestLength` bytes.
  static int64_t journalSize(int64_t undoCapacity, int64_t logCapacity, int64_t largestLength) {
    return UNDO_AREA_OFFSET + undoCapacity + logCapacity + evidenceBytesFor(largestLength);
  }
  // The log's room for a target that reaches `largestLength` bytes: a small part of it, so that
  // a small file on a small disk is not refused for a journal larger than itself.
  int64_t logCapacityFor(int64_t largestLength) const {
    return std::min(
        options_.logCapacity,
        std::max(LOG_MIN_CAPACITY, largestLength / std::max<int64_t>(1, options_.logShare)));
  }

  enum class Start { WITH_JOURNAL, WITHOUT_JOURNAL, NO_ROOM, CREATE_FAILED, TARGET_FAILED };
  // Removes a stale journal of this patch at path (only a regular file), creates the journal,
  // reserves its room, syncs the folder and writes the first record: the first command of the
  // body (at bodyStart in the patch file) over `start`. WITHOUT_JOURNAL: the options ask for
  // none; the driver does nothing from here on. NO_ROOM: the disk lacks the journal's room;
  // CREATE_FAILED: it could not be created or written; TARGET_FAILED: the target's sync or read
  // for the first record failed (startFailure() says which). Nothing of it is left then.
  Start begin(const char* path, const Digest& patch, int64_t bodyStart, const TargetModel& start,
              int64_t undoCapacity, int64_t logCapacity, int64_t largestLength);

  enum class Resume { RESUMED, NOT_FOUND, FAILED };
  // Finds the newest valid record of `patch` in the journal at path, after syncing the journal,
  // and checks it against the patch by walking the body with `reader` from the record's start:
  // the command must be one of the body, the position and length those the commands give there
  // (the initial length must be initialLength when that is 0 or more, the start position one a
  // head Check gives), the progress and undo copy inside that Move, the undo copy's digest. The
  // journal stays open (journal()) for the check of the target against its evidence, which
  // decides whether resumeFrom may follow. Nothing is written. NOT_FOUND: no such journal or no
  // record to trust. FAILED: a read failed (*failure says which).
  Resume find(const char* path, const Digest& patch, int64_t initialLength, PatchReader& reader,
              int64_t bodyStart, JournalRecord* record, IoFailure* failure);
  // The journal find() opened; null before.
  Journal* journal() { return pending_.get(); }
  // Sets the target back to `r` (found by find() and admitted): its recorded length, the log's
  // copies, the undo copy, then the target's sync and a new record at the same point. RESUMED:
  // seek to bodyStart + point.bodyOffset and go on there. FAILED: a read or write failed
  // (*failure); the target may hold part of the restore, the journal is unchanged, and the same
  // resume can be made again.
  Resume resumeFrom(const JournalRecord& r, ResumePoint* point, IoFailure* failure);
  const ResumeOptions& options() const { return options_; }

  IoFailure startFailure() const { return startFailure_; }
  bool active() const { return journal_ != nullptr; }

  // Whether cmd (not a Move or Diff) run over `before` writes bytes read since the newest record.
  bool recordNeededBefore(const Command& cmd, const TargetModel& before) const;
  // What the apply loop calls before every command but a Move or Diff: writes the record the window
  // of writes asks for, or protects as protectBefore where the command needs it, and notes what the
  // command writes for the evidence. False as protectBefore.
  bool beforeCommand(const Command& cmd, const TargetModel& before, IoFailure* failure);
  // Makes re-executing from the newest record safe over whatever part of cmd's writes reaches
  // the file: the bytes cmd overwrites go to the journal's log, or, when they do not fit, the
  // record "cmd is next, the target at before" is written. False on a failed read, sync or write
  // (*failure says which): stop the run.
  bool protectBefore(const Command& cmd, const TargetModel& before, IoFailure* failure);
  // Runs a Move over `before` in the steps of its plan, with the records and undo copies they
  // need (a plain moveBlock when no journal is kept), through the run's working buffer `work`
  // (CHUNK_SIZE bytes, see block_ops.h). A Diff runs in the same steps as the Move of its
  // operands would, each step adding its part of `differences` (null for a Move): it reads and
  // writes what that Move does. False as moveBlock, or when a record or undo copy cannot be
  // written; the journal's newest record then still holds.
  bool move(const Command& cmd, const TargetModel& before, uint8_t* work, IoFailure* failure,
            DifferenceSource* differences = nullptr);

  // WriteBarrier: the log's entries reach the journal (synced, with syncs) before any target
  // write they protect. False when they could not be written: the run must stop.
  bool beforeFileWrite() override;

  // Closes and removes the journal, then syncs its folder so that the removal is durable. False
  // when it could not be removed or the folder not synced; the target is done either way.
  bool finish();
  // For a run that finds the file already patched: syncs the target, whose new content a stopped
  // run may have left unsynced, and only then removes a journal of this patch at path and syncs
  // its folder. False when the target's sync failed: the journal is then kept, and the file must
  // not be reported done.
  static bool discard(Env& env, const char* path, File& target);

 private:
  bool writeRecord(int64_t commandAt, int64_t position, int64_t length, int64_t moveDone, Span undo,
                   const Digest& undoDigest, IoFailure* failure);
  // Before `writes` over a target of `length` bytes: logs what it overwrites, or writes the
  // record (commandAt, position, length, moveDone) when the log cannot take it.
  bool protect(Span writes, int64_t length, int64_t commandAt, int64_t position, int64_t moveDone,
               IoFailure* failure);
  // The log's buffer, after the undo area; without the memory for it every protection is a
  // record.
  void startLog();
  bool checkAgainstPatch(const JournalRecord& r, int64_t initialLength, PatchReader& reader,
                         bool* valid);
  // The evidence of a journal whose record is next: tables at `offset`, granules and window as
  // given. False without the memory for its buffer.
  bool startEvidence(int64_t offset, int shift, int64_t entries, int64_t window);
  // Notes the writes of the next command or Move step, after the last record before it: the
  // window's count and the granules the next record takes in.
  void noteWrites(Span writes);

  File& target_;
  Env& env_;
  ResumeOptions options_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<Journal> pending_;  // found, not yet resumed from
  Evidence evidence_;
  Buffer evidenceBuffer_;
  int64_t window_ = 0;
  int64_t written_ = 0;         // bytes the commands wrote since the newest record
  bool journalFailed_ = false;  // the last failure of writeRecord was the journal's
  IoFailure startFailure_ = IoFailure::NONE;
  PathName path_;
  Digest patch_{};
  int64_t bodyStart_ = 0;
  int64_t initialLength_ = 0;
  int64_t startPosition_ = 0;
  uint64_t sequence_ = 0;
  bool lastHasUndo_ = false;  // the newest record needs the undo area as it is
  int64_t undoCapacity_ = 0;
  int64_t logCapacity_ = 0;
  RecordPlanner planner_;
  int64_t copies_ = 0;  // log copies since the newest record
  // The Move a resume goes on inside: its opcode's offset and the bytes done.
  int64_t pendingMoveAt_ = -1;
  int64_t pendingMoveDone_ = 0;
};

}  // namespace selfpatch
