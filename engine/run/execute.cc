// The command loop of the apply phase.
#include "engine/run/execute.h"

#include "engine/io/buffer.h"
#include "engine/patch/patch_reader.h"
#include "engine/patch/source_lookahead.h"
#include "engine/run/target_checks.h"
#include "engine/target/block_ops.h"

namespace selfpatch {
namespace {

// One apply phase: the loop and the held byte's state.
class Executor {
 public:
  Executor(RunFiles& files, const Survey& survey)
      : files_(files), writes_(*files.cache), target_(*files.target), survey_(survey) {}

  Result<int64_t> run(const ResumePoint* from);

  // After a failed apply that a rerun can redo whole (see held_byte.h), the held byte gets its
  // value back: the file then holds nothing that no command writes. Not where that would make
  // every head Check region match (the run got past all that writes them): a rerun would take
  // the half-done file for patched. Best effort: the run has failed already.
  void putHeldByteBack();

 private:
  // A failed change of the target, through the cache, which knows which of the file's calls failed.
  Failure failed(IoFailure failure) const {
    // The journal's planning reads the patch ahead: its failure is the patch's.
    if (files_.journal && files_.journal->patchReadFailed()) return files_.patchFailed(failure);
    return RunFiles::targetFailed(writes_.failureOr(failure));
  }
  // Holds the byte back before the index-th command when the survey chose it there.
  bool holdBefore(size_t index, const Command& cmd, IoFailure* failure);
  // Replaces the held byte, which holds its final value now, by a different one and keeps the
  // final value for the end of the apply phase.
  bool holdBack(IoFailure* failure);
  // Makes everything written to the target so far durable (WRITE in *failure when it cannot).
  bool syncTarget(IoFailure* failure);
  // Runs one command (the model `before` it; a Write's data and where it lands, a Diff's
  // differences).
  bool runCommand(const Command& cmd, const TargetModel& before, int64_t at, const uint8_t* data,
                  PatchDifferences& differences, uint8_t* work, IoFailure* failure);
  // Keeps re-executing from the newest record safe before cmd writes bytes read since it.
  bool protectIfNeeded(const Command& cmd, const TargetModel& before, IoFailure* failure) {
    ResumeDriver* journal = files_.journal.get();
    return !journal || journal->beforeCommand(cmd, before, failure);
  }

  RunFiles& files_;
  // Gathers the Writes and the Move destinations, and serves the Moves' reads: the journal's
  // driver and the block commands reach it through target_ (the progress meter, if any, in
  // front of it), which keeps them coherent with what it holds.
  TargetCache& writes_;
  File& target_;
  const Survey& survey_;
  bool heldBack_ = false;  // the held byte holds a wrong value until the end of the apply phase
  uint8_t heldValue_ = 0;
  bool redoable_ = false;  // everything since the hold a rerun can do again (no Move has run)
};

Result<int64_t> Executor::run(const ResumePoint* from) {
  PatchReader reader(*files_.patch, files_.where);
  if (!reader.rewind()) return files_.patchFailed(IoFailure::READ);
  if (from && !reader.seekTo(files_.where.bodyStart + from->bodyOffset)) {
    return files_.patchFailed(IoFailure::READ);
  }
  IoFailure noMemory = IoFailure::NONE;
  if (!writes_.start(&noMemory)) return RunFiles::targetFailed(noMemory);
  // One working buffer for every Move, Diff and Fill of the run.
  Buffer work = allocateBuffer(CHUNK_SIZE, &noMemory);
  if (!work) return RunFiles::targetFailed(noMemory);
  TargetModel model = from ? from->model : survey_.start;
  // The sources of the coming Moves are staged in the cache a batch at a time, read sorted
  // and in few reads.
  SourceLookahead lookahead(*files_.patch, files_.where);
  if (!lookahead.start()) return RunFiles::targetFailed(IoFailure::OUT_OF_MEMORY);
  int64_t stageAt = 0;  // where the apply's reader is when the next batch is worth staging
  Command cmd;          // outside the loop: clearing a whole Command costs more than decoding one
  const uint8_t* data = nullptr;  // a Write's bytes, where the reader holds them
  for (size_t index = 0;; ++index) {
    // A Diff's differences are read as it runs: the survey has read them all before.
    if (!reader.nextInPlace(&cmd, &data, false)) return files_.readerFailed(reader, cmd);
    if (cmd.at >= stageAt && lookahead.active()) {
      if (!lookahead.collect(cmd.at, &stageAt)) return files_.readerFailed(lookahead.reader(), cmd);
      if (!writes_.stage(lookahead.ranges(), lookahead.count())) return failed(IoFailure::READ);
    }
    const TargetModel before = model;
    int64_t at = 0;
    if (!model.step(cmd, &at)) return damagedPatch();  // the patch file changed since the survey
    IoFailure failure = IoFailure::NONE;
    if (!holdBefore(index, cmd, &failure)) return failed(failure);
    if (cmd.isCopy()) redoable_ = false;
    PatchDifferences differences(reader, cmd);
    if (!runCommand(cmd, before, at, data, differences, work.get(), &failure)) {
      return differences.failed() ? files_.readerFailed(reader, cmd) : failed(failure);
    }
    if (cmd.opcode == CMD_END) break;
  }
  IoFailure failure = IoFailure::NONE;
  // Every command has run: only now may the held region match, and its byte goes last.
  // A power cut keeps the unsynced writes in any order: the final value goes only over a
  // synced file, so that it cannot reach the disk without the rest.
  if (heldBack_) {
    if (!writes_.flush(&failure) || !syncTarget(&failure) ||
        !writes_.write(survey_.held.position(), &heldValue_, 1, &failure)) {
      return failed(failure);
    }
    heldBack_ = false;
  }
  if (!writes_.finish(&failure)) return failed(failure);
  // A resumed run's survey walked from another length.
  return model.length;
}

bool Executor::holdBefore(size_t index, const Command& cmd, IoFailure* failure) {
  if (!survey_.holding || index != survey_.held.before() || cmd.opcode == CMD_END) return true;
  // The held byte reaches the disk after everything before it and before anything after: a
  // sync on each side, since a power cut keeps or drops unsynced writes in any order. The
  // first is needless when nothing was changed before.
  const bool changedBefore = !survey_.held.beforeFirstChange();
  if (!writes_.flush(failure) || (changedBefore && !syncTarget(failure)) || !holdBack(failure) ||
      !syncTarget(failure)) {
    return false;
  }
  redoable_ = !changedBefore;
  return true;
}

bool Executor::syncTarget(IoFailure* failure) {
  return target_.sync() || (*failure = IoFailure::WRITE, false);
}

// The target as it would read with the held byte back.
class HeldValueBack final : public FileLayer {
 public:
  HeldValueBack(File& target, int64_t position, uint8_t value)
      : FileLayer(target), position_(position), value_(value) {}
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    if (!FileLayer::readAt(offset, buf, n, got)) return false;
    if (position_ >= offset && position_ - offset < int64_t(*got)) {
      static_cast<uint8_t*>(buf)[position_ - offset] = value_;
    }
    return true;
  }

