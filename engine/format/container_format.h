// The byte layout of a compressed patch program's container, shared by the applier that reads it
// and the maker that writes it.
//
// A compressed program carries, after its program image, the raw patch (header, body, footer:
// exactly the bytes a plain program would carry) cut into frames of FRAME_SIZE raw bytes, the
// last one shorter, each compressed on its own as one zstd frame with its content checksum; then
// an index; then a fixed trailer that ends the file:
//
//   frames   C bytes       frame k holds raw bytes [k * F, min((k + 1) * F, R))
//   index    8 * N bytes   u64 per frame: where it ends, counted from the first frame's start
//   trailer  32 bytes      F u64, C u64, R u64, CONTAINER_MAGIC u64
//
// N = ceil(R / F). Since frames are independent, a reader can decode any of them alone, at a
// cost of at most F bytes of output. The magic's top bit is set: read as a plain footer, the
// trailer names a patch longer than any file, so an applier that knows only the plain format
// refuses the program as an unsupported patch file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/format/patch_format.h"

namespace selfpatch {

// Bytes 33 50 53 5A 01 00 00 80: "3PSZ", layout 1, top bit set.
constexpr uint64_t CONTAINER_MAGIC = 0x800000015A535033ull;

constexpr size_t TRAILER_SIZE = 32;
constexpr size_t INDEX_ENTRY_SIZE = 8;

// The decoder keeps one decoded frame and refuses frames whose zstd window is larger: this is
// the applier's memory bound for decompression (a frame's window is never larger than the frame).
constexpr uint32_t MAX_FRAME_SIZE = 4u << 20;
constexpr unsigned MAX_WINDOW_LOG = 22;  // 1 << 22 == MAX_FRAME_SIZE

struct ContainerTrailer {
  uint64_t frameSize = 0;         // F: raw bytes per frame (the last frame holds the rest)
  uint64_t compressedLength = 0;  // C: bytes of all frames
  uint64_t rawLength = 0;         // R: bytes of the raw patch
  uint64_t magic = 0;
};

inline ContainerTrailer decodeTrailer(const uint8_t (&b)[TRAILER_SIZE]) {
  ContainerTrailer t;
  t.frameSize = loadLE(b, 8);
  t.compressedLength = loadLE(b + 8, 8);
  t.rawLength = loadLE(b + 16, 8);
  t.magic = loadLE(b + 24, 8);
  return t;
}
inline void encodeTrailer(const ContainerTrailer& t, uint8_t (&b)[TRAILER_SIZE]) {
  storeLE(b, t.frameSize, 8);
  storeLE(b + 8, t.compressedLength, 8);
  storeLE(b + 16, t.rawLength, 8);
  storeLE(b + 24, t.magic, 8);
}

// The number of frames of a raw patch of rawLength bytes cut every frameSize bytes.
inline uint64_t frameCount(uint64_t rawLength, uint64_t frameSize) {
  return frameSize == 0 ? 0 : rawLength / frameSize + (rawLength % frameSize != 0);
}

}  // namespace selfpatch
