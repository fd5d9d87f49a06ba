/*
 * Builds synthetic compressed patch programs for tests and checks that they read back correctly.
 * Both writers produce the same sequence: filler for the program image, coded frames, an index of
 * running end offsets, then a trailer at the very end. compressedCarrier cuts the patch at fixed
 * raw sizes, while splitAtCommands sorts its bytes into streams per frame for streamCarrier to
 * code and write. containerParts works back from the trailer to find the parts, and
 * readBackMismatch compares what the opened container delivers with the expected raw bytes.
 */
#include "tests/container_builder.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "engine/patch/compressed_patch.h"

namespace selfpatch::test {

Bytes compressedCarrier(const Bytes& patch, size_t frameSize, size_t imageSize) {
  Bytes out(imageSize, 0xCC);
  std::vector<uint64_t> ends;
  uint64_t compressed = 0;
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  // frameSize must not be zero, or the loop would not advance. The last frame takes whatever is
  // left.
  for (size_t at = 0; at < patch.size(); at += frameSize) {
    size_t n = std::min(frameSize, patch.size() - at);
    Bytes frame(ZSTD_compressBound(n));
    size_t got = ZSTD_compress2(c, frame.data(), frame.size(), patch.data() + at, n);
    frame.resize(ZSTD_isError(got) ? 0 : got);
    out.insert(out.end(), frame.begin(), frame.end());
    compressed += frame.size();
    // Entries are running totals, not frame sizes: frames of 100 and 80 compressed bytes give 100
    // and 180.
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

Bytes lzma2Coded(const Bytes& raw, uint8_t dictByte) {
  // A fast preset: the applier must take any choice of the coder's, not only the maker's.
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  // Has to follow the preset, which fills in the whole struct, dictionary size included.
  options.dict_size = lzma2DictSize(dictByte);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // LZMA2 stores incompressible data in chunks of at most 64 KiB with a 3-byte header; 1/1024
  // extra leaves 64 bytes for each of those, and the fixed 64 cover the dictionary byte, the end
  // marker and the CRC.
  Bytes out(raw.size() + raw.size() / 1024 + 64);
  out[0] = dictByte;
  size_t at = 1;
  // Encoding starts at offset 1, behind the dictionary byte, and may not use the last 4 bytes, so
  // the CRC fits. On success `at` is the end of the chunks; on failure the caller gets an empty
  // result.
  if (lzma_raw_buffer_encode(filters, nullptr, raw.data(), raw.size(), out.data(), &at,
                             out.size() - 4) != LZMA_OK) {
    return {};
  }
  storeLE(out.data() + at, lzma_crc32(raw.data(), raw.size(), 0), 4);
  out.resize(at + 4);
  return out;
}

size_t StreamFrameSpec::rawLength() const {
  size_t n = 0;
  for (const Bytes& b : streams) n += b.size();
  return n;
}

namespace {

// The opcode and operand bytes of the command at p, and the data it carries after them.
void shapeOf(const uint8_t* p, size_t* head, size_t* data, size_t* stream) {
  *data = 0;
  *stream = STREAM_LITERALS;
  switch (p[0]) {
    case 0x00:
      *head = 1;
      return;
    case 0x01:
      *head = 49;
      return;
    case 0x02:
      *head = 25;
      return;
    case 0x03:
      *head = 18;
      return;
    case 0x04:
      *head = 9;
      return;
    case 0x05: {  // form, destination, distance, length - 1
      // The form byte packs three widths: bits 0-1 and 2-3 are powers of two, bits 4-5 a count
      // less one. For 05 01 00 10 f0 03 the form 01 gives widths 2, 1 and 1, so the head is 6
      // bytes and the data 3 + 1 = 4.
      const size_t d = size_t(1) << (p[1] & 3), s = size_t(1) << ((p[1] >> 2) & 3);
      const size_t l = ((p[1] >> 4) & 3) + 1;
      *head = 2 + d + s + l;
      *data = size_t(loadLE(p + 2 + d + s, l)) + 1;
      *stream = STREAM_DIFFERENCES;
      return;
    }
    default: {  // a Write: offset 1 << v bytes, count - 1 in 1 or 2
      // Opcode 0x19 has a 1-byte offset and a 2-byte count, so its head is 4 bytes; 0x1B has a
      // 2-byte offset and a head of 5.
      const size_t o = size_t(1) << ((p[0] >> 1) & 3), c = (p[0] & 1) + 1;
      *head = 1 + o + c;
      *data = size_t(loadLE(p + 1 + o, c)) + 1;
    }
  }
}

Bytes zstdFrame(const Bytes& raw) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  Bytes frame(ZSTD_compressBound(raw.size()));
  size_t got = ZSTD_compress2(c, frame.data(), frame.size(), raw.data(), raw.size());
  frame.resize(ZSTD_isError(got) ? 0 : got);
  ZSTD_freeCCtx(c);
  return frame;
}

}  // namespace

// The patch must hold a full header and a command sequence closed by End, since the walk is
// bounded by End and not by the patch's size.
std::vector<StreamFrameSpec> splitAtCommands(const Bytes& patch, size_t frameSize) {
  std::vector<StreamFrameSpec> frames(1);
  frames[0].streams[STREAM_OUTSIDE].assign(patch.begin(), patch.begin() + HEADER_SIZE);
  frames[0].prefix = HEADER_SIZE;
  size_t at = HEADER_SIZE;
  bool ended = false;
  while (!ended) {
    size_t head = 0, data = 0, stream = 0;
    shapeOf(patch.data() + at, &head, &data, &stream);
    // With frameSize 100 and 90 raw bytes held, a command of 24 bytes opens a new frame. The
    // header counts toward the first frame. An oversized command is kept whole, and the command
    // after it starts another frame.
    if (frames.back().rawLength() + head + data > frameSize) frames.emplace_back();
    StreamFrameSpec& f = frames.back();
    f.streams[STREAM_COMMANDS].insert(f.streams[STREAM_COMMANDS].end(), patch.begin() + long(at),
                                      patch.begin() + long(at + head));
    f.streams[stream].insert(f.streams[stream].end(), patch.begin() + long(at + head),
                             patch.begin() + long(at + head + data));
    // Has to be read before `at` moves past this command. End's own byte has already gone to the
    // commands stream.
    ended = patch[at] == 0x00;
    at += head + data;
  }
  // What follows End, in frames of its own once the one of End is full.
  while (at < patch.size()) {
    // A single long command can leave the frame above frameSize; opening a new one here keeps the
    // subtraction below from wrapping around.
    if (frames.back().rawLength() >= frameSize) frames.emplace_back();
    StreamFrameSpec& f = frames.back();
    const size_t n = std::min(frameSize - f.rawLength(), patch.size() - at);
    f.streams[STREAM_OUTSIDE].insert(f.streams[STREAM_OUTSIDE].end(), patch.begin() + long(at),
                                     patch.begin() + long(at + n));
    at += n;
  }
  return frames;
}

Bytes streamCarrier(const std::vector<StreamFrameSpec>& frames, size_t imageSize) {
  Bytes out(imageSize, 0xCC), index;
  uint64_t compressed = 0, raw = 0;
  for (const StreamFrameSpec& f : frames) {
    FrameHeader h;
    h.prefix = f.prefix;
    Bytes coded;
    for (size_t s = 0; s < STREAM_COUNT; ++s) {
      if (f.streams[s].empty()) continue;
      // Bytes given in `coded` go in as they are, so a test can supply its own coding; the entry
      // still records the length of the uncoded stream beside them.
      Bytes z = !f.coded[s].empty()          ? f.coded[s]
                : f.coders[s] == CODER_LZMA2 ? lzma2Coded(f.streams[s])
                                             : zstdFrame(f.streams[s]);
      h.streams[s] = StreamEntry{uint32_t(f.streams[s].size()), uint32_t(z.size()), f.coders[s]};
      coded.insert(coded.end(), z.begin(), z.end());
    }
    uint8_t b[FRAME_HEADER_SIZE];
    encodeFrameHeader(h, b);
    out.insert(out.end(), b, b + FRAME_HEADER_SIZE);
    out.insert(out.end(), coded.begin(), coded.end());
    // The frame header counts as compressed bytes, so the running total is also the offset at
    // which the next frame starts.
    compressed += FRAME_HEADER_SIZE + coded.size();
    raw += f.rawLength();
    uint8_t e[STREAM_INDEX_ENTRY_SIZE];
    storeLE(e, compressed, 8);
    storeLE(e + 8, raw, 8);
    index.insert(index.end(), e, e + STREAM_INDEX_ENTRY_SIZE);
  }
  out.insert(out.end(), index.begin(), index.end());
  // Here the first field holds the number of frames; in compressedCarrier's layout it holds the
  // frame size.
  ContainerTrailer t{frames.size(), compressed, raw, CONTAINER_MAGIC_STREAMS};
  uint8_t b[TRAILER_SIZE];
  encodeTrailer(t, b);
  out.insert(out.end(), b, b + TRAILER_SIZE);
  return out;
}

namespace {

class BytesFile final : public File {
 public:
  explicit BytesFile(const Bytes& b) : b_(b) {}
  // A read at or past the end succeeds with zero bytes, and one that crosses the end is cut short.
  // Only a negative offset fails.
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = offset < 0 || size_t(offset) >= b_.size() ? 0 : std::min(n, b_.size() - size_t(offset));
    if (*got) std::memcpy(buf, b_.data() + offset, *got);
    return offset >= 0;
  }
  bool writeAt(int64_t, const void*, size_t) override { return false; }
  bool length(int64_t* length) override {
    *length = int64_t(b_.size());
    return true;
  }
  bool setLength(int64_t) override { return false; }
  bool sync() override { return true; }
  bool close() override { return true; }

 private:
  const Bytes& b_;
};

}  // namespace

std::unique_ptr<File> bytesFile(const Bytes& bytes) { return std::make_unique<BytesFile>(bytes); }

std::string readBackMismatch(const Bytes& program, const Bytes& raw) {
  std::unique_ptr<File> f = bytesFile(program);
  PatchContainer info;
  // Opening takes the address of the pointer because it may put another File in its place; the
  // reads below go through f and expect the uncompressed patch.
  if (openPatchContent(&f, &info) != ContainerStatus::COMPRESSED) return "not opened";
  auto readOk = [&](size_t at, size_t n) {
    Bytes got(n);
    size_t have = 0;
    if (!f->readAt(int64_t(at), got.data(), n, &have)) return false;
    // The count must match as well as the bytes: short at the end of raw, zero beyond it.
    const size_t want = at >= raw.size() ? 0 : std::min(n, raw.size() - at);
    return have == want &&
           std::equal(got.begin(), got.begin() + long(have), raw.begin() + long(at));
  };
  const size_t sizes[] = {1, 7, 4093, 65536, 300001};
  for (size_t n : sizes) {
    for (size_t at = 0; at < raw.size(); at += n) {
      if (!readOk(at, n))
        return "front to back in " + std::to_string(n) + " at " + std::to_string(at);
    }
  }
  // For 20000 raw bytes the reads start at 10999, 1998 and 0, the last one only 1998 long.
  for (size_t end = raw.size(); end > 0;) {
    const size_t n = std::min<size_t>(end, 9001);
    end -= n;
    if (!readOk(end, n)) return "back to front at " + std::to_string(end);
  }
  // Seeding with the length makes a failure repeat on the next run. Offsets reach up to 9 bytes
  // past the end, so empty reads are tried too.
  std::mt19937_64 random(raw.size());
  for (int i = 0; i < 2000; ++i) {
    const size_t at = size_t(random() % (raw.size() + 10)), n = size_t(random() % 70000) + 1;
    if (!readOk(at, n)) return "at " + std::to_string(at) + " for " + std::to_string(n);
  }
  if (!checkUnreadFrames(*f)) return "unread frames do not hold";
  return "";
}

ContainerParts containerParts(const Bytes& carrier) {
  uint8_t b[TRAILER_SIZE];
  std::copy(carrier.end() - TRAILER_SIZE, carrier.end(), b);
  ContainerTrailer t = decodeTrailer(b);
  ContainerParts p;
  const bool streams = t.magic == CONTAINER_MAGIC_STREAMS;
  p.entrySize = streams ? STREAM_INDEX_ENTRY_SIZE : INDEX_ENTRY_SIZE;
  // One layout states its frame count; for the other it is derived from the raw length and the
  // frame size.
  p.frames = streams ? size_t(t.first) : size_t(frameCount(t.rawLength, t.first));
  p.trailer = carrier.size() - TRAILER_SIZE;
  p.index = p.trailer - p.frames * p.entrySize;
  // Found by counting back from the end, so the image's length need not be known.
  p.start = p.index - size_t(t.compressedLength);
  return p;
}

// Entry k - 1 holds the end of the frame before k, relative to the first frame. With start 100 and
// entries 100 and 180, frame 1 begins at 200, and k equal to the frame count gives 280, where the
// index begins.
size_t ContainerParts::frameStart(const Bytes& carrier, size_t k) const {
  return k == 0 ? start : start + size_t(loadLE(carrier.data() + index + (k - 1) * entrySize, 8));
}

}  // namespace selfpatch::test
