// The block commands Move, Fill and Resize on the target stream, each within one CHUNK_SIZE
// working buffer however long the block, and the positioning step that grows the target.
//
// Every operation returns false when a seek, read, write, flush or length change fails, or when
// its buffer cannot be had, and says which in *failure; the target then keeps the pieces done so
// far and its position is unspecified. A Move reads the part of its source that lies past the
// end of the target as zero bytes.
#pragma once

#include <cstdint>

#include "engine/file.h"

namespace selfpatch {

// Places the target at position, growing it with zero bytes to exactly position bytes when it
// is shorter. On success the position is `position`.
bool seekExtending(File& target, int64_t position, IoFailure* failure);

// Copies length bytes from source to destination (memmove semantics). Afterwards the position
// is: unchanged when source == destination or length <= 0; destination + length when the
// block moves toward the start; destination + r when it moves toward the end, r being the
// size of the first (last handled) piece.
bool moveBlock(File& target, int64_t source, int64_t destination, int64_t length,
               IoFailure* failure);

// Writes length copies of value at offset; the position is offset + max(length, 0).
bool fillBlock(File& target, int64_t offset, int64_t length, uint8_t value, IoFailure* failure);

// Sets the target's length (0 or more), after writing out buffered output; position kept.
bool resizeTarget(File& target, int64_t length, IoFailure* failure);

}  // namespace selfpatch
