/*
 * Turns the extension block's bytes into an ExtensionBlock and back. Parsing settles the block's
 * size, trailer and version first, then walks the entries with one cursor that must land exactly
 * on the trailer; file entries go to a helper that checks their digest list against the claimed
 * length. Encoding grows one vector in fixed order: header, old file, new file, patch digest,
 * trailer. Results are written as parsing proceeds, so the output counts only after a true return.
 */
#include "engine/format/extension_block.h"

#include <cstring>

namespace selfpatch {
namespace {

// Reads a FilePieces entry's payload; false when it does not tile the length it claims.
bool parseFileEntry(const uint8_t* p, size_t n, FilePieces* out) {
  if (n < EXTENSION_FILE_FIXED_SIZE) return false;
  uint64_t length = loadLE(p, 8), pieceSize = loadLE(p + 8, 8), count = loadLE(p + 16, 8);
  // Larger values would turn negative in the int64_t casts below, and a zero piece size would
  // divide by zero in pieceCount.
  if (length > uint64_t(INT64_MAX) || pieceSize == 0 || pieceSize > uint64_t(INT64_MAX)) {
    return false;
  }
  // Dividing the bytes present avoids count * DIGEST_SIZE, which could wrap for a huge count. Once
  // this passes, the resize below is bounded by the entry's own size.
  if ((n - EXTENSION_FILE_FIXED_SIZE) % DIGEST_SIZE != 0 ||
      (n - EXTENSION_FILE_FIXED_SIZE) / DIGEST_SIZE != count) {
    return false;
  }
  // A length of 10 with pieces of 4 needs (10 - 1) / 4 + 1 = 3 digests.
  if (count != pieceCount(int64_t(length), int64_t(pieceSize))) return false;
  out->length = int64_t(length);
  out->pieceSize = int64_t(pieceSize);
  out->digests.resize(size_t(count));
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(out->digests[i].data(), p + EXTENSION_FILE_FIXED_SIZE + i * DIGEST_SIZE,
                DIGEST_SIZE);
  }
  return true;
}

void putFileEntry(std::vector<uint8_t>* out, uint32_t tag, const FilePieces& f) {
  size_t at = out->size();
  size_t payload = EXTENSION_FILE_FIXED_SIZE + f.digests.size() * DIGEST_SIZE;
  out->resize(at + EXTENSION_ENTRY_HEADER_SIZE + payload);
  // Taken only after the resize, which may move the vector's storage.
  uint8_t* p = out->data() + at;
  storeLE(p, tag, 4);
  storeLE(p + 4, payload, 4);
  storeLE(p + 8, uint64_t(f.length), 8);
  storeLE(p + 16, uint64_t(f.pieceSize), 8);
  storeLE(p + 24, f.digests.size(), 8);
  for (size_t i = 0; i < f.digests.size(); ++i) {
    std::memcpy(p + 32 + i * DIGEST_SIZE, f.digests[i].data(), DIGEST_SIZE);
  }
}

}  // namespace

bool parseExtensionBlock(const uint8_t* bytes, size_t n, int64_t blockStart,
                         ExtensionBlock* block) {
  if (n < EXTENSION_MIN_SIZE || n > EXTENSION_MAX_SIZE) return false;
  const uint8_t* trailer = bytes + n - EXTENSION_TRAILER_SIZE;
  if (loadLE(trailer, 8) != n || std::memcmp(trailer + 8, EXTENSION_MAGIC, 8) != 0) return false;
  if (loadLE(bytes, 4) != EXTENSION_VERSION) return false;
  const uint64_t entries = loadLE(bytes + 4, 4);
  const size_t end = n - EXTENSION_TRAILER_SIZE;
  size_t at = EXTENSION_HEADER_SIZE;
  bool haveOld = false, haveNew = false, havePatch = false;
  // A huge entry count cannot run away: each round takes at least the 8 header bytes or returns
  // false.
  for (uint64_t e = 0; e < entries; ++e) {
    if (end - at < EXTENSION_ENTRY_HEADER_SIZE) return false;
    const uint32_t tag = uint32_t(loadLE(bytes + at, 4));
    const size_t size = size_t(loadLE(bytes + at + 4, 4));
    at += EXTENSION_ENTRY_HEADER_SIZE;
    // Since at never passes end, the subtraction cannot wrap; comparing at + size with end instead
    // could overflow where size_t is 32 bits.
    if (size > end - at) return false;
    const uint8_t* payload = bytes + at;
    at += size;
    switch (tag) {
      case EXT_OLD_FILE:
        if (haveOld || !parseFileEntry(payload, size, &block->oldFile)) return false;
        haveOld = true;
        break;
      case EXT_NEW_FILE:
        if (haveNew || !parseFileEntry(payload, size, &block->newFile)) return false;
        haveNew = true;
        break;
      case EXT_PATCH_DIGEST:
        if (havePatch || size != DIGEST_SIZE) return false;
        std::memcpy(block->patchDigest.data(), payload, DIGEST_SIZE);
        havePatch = true;
        break;
      default:  // a later minor addition: an older applier goes on without it
        break;
    }
  }
  // Bytes left between the last entry and the trailer are refused, as is a block lacking one of
  // the three known entries.
  if (at != end || !haveOld || !haveNew || !havePatch) return false;
  block->start = blockStart;
  block->length = int64_t(n);
  return true;
}

size_t extensionBlockSize(size_t oldPieces, size_t newPieces) {
  // With 3 old and 2 new pieces: 8 + 2 * 32 + 5 * 32 + 40 + 16 = 288 bytes.
  return EXTENSION_HEADER_SIZE + 2 * (EXTENSION_ENTRY_HEADER_SIZE + EXTENSION_FILE_FIXED_SIZE) +
         (oldPieces + newPieces) * DIGEST_SIZE + EXTENSION_ENTRY_HEADER_SIZE + DIGEST_SIZE +
         EXTENSION_TRAILER_SIZE;
}

std::vector<uint8_t> encodeExtensionBlock(const FilePieces& oldFile, const FilePieces& newFile,
                                          const Digest& patchDigest) {
  std::vector<uint8_t> out(EXTENSION_HEADER_SIZE);
  storeLE(out.data(), EXTENSION_VERSION, 4);
  storeLE(out.data() + 4, 3, 4);
  putFileEntry(&out, EXT_OLD_FILE, oldFile);
  putFileEntry(&out, EXT_NEW_FILE, newFile);
  size_t at = out.size();
  out.resize(at + EXTENSION_ENTRY_HEADER_SIZE + DIGEST_SIZE + EXTENSION_TRAILER_SIZE);
  storeLE(out.data() + at, EXT_PATCH_DIGEST, 4);
  storeLE(out.data() + at + 4, DIGEST_SIZE, 4);
  std::memcpy(out.data() + at + 8, patchDigest.data(), DIGEST_SIZE);
  at += EXTENSION_ENTRY_HEADER_SIZE + DIGEST_SIZE;
  // The last resize already made room for the trailer, so out.size() is the final length that the
  // parser compares with n.
  storeLE(out.data() + at, out.size(), 8);
  std::memcpy(out.data() + at + 8, EXTENSION_MAGIC, 8);
  return out;
}

}  // namespace selfpatch
