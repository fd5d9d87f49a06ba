#include "engine/patch_applier.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "engine/block_ops.h"
#include "engine/digest.h"
#include "engine/held_byte.h"
#include "engine/patch_reader.h"
#include "engine/prediction.h"
#include "engine/target_model.h"
#include "engine/write_buffer.h"

namespace selfpatch {
namespace {

// Every Write of the process goes through this one buffer: no allocation per command.
uint8_t literalBuffer[LITERAL_BUFFER_SIZE];

using Outcome = PatchApplier::Outcome;

}  // namespace

void reportError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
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
    target_ = a_.openReporting(a_.targetPath_, a_.dryRun_ ? "rb" : "rb+");
    if (!target_) return Outcome::OPEN_FAILED;
    patch_ = a_.openReporting(a_.patchPath_, "rb");
    if (!patch_) return Outcome::OPEN_FAILED;
    // A compressed program: from here on patch_ reads the raw patch its container holds.
    switch (openPatchContent(&patch_, &a_.container_)) {
      case ContainerStatus::DAMAGED:
        return damaged();
      case ContainerStatus::READ_FAILED:
        return ioFailed(IoFailure::READ, false);
      case ContainerStatus::OUT_OF_MEMORY:
        return ioFailed(IoFailure::OUT_OF_MEMORY, false);
      default:
        break;
    }
    if (!locatePatch(*patch_, &where_, &a_.header_)) return ioFailed(IoFailure::READ, false);
    if (a_.header_.magic != PATCH_MAGIC) {
      reportError("ERROR: not support patch file %s\n\n", a_.patchPath_);
      return Outcome::UNSUPPORTED;
    }
    a_.packedVersion_ = packedVersion(a_.header_);
    if (a_.packedVersion_ > PATCH_VERSION_MAX) {
      reportError("ERROR: not support patch file version %hhu.%hhu.%hhu\n\n", a_.header_.major,
                  a_.header_.minor, a_.header_.revision);
      return Outcome::UNSUPPORTED;
    }
    if (!target_->seekEnd(&initialLength_)) return ioFailed(IoFailure::WRITE, true);

