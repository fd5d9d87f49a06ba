// The validating pass, as a function of the target it assumes.
#include "engine/run/survey.h"

#include <algorithm>
#include <cstdint>

#include "engine/patch/patch_reader.h"

namespace selfpatch {
namespace {

// What a command adds to the figures: the head Checks and the bytes the progress counts, and
// what the journal's room check needs (the target's largest length, the largest undo copy of a
// Move). `after`: the target after the command.
void noteCommand(const Command& cmd, bool inHead, const TargetModel& after,
                 const MovePolicy& policy, Survey* s) {
  if (inHead) {
    s->headChecks.push_back(cmd);
    s->checkedBytes += cmd.checkLength();
  }
  if (cmd.isCopy() || cmd.opcode == CMD_FILL) {
    // Saturated: no-op Moves (onto themselves) may each be up to 2^63 - 1 long.
    const int64_t n = std::max<int64_t>(0, cmd.isCopy() ? cmd.moveLength() : cmd.fillLength());
    s->blockBytes = n > INT64_MAX - s->blockBytes ? INT64_MAX : s->blockBytes + n;
  }
  if (after.length > s->largestLength) s->largestLength = after.length;
  // A Diff runs in the steps of a Move (engine/resume/resume.h).
  if (cmd.isCopy()) {
    const int64_t undo = undoCapacityFor(cmd, policy);
    if (undo > s->undoCapacity) s->undoCapacity = undo;
  }
}

// What the index-th command tells the prediction (where the next chunk of block commands
// starts: `next`) and the held byte (a Write lands at `at`; the length was lengthBefore).
void notePrediction(const Command& cmd, size_t index, bool inHead, int64_t at, int64_t lengthBefore,
                    const TargetModel& after, int64_t next, Survey* s) {
  if (cmd.isCopy() || cmd.opcode == CMD_RESIZE) s->prediction.noteBlock(next, after);
  if (inHead) {
    s->held.addRegion(cmd.checkOffset(), cmd.checkLength());
  } else {
    s->held.note(index, cmd, at, lengthBefore, after.length);
  }
}

}  // namespace

Status survey(File& patch, const RunFiles& files, const TargetModel& start,
              const ExtensionBlock* block, const MovePolicy& policy, Survey* out) {
  Survey& s = *out;
  s.start = start;
  PatchReader reader(patch, files.where);
  if (!reader.rewind()) return files.patchFailed(IoFailure::READ);
  TargetModel model = start;
  // The prediction and the held byte serve a patch without the block only.
  const bool predicting = !block;
  if (predicting) s.prediction.noteStart(reader.position(), model);
  bool inHead = true;
  Command cmd;  // outside the loop: clearing a whole Command costs more than decoding one
  const uint8_t* data = nullptr;
  for (size_t index = 0;; ++index) {
    // Every byte is read, the literals too, but none is copied.
    if (!reader.nextInPlace(&cmd, &data)) return files.readerFailed(reader, cmd);
    if (cmd.opcode != CMD_CHECK) inHead = false;
    if (cmd.opcode == CMD_END) break;
    const int64_t lengthBefore = model.length;
    int64_t at = 0;
    if (!model.step(cmd, &at)) return damagedPatch();
    noteCommand(cmd, inHead, model, policy, out);
    if (predicting) {
      notePrediction(cmd, index, inHead, at, lengthBefore, model, reader.position(), out);
    }
  }
  s.finalLength = model.length;
  // The block follows End directly (that this body makes the new file's length of the old
  // file is checked once the target is known to be the old file).
  if (block && reader.position() != block->start) return damagedPatch();
  // With the block the new-file check after End catches a half-patched file.
  s.holding = predicting && s.held.choose();
  return Status();
}

}  // namespace selfpatch
