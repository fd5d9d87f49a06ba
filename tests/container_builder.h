// Test-side writer of compressed patch programs, written from the container's layout alone so
// that the applier's reader is checked against more than the maker's own writer.
#pragma once

#include <cstddef>

#include "engine/format/container_format.h"
#include "tests/test_support.h"

namespace selfpatch::test {

// A stand-in for the program image (imageSize bytes), then `patch` cut into frames of
// frameSize raw bytes, each a zstd frame with its checksum, then index and trailer.
Bytes compressedCarrier(const Bytes& patch, size_t frameSize = MAX_FRAME_SIZE,
                        size_t imageSize = 100);

// Where the parts of such a carrier lie, read back from its trailer.
struct ContainerParts {
  size_t start = 0;  // first frame
  size_t index = 0;  // first index entry
  size_t trailer = 0;
  size_t frames = 0;
  // Offset in the carrier of frame k's first byte.
  size_t frameStart(const Bytes& carrier, size_t k) const;
};
ContainerParts containerParts(const Bytes& carrier);

}  // namespace selfpatch::test
