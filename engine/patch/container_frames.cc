#include "engine/patch/container_frames.h"

// The stable output buffer lets the decoder write each frame straight into the caller's buffer
// and use it as its window, instead of allocating a window of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/format/command_shape.h"

namespace selfpatch {

namespace {

constexpr uint32_t ZSTD_FRAME_MAGIC = 0xFD2FB528;
// Bit 2 of a zstd frame header's descriptor byte: the frame ends with a content checksum.
constexpr uint8_t ZSTD_CHECKSUM_FLAG = 0x04;

}  // namespace

ZstdReader::ZstdReader() = default;
ZstdReader::~ZstdReader() { ZSTD_freeDCtx(dctx_); }

bool ZstdReader::allocate() {
  input_.reset(new (std::nothrow) uint8_t[DECODE_INPUT_SIZE]);
  dctx_ = ZSTD_createDCtx();
  if (!input_ || !dctx_) return false;
  return !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, MAX_WINDOW_LOG)) &&
         !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 1));
}

Decode ZstdReader::decode(File& carrier, int64_t at, uint64_t coded, uint8_t* into, size_t size) {
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  ZSTD_outBuffer out{into, size, 0};
  bool headerSeen = false;
  size_t left = 1;  // what the decoder still wants; 0 once the frame is complete
  for (uint64_t done = 0; done < coded;) {
    size_t n = size_t(std::min<uint64_t>(DECODE_INPUT_SIZE, coded - done)), got = 0;
    if (!carrier.readAt(at + int64_t(done), input_.get(), n, &got)) return Decode::READ_FAILED;
    if (got != n) return Decode::DAMAGED;
    if (!headerSeen) {
      // Only frames that carry their checksum are accepted, so that every byte is checked.
      if (n < 5 || uint32_t(loadLE(input_.get(), 4)) != ZSTD_FRAME_MAGIC ||
          !(input_[4] & ZSTD_CHECKSUM_FLAG)) {
        return Decode::DAMAGED;
      }
      headerSeen = true;
    }
    ZSTD_inBuffer in{input_.get(), n, 0};
    while (in.pos < in.size) {
      // A frame that is complete before its input ends has bytes after it: not ours.
      if (left == 0) return Decode::DAMAGED;
      left = ZSTD_decompressStream(dctx_, &out, &in);
      if (ZSTD_isError(left)) return Decode::DAMAGED;
      if (left != 0 && in.pos < in.size && out.pos == out.size) return Decode::DAMAGED;
    }
    done += n;
  }
  return left == 0 && out.pos == size ? Decode::OK : Decode::DAMAGED;
}

struct Lzma2Reader::State {
  lzma_stream z = LZMA_STREAM_INIT;
};

Lzma2Reader::Lzma2Reader() = default;
Lzma2Reader::~Lzma2Reader() {
  if (strm_) lzma_end(&strm_->z);
}

bool Lzma2Reader::allocate() {
  input_.reset(new (std::nothrow) uint8_t[DECODE_INPUT_SIZE]);
  strm_.reset(new (std::nothrow) State);
  return input_ && strm_ && reset();
}

// Starts a new stream. The dictionary keeps its size, so liblzma keeps its buffer.
bool Lzma2Reader::reset() {
  lzma_options_lzma options{};
  options.dict_size = LZMA2_MAX_DICT;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_decoder(&strm_->z, filters) == LZMA_OK;
}

