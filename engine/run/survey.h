// The validating pass of a run: the whole body read once, without touching the target, for a
// target that starts at a given point, yielding what the later steps need to know of the body.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/command.h"
#include "engine/format/extension_block.h"
#include "engine/format/target_model.h"
#include "engine/io/file.h"
#include "engine/outcome.h"
#include "engine/resume/resume_plan.h"
#include "engine/run/run_files.h"
#include "engine/verify/held_byte.h"
#include "engine/verify/prediction.h"

namespace selfpatch {

// What the pass learned of the body, for its start point.
struct Survey {
  TargetModel start;                // the target it walked from
  std::vector<Command> headChecks;  // the Check records before any other command
  int64_t checkedBytes = 0;         // their regions' bytes, hashed again after End (progress)
  int64_t blockBytes = 0;           // bytes Moves and Fills write (progress)
  int64_t finalLength = 0;          // the target's length after End
  // For the journal's room: the target's largest length and the largest undo copy of a Move.
  int64_t largestLength = 0;
  int64_t undoCapacity = 0;
  // Without the block only: where the chunks of block commands start, for the prediction, and
  // the byte held back until the end of the apply phase (holding: one was chosen).
  Prediction prediction;
  HeldByte held;
  bool holding = false;
};

// Reads the body through `patch` (a layer in front of files.content, or it) from the first
// command to End: every command must be whole and every operand inside the data model for a
// target at `start`; with the block (null without) the block must follow End directly. `policy`
// sizes a Move's undo copy. What it learned goes to *out, which must be a fresh Survey, in place:
// a Survey is too large to hand on by value in the Windows program. A failure is the first met;
// *out then holds what was learned before it. Nothing is written.
Status survey(File& patch, const RunFiles& files, const TargetModel& start,
              const ExtensionBlock* block, const MovePolicy& policy, Survey* out);

}  // namespace selfpatch
