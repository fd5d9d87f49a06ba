// Test-side helpers for patches with an extension block: a file described in pieces, and a patch
// (header + body + footer) given the block between its End and its footer.
#pragma once

#include <functional>

#include "engine/format/extension_block.h"
#include "tests/test_support.h"

namespace selfpatch::test {

inline FilePieces describe(const Bytes& data, int64_t pieceSize) {
  FilePieces f;
  f.length = int64_t(data.size());
  f.pieceSize = pieceSize;
  for (size_t i = 0; i < pieceCount(f.length, pieceSize); ++i) {
    f.digests.push_back(sha256(data.data() + f.pieceStart(i), size_t(f.pieceLength(i))));
  }
  return f;
}

// The patch with `block(digest of header and body)` inserted before its footer; the header's
// length field and the footer are set for the longer patch. block must not change its size
// with the digest.
inline Bytes withBlockBytes(const Bytes& patch, const std::function<Bytes(const Digest&)>& block) {
  Bytes out(patch.begin(), patch.end() - FOOTER_SIZE);
  const size_t blockSize = block(Digest{}).size();
  const uint64_t length = out.size() + blockSize + FOOTER_SIZE;
  storeLE(out.data() + 8, length - FOOTER_SIZE, 8);
  Bytes b = block(sha256(out.data(), out.size()));
  out.insert(out.end(), b.begin(), b.end());
  uint8_t footer[FOOTER_SIZE];
  storeLE(footer, length, FOOTER_SIZE);
  out.insert(out.end(), footer, footer + FOOTER_SIZE);
  return out;
}

// The patch with the block the maker would write for old -> neu.
inline Bytes withBlock(const Bytes& patch, const Bytes& old, const Bytes& neu,
                       int64_t pieceSize = 4096) {
  FilePieces o = describe(old, pieceSize), n = describe(neu, pieceSize);
  return withBlockBytes(patch, [&](const Digest& d) { return encodeExtensionBlock(o, n, d); });
}

}  // namespace selfpatch::test
