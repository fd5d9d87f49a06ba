#include "engine/patch_applier.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "engine/target/block_ops.h"
#include "engine/io/buffer.h"
#include "engine/format/digest.h"
#include "engine/format/extension_block.h"
#include "engine/verify/file_pieces.h"
#include "engine/io/fs.h"
#include "engine/patch/hashing_file.h"
#include "engine/verify/held_byte.h"
#include "engine/patch/patch_reader.h"
#include "engine/verify/prediction.h"
#include "engine/resume/resume.h"
#include "engine/run/resume_admission.h"
#include "engine/target/target_cache.h"
#include "engine/format/target_model.h"
#include "engine/io/threads.h"

namespace selfpatch {
namespace {

// The prediction reads its Writes' data into this one buffer: no allocation per command. The
// other passes use the data where the patch reader holds it.
uint8_t literalBuffer[LITERAL_BUFFER_SIZE];

using Outcome = PatchApplier::Outcome;

}  // namespace

void PatchApplier::reportError(const char* format, ...) {
  // Grown until the text fits: a C99 vsnprintf says how much it needs, the MSVCRT one only
  // that the buffer is too small.
  Message text(256);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < text.size()) {
      text.resize(size_t(n));
      break;
    }
    text.assign(n >= 0 ? size_t(n) + 1 : text.size() * 2, '\0');
  }
  messages_.push_back(std::move(text));
}

std::unique_ptr<File> PatchApplier::openReporting(const char* path, const char* mode) {
  std::unique_ptr<File> f = opener_ ? opener_(path, mode) : openFile(path, mode);
  if (!f) reportError("ERROR: open file %s failed\n\n", path);
  return f;
}

// One run: the open files and what the passes over the body learn. The members are declared so
// that the patch file closes before the target on every way out.
class PatchApplier::Run {
 public:
  explicit Run(PatchApplier& applier) : a_(applier) {}

