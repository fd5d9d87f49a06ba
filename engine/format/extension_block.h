// The extension block of a patch as the engine uses it: parsed and bounds-checked from the bytes
// between End and the footer, and encoded again for the maker (and the tests). Bytes only: the
// patch side reads them from the patch file (engine/patch/extension_reader.h).
//
// With the block, a run can tell a target that is exactly the old file (refused untouched
// otherwise), prove that the result is exactly the new file, and name the patch by a digest it
// has checked. A patch without the block is applied as the format alone allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/extension_format.h"
#include "engine/format/file_pieces.h"

namespace selfpatch {

struct ExtensionBlock {
  int64_t start = 0;     // offset in the carrier file of its first byte (the byte after End)
  int64_t length = 0;    // its length in bytes, trailer included; it ends where the footer begins
  FilePieces oldFile;    // the file the patch was made for
  FilePieces newFile;    // what the patch makes of it
  Digest patchDigest{};  // SHA-256 of the patch's header and body: [patch start, start)
};

// Parses a block from its bytes; blockStart is where bytes[0] lies in the carrier. False when
// the block is not well formed (*block is then unspecified).
bool parseExtensionBlock(const uint8_t* bytes, size_t n, int64_t blockStart, ExtensionBlock* block);

// The bytes of a version 1 block with the three entries. Sizes depend on the piece counts only.
std::vector<uint8_t> encodeExtensionBlock(const FilePieces& oldFile, const FilePieces& newFile,
                                          const Digest& patchDigest);
size_t extensionBlockSize(size_t oldPieces, size_t newPieces);

}  // namespace selfpatch