 private:
  int64_t position_;
  uint8_t value_;
};

void Executor::putHeldByteBack() {
  if (!heldBack_ || !redoable_) return;
  // What the run wrote goes to the disk first, so that a power cut cannot keep the byte back
  // without it.
  int64_t length = 0;
  if (!target_.sync() || !target_.length(&length)) return;
  HeldValueBack back(target_, survey_.held.position(), heldValue_);
  const Status matched = checkResult(back, *files_.env, survey_.headChecks, length, nullptr);
  if (matched.ok() || matched.failure().kind != Failure::Kind::MISMATCH) return;
  heldBack_ = !target_.writeAt(survey_.held.position(), &heldValue_, 1);
}

bool Executor::holdBack(IoFailure* failure) {
  size_t got = 0;
  if (!target_.readAt(survey_.held.position(), &heldValue_, 1, &got)) {
    return *failure = IoFailure::READ, false;
  }
  if (got != 1) return true;  // cannot happen: the byte lies inside the target by then
  const uint8_t other = uint8_t(~heldValue_);
  if (!target_.writeAt(survey_.held.position(), &other, 1)) {
    return *failure = IoFailure::WRITE, false;
  }
  heldBack_ = true;
  return true;
}

bool Executor::runCommand(const Command& cmd, const TargetModel& before, int64_t at,
                          const uint8_t* data, PatchDifferences& differences, uint8_t* work,
                          IoFailure* failure) {
  if (cmd.isWrite()) {
    return protectIfNeeded(cmd, before, failure) && writes_.write(at, data, cmd.count, failure);
  }
  if (cmd.opcode == CMD_CHECK) return true;
  // The block commands, and End, which changes nothing but is shown to the journal as they are.
  bool ok = protectIfNeeded(cmd, before, failure);
  ProgressMeter* meter = files_.meter.get();
  if (meter) meter->blockCommand(true);
  if (ok && cmd.opcode == CMD_MOVE) {
    ok = files_.journal ? files_.journal->move(cmd, before, work, failure)
                        : moveBlock(target_, work, cmd.moveSource(), cmd.moveDestination(),
                                    cmd.moveLength(), failure);
  }
  if (ok && cmd.opcode == CMD_DIFF) {
    ok = files_.journal ? files_.journal->move(cmd, before, work, failure, &differences)
                        : diffBlock(target_, work, differences, 0, cmd.moveSource(),
                                    cmd.moveDestination(), cmd.moveLength(), failure);
  }
  if (ok && cmd.opcode == CMD_FILL) {
    ok = fillBlock(target_, work, cmd.fillOffset(), cmd.fillLength(), cmd.value, failure);
  }
  if (ok && cmd.opcode == CMD_RESIZE) ok = resizeTarget(target_, cmd.newLength(), failure);
  if (meter) meter->blockCommand(false);
  return ok;
}

}  // namespace

Result<int64_t> execute(RunFiles& files, const Survey& survey, const ResumePoint* from) {
  files.progress(ProgressPhase::PATCHING, files.bodyLength() + survey.blockBytes);
  Executor executor(files, survey);
  Result<int64_t> finalLength = executor.run(from);
  if (!finalLength.ok()) {
    files.cache->drop();
    executor.putHeldByteBack();
  }
  return finalLength;
}

}  // namespace selfpatch