  Outcome go() {
    // One run at a time on a target: a second one fails here, before reading anything.
    if (!a_.dryRun_ && !(lock_ = lockTarget(a_.targetPath_))) {
      a_.reportError("ERROR: open file %s failed\n\n", a_.targetPath_);
      return Outcome::OPEN_FAILED;
    }
    target_ = a_.openReporting(a_.targetPath_, a_.dryRun_ ? "rb" : "rb+");
    if (!target_) return Outcome::OPEN_FAILED;
    // Everything the run does to the target goes through the cache; it only caches in the
    // apply phase.
    auto cache = std::make_unique<TargetCache>(std::move(target_));
    cache_ = cache.get();
    target_ = std::move(cache);
    patch_ = a_.openReporting(a_.patchPath_, "rb");
    if (!patch_) return Outcome::OPEN_FAILED;
    // A compressed program: from here on patch_ reads the raw patch its container holds.
    switch (locatePatch(&patch_, &where_, &a_.header_, &a_.container_)) {
      case LocateStatus::LOCATED:
        break;
      case LocateStatus::DAMAGED:
        return damaged();
      case LocateStatus::OUT_OF_MEMORY:
        return ioFailed(IoFailure::OUT_OF_MEMORY, false);
      default:
        return ioFailed(IoFailure::READ, false);
    }
    // The frames' checks are asked of the view itself, which the meter's counting wraps: the
    // progress counts the raw patch's bytes.
    content_ = patch_.get();
    if (a_.progress_) meter_.reset(new ProgressMeter(*a_.progress_, &target_, &patch_));
    if (a_.header_.magic != PATCH_MAGIC) {
      a_.reportError("ERROR: not support patch file %s\n\n", a_.patchPath_);
      return Outcome::UNSUPPORTED;
    }
    a_.packedVersion_ = packedVersion(a_.header_);
    if (a_.packedVersion_ > PATCH_VERSION_MAX) {
      a_.reportError("ERROR: not support patch file version %u.%u.%u\n\n",
                     unsigned(a_.header_.major), unsigned(a_.header_.minor),
                     unsigned(a_.header_.revision));
      return Outcome::UNSUPPORTED;
    }
    Outcome o = readBlock();
    if (o != Outcome::NOT_RUN) return o;
    // From here on the engine tracks the target's length itself (TargetModel).
    if (!target_->length(&initialLength_)) return ioFailed(IoFailure::WRITE, true);

    // With the block the phase began before the patch digest (readBlock).
    if (!hasBlock_) progress(ProgressPhase::CHECKING, where_.bodyEnd - where_.bodyStart);
    bool allMatch = false;
    if ((o = verify(&allMatch)) != Outcome::NOT_RUN) return o;
    // Head Checks can all match a half-patched file; with the block only the whole new file
    // counts as patched, and anything else goes on like any other file.
    if (allMatch && hasBlock_ && (o = wholeFileIs(block_.newFile, &allMatch)) != Outcome::NOT_RUN) {
      return o;
    }
    if (allMatch) {
      if (!settleAlreadyPatched()) return ioFailed(IoFailure::WRITE, true);
      a_.reportError("ERROR: %s was already patched\n\n", a_.targetPath_);
      return Outcome::ALREADY_PATCHED;
    }
    if ((o = validated()) != Outcome::NOT_RUN) return o;
    ResumePoint resumeAt;
    bool resumed = false;
    if ((o = hasBlock_ ? checkOldFile(&resumeAt, &resumed) : predict()) != Outcome::NOT_RUN) {
      return o;
    }
    // A compressed program: what no pass has read (past End) is checked before any change.
    if (!checkUnreadFrames(*content_)) return ioFailed(IoFailure::READ, false);
    if (a_.dryRun_) return Outcome::WOULD_APPLY;
    if (hasBlock_ && !resumed && (o = beginJournal()) != Outcome::NOT_RUN) return o;
    progress(ProgressPhase::PATCHING, where_.bodyEnd - where_.bodyStart + blockBytes_);
    if ((o = apply(resumed ? &resumeAt : nullptr)) != Outcome::NOT_RUN) {
      cache_->drop();
      putHeldByteBack();
      return o;
    }
    progress(ProgressPhase::VERIFYING, checkedBytes_ + (hasBlock_ ? block_.newFile.length : 0));
    if ((o = checkResult()) != Outcome::NOT_RUN) return o;
    // 完成 promises the new file: it must survive a power cut from here on.
    if (!target_->sync()) return ioFailed(IoFailure::WRITE, true);
    // A journal that could not be removed is harmless: the next run finds the file patched.
    if (journal_) journal_->finish();
    patch_.reset();
    // The result was synced: an error the close reports cannot concern it any more.
    target_->close();
    return Outcome::APPLIED;
  }

 private:
  void progress(ProgressPhase phase, int64_t total) {
    if (meter_) meter_->phase(phase, total);
  }

  // Reports a failed operation on the target or the patch file.
  Outcome ioFailed(IoFailure failure, bool onTarget) {
    // A compressed program whose frame fails its checks is damaged, not unreadable.
    if (!onTarget && patch_ && content_ && containerDamaged(*content_)) return damaged();
    if (failure == IoFailure::OUT_OF_MEMORY) {
      a_.reportError("ERROR: out of memory\n\n");
      return Outcome::OUT_OF_MEMORY;
    }
    if (onTarget && failure == IoFailure::WRITE) {
      a_.reportError("ERROR: write file %s failed\n\n", a_.targetPath_);
      return Outcome::WRITE_FAILED;
    }
    a_.reportError("ERROR: read file %s failed\n\n", onTarget ? a_.targetPath_ : a_.patchPath_);
    return Outcome::READ_FAILED;
  }

