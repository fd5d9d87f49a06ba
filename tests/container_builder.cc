#include "tests/container_builder.h"

#include <zstd.h>

#include <algorithm>

namespace selfpatch::test {

Bytes compressedCarrier(const Bytes& patch, size_t frameSize, size_t imageSize) {
  Bytes out(imageSize, 0xCC);
  std::vector<uint64_t> ends;
  uint64_t compressed = 0;
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  for (size_t at = 0; at < patch.size(); at += frameSize) {
    size_t n = std::min(frameSize, patch.size() - at);
    Bytes frame(ZSTD_compressBound(n));
    size_t got = ZSTD_compress2(c, frame.data(), frame.size(), patch.data() + at, n);
    frame.resize(ZSTD_isError(got) ? 0 : got);
    out.insert(out.end(), frame.begin(), frame.end());
    compressed += frame.size();
    ends.push_back(compressed);
  }
  ZSTD_freeCCtx(c);
  for (uint64_t e : ends) {
    uint8_t b[INDEX_ENTRY_SIZE];
    storeLE(b, e, INDEX_ENTRY_SIZE);
    out.insert(out.end(), b, b + INDEX_ENTRY_SIZE);
  }
  ContainerTrailer t;
  t.first = frameSize;
  t.compressedLength = compressed;
  t.rawLength = patch.size();
  t.magic = CONTAINER_MAGIC;
  uint8_t b[TRAILER_SIZE];
  encodeTrailer(t, b);
  out.insert(out.end(), b, b + TRAILER_SIZE);
  return out;
}

ContainerParts containerParts(const Bytes& carrier) {
  uint8_t b[TRAILER_SIZE];
  std::copy(carrier.end() - TRAILER_SIZE, carrier.end(), b);
  ContainerTrailer t = decodeTrailer(b);
  ContainerParts p;
  p.frames = size_t(frameCount(t.rawLength, t.first));
  p.trailer = carrier.size() - TRAILER_SIZE;
  p.index = p.trailer - p.frames * INDEX_ENTRY_SIZE;
  p.start = p.index - size_t(t.compressedLength);
  return p;
}

size_t ContainerParts::frameStart(const Bytes& carrier, size_t k) const {
  return k == 0 ? start
                : start + size_t(loadLE(carrier.data() + index + (k - 1) * INDEX_ENTRY_SIZE, 8));
}

}  // namespace selfpatch::test
