// The block commands Move, Diff, Fill and Resize on the target, in positioned reads and writes
// through one working buffer of CHUNK_SIZE bytes however long the block. The caller owns the buffer
// and hands the same one to every command of a run.
//
// The target has no current position: where a command leaves the position that relative Writes
// start from is the target model's business (target_model.h), computed from the operands. Every
// operation returns false when a read, write or length change fails, and says which in *failure;
// the target then keeps the pieces done so far. A Move reads the part of its source that lies
// past the end of the target as zero bytes; a write past the end grows the target, the gap
// reading as zero.
#pragma once

#include <cstdint>

#include "engine/io/file.h"

namespace selfpatch {

// Copies length bytes from source to destination (memmove semantics): toward the start front
// to back, toward the end back to front, so that no piece is overwritten before it is read.
// Nothing happens when source == destination or length <= 0.
bool moveBlock(File& target, uint8_t* work, int64_t source, int64_t destination, int64_t length,
               IoFailure* failure);

// A Diff's differences, handed out piece by piece: the patch carries up to a working buffer of
// them, which the applier does not hold at once.
class DifferenceSource {
 public:
  // The largest piece asked for at once.
  static constexpr size_t PIECE = 64 * 1024;
  virtual ~DifferenceSource() = default;
  // The n (at most PIECE) differences from `offset` on, counted from the Diff's first one;
  // valid until the next call. Null when they cannot be read.
  virtual const uint8_t* at(int64_t offset, size_t n) = 0;
};

// Copies length bytes (1 to CHUNK_SIZE) from source to destination, adding to byte i the
// difference first + i of `differences` (mod 256): the whole source is read into work before
// the destination is written, so the two may overlap. Nothing happens when length <= 0. A failed
// read of a difference is READ; a failed write may leave part of the destination written.
bool diffBlock(File& target, uint8_t* work, DifferenceSource& differences, int64_t first,
               int64_t source, int64_t destination, int64_t length, IoFailure* failure);

// Writes length copies of value at offset; nothing when length <= 0.
bool fillBlock(File& target, uint8_t* work, int64_t offset, int64_t length, uint8_t value,
               IoFailure* failure);

// Sets the target's length (0 or more).
bool resizeTarget(File& target, int64_t length, IoFailure* failure);

}  // namespace selfpatch
