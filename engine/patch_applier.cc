// The door of the engine: PatchApplier, and one run as the named steps below, each of which hands
// the next its value or ends the run with a failure; only here is a failure put into words
// (engine/messages.h). The steps larger than a few lines are in engine/run/.
//
// What holds after each step of Run::go:
//  1. open: the target is locked against a second run (not in a dry run) and open, "rb+" ("rb"
//     in a dry run), behind its cache; the patch file is open. Nothing has been read.
//  2. locate: files_.where says where the patch lies in files_.content, which is the patch
//     file or the view of a compressed program's raw patch and stays so to the end;
//     files_.target and files_.patch, the layers every later step goes through (counted when
//     the caller shows progress), are made. The magic and the version are ones this engine reads.
//  3. identify: with the extension block, the block is read and checked, the patch digest
//     matches it and the journal's name and driver are set; a validating pass for the old file
//     has run beside the digest, its result kept for step 5. Nothing of the target was read.
//  4. already patched?: the head Checks have been compared with the target. If all match (with
//     the block: the target is the whole new file) the run ends a success, a journal a stopped
//     run left removed. Otherwise the start is known: the target's length and the position after
//     the first head Check region that did not match.
//  5. survey: every command of the body is whole and every operand inside the data model for a
//     target at that start; the head Checks, the room the journal needs, the prediction's
//     chunks and the held byte are known.
//  6. admit: the target is one this patch finishes: exactly the old file (with the block), a
//     file a journal set back to one of its records (resumed: the only change so far), or one
//     whose head Check regions are predicted to match afterwards (without the block).
//  7. prepare: every byte of the patch has been read and checked; a dry run ends here. A fresh
//     apply with the block has its journal's first record, and the disk the room for the run.
//  8. execute: every command has run up to End, the held byte has its final value, the cache
//     is written out.
//  9. confirm: the head Check regions hold what their records say and, with the block, the
//     target is exactly the new file; it is synced, the journal is removed and both files are
//     closed, the patch file first.
// A failure at any step ends the run there; the files close on every way out, the patch file
// before the target, and the lock goes last.
#include "engine/patch_applier.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "engine/format/command.h"
#include "engine/format/digest.h"
#include "engine/format/extension_block.h"
#include "engine/format/target_model.h"
#include "engine/io/file.h"
#include "engine/io/fs.h"
#include "engine/messages.h"
#include "engine/outcome.h"
#include "engine/patch/compressed_patch.h"
#include "engine/patch/patch_reader.h"
#include "engine/patch/progress.h"
#include "engine/resume/journal.h"
#include "engine/resume/resume.h"
#include "engine/run/execute.h"
#include "engine/run/identify.h"
#include "engine/run/run_files.h"
#include "engine/run/survey.h"
#include "engine/target/target_cache.h"
#include "engine/verify/file_pieces.h"

