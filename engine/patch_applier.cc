// The door of the engine: PatchApplier, and one run as the named steps below, each of which hands
// the next its value or ends the run with a failure; only here is a failure put into words
// (engine/messages.h). The steps larger than a few lines are in engine/run/.
//
// What holds after each step of Run::go:
//  1. open: the target is open, "rb+" and locked on that open against a second run, behind its
//     cache; the patch file is open. Nothing has been read. A dry run opened it "rb+" and took
//     its lock only to let both go again, and holds it open "rb".
//  2. locate: files_.where says where the patch lies in files_.content, which is the patch
//     file or the view of a compressed program's raw patch and stays so to the end;
//     files_.target and files_.patch, the layers every later step goes through (counted when
//     the caller shows progress), are made. The magic and the version are ones this engine reads.
//  3. identify: with the extension block, the block is read and checked, the patch digest
//     matches it and the journal's name and driver are set; a validating pass for the old file
//     has run beside the digest, its result kept for step 5. Nothing of the target was read.
//  4. already patched?: the head Checks have been compared with the target. If all match (with
//     the block: the target is the whole new file) the run ends a success, a journal a stopped
//     run left removed (not in a dry run). Otherwise the start is known: the target's length
//     and the position after the first head Check region that did not match.
//  5. survey: every command of the body is whole and every operand inside the data model for a
//     target at that start; the head Checks, the room the journal needs, the prediction's
//     chunks and the held byte are known.
//  6. admit: the target is one this patch finishes: exactly the old file (with the block), a
//     file a journal set back to one of its records (resumed: the only change so far; a dry run
//     only found the record and the target it describes), or one whose head Check regions are
//     predicted to match afterwards (without the block).
//  7. prepare: every byte of the patch has been read and checked. A fresh apply with the block
//     found the room it needs on the disk and has its journal's first record, or goes on without
//     a journal where one cannot be made; a dry run ends here, after the room check alone.
//  8. execute: every command has run up to End, the held byte has its final value, the cache
//     is written out.
//  9. confirm: the head Check regions hold what their records say and, with the block, the
//     target is exactly the new file; it is synced, the journal is removed and both files are
//     closed, the patch file first.
// A failure at any step ends the run there; the files close on every way out, the patch file
// before the target, and the lock goes last.
#include "engine/patch_applier.h"

#include <memory>
#include <new>

#include "engine/format/extension_block.h"
#include "engine/io/env.h"
#include "engine/messages.h"
#include "engine/patch/compressed_patch.h"
#include "engine/patch/patch_reader.h"
#include "engine/patch/progress.h"
#include "engine/resume/journal.h"
#include "engine/resume/resume.h"
#include "engine/run/admit.h"
#include "engine/run/execute.h"
#include "engine/run/identify.h"
#include "engine/run/prepare.h"
#include "engine/run/run_files.h"
#include "engine/run/survey.h"
#include "engine/run/target_checks.h"
#include "engine/target/target_cache.h"

namespace selfpatch {

void PatchApplier::reportError(const Failure& failure) {
  messages_.push_back(failureMessage(failure, targetPath_, patchPath_, journalPath_.c_str()));
  cause_ = causeLine(failure, change_.get(), targetPath_, patchPath_, journalPath_.c_str());
}

Message PatchApplier::stopLine(ChangeState state) const {
  return selfpatch::stopLine(state, targetPath_);
}

std::unique_ptr<File> PatchApplier::openReporting(const char* path, const char* mode) {
  SystemError error;
  std::unique_ptr<File> f = env_->open(path, mode, &error);
  // Worded as the patch file's failure, with this path for it.
  if (!f)
    messages_.push_back(failureMessage(Failure::of(Failure::Kind::OPEN), targetPath_, path, ""));
  return f;
}

class PatchApplier::Run {
 public:
  explicit Run(PatchApplier& applier) : a_(applier) {}

