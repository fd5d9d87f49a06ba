// Test-side writer of compressed patch programs, written from the container's layout alone so
// that the applier's reader is checked against more than the maker's own writer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/container_format.h"
#include "engine/io/file.h"
#include "tests/test_support.h"

namespace selfpatch::test {

// A stand-in for the program image (imageSize bytes), then `patch` cut into frames of
// frameSize raw bytes, each a zstd frame with its checksum, then index and trailer.
Bytes compressedCarrier(const Bytes& patch, size_t frameSize = MAX_FRAME_SIZE,
                        size_t imageSize = 100);

// One frame of layout 2, stream by stream, as the container carries it: each stream that holds
// bytes coded by its coder (zstd or LZMA2), or carried as `coded` says when that is not empty.
struct StreamFrameSpec {
  uint32_t prefix = 0;
  Bytes streams[STREAM_COUNT];
  uint8_t coders[STREAM_COUNT] = {CODER_ZSTD, CODER_ZSTD, CODER_ZSTD, CODER_ZSTD};
  Bytes coded[STREAM_COUNT];
  size_t rawLength() const;
};

// `raw` as a CODER_LZMA2 stream whose dictionary byte is dictByte (and whose dictionary is the
// size it names): the byte, the raw LZMA2 chunks, the CRC-32 of `raw`.
Bytes lzma2Coded(const Bytes& raw, uint8_t dictByte = LZMA2_MAX_DICT_BYTE);

// `patch` cut into frames of layout 2 at command boundaries only, each of at most frameSize raw
// bytes unless one command is longer: the header as the first frame's prefix, everything from
// End on as OUTSIDE. The opcodes are told apart here from the format document alone.
std::vector<StreamFrameSpec> splitAtCommands(const Bytes& patch, size_t frameSize);

// A stand-in for the program image, then the frames, each stream coded with the coder its frame
// names, then index and trailer of layout 2.
Bytes streamCarrier(const std::vector<StreamFrameSpec>& frames, size_t imageSize = 100);

// A read-only File over bytes held elsewhere (which must outlive it).
std::unique_ptr<File> bytesFile(const Bytes& bytes);

// Opens `program` through the applier's view of a compressed patch and reads it back every way
// the passes over a patch do: front to back in pieces of odd sizes, back to front, and at
// seeded random places. Empty when every read gave exactly `raw`; otherwise what went wrong.
std::string readBackMismatch(const Bytes& program, const Bytes& raw);

// Where the parts of such a carrier lie, read back from its trailer.
struct ContainerParts {
  size_t start = 0;  // first frame
  size_t index = 0;  // first index entry
  size_t trailer = 0;
  size_t frames = 0;
  size_t entrySize = INDEX_ENTRY_SIZE;
  // Offset in the carrier of frame k's first byte.
  size_t frameStart(const Bytes& carrier, size_t k) const;
};
ContainerParts containerParts(const Bytes& carrier);

}  // namespace selfpatch::test
