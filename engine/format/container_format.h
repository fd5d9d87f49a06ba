// The byte layout of a compressed patch program's container, shared by the applier that reads it
// and the maker that writes it. Two layouts exist; the magic that ends the file names which.
//
// Layout 1. A compressed program carries, after its program image, the raw patch (header, body,
// footer: exactly the bytes a plain program would carry) cut into frames of FRAME_SIZE raw bytes,
// the last one shorter, each compressed on its own as one zstd frame with its content checksum;
// then an index; then a fixed trailer that ends the file:
//
//   frames   C bytes       frame k holds raw bytes [k * F, min((k + 1) * F, R))
//   index    8 * N bytes   u64 per frame: where it ends, counted from the first frame's start
//   trailer  32 bytes      F u64, C u64, R u64, CONTAINER_MAGIC u64
//
// N = ceil(R / F). Since frames are independent, a reader can decode any of them alone, at a
// cost of at most F bytes of output. The magic's top bit is set: read as a plain footer, the
// trailer names a patch longer than any file, so an applier that knows only the plain format
// refuses the program as an unsupported patch file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/format/patch_format.h"

namespace selfpatch {

// Layout 2 cuts the raw patch into frames at command boundaries (or anywhere past the body) and
// splits each frame's bytes into STREAM_COUNT streams, so that like bytes are compressed with
// like: the commands with their operands, the Writes' data, the Diffs' differences, and what
// lies outside the body (the header, the extension block, the footer). Decoding a frame walks
// its commands to put the streams back together:
//
//   frames   C bytes       frame k: a FrameHeader, then its streams' coded bytes in stream order
//   index    16 * N bytes  per frame: u64 where it ends among the frames, u64 where its raw
//                          bytes end in the raw patch
//   trailer  32 bytes      N u64, C u64, R u64, CONTAINER_MAGIC_STREAMS u64
//
// A frame's raw bytes are: the first `prefix` bytes of its OUTSIDE stream, then the commands of
// its COMMANDS stream, each followed by the data it carries, taken in order from the stream its
// opcode names (streamOfCommand); then the rest of its OUTSIDE stream. Every stream must be used
// up exactly. Frames hold at most MAX_FRAME_SIZE raw bytes each, and remain independent.

// Bytes 33 50 53 5A 01 00 00 80: "3PSZ", layout 1, top bit set.
constexpr uint64_t CONTAINER_MAGIC = 0x800000015A535033ull;
// Bytes 33 50 53 5A 02 00 00 80: layout 2.
constexpr uint64_t CONTAINER_MAGIC_STREAMS = 0x800000025A535033ull;

inline bool isContainerMagic(uint64_t magic) {
  return magic == CONTAINER_MAGIC || magic == CONTAINER_MAGIC_STREAMS;
}

constexpr size_t TRAILER_SIZE = 32;
constexpr size_t INDEX_ENTRY_SIZE = 8;

// The decoder keeps one decoded frame and refuses frames whose zstd window is larger: this is
// the applier's memory bound for decompression (a frame's window is never larger than the frame).
constexpr uint32_t MAX_FRAME_SIZE = 4u << 20;
constexpr unsigned MAX_WINDOW_LOG = 22;  // 1 << 22 == MAX_FRAME_SIZE

struct ContainerTrailer {
  uint64_t first = 0;             // layout 1: F, raw bytes per frame; layout 2: N, the frames
  uint64_t compressedLength = 0;  // C: bytes of all frames
  uint64_t rawLength = 0;         // R: bytes of the raw patch
  uint64_t magic = 0;
};

inline ContainerTrailer decodeTrailer(const uint8_t (&b)[TRAILER_SIZE]) {
  ContainerTrailer t;
  t.first = loadLE(b, 8);
  t.compressedLength = loadLE(b + 8, 8);
  t.rawLength = loadLE(b + 16, 8);
  t.magic = loadLE(b + 24, 8);
  return t;
}
inline void encodeTrailer(const ContainerTrailer& t, uint8_t (&b)[TRAILER_SIZE]) {
  storeLE(b, t.first, 8);
  storeLE(b + 8, t.compressedLength, 8);
  storeLE(b + 16, t.rawLength, 8);
  storeLE(b + 24, t.magic, 8);
}

// The number of frames of a raw patch of rawLength bytes cut every frameSize bytes.
inline uint64_t frameCount(uint64_t rawLength, uint64_t frameSize) {
  return frameSize == 0 ? 0 : rawLength / frameSize + (rawLength % frameSize != 0);
}

// Layout 2's streams, in the order their coded bytes follow the frame header.
enum ContainerStream : uint8_t {
  STREAM_COMMANDS = 0,     // opcodes and operands
  STREAM_LITERALS = 1,     // the data of Writes
  STREAM_DIFFERENCES = 2,  // the differences of Diffs
  STREAM_OUTSIDE = 3,      // bytes outside the body: header, extension block, footer
  STREAM_COUNT = 4,
};

// How a stream's bytes are coded.
enum StreamCoder : uint8_t {
  CODER_EMPTY = 0,  // no bytes: raw and coded lengths are 0
  CODER_ZSTD = 1,   // one zstd frame with its content checksum, window at most MAX_WINDOW_LOG
  CODER_LZMA2 = 2,  // raw LZMA2 with a dictionary of at most LZMA2_MAX_DICT, then a CRC32
};

// A CODER_LZMA2 stream of R raw bytes, C coded bytes:
//
//   dict     1 byte        LZMA2's dictionary size byte d: (2 | (d & 1)) << (d / 2 + 11) bytes;
//                          at most LZMA2_MAX_DICT_BYTE
//   chunks   C - 5 bytes   raw LZMA2 chunks (no .xz container), the first one resetting the
//                          dictionary, the last one the end marker 00; they decode to R bytes
//   crc      4 bytes       u32 CRC-32 (as in .xz and zip) of the R raw bytes
//
// For example 4,096 zero bytes coded with a dictionary of 256 KiB (38 bytes):
//   0C                     d = 12: 2 << 17 = 256 KiB
//   E0 0F FF 00 19 5D ..   a chunk: dictionary reset and new properties (E0), 4,096 raw bytes
//                          (0F FF + 1), 26 coded bytes (00 19 + 1), properties 5D (lc 3, lp 0,
//                          pb 2), then the 26 bytes of the range coder
//   00                     the end marker
//   11 00 1C C7            CRC-32 of the raw bytes, 0xC71C0011
//
// The dictionary bounds the decoder's memory: the applier decodes every LZMA2 stream with one
// dictionary of LZMA2_MAX_DICT bytes, which a stream coded with a smaller one decodes in too.
constexpr uint8_t LZMA2_MAX_DICT_BYTE = 12;
constexpr uint32_t LZMA2_MAX_DICT = 256u << 10;
constexpr size_t LZMA2_OVERHEAD = 1 + 1 + 4;  // dict byte, end marker, CRC-32

// The dictionary size a dictionary byte names (d ≤ 40).
constexpr uint32_t lzma2DictSize(uint8_t d) { return (2u | (d & 1u)) << (d / 2 + 11); }

constexpr size_t STREAM_INDEX_ENTRY_SIZE = 16;
constexpr size_t STREAM_ENTRY_SIZE = 9;  // raw u32, coded u32, coder u8
constexpr size_t FRAME_HEADER_SIZE = 4 + STREAM_COUNT * STREAM_ENTRY_SIZE;

struct StreamEntry {
  uint32_t rawLength = 0;
  uint32_t codedLength = 0;
  uint8_t coder = CODER_EMPTY;
};

struct FrameHeader {
  uint32_t prefix = 0;  // OUTSIDE bytes that come before the commands
  StreamEntry streams[STREAM_COUNT];
};

inline FrameHeader decodeFrameHeader(const uint8_t (&b)[FRAME_HEADER_SIZE]) {
  FrameHeader h;
  h.prefix = uint32_t(loadLE(b, 4));
  for (size_t i = 0; i < STREAM_COUNT; ++i) {
    const uint8_t* e = b + 4 + i * STREAM_ENTRY_SIZE;
    h.streams[i].rawLength = uint32_t(loadLE(e, 4));
    h.streams[i].codedLength = uint32_t(loadLE(e + 4, 4));
    h.streams[i].coder = e[8];
  }
  return h;
}
inline void encodeFrameHeader(const FrameHeader& h, uint8_t (&b)[FRAME_HEADER_SIZE]) {
  storeLE(b, h.prefix, 4);
  for (size_t i = 0; i < STREAM_COUNT; ++i) {
    uint8_t* e = b + 4 + i * STREAM_ENTRY_SIZE;
    storeLE(e, h.streams[i].rawLength, 4);
    storeLE(e + 4, h.streams[i].codedLength, 4);
    e[8] = h.streams[i].coder;
  }
}

}  // namespace selfpatch