  Outcome readerFailed(const PatchReader& reader, const Command& cmd) {
    switch (reader.status()) {
      case PatchReader::Status::UNKNOWN_OPCODE:
        a_.reportError("ERROR: unknown patch command %02X\n\n", unsigned(cmd.opcode));
        return Outcome::UNKNOWN_COMMAND;
      case PatchReader::Status::READ_FAILED:
        return ioFailed(IoFailure::READ, false);
      case PatchReader::Status::OUT_OF_MEMORY:
        return ioFailed(IoFailure::OUT_OF_MEMORY, false);
      default:
        return damaged();
    }
  }

  Outcome damaged() {
    a_.reportError("ERROR: damaged patch file %s\n\n", a_.patchPath_);
    return Outcome::DAMAGED;
  }

  Outcome mismatch() {
    a_.reportError("ERROR: %s does not match this patch\n\n", a_.targetPath_);
    return Outcome::MISMATCH;
  }

  // Whether the target's bytes in a Check region have the record's digest; a region reaching
  // past the end of the target cannot hold the patched content.
  bool regionMatches(const Command& check, int64_t targetLength, bool* matches,
                     IoFailure* failure) {
    *matches = false;
    if (check.checkOffset() < 0 || check.checkLength() > targetLength || check.checkOffset() > targetLength - check.checkLength()) return true;
    Sha256 hash;
    int64_t hashed = 0;
    if (!hashFileRange(*target_, check.checkOffset(), check.checkLength(), hash, &hashed, failure)) return false;
    *matches = hashed == check.checkLength() && hash.finish() == check.digest;
    return true;
  }

  // The head Check records decide whether the target is already patched. Leaves startPosition_
  // where the apply phase starts: after the bytes read for the first record that did not match.
  Outcome verify(bool* allMatch) {
    PatchReader reader(*patch_, where_);
    Command cmd;
    if (!reader.rewind()) return ioFailed(IoFailure::READ, false);
    if (!reader.nextOpcode(&cmd.opcode)) return readerFailed(reader, cmd);
    if (cmd.opcode != CMD_CHECK) return Outcome::NOT_RUN;
    while (cmd.opcode == CMD_CHECK) {
      if (!reader.checkOperands(&cmd)) return readerFailed(reader, cmd);
      bool matches = false;
      IoFailure failure = IoFailure::NONE;
      if (!regionMatches(cmd, initialLength_, &matches, &failure)) return ioFailed(failure, true);
      // Also where a run that finds every head Check matching but is not patched starts.
      startPosition_ = cmd.checkOffset() < 0 ? 0 : positionAfterCheckRead(cmd.checkOffset(), cmd.checkLength(), initialLength_);
      if (!matches) return Outcome::NOT_RUN;
      if (!reader.nextOpcode(&cmd.opcode)) return readerFailed(reader, cmd);
    }
    *allMatch = true;
    return Outcome::NOT_RUN;
  }

  // Reads the whole body once without touching the target: every command must be whole and
  // every operand inside the data model. Collects the head Check records and, for the
  // prediction, where the chunks of block commands start.
  Outcome validate() {
    PatchReader reader(*patch_, where_);
    if (!reader.rewind()) return ioFailed(IoFailure::READ, false);
    TargetModel model{startPosition_, initialLength_};
    // The prediction and the held byte serve a patch without the block only.
    const bool predicting = !hasBlock_;
    if (predicting) prediction_.noteStart(reader.position(), model);
    bool inHead = true;
    Command cmd;  // outside the loop: clearing a whole Command costs more than decoding one
    const uint8_t* data = nullptr;
    for (size_t index = 0;; ++index) {
      // Every byte is read, the literals too, but none is copied.
      if (!reader.nextInPlace(&cmd, &data)) return readerFailed(reader, cmd);
      if (cmd.opcode != CMD_CHECK) inHead = false;
      if (cmd.opcode == CMD_END) break;
      if (inHead) {
        headChecks_.push_back(cmd);
        checkedBytes_ += cmd.checkLength();
      }
      if (cmd.opcode == CMD_MOVE || cmd.opcode == CMD_FILL)
        blockBytes_ += std::max<int64_t>(0, cmd.opcode == CMD_MOVE ? cmd.moveLength() : cmd.fillLength());
      const int64_t lengthBefore = model.length;
      int64_t at = 0;
      if (!model.step(cmd, &at)) return damaged();
      noteJournalRoom(cmd, model);
      if (!predicting) continue;
      if (cmd.opcode == CMD_MOVE || cmd.opcode == CMD_RESIZE) {
        prediction_.noteBlock(reader.position(), model);
      }
      if (inHead) {
        held_.addRegion(cmd.checkOffset(), cmd.checkLength());
      } else {
        held_.note(index, cmd, at, lengthBefore, model.length);
      }
    }
    finalLength_ = model.length;
    // The block follows End directly (that this body makes the new file's length of the old
    // file is checked once the target is known to be the old file).
    if (hasBlock_ && reader.position() != block_.start) return damaged();
    // With the block the new-file check after End catches a half-patched file.
    holding_ = !hasBlock_ && held_.choose();
    return Outcome::NOT_RUN;
  }

