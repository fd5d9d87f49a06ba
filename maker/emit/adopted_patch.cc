/*
 * Copies an existing patch to a sink in one forward pass, hashing header and commands on the way
 * out; the total length is worked out first because the header, written first, stores it.
 */
#include "maker/emit/adopted_patch.h"

#include <algorithm>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/extension_block.h"
#include "engine/format/patch_format.h"

namespace selfpatch {

uint64_t AdoptedPatch::length() {
  // endAt_ is the offset of End itself, a single byte, so + 1 counts it: a body from 16 with End
  // at 115 gives 100 bytes.
  const uint64_t commands = uint64_t(endAt_ + 1 - where_.bodyStart);
  return HEADER_SIZE + commands +
         extensionBlockSize(ext_.oldFile.digests.size(), ext_.newFile.digests.size()) + FOOTER_SIZE;
}

bool AdoptedPatch::writeTo(ByteSink* sink, std::string* error) {
  const uint64_t total = length();
  Sha256 hash;
  auto put = [&](const uint8_t* p, size_t n) {
    hash.update(p, n);
    return sink->write(p, n);
  };
  // The header as it was, its version and reserved byte included, with the new length.
  uint8_t header[HEADER_SIZE];
  size_t got = 0;
  if (!source_.readAt(where_.start, header, sizeof header, &got) || got != sizeof header) {
    *error = "the patch could not be read again";
    return false;
  }
  // Patched before put, so the digest covers the new length, which leaves out the footer.
  storeLE(header + 8, total - FOOTER_SIZE, 8);
  // A failed sink returns false with *error untouched.
  if (!put(header, sizeof header)) return false;
  // The commands, End included, byte for byte.
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t at = where_.bodyStart, end = endAt_ + 1; at < end;) {
    const size_t want = size_t(std::min<int64_t>(end - at, int64_t(buf.size())));
    if (!source_.readAt(at, buf.data(), want, &got) || got != want) {
      *error = "the patch could not be read again";
      return false;
    }
    if (!put(buf.data(), want)) return false;
    at += int64_t(want);
  }
  // The block holds the digest, so it and the footer bypass put.
  const std::vector<uint8_t> block =
      encodeExtensionBlock(ext_.oldFile, ext_.newFile, hash.finish());
  uint8_t footer[FOOTER_SIZE];
  storeLE(footer, total, FOOTER_SIZE);
  return sink->write(block.data(), block.size()) && sink->write(footer, sizeof footer);
}

}  // namespace selfpatch
