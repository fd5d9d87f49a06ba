/*
 * Tracks position and length through a patch by arithmetic alone, without touching a file. Each
 * command's operands are checked before the model changes, and Writes are handled after the
 * switch, where every other opcode falls through. State carries from one command to the next, so
 * commands must be stepped in patch order for relative Writes to resolve correctly.
 */
#include "engine/format/target_model.h"

#include <algorithm>
#include <limits>

#include "engine/format/patch_format.h"

namespace selfpatch {
namespace {

constexpr int64_t MAX_END = std::numeric_limits<int64_t>::max();

// start + length stays representable; start and length are non-negative.
bool endFits(int64_t start, int64_t length) { return length <= MAX_END - start; }

}  // namespace

bool TargetModel::step(const Command& cmd, int64_t* writeAt) {
  switch (cmd.opcode) {
    case CMD_END:
      return true;
    case CMD_CHECK:
      return cmd.checkOffset() >= 0 && endFits(cmd.checkOffset(), cmd.checkLength());
    case CMD_MOVE: {
      if (cmd.moveSource() < 0 || cmd.moveDestination() < 0) return false;
      if (cmd.moveLength() > 0 && (!endFits(cmd.moveSource(), cmd.moveLength()) ||
                                   !endFits(cmd.moveDestination(), cmd.moveLength())))
        return false;
      // A Move onto itself or of no bytes copies nothing, so it cannot lengthen the target.
      if (cmd.moveSource() != cmd.moveDestination() && cmd.moveLength() > 0)
        length = std::max(length, cmd.moveDestination() + cmd.moveLength());
      position =
          positionAfterMove(position, cmd.moveSource(), cmd.moveDestination(), cmd.moveLength());
      return true;
    }
    case CMD_DIFF: {
      // Onto its own source it would be an add in place, which a rerun after a stop adds twice.
      const int64_t from = cmd.moveSource(), to = cmd.moveDestination(), n = cmd.moveLength();
      if (from < 0 || to < 0 || from == to || n < 1 || n > DIFF_LENGTH_MAX) return false;
      if (!endFits(from, n) || !endFits(to, n)) return false;
      length = std::max(length, to + n);
      position = to + n;
      *writeAt = to;
      return true;
    }
    case CMD_FILL:
      if (cmd.fillOffset() < 0) return false;
      if (cmd.fillLength() > 0) {
        if (!endFits(cmd.fillOffset(), cmd.fillLength())) return false;
        length = std::max(length, cmd.fillOffset() + cmd.fillLength());
      }
      // A Fill of zero or negative length still moves the position to its offset.
      position = cmd.fillOffset() + std::max<int64_t>(cmd.fillLength(), 0);
      return true;
    case CMD_RESIZE:
      if (cmd.newLength() < 0) return false;
      // The position stays put, so after a shrink it may lie past the end.
      length = cmd.newLength();
      return true;
    default:
      break;
  }
  int64_t at = cmd.writeOffset;
  if (cmd.form.relative) {
    // Negating position rather than at avoids overflow when at is the smallest int64_t. From
    // position 10, -10 reaches byte 0 and -11 is refused.
    if (at < 0 ? at < -position : !endFits(position, at)) return false;
    at += position;
  }
  if (at < 0 || !endFits(at, cmd.count)) return false;
  *writeAt = at;
  position = at + cmd.count;
  length = std::max(length, position);
  return true;
}

// For a backward copy of 2,500,000 bytes, two whole chunks take 2,097,152, so the position ends at
// destination + 402,848. A length of exactly one chunk gives destination + length.
int64_t positionAfterMove(int64_t before, int64_t source, int64_t destination, int64_t length) {
  if (source == destination || length <= 0) return before;
  if (source > destination) return destination + length;
  // A backward copy ends with the first piece of the block, the one shorter than a chunk.
  return destination + (length - CHUNK_SIZE * ((length - 1) / CHUNK_SIZE));
}

int64_t positionAfterCheckRead(int64_t offset, int64_t length, int64_t targetLength) {
  // For offset 100 and length 50, a target of 120 bytes gives 120, one of 200 gives 150, and one
  // of 80 gives 100, as nothing could be read.
  return offset + std::clamp<int64_t>(targetLength - offset, 0, length);
}

}  // namespace selfpatch