Decode Lzma2Reader::decode(File& carrier, int64_t at, uint64_t coded, uint8_t* into, size_t size) {
  if (coded < LZMA2_OVERHEAD) return Decode::DAMAGED;
  uint8_t tail[4];
  size_t got = 0;
  if (!carrier.readAt(at + int64_t(coded - 4), tail, 4, &got)) return Decode::READ_FAILED;
  if (got != 4) return Decode::DAMAGED;
  if (!carrier.readAt(at, input_.get(), 1, &got)) return Decode::READ_FAILED;
  if (got != 1 || input_[0] > LZMA2_MAX_DICT_BYTE) return Decode::DAMAGED;
  if (!reset()) return Decode::DAMAGED;
  lzma_stream& z = strm_->z;
  z.next_out = into;
  z.avail_out = size;
  const uint64_t chunks = coded - 5;
  bool ended = false;
  for (uint64_t done = 0; done < chunks;) {
    size_t n = size_t(std::min<uint64_t>(DECODE_INPUT_SIZE, chunks - done));
    if (!carrier.readAt(at + 1 + int64_t(done), input_.get(), n, &got)) {
      return Decode::READ_FAILED;
    }
    if (got != n) return Decode::DAMAGED;
    // The stream must end exactly at its last chunk byte: an end marker before it leaves
    // bytes that are not ours.
    if (ended) return Decode::DAMAGED;
    z.next_in = input_.get();
    z.avail_in = n;
    while (z.avail_in > 0) {
      const size_t inBefore = z.avail_in, outBefore = z.avail_out;
      const lzma_ret r = lzma_code(&z, LZMA_RUN);
      if (r == LZMA_STREAM_END) {
        ended = true;
        break;
      }
      if (r != LZMA_OK) return Decode::DAMAGED;
      // Output full with input left over: the stream holds more than `size` bytes.
      if (z.avail_in == inBefore && z.avail_out == outBefore) return Decode::DAMAGED;
    }
    if (z.avail_in != 0) return Decode::DAMAGED;
    done += n;
  }
  if (!ended || z.avail_out != 0) return Decode::DAMAGED;
  const uint32_t crc = lzma_crc32(into, size, 0);
  return crc == uint32_t(loadLE(tail, 4)) ? Decode::OK : Decode::DAMAGED;
}

// Reads and checks the frame's header; every stream then has its place in bytes_.
Decode StreamFrame::begin(File& carrier, int64_t at, uint64_t coded, uint8_t* bytes,
                          uint32_t rawSize) {
  bytes_ = bytes;
  placeCount_ = 0;
  uint8_t b[FRAME_HEADER_SIZE];
  size_t got = 0;
  if (coded < FRAME_HEADER_SIZE) return Decode::DAMAGED;
  if (!carrier.readAt(at, b, sizeof b, &got)) return Decode::READ_FAILED;
  if (got != sizeof b) return Decode::DAMAGED;
  header_ = decodeFrameHeader(b);
  // The lengths are added in 64 bits: each is at most 2^32 − 1.
  uint64_t raw = 0, codedSum = FRAME_HEADER_SIZE;
  for (size_t s = 0; s < STREAM_COUNT; ++s) {
    const StreamEntry& e = header_.streams[s];
    const bool empty = e.rawLength == 0;
    if (empty != (e.coder == CODER_EMPTY) || (empty && e.codedLength != 0)) return Decode::DAMAGED;
    if (!empty && e.coder != CODER_ZSTD && e.coder != CODER_LZMA2) return Decode::DAMAGED;
    start_[s] = uint32_t(std::min<uint64_t>(raw, rawSize));
    raw += e.rawLength;
    codedSum += e.codedLength;
  }
  if (raw != rawSize || codedSum != coded) return Decode::DAMAGED;
  if (header_.prefix > header_.streams[STREAM_OUTSIDE].rawLength) return Decode::DAMAGED;
  commandBytes_ = rawSize - header_.streams[STREAM_OUTSIDE].rawLength;
  return Decode::OK;
}

Decode StreamFrame::load(StreamDecoders& decoders, File& carrier, int64_t at, uint64_t coded,
                         uint8_t* bytes, uint32_t rawSize) {
  commandsOnly_ = false;
  Decode d = begin(carrier, at, coded, bytes, rawSize);
  if (d != Decode::OK) return d;
  int64_t from = at + int64_t(FRAME_HEADER_SIZE);
  for (size_t s = 0; s < STREAM_COUNT; ++s) {
    const StreamEntry& e = header_.streams[s];
    if (e.rawLength == 0) continue;
    uint8_t* into = bytes + start_[s];
    Decode d = e.coder == CODER_ZSTD
                   ? decoders.zstd.decode(carrier, from, e.codedLength, into, e.rawLength)
                   : decoders.lzma2.decode(carrier, from, e.codedLength, into, e.rawLength);
    if (d != Decode::OK) return d;
    from += int64_t(e.codedLength);
  }
  return walk();
}

