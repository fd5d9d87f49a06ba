// A whole file as the extension block describes it: its length and the digests of the pieces
// that tile it. The block's parser makes one, the maker's writer fills one in, and the check of a
// file against one is engine/verify/file_pieces.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/format/patch_format.h"

namespace selfpatch {

struct FilePieces {
  int64_t length = 0;
  int64_t pieceSize = 0;        // at least 1
  std::vector<Digest> digests;  // piece i covers [i * pieceSize, min(length, (i + 1) * pieceSize))

  int64_t pieceStart(size_t i) const { return int64_t(i) * pieceSize; }
  int64_t pieceLength(size_t i) const {
    int64_t start = pieceStart(i);
    return length - start < pieceSize ? length - start : pieceSize;
  }
};

// Number of pieces of pieceSize (>= 1) that tile length bytes.
inline uint64_t pieceCount(int64_t length, int64_t pieceSize) {
  return length <= 0 ? 0 : uint64_t(length - 1) / uint64_t(pieceSize) + 1;
}

}  // namespace selfpatch