namespace selfpatch {

// What the head Check records say of the target as it is.
struct HeadVerdict {
  bool allMatch = false;  // every head Check matched (none: a body that starts otherwise)
  // Where the apply phase starts: after the bytes read for the last record compared (the first
  // that did not match), position 0 without one; the target's length.
  TargetModel start;
};

// Compares the head Check records read through files.patch with files.target, `length` bytes
// long, in order up to the first that does not match. Reads only.
Result<HeadVerdict> compareHeadChecks(const RunFiles& files, int64_t length);

// Whether target holds exactly the bytes `pieces` describes. Reads only.
Result<bool> isWholeFile(File& target, const FilePieces& pieces);

// After End: every head Check region of `checks` must hold what its record says in a target of
// `length` bytes, and with the block (null without) the target must be the new file exactly;
// else a mismatch. Reads only.
Status checkResult(File& target, const std::vector<Command>& checks, int64_t length,
                   const ExtensionBlock* block);

namespace {

// Whether the target's bytes in a Check region have the record's digest; a region reaching
// past the end of the target cannot hold the patched content.
bool regionMatches(File& target, const Command& check, int64_t targetLength, bool* matches,
                   IoFailure* failure) {
  *matches = false;
  if (check.checkOffset() < 0 || check.checkLength() > targetLength ||
      check.checkOffset() > targetLength - check.checkLength())
    return true;
  Sha256 hash;
  int64_t hashed = 0;
  if (!hashFileRange(target, check.checkOffset(), check.checkLength(), hash, &hashed, failure))
    return false;
  *matches = hashed == check.checkLength() && hash.finish() == check.digest;
  return true;
}

}  // namespace

Result<HeadVerdict> compareHeadChecks(const RunFiles& files, int64_t length) {
  HeadVerdict verdict;
  verdict.start.length = length;
  PatchReader reader(*files.patch, files.where);
  Command cmd;
  if (!reader.rewind()) return files.patchFailed(IoFailure::READ);
  if (!reader.nextOpcode(&cmd.opcode)) return files.readerFailed(reader, cmd);
  if (cmd.opcode != CMD_CHECK) return verdict;
  while (cmd.opcode == CMD_CHECK) {
    if (!reader.checkOperands(&cmd)) return files.readerFailed(reader, cmd);
    bool matches = false;
    IoFailure failure = IoFailure::NONE;
    if (!regionMatches(*files.target, cmd, length, &matches, &failure)) {
      return RunFiles::targetFailed(failure);
    }
    // Also where a run that finds every head Check matching but is not patched starts.
    verdict.start.position =
        cmd.checkOffset() < 0
            ? 0
            : positionAfterCheckRead(cmd.checkOffset(), cmd.checkLength(), length);
    if (!matches) return verdict;
    if (!reader.nextOpcode(&cmd.opcode)) return files.readerFailed(reader, cmd);
  }
  verdict.allMatch = true;
  return verdict;
}

Result<bool> isWholeFile(File& target, const FilePieces& pieces) {
  bool same = false;
  IoFailure failure = IoFailure::NONE;
  if (!fileMatches(target, pieces, &same, &failure)) return RunFiles::targetFailed(failure);
  return same;
}

Status checkResult(File& target, const std::vector<Command>& checks, int64_t length,
                   const ExtensionBlock* block) {
  for (const Command& c : checks) {
    bool matches = false;
    IoFailure failure = IoFailure::NONE;
    if (!regionMatches(target, c, length, &matches, &failure)) {
      return RunFiles::targetFailed(failure);
    }
    if (!matches) return targetMismatch();
  }
  if (block) {
    Result<bool> same = isWholeFile(target, block->newFile);
    if (!same.ok()) return same.failure();
    if (!same.value()) return targetMismatch();
  }
  return Status();
}

// Where the apply goes on: the body's first command over the surveyed start, or a record of the
// journal (resumed).
struct Admission {
  bool resumed = false;
  ResumePoint point;
};

// Admits the target for the patch `survey` walked (block: its extension block, null without).
// A dry run is never resumed: a target that is not the old file is a mismatch there. Changes
// nothing of the target unless it resumes: then the target has been set back to the journal's
// newest record (ResumeDriver::resume). The prediction's regions are added to survey.
Result<Admission> admit(RunFiles& files, const ExtensionBlock* block, Survey& survey, bool dryRun);

namespace {

// The prediction reads its Writes' data into this one buffer: no allocation per command. The
// other passes use the data where the patch reader holds it.
uint8_t literalBuffer[LITERAL_BUFFER_SIZE];

// Refuses a target whose head Check regions would not hold the patched content afterwards.
Status predict(RunFiles& files, Survey& s) {
  if (s.headChecks.empty()) return Status();
  for (const Command& c : s.headChecks) {
    if (c.checkOffset() + c.checkLength() > s.finalLength) return targetMismatch();
    s.prediction.addRegion(c.checkOffset(), c.checkLength());
  }
  IoFailure failure = IoFailure::NONE;
  if (!s.prediction.resolve(*files.patch, files.where, literalBuffer, &failure)) {
    return files.patchFailed(failure);
  }
  for (const Command& c : s.headChecks) {
    Digest d;
    bool onTarget = false;
    if (!s.prediction.predictDigest(*files.target, *files.patch, c.checkOffset(), c.checkLength(),
                                    &d, &onTarget, &failure)) {
      return onTarget ? RunFiles::targetFailed(failure) : files.patchFailed(failure);
    }
    if (d != c.digest) return targetMismatch();
  }
  return Status();
}

// A target that is not the old file: the journal of a stopped run, if one is there and holds
// up against the patch, sets it back to its newest record. Without one: "does not match",
// untouched.
Result<Admission> resumeJournal(RunFiles& files, const ExtensionBlock& block) {
  PatchReader reader(*files.patch, files.where);
  IoFailure failure = IoFailure::NONE;
  Admission admission;
  switch (files.journal->resume(files.journalPath.c_str(), block.patchDigest, block.oldFile.length,
                                reader, files.where.bodyStart, &admission.point, &failure)) {
    case ResumeDriver::Resume::RESUMED:
      admission.resumed = true;
      return admission;
    case ResumeDriver::Resume::NOT_FOUND:
      return targetMismatch();
    case ResumeDriver::Resume::FAILED:
      break;
  }
  return RunFiles::targetFailed(failure);
}

}  // namespace

Result<Admission> admit(RunFiles& files, const ExtensionBlock* block, Survey& survey, bool dryRun) {
  if (!block) {
    Status predicted = predict(files, survey);
    if (!predicted.ok()) return predicted.failure();
    return Admission{};
  }
  if (files.meter) files.meter->countTargetReads();
  Result<bool> same = isWholeFile(*files.target, block->oldFile);
  if (!same.ok()) return same.failure();
  if (same.value()) {
    if (survey.finalLength == block->newFile.length) return Admission{};
    // The body does not make the new file's length of the old file.
    Failure damaged = damagedPatch();
    damaged.lengthExpected = true;
    damaged.expectedLength = block->newFile.length;
    return damaged;
  }
  return dryRun ? Result<Admission>(targetMismatch()) : resumeJournal(files, *block);
}

// A compressed program: decodes and checks the frames no pass has read (past End); nothing for
// a plain patch file.
Status readUnreadFrames(const RunFiles& files);

// Before the first change of a fresh apply: the disk must hold the growth `survey` found and the
// journal, else "write failed" with the target untouched (targetPath: where the free space is
// asked). Then the journal is made and holds its first record. A journal that cannot be made
// otherwise leaves the run as it would be without one.
Status beginJournal(RunFiles& files, const ExtensionBlock& block, const Survey& survey,
                    const char* targetPath);

Status readUnreadFrames(const RunFiles& files) {
  if (!checkUnreadFrames(*files.content)) return files.patchFailed(IoFailure::READ);
  return Status();
}

Status beginJournal(RunFiles& files, const ExtensionBlock& block, const Survey& survey,
                    const char* targetPath) {
  const int64_t initialLength = survey.start.length;
  const int64_t growth =
      survey.largestLength > initialLength ? survey.largestLength - initialLength : 0;
  const int64_t logCapacity = files.journal->logCapacityFor(survey.largestLength);
  const int64_t room = ResumeDriver::journalSize(survey.undoCapacity, logCapacity);
  const int64_t need = growth > INT64_MAX - room ? INT64_MAX : growth + room;
  Failure noRoom = RunFiles::targetFailed(IoFailure::WRITE);
  int64_t free = 0;
  // Where the free space cannot be told, the journal's own reservation still is a check.
  if (freeSpace(targetPath, &free) && free < need) {
    noRoom.bytesNeeded = need;
    noRoom.bytesFree = free;
    return noRoom;
  }
  const ResumeDriver::Start started =
      files.journal->begin(files.journalPath.c_str(), block.patchDigest, files.where.bodyStart,
                           survey.start, survey.undoCapacity, logCapacity);
  if (started == ResumeDriver::Start::NO_ROOM) {
    noRoom.bytesNeeded = room;  // the journal's reservation, which the disk refused
    return noRoom;
  }
  return Status();
}

void PatchApplier::reportError(const Failure& failure) {
  messages_.push_back(failureMessage(failure, targetPath_, patchPath_));
}

std::unique_ptr<File> PatchApplier::openFile(const char* path, const char* mode) {
  return opener_ ? opener_(path, mode) : selfpatch::openFile(path, mode);
}

JournalStore& PatchApplier::journalStore() {
  return journalStore_ ? *journalStore_ : platformJournalStore();
}

std::unique_ptr<File> PatchApplier::openReporting(const char* path, const char* mode) {
  std::unique_ptr<File> f = openFile(path, mode);
  // Worded as the patch file's failure, with this path for it.
  if (!f) messages_.push_back(failureMessage(Failure::of(Failure::Kind::OPEN), targetPath_, path));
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
    if (a_.dryRun_) return Outcome::WOULD_APPLY;
    if (block && !resumeAt) s = beginJournal(files_, *block, survey, a_.targetPath_);
    if (!s.ok()) return s.failure();
    Result<int64_t> finalLength = execute(files_, survey, resumeAt);  // 8
    if (!finalLength.ok()) return finalLength.failure();
    s = confirm(survey, finalLength.value(), block);  // 9
    if (!s.ok()) return s.failure();
    return Outcome::APPLIED;
  }

