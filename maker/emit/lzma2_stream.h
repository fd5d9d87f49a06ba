// Codes one stream of a layout-2 frame as CODER_LZMA2 (engine/format/container_format.h): the
// coder that suits the differences of near-match copies, runs of zeros with a few repeated values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace selfpatch {

// Codes raw[0, n) as a whole CODER_LZMA2 stream (dictionary byte, LZMA2 chunks, CRC-32) into
// out[0, capacity). Returns its length, or 0 when it does not fit in capacity or liblzma fails:
// then out holds anything. Handing the length of the other coder's result as capacity makes a
// stream that is not smaller fail early.
size_t lzma2Stream(const uint8_t* raw, size_t n, uint8_t* out, size_t capacity);

}  // namespace selfpatch