  // One run, as the steps listed at the top of this file.
  Result<Outcome> go() {
    Status s = open();  // 1
    if (!s.ok()) return s.failure();
    s = locate();  // 2
    if (!s.ok()) return s.failure();
    Identity identity;
    s = identify(files_, a_.container_.compressed, policy(), &identity);  // 3
    if (!s.ok()) return s.failure();
    const ExtensionBlock* block = identity.blockOrNull();
    if (block) prepareJournal(*block);
    Result<HeadVerdict> head = alreadyPatched(block);  // 4
    if (!head.ok()) return head.failure();
    if (head.value().allMatch) return patched(block);
    Survey fresh;
    Result<Survey*> surveyed = surveyFrom(head.value().start, identity, &fresh);  // 5
    if (!surveyed.ok()) return surveyed.failure();
    Survey& survey = *surveyed.value();
    Result<Admission> admitted = admit(files_, block, survey, a_.dryRun_);  // 6
    if (!admitted.ok()) return admitted.failure();
    const ResumePoint* resumeAt = admitted.value().resumed ? &admitted.value().point : nullptr;
    s = readUnreadFrames(files_);  // 7
    if (!s.ok()) return s.failure();
    if (a_.dryRun_) return wouldRun(block, survey, admitted.value().resumed);
    if (block && !resumeAt) s = beginJournal(files_, *block, survey, a_.targetPath_);
    if (!s.ok()) return s.failure();
    watchChanges(block);
    Result<int64_t> finalLength = execute(files_, survey, resumeAt);  // 8
    if (!finalLength.ok()) return finalLength.failure();
    s = confirm(survey, finalLength.value(), block);  // 9
    if (!s.ok()) return s.failure();
    return Outcome::APPLIED;
  }

 private:
  const MovePolicy& policy() const { return a_.resumeOptions_.policy; }

  // What a stop leaves from here on, for the words of a stop: what the journal finishes, or
  // without one, a changed file from the first write that reaches it.
  void watchChanges(const ExtensionBlock* block) {
    if (block && files_.journal && files_.journal->active()) {
      a_.change_.set(ChangeState::RESUMABLE);
    } else {
      files_.cache->setWriteBarrier(&firstWrite_);
    }
  }

  // 1. One run at a time on a target: a second one fails here, before reading anything.
  Status open() {
    SystemError error;
    files_.env = a_.env_;
    files_.change = &a_.change_;
    if (a_.dryRun_) {
      Status s = probeOpen();
      if (!s.ok()) return s;
    }
    // The lock is on the target's own open: a path swapped meanwhile cannot split them.
    std::unique_ptr<File> target = a_.dryRun_
                                       ? a_.env_->open(a_.targetPath_, "rb", &error)
                                       : a_.env_->openTarget(a_.targetPath_, &files_.lock, &error);
    if (!target) return openFailed(FileRole::TARGET, error);
    files_.cache = std::make_unique<TargetCache>(std::move(target));
    files_.content = a_.env_->open(a_.patchPath_, "rb", &error);
    if (!files_.content) return openFailed(FileRole::PATCH, error);
    return Status();
  }

  // What would stop a run at its first step, without holding the target: an open for writing
  // (a read-only file or mount), closed untouched, then the lock, let go at once. The lock's
  // failure after a writable open is another run's. A run that starts meanwhile may find the
  // lock taken for that instant.
  Status probeOpen() {
    SystemError error;
    if (!a_.env_->open(a_.targetPath_, "rb+", &error)) return openFailed(FileRole::TARGET, error);
    // Opened for writing a moment ago: failing now, it is another run's lock.
    std::unique_ptr<TargetLock> lock;
    if (!a_.env_->openTarget(a_.targetPath_, &lock, &error)) {
      Failure f = openFailed(FileRole::TARGET, error);
      f.held = true;
      return f;
    }
    return Status();
  }

  // 7, in a dry run: a fresh apply with the block meets the room check its journal's start
  // makes; a resume and a run without the block make none.
  Result<Outcome> wouldRun(const ExtensionBlock* block, const Survey& survey, bool resumed) {
    if (resumed) return Outcome::WOULD_RESUME;
    if (block) {
      Status room = checkRoom(files_, survey, a_.targetPath_);
      if (!room.ok()) return room.failure();
    }
    return Outcome::WOULD_APPLY;
  }

  static Failure openFailed(FileRole file, const SystemError& error) {
    Failure f = Failure::of(Failure::Kind::OPEN, file);
    f.systemError = int(error.code);
    f.held = error.held;
    return f;
  }