  // The validating pass for the target verify() found: the early pass of readBlock when it
  // guessed that target right, else a pass now.
  Outcome validated() {
    Speculation& s = speculation_;
    if (!s.ran) return validate();
    s.ran = false;
    const bool guessed = s.start.position == startPosition_ && s.start.length == initialLength_;
    // A patch file that could not be read fails the run whatever the target is.
    const bool readFailed =
        s.outcome == Outcome::READ_FAILED || s.outcome == Outcome::OUT_OF_MEMORY;
    if (guessed || readFailed) {
      for (Message& m : s.messages) a_.messages_.push_back(std::move(m));
      return s.outcome;
    }
    // What the early pass collected is set back, to be collected again.
    headChecks_.clear();
    checkedBytes_ = blockBytes_ = largestLength_ = undoCapacity_ = finalLength_ = 0;
    return validate();
  }

  // The validating pass, early: beside the patch digest, which is still being computed, for the
  // target the run finds if it is the old file. Its messages wait in speculation_ for validated().
  void validateEarly() {
    Speculation& s = speculation_;
    s.start = TargetModel{0, block_.oldFile.length};
    // Where verify() leaves the old file: after the first head Check region, which must not
    // match it yet.
    PatchReader first(*patch_, where_);
    Command cmd;
    const bool read = first.rewind() && first.nextOpcode(&cmd.opcode) &&
                      (cmd.opcode != CMD_CHECK || first.checkOperands(&cmd));
    if (read && cmd.opcode == CMD_CHECK && cmd.checkOffset() >= 0) {
      s.start.position = positionAfterCheckRead(cmd.checkOffset(), cmd.checkLength(), s.start.length);
    }
    std::vector<Message> before;
    before.swap(a_.messages_);
    const int64_t startPosition = startPosition_, initialLength = initialLength_;
    startPosition_ = s.start.position;
    initialLength_ = s.start.length;
    // A body cut short there is the pass's to find; a failed read fails the run like the pass's.
    const bool readFailed = !read && (first.status() == PatchReader::Status::READ_FAILED ||
                                      first.status() == PatchReader::Status::OUT_OF_MEMORY);
    s.outcome = readFailed ? readerFailed(first, cmd) : validate();
    startPosition_ = startPosition;
    initialLength_ = initialLength;
    s.messages.swap(a_.messages_);
    a_.messages_.swap(before);
    s.ran = true;
  }

