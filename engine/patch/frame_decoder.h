// The frame cache behind a compressed patch program's view of its raw patch: finds the frame
// that holds a raw offset through the container's index, decodes it (engine/patch/
// container_frames.h) and keeps the last few decoded; or, for the view of the commands alone,
// the commands stream of one frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "engine/format/container_format.h"
#include "engine/io/file.h"
#include "engine/patch/compressed_patch.h"
#include "engine/patch/container_frames.h"

namespace selfpatch {

// Decoded frames kept at once: as many as fit in the room of one largest frame, at most 8.
// The prediction reads chunks of the body twice, and last to first; smaller frames cost no
// more memory and are then found again when a chunk that crosses into the next one is reread.
constexpr uint64_t FRAME_CACHE_BYTES = MAX_FRAME_SIZE;
constexpr uint64_t MOST_CACHED_FRAMES = 8;
// Room for one frame's commands in the view of the commands alone: most frames' commands are a
// fraction of their 4 MiB; a frame with more is read whole, through the view of the whole patch.
constexpr size_t COMMANDS_VIEW_BYTES = 768u << 10;

// Where frame k lies, among the frames and in the raw patch.
struct FrameSpan {
  uint64_t begin = 0, end = 0;        // among the frames
  uint64_t rawBegin = 0, rawEnd = 0;  // in the raw patch
};

// Decodes the frames of one container, keeping the last few; or, for a reader of the commands
// alone (layout 2 only), the commands stream of one frame.
class FrameDecoder {
 public:
  FrameDecoder(File& carrier, const PatchContainer& c) : carrier_(carrier), c_(c) {}
  // The commands alone, decoded by another decoder's zstd context: the two never decode at once.
  FrameDecoder(File& carrier, const PatchContainer& c, ZstdReader& shared)
      : carrier_(carrier), c_(c), commandsOnly_(true), commandsZstd_(&shared) {}

  // False when the buffers cannot be had.
  bool allocate() {
    size_t frameBytes = size_t(std::min<uint64_t>(c_.frameSize, c_.rawLength));
    if (commandsOnly_) {
      frameBytes = std::min(frameBytes, COMMANDS_VIEW_BYTES);
      slots_.reset(new (std::nothrow) Slot[1]);
      if (!slots_) return false;
      slotCount_ = 1;
      slots_[0].bytes.reset(new (std::nothrow) uint8_t[frameBytes]);
      slots_[0].streams.reset(new (std::nothrow) StreamFrame);
      capacity_ = frameBytes;
      return slots_[0].bytes && slots_[0].streams;
    }
    size_t slots = size_t(std::min(
        {c_.frames, MOST_CACHED_FRAMES, std::max<uint64_t>(1, FRAME_CACHE_BYTES / frameBytes)}));
    slots_.reset(new (std::nothrow) Slot[slots]);
    if (!slots_) return false;
    slotCount_ = slots;
    for (size_t i = 0; i < slots; ++i) {
      slots_[i].bytes.reset(new (std::nothrow) uint8_t[frameBytes]);
      if (!slots_[i].bytes) return false;
      if (c_.layout == 2) {
        slots_[i].streams.reset(new (std::nothrow) StreamFrame);
        if (!slots_[i].streams) return false;
      }
    }
    // Only layout 2 may hold LZMA2 streams: layout 1 leaves its dictionary unallocated.
    return c_.layout == 1 ? decoders_.zstd.allocate() : decoders_.allocate();
  }