  // 2. Where the patch lies, its header, and the layers the passes go through.
  Status locate() {
    // A compressed program: from here on the content is the view of the raw patch its
    // container holds, which owns the file.
    switch (locatePatch(&files_.content, &files_.where, &a_.header_, &a_.container_)) {
      case LocateStatus::LOCATED:
        break;
      case LocateStatus::DAMAGED:
        return damagedPatch();
      case LocateStatus::OUT_OF_MEMORY:
        return Failure::of(Failure::Kind::OUT_OF_MEMORY);
      default:
        return Failure::of(Failure::Kind::READ);
    }
    files_.target = files_.cache.get();
    files_.patch = files_.content.get();
    // The frames' checks are asked of the view itself, which the meter's counting wraps: the
    // progress counts the raw patch's bytes.
    if (a_.progress_) {
      files_.meter.reset(new ProgressMeter(*a_.progress_, *files_.target, *files_.patch));
      files_.target = &files_.meter->target();
      files_.patch = &files_.meter->patch();
    }
    if (a_.header_.magic != PATCH_MAGIC) return Failure::of(Failure::Kind::NOT_A_PATCH);
    a_.packedVersion_ = packedVersion(a_.header_);
    if (!versionAccepted(a_.packedVersion_)) {
      Failure f = Failure::of(Failure::Kind::VERSION);
      f.major = a_.header_.major;
      f.minor = a_.header_.minor;
      f.revision = a_.header_.revision;
      return f;
    }
    return Status();
  }

  // 4. The head Checks decide whether the target is patched already.
  Result<HeadVerdict> alreadyPatched(const ExtensionBlock* block) {
    // From here on the engine tracks the target's length itself (TargetModel).
    int64_t length = 0;
    if (!files_.target->length(&length)) return RunFiles::targetFailed(IoFailure::WRITE);
    // With the block the phase began before the patch digest (identify).
    if (!block) files_.progress(ProgressPhase::CHECKING, files_.bodyLength());
    Result<HeadVerdict> head = compareHeadChecks(files_, length);
    // Head Checks can all match a half-patched file; with the block only the whole new file
    // counts as patched, and anything else goes on like any other file.
    if (head.ok() && head.value().allMatch && block) {
      Result<bool> same = isWholeFile(*files_.target, block->newFile, *files_.env);
      if (!same.ok()) return same.failure();
      head.value().allMatch = same.value();
    }
    return head;
  }

  // A run that finds the file patched makes it durable (a stopped run may have left the new
  // content unsynced) and only then removes a journal a stopped run left.
  Result<Outcome> patched(const ExtensionBlock* block) {
    if (a_.dryRun_) return Outcome::ALREADY_PATCHED;
    const bool settled =
        block ? ResumeDriver::discard(*a_.env_, files_.journalPath.c_str(), *files_.target)
              : files_.target->sync();
    if (!settled) return RunFiles::targetFailed(IoFailure::WRITE);
    return Outcome::ALREADY_PATCHED;
  }

  // 5. The validating pass for the target at start: the early one of identify when it assumed
  // that target, else a pass now into *fresh.
  Result<Survey*> surveyFrom(const TargetModel& start, Identity& identity, Survey* fresh) {
    if (identity.surveyed) {
      const Status& early = identity.earlyStatus;
      const bool guessed = identity.earlyStart.position == start.position &&
                           identity.earlyStart.length == start.length;
      // A patch file that could not be read fails the run whatever the target is.
      const Failure::Kind kind = early.failure().kind;
      const bool readFailed =
          !early.ok() && (kind == Failure::Kind::READ || kind == Failure::Kind::OUT_OF_MEMORY);
      if (!early.ok() && (guessed || readFailed)) return early.failure();
      if (guessed) return &identity.early;
    }
    Status s = survey(*files_.patch, files_, start, identity.blockOrNull(), policy(), fresh);
    if (!s.ok()) return s.failure();
    return fresh;
  }

