// How long a command is and which bytes it carries, read from its first bytes alone: the walk
// that splits a frame of the container's layout 2 into streams and puts them back together.
//
// The walk knows nothing of the patch's version, and checks no operand beyond what it needs to
// find the next command: the raw patch it yields is read with every check of a plain one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/format/container_format.h"
#include "engine/format/patch_format.h"

namespace selfpatch {

struct CommandShape {
  size_t head = 0;    // opcode and operands: the bytes in the COMMANDS stream
  uint32_t data = 0;  // bytes carried after them
  ContainerStream stream = STREAM_LITERALS;  // where those bytes are
  bool end = false;                          // End: the last command of the body
};

enum class ShapeStatus {
  OK,
  SHORT,    // the command needs more than the n bytes given to tell its length
  UNKNOWN,  // no command this walk can step over
};

// The shape of the command whose opcode is p[0], with n bytes of it at hand (n ≥ 1).
inline ShapeStatus commandShape(const uint8_t* p, size_t n, CommandShape* s) {
  *s = CommandShape{};
  const uint8_t op = p[0];
  switch (op) {
    case CMD_END:
      s->head = 1;
      s->end = true;
      return ShapeStatus::OK;
    case CMD_CHECK:
      s->head = 1 + CHECK_OPERANDS_SIZE;
      return ShapeStatus::OK;
    case CMD_MOVE:
      s->head = 1 + MOVE_OPERANDS_SIZE;
      return ShapeStatus::OK;
    case CMD_FILL:
      s->head = 1 + FILL_OPERANDS_SIZE;
      return ShapeStatus::OK;
    case CMD_RESIZE:
      s->head = 1 + RESIZE_OPERANDS_SIZE;
      return ShapeStatus::OK;
    case CMD_DIFF: {
      if (n < 2) return ShapeStatus::SHORT;
      DiffForm form;
      if (!decodeDiffForm(p[1], &form)) return ShapeStatus::UNKNOWN;
      s->head = 1 + form.operandsSize();
      if (n < s->head) return ShapeStatus::SHORT;
      const uint64_t length =
          loadLE(p + 2 + form.destinationWidth + form.distanceWidth, form.lengthWidth) + 1;
      // Longer is refused by the reader anyway; here it would not fit a frame.
      if (length > uint64_t(DIFF_LENGTH_MAX)) return ShapeStatus::UNKNOWN;
      s->data = uint32_t(length);
      s->stream = STREAM_DIFFERENCES;
      return ShapeStatus::OK;
    }
    default:
      break;
  }
  if (!isWriteOpcode(op)) return ShapeStatus::UNKNOWN;
  const WriteForm form = decodeWriteForm(op);
  s->head = 1 + form.operandsSize();
  if (n < s->head) return ShapeStatus::SHORT;
  s->data = uint32_t(loadLE(p + 1 + form.offsetWidth, form.countWidth) + 1);
  s->stream = STREAM_LITERALS;
  return ShapeStatus::OK;
}

}  // namespace selfpatch