  // Refuses a target whose head Check regions would not hold the patched content afterwards.
  Outcome predict() {
    if (headChecks_.empty()) return Outcome::NOT_RUN;
    for (const Command& c : headChecks_) {
      if (c.checkOffset() + c.checkLength() > finalLength_) return mismatch();
      prediction_.addRegion(c.checkOffset(), c.checkLength());
    }
    IoFailure failure = IoFailure::NONE;
    if (!prediction_.resolve(*patch_, where_, literalBuffer, &failure)) {
      return ioFailed(failure, false);
    }
    for (const Command& c : headChecks_) {
      Digest d;
      bool onTarget = false;
      if (!prediction_.predictDigest(*target_, *patch_, c.checkOffset(), c.checkLength(), &d, &onTarget, &failure)) {
        return ioFailed(failure, onTarget);
      }
      if (d != c.digest) return mismatch();
    }
    return Outcome::NOT_RUN;
  }

  // From the start, or from where the journal's record puts a resumed run.
  Outcome apply(const ResumePoint* from) {
    PatchReader reader(*patch_, where_);
    if (!reader.rewind()) return ioFailed(IoFailure::READ, false);
    if (from && !reader.seekTo(where_.bodyStart + from->bodyOffset)) {
      return ioFailed(IoFailure::READ, false);
    }
    // Gathers the Writes and the Move destinations, and serves the Moves' reads: the journal's
    // driver and the block commands reach it through target_ (the progress meter, if any, in
    // front of it), which keeps them coherent with what it holds.
    TargetCache& writes = *cache_;
    IoFailure noMemory = IoFailure::NONE;
    if (!writes.start(&noMemory)) return ioFailed(noMemory, true);
    // One working buffer for every Move and Fill of the run.
    Buffer work = allocateBuffer(CHUNK_SIZE, &noMemory);
    if (!work) return ioFailed(noMemory, true);
    TargetModel model = from ? from->model : TargetModel{startPosition_, initialLength_};
    Command cmd;  // outside the loop: clearing a whole Command costs more than decoding one
    const uint8_t* data = nullptr;  // a Write's bytes, where the reader holds them
    for (size_t index = 0;; ++index) {
      if (!reader.nextInPlace(&cmd, &data)) return readerFailed(reader, cmd);
      const TargetModel before = model;
      int64_t at = 0;
      if (!model.step(cmd, &at)) return damaged();  // the patch file changed since validation
      IoFailure failure = IoFailure::NONE;
      bool ok = true;
      if (holding_ && index == held_.before() && cmd.opcode != CMD_END) {
        // The held byte reaches the file after everything before it and before anything after.
        if (!writes.flush(&failure) || !holdBack(&failure) || !writes.flush(&failure)) {
          return ioFailed(writes.failureOr(failure), true);
        }
        redoable_ = held_.beforeFirstChange();
      }
      if (cmd.opcode == CMD_MOVE) redoable_ = false;
      if (cmd.isWrite()) {
        ok = protectIfNeeded(cmd, before, &failure) && writes.write(at, data, cmd.count, &failure);
      } else if (cmd.opcode != CMD_CHECK) {
        ok = protectIfNeeded(cmd, before, &failure);
        if (meter_) meter_->blockCommand(true);
        if (ok && cmd.opcode == CMD_MOVE) {
          ok = journal_ ? journal_->move(cmd, before, work.get(), &failure)
                        : moveBlock(*target_, work.get(), cmd.moveSource(), cmd.moveDestination(), cmd.moveLength(), &failure);
        }
        if (ok && cmd.opcode == CMD_FILL) {
          ok = fillBlock(*target_, work.get(), cmd.fillOffset(), cmd.fillLength(), cmd.value, &failure);
        }
        if (ok && cmd.opcode == CMD_RESIZE) ok = resizeTarget(*target_, cmd.newLength(), &failure);
        if (meter_) meter_->blockCommand(false);
      }
      if (!ok) return ioFailed(writes.failureOr(failure), true);
      if (cmd.opcode == CMD_END) break;
    }
    finalLength_ = model.length;  // a resumed run's validation walked from another length
    IoFailure failure = IoFailure::NONE;
    // Every command has run: only now may the held region match, and its byte goes last.
    if (heldBack_) {
      if (!writes.flush(&failure) || !writes.write(held_.position(), &heldValue_, 1, &failure)) {
        return ioFailed(writes.failureOr(failure), true);
      }
      heldBack_ = false;
    }
    if (!writes.finish(&failure)) return ioFailed(writes.failureOr(failure), true);
    return Outcome::NOT_RUN;
  }

