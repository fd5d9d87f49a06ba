// How each command moves the target's current position and changes its length, computed from
// the operands alone. The validating pass, the prediction and the apply phase share it, so the
// positions relative Writes start from are the same in all three.
#pragma once

#include <cstdint>

#include "engine/format/command.h"

namespace selfpatch {

struct TargetModel {
  int64_t position = 0;
  int64_t length = 0;

  // Advances over cmd. For a Write stores the absolute position it writes at in *writeAt (a
  // Diff's destination too).
  // False when an operand lies outside the data model (a negative offset, a relative Write
  // before byte 0, an end past 2^63 - 1); the model is then unchanged.
  bool step(const Command& cmd, int64_t* writeAt);
};

// Where a Move leaves the position, as moveBlock does; `before` when nothing is copied.
int64_t positionAfterMove(int64_t before, int64_t source, int64_t destination, int64_t length);

// Where the verification phase leaves the target after reading a Check region that did not
// match: after the bytes that could be read.
int64_t positionAfterCheckRead(int64_t offset, int64_t length, int64_t targetLength);

// Where the apply phase starts when this head Check is the first that does not match (the
// start of the target for an offset outside the data model).
inline int64_t startAfterCheck(const Command& check, int64_t targetLength) {
  return check.checkOffset() < 0
             ? 0
             : positionAfterCheckRead(check.checkOffset(), check.checkLength(), targetLength);
}

}  // namespace selfpatch