 private:
  const MovePolicy& policy() const { return a_.resumeOptions_.policy; }

  // 1. One run at a time on a target: a second one fails here, before reading anything.
  Status open() {
    if (!a_.dryRun_ && !(files_.lock = lockTarget(a_.targetPath_))) {
      return Failure::of(Failure::Kind::OPEN, FileRole::TARGET);
    }
    std::unique_ptr<File> target = a_.openFile(a_.targetPath_, a_.dryRun_ ? "rb" : "rb+");
    if (!target) return Failure::of(Failure::Kind::OPEN, FileRole::TARGET);
    files_.cache = std::make_unique<TargetCache>(std::move(target));
    files_.content = a_.openFile(a_.patchPath_, "rb");
    if (!files_.content) return Failure::of(Failure::Kind::OPEN, FileRole::PATCH);
    return Status();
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
    if (a_.packedVersion_ > PATCH_VERSION_MAX) {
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
      Result<bool> same = isWholeFile(*files_.target, block->newFile);
      if (!same.ok()) return same.failure();
      head.value().allMatch = same.value();
    }
    return head;
  }

  // A run that finds the file patched removes a journal a stopped run left.
  Outcome patched(const ExtensionBlock* block) {
    if (block && !a_.dryRun_) ResumeDriver::discard(a_.journalStore(), files_.journalPath.c_str());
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
    Status whole = checkResult(*files_.target, survey.headChecks, finalLength, block);
    if (!whole.ok()) return whole;
    if (!files_.target->sync()) return RunFiles::targetFailed(IoFailure::WRITE);
    // A journal that could not be removed is harmless: the next run finds the file patched.
    if (files_.journal) files_.journal->finish();
    files_.patch = nullptr;
    files_.content.reset();
    if (!files_.target->close()) return RunFiles::targetFailed(IoFailure::WRITE);
    return Status();
  }