  // Replaces the held byte, which holds its final value now, by a different one and keeps the
  // final value for the end of the apply phase.
  bool holdBack(IoFailure* failure) {
    size_t got = 0;
    if (!target_->readAt(held_.position(), &heldValue_, 1, &got)) {
      return *failure = IoFailure::READ, false;
    }
    if (got != 1) return true;  // cannot happen: the byte lies inside the target by then
    const uint8_t other = uint8_t(~heldValue_);
    if (!target_->writeAt(held_.position(), &other, 1)) return *failure = IoFailure::WRITE, false;
    heldBack_ = true;
    return true;
  }

  // Finds, checks and keeps the extension block, before anything of the target is read.
  Outcome readBlock() {
    switch (readExtensionBlock(*patch_, where_, &block_)) {
      case ExtensionStatus::NONE:
        return Outcome::NOT_RUN;
      case ExtensionStatus::DAMAGED:
        return damaged();
      case ExtensionStatus::READ_FAILED:
        return ioFailed(IoFailure::READ, false);
      case ExtensionStatus::FOUND:
        break;
    }
    hasBlock_ = true;
    // With the block, checking also reads the whole old file.
    progress(ProgressPhase::CHECKING, where_.bodyEnd - where_.bodyStart + block_.oldFile.length);
    // Hashed through the file itself, which the progress does not count: its bytes are the
    // body's, which the validating pass counts.
    PatchDigest digest{content_, where_.start, block_.start - where_.start};
    // A plain patch file can be read from two threads at once (file.h), a compressed view
    // cannot: there the digest is taken of the bytes the validating pass reads, so that the
    // frames are decoded once for both.
    Thread* thread = a_.container_.compressed ? nullptr : startThread(hashPatch, &digest);
    if (thread) {
      try {
        validateEarly();
      } catch (...) {  // out of memory: the thread uses digest, on this stack, until it returns
        joinThread(thread);
        throw;
      }
      joinThread(thread);
    } else {
      hashWhileValidating(&digest);
    }
    if (!digest.hashed) return ioFailed(digest.failure, false);
    if (digest.digest != block_.patchDigest) return damaged();
    prepareJournal();
    return Outcome::NOT_RUN;
  }

  // The patch digest of readBlock, computed on a thread of its own or on the calling one.
  struct PatchDigest {
    File* file;
    int64_t start, length;
    Digest digest{};
    bool hashed = false;
    IoFailure failure = IoFailure::NONE;
  };
  static void hashPatch(void* arg) {
    PatchDigest& d = *static_cast<PatchDigest*>(arg);
    d.hashed = hashRange(*d.file, d.start, d.length, &d.digest, &d.failure);
  }

  // The compressed program's digest and validating pass in one reading of the body.
  void hashWhileValidating(PatchDigest* d) {
    auto hashing =
        std::make_unique<HashingFile>(std::move(patch_), *d->file, d->start, d->start + d->length);
    HashingFile* h = hashing.get();
    patch_ = std::move(hashing);
    // The header first: the pass starts at the body.
    if (h->readUpTo(where_.bodyStart, &d->failure)) {
      validateEarly();
      d->hashed = h->finish(&d->digest, &d->failure);
    }
    patch_ = h->release();
  }

  // Whether the target is exactly the file `pieces` describes.
  Outcome wholeFileIs(const FilePieces& pieces, bool* same) {
    IoFailure failure = IoFailure::NONE;
    if (!fileMatches(*target_, pieces, same, &failure)) return ioFailed(failure, true);
    return Outcome::NOT_RUN;
  }

