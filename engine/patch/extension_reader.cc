#include "engine/patch/extension_reader.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/format/extension_format.h"
#include "engine/format/patch_format.h"

namespace selfpatch {

ExtensionStatus readExtensionBlock(File& patch, const PatchLocation& where, ExtensionBlock* block) {
  const int64_t body = where.bodyEnd - where.bodyStart;
  if (!where.found || body < int64_t(EXTENSION_TRAILER_SIZE)) return ExtensionStatus::NONE;
  uint8_t trailer[EXTENSION_TRAILER_SIZE];
  size_t got = 0;
  if (!patch.readAt(where.bodyEnd - int64_t(EXTENSION_TRAILER_SIZE), trailer, sizeof trailer,
                    &got)) {
    return ExtensionStatus::READ_FAILED;
  }
  if (got != sizeof trailer) return ExtensionStatus::READ_FAILED;  // the file shrank
  if (std::memcmp(trailer + 8, EXTENSION_MAGIC, 8) != 0) return ExtensionStatus::NONE;
  // The block must leave room for at least the End that closes the body before it.
  const uint64_t length = loadLE(trailer, 8);
  if (length < EXTENSION_MIN_SIZE || length > EXTENSION_MAX_SIZE || length >= uint64_t(body)) {
    return ExtensionStatus::DAMAGED;
  }
  const int64_t start = where.bodyEnd - int64_t(length);
  // The byte before the block and the block itself, in one read.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size_t(length) + 1]);
  if (!bytes) return ExtensionStatus::READ_FAILED;
  if (!patch.readAt(start - 1, bytes.get(), size_t(length) + 1, &got)) {
    return ExtensionStatus::READ_FAILED;
  }
  if (got != size_t(length) + 1) return ExtensionStatus::READ_FAILED;
  if (bytes[0] != CMD_END) return ExtensionStatus::DAMAGED;
  if (!parseExtensionBlock(bytes.get() + 1, size_t(length), start, block)) {
    return ExtensionStatus::DAMAGED;
  }
  return ExtensionStatus::FOUND;
}

}  // namespace selfpatch
