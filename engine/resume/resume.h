// The resume driver: what the apply loop calls so that a run stopped at any point (killed, or
// the power cut when syncs are on) is finished by the next run of the same patch on the same
// file. It keeps the journal (engine/resume/journal.h) beside the target and plans each window
// of commands between two records ahead (engine/resume/window_plan.h): the bytes the window both
// reads and overwrites are copied once into a log half before it runs, so that it runs with no
// barrier inside; then the target is synced and the next record written.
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
//  3. For every command but a Check, with `before` the model before it:
//       Move, Diff: call move() instead of moveBlock or diffBlock.
//       any other command: call beforeCommand(cmd, before), then execute it as always.
//     A record covers only writes that reached the file (synced first when syncs are on): the
//     driver syncs the target, through its cache, before each record. Before setWriteBarrier
//     or begin, planWith names the patch the windows are read ahead from.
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
#include "engine/resume/window_plan.h"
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
  // The log's room, both halves, for a target that reaches `largestLength` bytes: a small part of
  // it, so that a small file on a small disk is not refused for a journal larger than itself.
  int64_t logCapacityFor(int64_t largestLength) const {
    return std::min(
        options_.logCapacity,
        std::max(LOG_MIN_CAPACITY, largestLength / std::max<int64_t>(1, options_.logShare)));
  }

  // The patch the windows are read ahead from, through a reader of the driver's own: a second
  // decoding of its commands (for a compressed program, of its frames). Must stay open.
  void planWith(File& patch, const PatchLocation& where) {
    planReader_ = std::make_unique<PatchReader>(patch, where);
  }

  // The file under the target's cache, which the evidence reads from several threads right
  // after each record has synced (or flushed) the target; null: the target itself, one thread.
  void readEvidenceFrom(File* direct) { direct_ = direct; }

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
  // The limits of the windows a record's run planned: a resume plans the same ones.
  WindowLimits limitsOf(const JournalRecord& r) const;

  IoFailure startFailure() const { return startFailure_; }
  // The last failure was a read of the patch while planning a window, not of the target.
  bool patchReadFailed() const { return patchReadFailed_; }
  void notePatchReadFailed() { patchReadFailed_ = true; }
  bool active() const { return journal_ != nullptr; }

  // What the apply loop calls before every command but a Move, a Diff and a Check: where the
  // planned window ends, syncs the target, plans the next window, copies what it reads and
  // overwrites and writes its record. False on a failed read, sync or write (*failure says which):
  // stop the run; the newest record still holds.
  bool beforeCommand(const Command& cmd, const TargetModel& before, IoFailure* failure);
  // Runs a Move over `before` in the chunks or steps of its plan, with the windows that start
  // inside it (a plain moveBlock when no journal is kept), through the run's working buffer `work`
  // (CHUNK_SIZE bytes, see block_ops.h). False as moveBlock, or when a record or undo copy
  // cannot be written; the journal's newest record then still holds. A Diff runs in the same
  // chunks or steps as the Move of its operands would, each adding its part of `differences`
  // (null for a Move): it reads and writes what that Move does.
  bool move(const Command& cmd, const TargetModel& before, uint8_t* work, IoFailure* failure,
            DifferenceSource* differences = nullptr);

  // WriteBarrier: a window's copies are in the journal, synced, before it starts; inside it any
  // write may reach the file at any time.
  bool beforeFileWrite() override { return true; }

  // Closes and removes the journal, then syncs its folder so that the removal is durable. False
  // when it could not be removed or the folder not synced; the target is done either way.
  bool finish();
  // For a run that finds the file already patched: syncs the target, whose new content a stopped
  // run may have left unsynced, and only then removes a journal of this patch at path and syncs
  // its folder. False when the target's sync failed: the journal is then kept, and the file must
  // not be reported done.
  static bool discard(Env& env, const char* path, File& target);

 private:
  // The record of the window planned now, after the target's sync; with `copies`, the window's
  // copies are taken into the log half of the record first, while the evidence's sums are taken
  // on other threads. False on a failed sync, read or write: the newest record still holds.
  bool writeRecord(int64_t commandAt, int64_t position, int64_t length, int64_t moveDone, Span undo,
                   const FastSumValue& undoSum, bool copies, IoFailure* failure);
  // The planned window's copies into the log half of the next record, written (not synced).
  bool takeCopies(IoFailure* failure);
  // Starts the window at the command at `at` (`done` bytes into a Move), the target at `model`:
  // the target synced, the window planned, its copies in the log half of the next record (or
  // its undo copy), and that record written and synced. `work` is a CHUNK_SIZE buffer or null.
  // False on a failed read, sync or write: the newest record still holds.
  bool openWindow(int64_t at, int64_t done, const TargetModel& model, uint8_t* work,
                  IoFailure* failure);
  // Where a window's end falls on the command at `at`, `done` bytes into it: the next window
  // starts there. False as openWindow, and when the run went past a window's end unseen.
  bool atBoundary(int64_t at, int64_t done, const TargetModel& model, uint8_t* work,
                  IoFailure* failure);
  // The limits of this journal's windows.
  WindowLimits limits() const;
  // The log's buffer, after the undo area; without the memory for it every window is one item.
  void startLog();
  int64_t logHalf(uint64_t sequence) const {
    return UNDO_AREA_OFFSET + undoCapacity_ + int64_t(sequence % 2) * (logCapacity_ / 2);
  }
  bool checkAgainstPatch(const JournalRecord& r, int64_t initialLength, PatchReader& reader,
                         bool* valid);
  // The evidence of a journal whose record is next: tables at `offset`, granules and window as
  // given. False without the memory for its buffer.
  bool startEvidence(int64_t offset, int shift, int64_t entries, int64_t window);

  File& target_;
  Env& env_;
  ResumeOptions options_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<Journal> pending_;  // found, not yet resumed from
  std::unique_ptr<PatchReader> planReader_;
  WindowPlanner planner_;
  bool windowOpen_ = false;  // planner_ holds the window running now
  bool patchReadFailed_ = false;
  Evidence evidence_;
  File* direct_ = nullptr;
  Buffer evidenceBuffer_;
  int64_t window_ = 0;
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
  // The Move a resume goes on inside: its opcode's offset and the bytes done.
  int64_t pendingMoveAt_ = -1;
  int64_t pendingMoveDone_ = 0;
};

}  // namespace selfpatch