  // Refuses, before any change, a target that is not exactly the old file, unless the journal
  // of a stopped run of this patch takes it back to a point of that run (*resumed, *point).
  Outcome checkOldFile(ResumePoint* point, bool* resumed) {
    if (meter_) meter_->countTargetReads();
    bool same = false;
    Outcome o = wholeFileIs(block_.oldFile, &same);
    if (o != Outcome::NOT_RUN) return o;
    if (same) return finalLength_ == block_.newFile.length ? Outcome::NOT_RUN : damaged();
    return a_.dryRun_ ? mismatch() : resumeJournal(point, resumed);
  }

  // After a failed apply that a rerun can redo whole (see held_byte.h), the held byte gets its
  // value back: the file then holds nothing that no command writes. Best effort: the run has
  // failed already.
  void putHeldByteBack() {
    if (heldBack_ && redoable_) heldBack_ = !target_->writeAt(held_.position(), &heldValue_, 1);
  }

  // The head Check regions must now hold exactly what the records say, and with the block the
  // whole file must be the new one. The target's length is the one the commands gave it.
  Outcome checkResult() {
    for (const Command& c : headChecks_) {
      bool matches = false;
      IoFailure failure = IoFailure::NONE;
      if (!regionMatches(c, finalLength_, &matches, &failure)) return ioFailed(failure, true);
      if (!matches) return mismatch();
    }
    if (hasBlock_) {
      bool same = false;
      Outcome o = wholeFileIs(block_.newFile, &same);
      if (o != Outcome::NOT_RUN) return o;
      if (!same) return mismatch();
    }
    return Outcome::NOT_RUN;
  }

  // ---- The resume journal (patches with the block only; see engine/resume/resume.h) ----

  JournalStore& journalStore() {
    return a_.journalStore_ ? *a_.journalStore_ : platformJournalStore();
  }

  // Once the block is known: the journal's name and the driver on the target.
  void prepareJournal() {
    journalPath_ = journalPath(a_.targetPath_, block_.patchDigest);
    journal_ = std::make_unique<ResumeDriver>(*target_, journalStore(), a_.resumeOptions_);
    cache_->setWriteBarrier(journal_.get());
  }

  // What the journal's room check needs of each command: the target's largest length and the
  // largest undo copy of a Move.
  void noteJournalRoom(const Command& cmd, const TargetModel& after) {
    if (after.length > largestLength_) largestLength_ = after.length;
    if (cmd.opcode == CMD_MOVE) {
      const int64_t undo = undoCapacityFor(cmd, a_.resumeOptions_.policy);
      if (undo > undoCapacity_) undoCapacity_ = undo;
    }
  }

  // Before the first change of a fresh apply: the disk must hold the growth and the journal,
  // else "write failed" with the target untouched; a journal that cannot be made beside the
  // file fails the run untouched too, since a stop without one would leave a file no rerun
  // finishes.
  Outcome beginJournal() {
    const int64_t growth = largestLength_ > initialLength_ ? largestLength_ - initialLength_ : 0;
    const int64_t logCapacity = journal_->logCapacityFor(largestLength_);
    const int64_t room = ResumeDriver::journalSize(undoCapacity_, logCapacity, largestLength_);
    const int64_t need = growth > INT64_MAX - room ? INT64_MAX : growth + room;
    int64_t free = 0;
    // Where the free space cannot be told, the journal's own reservation still is a check.
    if (freeSpace(a_.targetPath_, &free) && free < need) return ioFailed(IoFailure::WRITE, true);
    const ResumeDriver::Start started =
        journal_->begin(journalPath_.c_str(), block_.patchDigest, where_.bodyStart,
                        TargetModel{startPosition_, initialLength_}, undoCapacity_, logCapacity,
                        largestLength_);
    if (started == ResumeDriver::Start::NO_ROOM) return ioFailed(IoFailure::WRITE, true);
    if (started == ResumeDriver::Start::TARGET_FAILED) {
      return ioFailed(journal_->startFailure(), true);
    }
    if (started == ResumeDriver::Start::CREATE_FAILED) {
      a_.reportError("ERROR: open file %s failed\n\n", journalPath_.c_str());
      return Outcome::OPEN_FAILED;
    }
    return Outcome::NOT_RUN;
  }