  // Once the block is known: the journal's name and the driver on the target, which the cache
  // asks before it writes anything to the file.
  void prepareJournal(const ExtensionBlock& block) {
    files_.journalPath = journalPath(a_.targetPath_, block.patchDigest);
    files_.journal =
        std::make_unique<ResumeDriver>(*files_.target, a_.journalStore(), a_.resumeOptions_);
    files_.cache->setWriteBarrier(files_.journal.get());
  }

  PatchApplier& a_;
  RunFiles files_;
};

bool PatchApplier::run() {
  messages_.clear();
  try {
    Result<Outcome> ended = Outcome::NOT_RUN;
    {
      Run r(*this);
      ended = r.go();
    }
    // Worded once the run's files are closed and its containers gone.
    outcome_ = ended.ok() ? ended.value() : ended.failure().outcome();
    if (!ended.ok()) reportError(ended.failure());
    if (outcome_ == Outcome::ALREADY_PATCHED) {
      messages_.push_back(alreadyPatchedMessage(targetPath_));
    }
  } catch (const std::bad_alloc&) {
    // The containers of the prediction are the only allocations that can grow with the patch;
    // they are gone by now, so the message has room.
    reportError(Failure::of(Failure::Kind::OUT_OF_MEMORY));
    outcome_ = Outcome::OUT_OF_MEMORY;
  }
  return outcome_ == Outcome::APPLIED || outcome_ == Outcome::ALREADY_PATCHED ||
         outcome_ == Outcome::WOULD_APPLY;
}

}  // namespace selfpatch