  // The frame that holds raw byte `offset` (< rawLength), and where it lies.
  Decode find(uint64_t offset, uint64_t* k, FrameSpan* span) {
    if (c_.layout == 1) {
      *k = offset / c_.frameSize;
      return bounds(*k, span);
    }
    if (last_.rawBegin <= offset && offset < last_.rawEnd) {
      *k = lastFrame_;
      *span = last_;
      return Decode::OK;
    }
    // The first frame whose raw bytes end past offset: the index is checked to rise.
    uint64_t lo = 0, hi = c_.frames - 1;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      uint8_t b[STREAM_INDEX_ENTRY_SIZE];
      Decode d = entry(mid, b);
      if (d != Decode::OK) return d;
      if (loadLE(b + 8, 8) <= offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    *k = lo;
    Decode d = bounds(lo, span);
    if (d != Decode::OK) return d;
    if (offset < span->rawBegin || offset >= span->rawEnd) return Decode::DAMAGED;
    lastFrame_ = lo;
    last_ = *span;
    return Decode::OK;
  }
  // See CompressedPatchFile::sharedReadEnd.
  int64_t sharedReadEnd(int64_t at) const {
    if (at < 0) return 0;
    if (uint64_t(at) >= c_.rawLength) return int64_t(c_.rawLength);
    if (c_.layout == 1) {
      const uint64_t k = uint64_t(at) / c_.frameSize + slotCount_;
      return k >= c_.frames ? int64_t(c_.rawLength) : int64_t(k * c_.frameSize);
    }
    const bool known = last_.rawBegin <= uint64_t(at) && uint64_t(at) < last_.rawEnd;
    return known ? int64_t(last_.rawEnd) : at;
  }

  // Decodes frame k unless it is at hand, in place of the one least recently used; *slot then
  // holds it. On failure that slot holds no frame.
  Decode load(uint64_t k, const FrameSpan& span, size_t* slot) {
    size_t oldest = 0;
    for (size_t i = 0; i < slotCount_; ++i) {
      Slot& s = slots_[i];
      if (s.frame == int64_t(k)) {
        s.used = ++clock_;
        *slot = i;
        return Decode::OK;
      }
      if (s.used < slots_[oldest].used) oldest = i;
    }
    Slot& s = slots_[oldest];
    s.frame = -1;
    s.used = 0;
    const int64_t at = c_.start + int64_t(span.begin);
    const uint64_t coded = span.end - span.begin, raw = span.rawEnd - span.rawBegin;
    Decode d = c_.layout == 1
                   ? decoders_.zstd.decode(carrier_, at, coded, s.bytes.get(), size_t(raw))
                   : s.streams->load(decoders_, carrier_, at, coded, s.bytes.get(), uint32_t(raw));
    if (d != Decode::OK) return d;
    s.frame = int64_t(k);
    s.used = ++clock_;
    *slot = oldest;
    return Decode::OK;
  }

  // The commands-only load of frame k into the one slot, unless it is there: *held false when
  // the frame's commands do not fit (nor does the frame, then, need decoding here).
  Decode loadCommands(uint64_t k, const FrameSpan& span, bool* held) {
    Slot& s = slots_[0];
    if (s.frame == int64_t(k)) {
      *held = s.held;
      return Decode::OK;
    }
    s.frame = -1;
    const int64_t at = c_.start + int64_t(span.begin);
    Decode d =
        s.streams->loadCommands(*commandsZstd_, carrier_, at, span.end - span.begin, s.bytes.get(),
                                capacity_, uint32_t(span.rawEnd - span.rawBegin), held);
    if (d != Decode::OK) return d;
    s.frame = int64_t(k);
    s.held = *held;
    return Decode::OK;
  }

  ZstdReader& zstd() { return decoders_.zstd; }

  // Copies n raw bytes from `from` bytes into the frame in slot i.
  void copy(size_t i, size_t from, size_t n, uint8_t* out) const {
    const Slot& s = slots_[i];
    if (s.streams) {
      s.streams->read(uint32_t(from), n, out);
    } else {
      std::memcpy(out, s.bytes.get() + from, n);
    }
  }

 private:
  Decode entry(uint64_t k, uint8_t* b) {
    const size_t width = c_.indexEntrySize();
    const int64_t at = c_.start + int64_t(c_.compressedLength + k * width);
    size_t got = 0;
    if (!carrier_.readAt(at, b, width, &got)) return Decode::READ_FAILED;
    return got == width ? Decode::OK : Decode::DAMAGED;
  }

  // Where frame k lies, from its own index entry and the one before it.
 public:
  Decode bounds(uint64_t k, FrameSpan* span) {
    uint8_t b[STREAM_INDEX_ENTRY_SIZE], before[STREAM_INDEX_ENTRY_SIZE] = {};
    Decode d = entry(k, b);
    if (d == Decode::OK && k > 0) d = entry(k - 1, before);
    if (d != Decode::OK) return d;
    span->begin = loadLE(before, 8);
    span->end = loadLE(b, 8);
    if (c_.layout == 1) {
      span->rawBegin = k * c_.frameSize;
      span->rawEnd = std::min(c_.rawLength, span->rawBegin + c_.frameSize);
    } else {
      span->rawBegin = loadLE(before + 8, 8);
      span->rawEnd = loadLE(b + 8, 8);
    }
    if (span->begin >= span->end || span->end > c_.compressedLength) return Decode::DAMAGED;
    if (k + 1 == c_.frames && span->end != c_.compressedLength) return Decode::DAMAGED;
    if (span->rawBegin >= span->rawEnd || span->rawEnd - span->rawBegin > c_.frameSize) {
      return Decode::DAMAGED;
    }
    return Decode::OK;
  }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    std::unique_ptr<StreamFrame> streams;  // layout 2: how bytes holds the frame
    int64_t frame = -1;
    uint64_t used = 0;  // clock_ when last used
    bool held = true;   // commands only: whether the slot holds the frame's commands
  };

  File& carrier_;
  const PatchContainer& c_;
  const bool commandsOnly_ = false;
  ZstdReader* commandsZstd_ = nullptr;  // commands only: the whole view's
  size_t capacity_ = 0;                 // commands only: room of the slot
  std::unique_ptr<Slot[]> slots_;
  size_t slotCount_ = 0;
  uint64_t clock_ = 0;
  StreamDecoders decoders_;
  uint64_t lastFrame_ = 0;
  FrameSpan last_;  // the frame find() found last
};

}  // namespace selfpatch