    bool allMatch = false;
    Outcome o = verify(&allMatch);
    if (o != Outcome::NOT_RUN) return o;
    if (allMatch) {
      reportError("ERROR: %s was already patched\n\n", a_.targetPath_);
      return Outcome::ALREADY_PATCHED;
    }
    if ((o = validate()) != Outcome::NOT_RUN) return o;
    if ((o = predict()) != Outcome::NOT_RUN) return o;
    // A compressed program: what no pass has read (past End) is checked before any change.
    if (!checkUnreadFrames(*patch_)) return ioFailed(IoFailure::READ, false);
    if (a_.dryRun_) return Outcome::WOULD_APPLY;
    if ((o = apply()) != Outcome::NOT_RUN) return o;
    if ((o = checkResult()) != Outcome::NOT_RUN) return o;
    patch_.reset();
    File* target = target_.get();
    if (!target->close()) return ioFailed(IoFailure::WRITE, true);
    return Outcome::APPLIED;
  }

 private:
  // Reports a failed operation on the target or the patch file.
  Outcome ioFailed(IoFailure failure, bool onTarget) {
    // A compressed program whose frame fails its checks is damaged, not unreadable.
    if (!onTarget && patch_ && containerDamaged(*patch_)) return damaged();
    if (failure == IoFailure::OUT_OF_MEMORY) {
      reportError("ERROR: out of memory\n\n");
      return Outcome::OUT_OF_MEMORY;
    }
    if (onTarget && failure == IoFailure::WRITE) {
      reportError("ERROR: write file %s failed\n\n", a_.targetPath_);
      return Outcome::WRITE_FAILED;
    }
    reportError("ERROR: read file %s failed\n\n", onTarget ? a_.targetPath_ : a_.patchPath_);
    return Outcome::READ_FAILED;
  }

  Outcome readerFailed(const PatchReader& reader, const Command& cmd) {
    switch (reader.status()) {
      case PatchReader::Status::UNKNOWN_OPCODE:
        reportError("ERROR: unknown patch command %02hhX\n\n", cmd.opcode);
        return Outcome::UNKNOWN_COMMAND;
      case PatchReader::Status::READ_FAILED:
        return ioFailed(IoFailure::READ, false);
      default:
        return damaged();
    }
  }

  Outcome damaged() {
    reportError("ERROR: damaged patch file %s\n\n", a_.patchPath_);
    return Outcome::DAMAGED;
  }

  Outcome mismatch() {
    reportError("ERROR: %s does not match this patch\n\n", a_.targetPath_);
    return Outcome::MISMATCH;
  }

  // Whether the target's bytes in a Check region have the record's digest; a region reaching
  // past the end of the target cannot hold the patched content.
  bool regionMatches(const Command& check, int64_t targetLength, bool* matches,
                     IoFailure* failure) {
    *matches = false;
    if (check.a < 0 || check.b > targetLength || check.a > targetLength - check.b) return true;
    Sha256 hash;
    int64_t hashed = 0;
    if (!hashFileRange(*target_, check.a, check.b, hash, &hashed, failure)) return false;
    *matches = hashed == check.b && hash.finish() == check.digest;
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
      if (!matches) {
        startPosition_ = cmd.a < 0 ? 0 : positionAfterCheckRead(cmd.a, cmd.b, initialLength_);
        return Outcome::NOT_RUN;
      }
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
    prediction_.noteStart(reader.position(), model);
    bool inHead = true;
    for (size_t index = 0;; ++index) {
      Command cmd;
      if (!reader.next(&cmd, literalBuffer)) return readerFailed(reader, cmd);
      if (cmd.opcode != CMD_CHECK) inHead = false;
      if (cmd.opcode == CMD_END) break;
      if (inHead) headChecks_.push_back(cmd);
      const int64_t lengthBefore = model.length;
      int64_t at = 0;
      if (!model.step(cmd, &at)) return damaged();
      if (cmd.opcode == CMD_MOVE || cmd.opcode == CMD_RESIZE) {
        prediction_.noteBlock(reader.position(), model);
      }
      if (inHead) {
        held_.addRegion(cmd.a, cmd.b);
      } else {
        held_.note(index, cmd, at, lengthBefore, model.length);
      }
    }
    finalLength_ = model.length;
    holding_ = held_.choose();
    return Outcome::NOT_RUN;
  }

  // Refuses a target whose head Check regions would not hold the patched content afterwards.
  Outcome predict() {
    if (headChecks_.empty()) return Outcome::NOT_RUN;
    for (const Command& c : headChecks_) {
      if (c.a + c.b > finalLength_) return mismatch();
      prediction_.addRegion(c.a, c.b);
    }
    IoFailure failure = IoFailure::NONE;
    if (!prediction_.resolve(*patch_, where_, literalBuffer, &failure)) {
      return ioFailed(failure, false);
    }
    for (const Command& c : headChecks_) {
      Digest d;
      bool onTarget = false;
      if (!prediction_.predictDigest(*target_, *patch_, c.a, c.b, &d, &onTarget, &failure)) {
        return ioFailed(failure, onTarget);
      }
      if (d != c.digest) return mismatch();
    }
    return Outcome::NOT_RUN;
  }

  Outcome apply() {
    PatchReader reader(*patch_, where_);
    if (!reader.rewind()) return ioFailed(IoFailure::READ, false);
    WriteBuffer writes(*target_);
    if (!writes.allocate()) return ioFailed(IoFailure::OUT_OF_MEMORY, true);
    TargetModel model{startPosition_, initialLength_};
    for (size_t index = 0;; ++index) {
      Command cmd;
      if (!reader.next(&cmd, literalBuffer)) return readerFailed(reader, cmd);
      int64_t at = 0;
      if (!model.step(cmd, &at)) return damaged();  // the patch file changed since validation
      IoFailure failure = IoFailure::NONE;
      bool ok = true;
      if (holding_ && index == held_.before() && cmd.opcode != CMD_END) {
        if (!writes.flush(&failure) || !holdBack(&failure)) return ioFailed(failure, true);
      }
      if (cmd.isWrite()) {
        ok = writes.write(at, literalBuffer, cmd.count, &failure);
      } else if (cmd.opcode != CMD_CHECK) {
        ok = writes.flush(&failure);
        if (ok && cmd.opcode == CMD_MOVE) ok = moveBlock(*target_, cmd.a, cmd.b, cmd.c, &failure);
        if (ok && cmd.opcode == CMD_FILL) {
          ok = fillBlock(*target_, cmd.a, cmd.b, cmd.value, &failure);
        }
        if (ok && cmd.opcode == CMD_RESIZE) ok = resizeTarget(*target_, cmd.a, &failure);
      }
      if (!ok) return ioFailed(failure, true);
      if (cmd.opcode == CMD_END) break;
    }
    // Every command has run: only now may the held region match.
    if (heldBack_ && (!target_->seek(held_.position()) || !target_->write(&heldValue_, 1))) {
      return ioFailed(IoFailure::WRITE, true);
    }
    if (!target_->flush()) return ioFailed(IoFailure::WRITE, true);
    return Outcome::NOT_RUN;
  }

  // Replaces the held byte, which holds its final value now, by a different one and keeps the
  // final value for the end of the apply phase.
  bool holdBack(IoFailure* failure) {
    size_t got = 0;
    if (!target_->seek(held_.position())) return *failure = IoFailure::WRITE, false;
    if (!target_->read(&heldValue_, 1, &got)) return *failure = IoFailure::READ, false;
    if (got != 1) return true;  // cannot happen: the byte lies inside the target by then
    const uint8_t other = uint8_t(~heldValue_);
    if (!target_->seek(held_.position()) || !target_->write(&other, 1)) {
      return *failure = IoFailure::WRITE, false;
    }
    heldBack_ = true;
    return true;
  }

  // The head Check regions must now hold exactly what the records say.
  Outcome checkResult() {
    int64_t length = 0;
    if (!target_->seekEnd(&length)) return ioFailed(IoFailure::WRITE, true);
    for (const Command& c : headChecks_) {
      bool matches = false;
      IoFailure failure = IoFailure::NONE;
      if (!regionMatches(c, length, &matches, &failure)) return ioFailed(failure, true);
      if (!matches) return mismatch();
    }
    return Outcome::NOT_RUN;
  }

  PatchApplier& a_;
  std::unique_ptr<File> target_;
  std::unique_ptr<File> patch_;
  PatchLocation where_;
  int64_t initialLength_ = 0;
  int64_t startPosition_ = 0;
  int64_t finalLength_ = 0;
  std::vector<Command> headChecks_;
  Prediction prediction_;
  HeldByte held_;
  bool holding_ = false;   // a byte was chosen to hold back
  bool heldBack_ = false;  // it holds a wrong value until the end of the apply phase
  uint8_t heldValue_ = 0;
};

bool PatchApplier::run() {
  try {
    Run r(*this);
    outcome_ = r.go();
  } catch (const std::bad_alloc&) {
    // The containers of the prediction are the only allocations that can grow with the patch.
    reportError("ERROR: out of memory\n\n");
    outcome_ = Outcome::OUT_OF_MEMORY;
  }
  return outcome_ == Outcome::APPLIED || outcome_ == Outcome::ALREADY_PATCHED ||
         outcome_ == Outcome::WOULD_APPLY;
}

}  // namespace selfpatch