  // 9. The result must be whole and survive a power cut before the run reports 完成.
  Status confirm(const Survey& survey, int64_t finalLength, const ExtensionBlock* block) {
    files_.progress(ProgressPhase::VERIFYING,
                    survey.checkedBytes + (block ? block->newFile.length : 0));
    Status whole = checkResult(*files_.target, *files_.env, survey.headChecks, finalLength, block);
    if (!whole.ok()) return whole;
    if (!files_.target->sync()) return RunFiles::targetFailed(IoFailure::WRITE);
    // A journal that could not be removed is harmless: the next run finds the file patched.
    if (files_.journal) files_.journal->finish();
    files_.patch = nullptr;
    files_.commands.reset();
    files_.content.reset();
    // The result was synced: an error the close reports cannot concern it any more.
    files_.target->close();
    return Status();
  }

  // Once the block is known: the journal's name and the driver on the target, which the cache
  // asks before it writes anything to the file.
  void prepareJournal(const ExtensionBlock& block) {
    files_.journalPath = selfpatch::journalPath(a_.targetPath_, block.patchDigest);
    a_.journalPath_ = files_.journalPath;  // for the words of a failure, after the run
    // A dry run reads a journal as it finds it, without the sync a run makes before trusting
    // it: the sync is a write to the journal.
    ResumeOptions options = a_.resumeOptions_;
    if (a_.dryRun_) options.syncs = false;
    files_.journal = std::make_unique<ResumeDriver>(*files_.target, *a_.env_, options);
    // The windows are planned from the commands alone where the container has them apart (short
    // of memory for it, from the whole view: slower, the same plan).
    bool noMemory = false;
    files_.commands = openCommandsView(*files_.content, &noMemory);
    files_.journal->planWith(files_.commands ? *files_.commands : *files_.patch, files_.where);
    files_.journal->readEvidenceFrom(&files_.cache->file());
    files_.cache->setWriteBarrier(files_.journal.get());
  }

  // Notes the first write to the target of a run without a journal, before it is made.
  class FirstWrite final : public WriteBarrier {
   public:
    explicit FirstWrite(ChangeFlag& change) : change_(change) {}
    bool beforeFileWrite() override {
      change_.set(ChangeState::CHANGED);
      return true;
    }

   private:
    ChangeFlag& change_;
  };

  PatchApplier& a_;
  FirstWrite firstWrite_{a_.change_};  // outlives the cache that asks it
  RunFiles files_;
};

bool PatchApplier::run() {
  messages_.clear();
  cause_.clear();
  outcomeLine_.clear();
  journalPath_ = PathName();
  failure_ = Failure();
  change_.set(ChangeState::UNCHANGED);
  clearFileError();
  try {
    Result<Outcome> ended = Outcome::NOT_RUN;
    {
      Run r(*this);
      ended = r.go();
    }
    // Worded once the run's files are closed and its containers gone.
    outcome_ = ended.ok() ? ended.value() : ended.failure().outcome();
    if (!ended.ok()) {
      Failure failure = ended.failure();
      // A failed read or write: the system's code of the call that failed, kept by the files.
      const bool io = failure.kind == Failure::Kind::READ || failure.kind == Failure::Kind::WRITE;
      if (io && failure.systemError == 0 && failure.bytesNeeded == 0) {
        failure.systemError = int(lastFileError());
      }
      failure_ = failure;
      reportError(failure);
    }
    if (outcome_ == Outcome::ALREADY_PATCHED) {
      messages_.push_back(alreadyPatchedMessage(targetPath_));
    }
    outcomeLine_ = selfpatch::outcomeLine(outcome_, change_.get(), targetPath_);
  } catch (const std::bad_alloc&) {
    // The containers of the prediction are the only allocations that can grow with the patch;
    // they are gone by now, so the message has room.
    outcome_ = Outcome::OUT_OF_MEMORY;
    failure_ = Failure::of(Failure::Kind::OUT_OF_MEMORY);
    reportError(failure_);
    outcomeLine_ = selfpatch::outcomeLine(outcome_, change_.get(), targetPath_);
  }
  return outcome_ == Outcome::APPLIED || outcome_ == Outcome::ALREADY_PATCHED ||
         outcome_ == Outcome::WOULD_APPLY || outcome_ == Outcome::WOULD_RESUME;
}

}  // namespace selfpatch
