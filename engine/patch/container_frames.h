// Decoding one frame of a compressed patch program's container (engine/format/container_format.h):
// a zstd frame of layout 1 as it is, or a frame of layout 2 whose streams are decoded side by
// side and then read back in the raw patch's order by walking the frame's commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/format/container_format.h"
#include "engine/io/file.h"

struct ZSTD_DCtx_s;

namespace selfpatch {

enum class Decode { OK, DAMAGED, READ_FAILED };

// Compressed bytes handed to the decoder at once.
constexpr size_t DECODE_INPUT_SIZE = 64 * 1024;

// What a decoder of zstd frames holds between frames: its context and its input buffer.
class ZstdReader {
 public:
  ZstdReader();
  ~ZstdReader();
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // False when the context or the buffer cannot be had.
  bool allocate();

  // Decodes the bytes [at, at + coded) of carrier, which must be one whole zstd frame with its
  // content checksum and a window of at most MAX_WINDOW_LOG, holding exactly `size` bytes, into
  // `into`. On failure `into` holds anything.
  Decode decode(File& carrier, int64_t at, uint64_t coded, uint8_t* into, size_t size);

 private:
  ZSTD_DCtx_s* dctx_ = nullptr;
  std::unique_ptr<uint8_t[]> input_;
};

// What a decoder of CODER_LZMA2 streams holds between streams: one LZMA2 decoder with a
// dictionary of LZMA2_MAX_DICT bytes, set up once so that no stream allocates, and an input
// buffer.
class Lzma2Reader {
 public:
  Lzma2Reader();
  ~Lzma2Reader();
  Lzma2Reader(const Lzma2Reader&) = delete;
  Lzma2Reader& operator=(const Lzma2Reader&) = delete;

  // False when the decoder or the buffer cannot be had.
  bool allocate();

  // Decodes the bytes [at, at + coded) of carrier, which must be one whole CODER_LZMA2 stream
  // (a dictionary byte of at most LZMA2_MAX_DICT_BYTE, LZMA2 chunks that end exactly where the
  // CRC-32 begins, a CRC-32 that matches), holding exactly `size` bytes, into `into`. On failure
  // `into` holds anything.
  Decode decode(File& carrier, int64_t at, uint64_t coded, uint8_t* into, size_t size);

 private:
  struct State;  // liblzma's stream, whose type is an unnamed struct
  bool reset();

  std::unique_ptr<State> strm_;
  std::unique_ptr<uint8_t[]> input_;
};

// The decoders a frame of layout 2 may need.
struct StreamDecoders {
  ZstdReader zstd;
  Lzma2Reader lzma2;

  bool allocate() { return zstd.allocate() && lzma2.allocate(); }
};

// Raw bytes between two places from which a read of a layout-2 frame resumes its walk.
constexpr uint32_t WALK_SPAN = 16 * 1024;
constexpr size_t WALK_PLACES = MAX_FRAME_SIZE / WALK_SPAN + 1;

// A decoded frame of layout 2: its streams one after the other in a buffer of the frame's raw
// size, and where the walk over its commands stood at every WALK_SPAN bytes of raw output.
class StreamFrame {
 public:
  // Decodes the frame at [at, at + coded) of carrier, whose raw size the index gives, into
  // `bytes` (room for rawSize bytes), checking that its header, its streams and its commands
  // add up to exactly rawSize bytes. On failure the frame holds nothing usable.
  Decode load(StreamDecoders& decoders, File& carrier, int64_t at, uint64_t coded, uint8_t* bytes,
              uint32_t rawSize);
  // Like load, for a reader that wants only the commands and their operands: decodes the
  // commands stream alone into `bytes` (room for `capacity` bytes), checks the walk over it
  // against the header's lengths, and reads every other byte of the frame back as zero. *fits
  // false, and nothing decoded, when that stream is larger than capacity or not zstd-coded: the
  // caller reads the frame whole instead.
  Decode loadCommands(ZstdReader& zstd, File& carrier, int64_t at, uint64_t coded, uint8_t* bytes,
                      size_t capacity, uint32_t rawSize, bool* fits);

  // Copies raw bytes [from, from + n) of the loaded frame (which must lie in it) to out.
  void read(uint32_t from, size_t n, uint8_t* out) const;

 private:
  // Where the walk over the commands stands: raw bytes produced since the commands began, and
  // what has been taken of each stream.
  struct Place {
    uint32_t raw = 0;
    uint32_t taken[STREAM_COUNT] = {0, 0, 0, 0};
  };

  Decode begin(File& carrier, int64_t at, uint64_t coded, uint8_t* bytes, uint32_t rawSize);
  Decode walk();
  const uint8_t* stream(size_t s) const { return bytes_ + start_[s]; }

  const uint8_t* bytes_ = nullptr;
  FrameHeader header_;
  uint32_t start_[STREAM_COUNT] = {0, 0, 0, 0};  // where each stream lies in bytes_
  uint32_t commandBytes_ = 0;                    // raw bytes of the commands and their data
  bool commandsOnly_ = false;                    // only the commands stream was decoded
  Place places_[WALK_PLACES];
  size_t placeCount_ = 0;
};

}  // namespace selfpatch