  // A target that is not the old file: the journal of a stopped run, if one is there and holds
  // up against the patch, sets it back to its newest record. Without one: "does not match",
  // untouched.
  Outcome resumeJournal(ResumePoint* point, bool* resumed) {
    PatchReader reader(*patch_, where_);
    IoFailure failure = IoFailure::NONE;
    switch (resumeAdmitted(*journal_, *target_, journalPath_.c_str(), block_.patchDigest,
                           block_.oldFile.length, reader, where_.bodyStart, point, &failure)) {
      case ResumeDriver::Resume::RESUMED:
        *resumed = true;
        return Outcome::NOT_RUN;
      case ResumeDriver::Resume::NOT_FOUND:
        return mismatch();
      case ResumeDriver::Resume::FAILED:
        break;
    }
    return ioFailed(failure, true);
  }

  // Keeps re-executing from the newest record safe before cmd writes bytes read since it.
  bool protectIfNeeded(const Command& cmd, const TargetModel& before, IoFailure* failure) {
    return !journal_ || journal_->beforeCommand(cmd, before, failure);
  }

  // A run that finds the file patched makes it durable (a stopped run may have left the new
  // content unsynced) and then removes a journal a stopped run left. False: the sync failed.
  bool settleAlreadyPatched() {
    if (a_.dryRun_) return true;
    if (!hasBlock_) return target_->sync();
    return ResumeDriver::discard(journalStore(), journalPath_.c_str(), *target_);
  }

  PatchApplier& a_;
  std::unique_ptr<TargetLock> lock_;      // released after the target is closed
  std::unique_ptr<ProgressMeter> meter_;  // outlives the files it wraps
  std::unique_ptr<File> target_;
  TargetCache* cache_ = nullptr;  // target_ itself
  std::unique_ptr<File> patch_;
  File* content_ = nullptr;  // what patch_ reads through: the file, or a compressed view
  std::unique_ptr<ResumeDriver> journal_;  // with the block; closes before the target
  PathName journalPath_;
  int64_t largestLength_ = 0;
  int64_t undoCapacity_ = 0;
  PatchLocation where_;
  int64_t initialLength_ = 0;
  int64_t startPosition_ = 0;
  int64_t finalLength_ = 0;
  int64_t blockBytes_ = 0, checkedBytes_ = 0;  // for the progress: moved and filled, re-hashed
  std::vector<Command> headChecks_;
  Prediction prediction_;
  HeldByte held_;
  bool holding_ = false;   // a byte was chosen to hold back
  bool heldBack_ = false;  // it holds a wrong value until the end of the apply phase
  uint8_t heldValue_ = 0;
  bool redoable_ = false;  // everything since the hold a rerun can do again (no Move has run)
  bool hasBlock_ = false;
  ExtensionBlock block_;
  // The validating pass that readBlock ran beside the patch digest, and what it found.
  struct Speculation {
    bool ran = false;
    TargetModel start;  // the target it assumed
    Outcome outcome = Outcome::NOT_RUN;
    std::vector<Message> messages;
  } speculation_;
};

bool PatchApplier::run() {
  messages_.clear();
  try {
    Run r(*this);
    outcome_ = r.go();
  } catch (const std::bad_alloc&) {
    // The containers of the prediction are the only allocations that can grow with the patch;
    // they are gone by now, so the message has room.
    reportError("ERROR: out of memory\n\n");
    outcome_ = Outcome::OUT_OF_MEMORY;
  }
  return outcome_ == Outcome::APPLIED || outcome_ == Outcome::ALREADY_PATCHED ||
         outcome_ == Outcome::WOULD_APPLY;
}

}  // namespace selfpatch