Decode StreamFrame::loadCommands(ZstdReader& zstd, File& carrier, int64_t at, uint64_t coded,
                                 uint8_t* bytes, size_t capacity, uint32_t rawSize, bool* fits) {
  *fits = false;
  commandsOnly_ = true;
  Decode d = begin(carrier, at, coded, bytes, rawSize);
  if (d != Decode::OK) return d;
  // The commands stream comes first: its place in bytes_ is 0, and the other streams' places
  // are never read.
  static_assert(STREAM_COMMANDS == 0, "the commands stream is the first of a frame");
  const StreamEntry& e = header_.streams[STREAM_COMMANDS];
  if (e.rawLength > capacity || (e.rawLength != 0 && e.coder != CODER_ZSTD)) return Decode::OK;
  *fits = true;
  if (e.rawLength != 0) {
    d = zstd.decode(carrier, at + int64_t(FRAME_HEADER_SIZE), e.codedLength, bytes, e.rawLength);
    if (d != Decode::OK) return d;
  }
  return walk();
}

// Steps over every command once, noting where it stands every WALK_SPAN bytes: a command that
// its stream cuts short, claims more data than its stream holds, or follows End, and streams
// not used up, are a frame that does not hold together.
Decode StreamFrame::walk() {
  Place p;
  const uint8_t* commands = stream(STREAM_COMMANDS);
  const uint32_t total = header_.streams[STREAM_COMMANDS].rawLength;
  while (p.taken[STREAM_COMMANDS] < total) {
    const uint32_t at = p.taken[STREAM_COMMANDS];
    CommandShape shape;
    if (commandShape(commands + at, total - at, &shape) != ShapeStatus::OK) {
      return Decode::DAMAGED;
    }
    if (shape.head > total - at) return Decode::DAMAGED;
    if (shape.end && at + shape.head != total) return Decode::DAMAGED;
    if (shape.data > header_.streams[shape.stream].rawLength - p.taken[shape.stream]) {
      return Decode::DAMAGED;
    }
    // Place i is the start of the command that holds raw byte i * WALK_SPAN.
    const uint64_t next = uint64_t(p.raw) + shape.head + shape.data;
    while (uint64_t(placeCount_) * WALK_SPAN < next) {
      if (placeCount_ == WALK_PLACES) return Decode::DAMAGED;
      places_[placeCount_++] = p;
    }
    p.taken[STREAM_COMMANDS] += uint32_t(shape.head);
    p.taken[shape.stream] += shape.data;
    p.raw += uint32_t(shape.head) + shape.data;
  }
  for (size_t s : {STREAM_LITERALS, STREAM_DIFFERENCES}) {
    if (p.taken[s] != header_.streams[s].rawLength) return Decode::DAMAGED;
  }
  return p.raw == commandBytes_ ? Decode::OK : Decode::DAMAGED;
}

void StreamFrame::read(uint32_t from, size_t n, uint8_t* out) const {
  const uint32_t prefix = header_.prefix;
  const uint32_t end = from + uint32_t(n);
  auto copy = [&](uint32_t pieceStart, const uint8_t* piece, uint32_t length) {
    const uint32_t a = std::max(from, pieceStart), z = std::min(end, pieceStart + length);
    if (a < z) std::memcpy(out + (a - from), piece + (a - pieceStart), z - a);
  };
  if (commandsOnly_) {
    std::memset(out, 0, n);
  } else {
    const uint8_t* outside = stream(STREAM_OUTSIDE);
    copy(0, outside, prefix);
    copy(prefix + commandBytes_, outside + prefix,
         header_.streams[STREAM_OUTSIDE].rawLength - prefix);
  }
  if (end <= prefix || from >= prefix + commandBytes_ || placeCount_ == 0) return;
  // The commands: from the place at or before the first byte wanted, as walk() stepped.
  const uint32_t first = from > prefix ? from - prefix : 0, last = end - prefix;
  Place p = places_[std::min<size_t>(first / WALK_SPAN, placeCount_ - 1)];
  const uint8_t* commands = stream(STREAM_COMMANDS);
  while (p.raw < last && p.raw < commandBytes_) {
    CommandShape shape;
    const uint32_t at = p.taken[STREAM_COMMANDS];
    commandShape(commands + at, header_.streams[STREAM_COMMANDS].rawLength - at, &shape);
    const uint32_t head = uint32_t(shape.head);
    if (p.raw + head + shape.data > first) {
      copy(prefix + p.raw, commands + at, head);
      if (!commandsOnly_) {
        copy(prefix + p.raw + head, stream(shape.stream) + p.taken[shape.stream], shape.data);
      }
    }
    p.taken[STREAM_COMMANDS] += head;
    p.taken[shape.stream] += shape.data;
    p.raw += head + shape.data;
  }
}

}  // namespace selfpatch
