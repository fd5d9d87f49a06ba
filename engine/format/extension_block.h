// The extension block of a patch as the engine uses it: parsed and bounds-checked from the bytes
// between End and the footer, and encoded again for the maker (and the tests).
//
// With the block, a run can tell a target that is exactly the old file (refused untouched
// otherwise), prove that the result is exactly the new file, and name the patch by a digest it
// has checked. A patch without the block is applied as the format alone allows.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/extension_format.h"
#include "engine/io/file.h"
#include "engine/patch/patch_reader.h"

namespace selfpatch {

// A whole file described by pieces that tile it.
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

struct ExtensionBlock {
  int64_t start = 0;     // offset in the carrier file of its first byte (the byte after End)
  int64_t length = 0;    // its length in bytes, trailer included; it ends where the footer begins
  FilePieces oldFile;    // the file the patch was made for
  FilePieces newFile;    // what the patch makes of it
  Digest patchDigest{};  // SHA-256 of the patch's header and body: [patch start, start)
};

enum class ExtensionStatus {
  NONE,         // no magic before the footer: a patch without the block
  FOUND,        // *block holds it, every field checked
  DAMAGED,      // the magic is there but the block is not well formed
  READ_FAILED,  // the patch file could not be read
};

// Looks for the block of the patch at `where` (which must have been found) and parses it.
// Reads only the block and the one byte before it. *block is complete only for FOUND.
ExtensionStatus readExtensionBlock(File& patch, const PatchLocation& where, ExtensionBlock* block);

// Parses a block from its bytes; blockStart is where bytes[0] lies in the carrier. False when
// the block is not well formed (*block is then unspecified).
bool parseExtensionBlock(const uint8_t* bytes, size_t n, int64_t blockStart, ExtensionBlock* block);

// The bytes of a version 1 block with the three entries. Sizes depend on the piece counts only.
std::vector<uint8_t> encodeExtensionBlock(const FilePieces& oldFile, const FilePieces& newFile,
                                          const Digest& patchDigest);
size_t extensionBlockSize(size_t oldPieces, size_t newPieces);

// Number of pieces of pieceSize (>= 1) that tile length bytes.
inline uint64_t pieceCount(int64_t length, int64_t pieceSize) {
  return length <= 0 ? 0 : uint64_t(length - 1) / uint64_t(pieceSize) + 1;
}

}  // namespace selfpatch
