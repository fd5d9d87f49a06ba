// The byte layout of the extension block, shared by the applier that reads it and the maker that
// writes it.
//
// The block sits between the End command and the footer, where the patch format reads nothing,
// so an applier that does not know it ignores it. It is found from the end of the patch without
// scanning the body: its last 16 bytes, just before the footer, are its own length and an 8-byte
// magic. It describes the old and the new file whole (length and SHA-256 of pieces that tile
// it) and the patch itself (SHA-256 of header and body). docs/patch-format.md has the tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace selfpatch {

// "3PS-EXT" and 0x1A: the last eight bytes before the footer of a patch that has the block.
constexpr uint8_t EXTENSION_MAGIC[8] = {0x33, 0x50, 0x53, 0x2D, 0x45, 0x58, 0x54, 0x1A};
constexpr uint32_t EXTENSION_VERSION = 1;

// version u32, entry count u32.
constexpr size_t EXTENSION_HEADER_SIZE = 8;
// block length u64 (the whole block, this trailer included), magic.
constexpr size_t EXTENSION_TRAILER_SIZE = 16;
constexpr size_t EXTENSION_MIN_SIZE = EXTENSION_HEADER_SIZE + EXTENSION_TRAILER_SIZE;
// The applier reads the block whole; a longer one is damaged. A MiB holds 32,000 piece
// digests: terabytes at the maker's piece sizes.
constexpr size_t EXTENSION_MAX_SIZE = 1 << 20;

// Every entry: tag u32, payload size u32, payload.
constexpr size_t EXTENSION_ENTRY_HEADER_SIZE = 8;

enum ExtensionTag : uint32_t {
  // File length u64, piece size u64, piece count u64, then one SHA-256 per piece. Piece i covers
  // [i * piece size, min(length, (i + 1) * piece size)); the count is exactly what tiles the
  // length (0 for an empty file).
  EXT_OLD_FILE = 1,
  EXT_NEW_FILE = 2,
  // SHA-256 of the patch from the first byte of its header to the last byte before the block.
  EXT_PATCH_DIGEST = 3,
};
constexpr size_t EXTENSION_FILE_FIXED_SIZE = 8 + 8 + 8;

}  // namespace selfpatch
