#include "engine/patch/compressed_patch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/format/container_format.h"
#include "engine/patch/container_frames.h"

namespace selfpatch {

size_t PatchContainer::indexEntrySize() const {
  return layout == 1 ? INDEX_ENTRY_SIZE : STREAM_INDEX_ENTRY_SIZE;
}

uint64_t PatchContainer::containerLength() const {
  return compressedLength + frames * indexEntrySize() + TRAILER_SIZE;
}

namespace {

// Decoded frames kept at once: as many as fit in the room of one largest frame, at most 8.
// The prediction reads chunks of the body twice, and last to first; smaller frames cost no
// more memory and are then found again when a chunk that crosses into the next one is reread.
constexpr uint64_t FRAME_CACHE_BYTES = MAX_FRAME_SIZE;
constexpr uint64_t MOST_CACHED_FRAMES = 8;

// Where frame k lies, among the frames and in the raw patch.
struct FrameSpan {
  uint64_t begin = 0, end = 0;        // among the frames
  uint64_t rawBegin = 0, rawEnd = 0;  // in the raw patch
};

// Decodes the frames of one container, keeping the last few.
class FrameDecoder {
 public:
  FrameDecoder(File& carrier, const PatchContainer& c) : carrier_(carrier), c_(c) {}

  // False when the buffers cannot be had.
  bool allocate() {
    const size_t frameBytes = size_t(std::min<uint64_t>(c_.frameSize, c_.rawLength));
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
  };

  File& carrier_;
  const PatchContainer& c_;
  std::unique_ptr<Slot[]> slots_;
  size_t slotCount_ = 0;
  uint64_t clock_ = 0;
  StreamDecoders decoders_;
  uint64_t lastFrame_ = 0;
  FrameSpan last_;  // the frame find() found last
};

// The raw patch, decoded from the container a frame at a time. Unlike the platform's files it
// is read from one thread at a time: the frame cache has no lock, and the engine reads its
// patch on the calling thread only (the threads of the whole-file checks read the target).
class CompressedPatchFile final : public File {
 public:
  CompressedPatchFile(std::unique_ptr<File>&& carrier, const PatchContainer& c)
      : carrier_(std::move(carrier)), c_(c), decoder_(*carrier_, c_) {}

  bool allocate() { return decoder_.allocate(); }
  std::unique_ptr<File> releaseCarrier() { return std::move(carrier_); }

  // Decodes every frame that no read has reached so far.
  Decode checkUnread() {
    for (uint64_t k = verified_; k < c_.frames; ++k) {
      if (k + 1 == c_.frames && lastVerified_) break;
      FrameSpan span;
      size_t slot = 0;
      Decode d = decoder_.bounds(k, &span);
      if (d == Decode::OK) d = frame(k, span, &slot);
      if (d == Decode::DAMAGED) damaged_ = true;
      if (d != Decode::OK) return d;
    }
    return Decode::OK;
  }
  bool damaged() const { return damaged_; }
  // The end of the frames a second reader may decode while one reads at `at`, without pushing
  // out the frame that one reads: as many as the decoder keeps.
  // Asks nothing of the carrier, so that no failed read goes unreported: in the streamed layout
  // frames differ in size and only the one read last is known without the index, so the
  // look-ahead stays inside it (a batch then ends at a frame's edge).
  int64_t sharedReadEnd(int64_t at) const { return decoder_.sharedReadEnd(at); }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    uint8_t* out = static_cast<uint8_t*>(buf);
    while (*got < n && uint64_t(offset) < c_.rawLength) {
      uint64_t k = 0;
      FrameSpan span;
      size_t slot = 0;
      Decode d = decoder_.find(uint64_t(offset), &k, &span);
      if (d == Decode::OK) d = frame(k, span, &slot);
      if (d == Decode::DAMAGED) damaged_ = true;
      if (d != Decode::OK) return false;
      const size_t at = size_t(uint64_t(offset) - span.rawBegin);
      const size_t take = std::min(n - *got, size_t(span.rawEnd - span.rawBegin) - at);
      decoder_.copy(slot, at, take, out + *got);
      *got += take;
      offset += int64_t(take);
    }
    return true;
  }
  bool length(int64_t* length) override {
    *length = int64_t(c_.rawLength);
    return true;
  }
  // The raw patch is read only.
  bool writeAt(int64_t, const void*, size_t) override { return false; }
  bool setLength(int64_t) override { return false; }
  bool sync() override { return true; }
  bool close() override { return carrier_->close(); }

 private:
  // Frame k through the cache, noting which frames have passed their checks: the reads go front
  // to back, except the first one (the footer, in the last frame) and the prediction's.
  Decode frame(uint64_t k, const FrameSpan& span, size_t* slot) {
    Decode d = decoder_.load(k, span, slot);
    if (d != Decode::OK) return d;
    if (k + 1 == c_.frames) lastVerified_ = true;
    if (k == verified_) ++verified_;
    return Decode::OK;
  }

  std::unique_ptr<File> carrier_;
  PatchContainer c_;
  FrameDecoder decoder_;
  uint64_t verified_ = 0;  // frames [0, verified_) have been decoded whole and checked
  bool lastVerified_ = false;
  bool damaged_ = false;
};

// Every index entry must lie past the one before it, the last one at the end of the frames; in
// layout 2 the raw ends too, each frame holding at most MAX_FRAME_SIZE raw bytes, the last one
// ending at the raw patch's end. Layout 2's largest frame becomes c->frameSize.
ContainerStatus checkIndex(File& f, PatchContainer* c) {
  uint8_t b[4096];
  const size_t width = c->indexEntrySize();
  const int64_t index = c->start + int64_t(c->compressedLength);
  uint64_t previous = 0, previousRaw = 0, largest = 0;
  for (uint64_t k = 0; k < c->frames;) {
    const size_t n = size_t(std::min<uint64_t>(sizeof b / width, c->frames - k));
    size_t got = 0;
    if (!f.readAt(index + int64_t(k * width), b, n * width, &got)) {
      return ContainerStatus::READ_FAILED;
    }
    if (got != n * width) return ContainerStatus::DAMAGED;
    for (size_t i = 0; i < n; ++i, ++k) {
      const uint64_t end = loadLE(b + i * width, 8);
      if (end <= previous || end > c->compressedLength) return ContainerStatus::DAMAGED;
      previous = end;
      if (c->layout == 1) continue;
      const uint64_t rawEnd = loadLE(b + i * width + 8, 8);
      if (rawEnd <= previousRaw || rawEnd - previousRaw > MAX_FRAME_SIZE) {
        return ContainerStatus::DAMAGED;
      }
      largest = std::max(largest, rawEnd - previousRaw);
      previousRaw = rawEnd;
    }
  }
  if (previous != c->compressedLength) return ContainerStatus::DAMAGED;
  if (c->layout == 1) return ContainerStatus::COMPRESSED;
  if (previousRaw != c->rawLength) return ContainerStatus::DAMAGED;
  c->frameSize = largest;
  return ContainerStatus::COMPRESSED;
}

ContainerStatus readTrailer(File& f, int64_t end, PatchContainer* info) {
  uint8_t magic[8];
  size_t got = 0;
  if (end < int64_t(sizeof magic)) return ContainerStatus::PLAIN;
  if (!f.readAt(end - int64_t(sizeof magic), magic, sizeof magic, &got)) {
    return ContainerStatus::READ_FAILED;
  }
  if (got != sizeof magic || !isContainerMagic(loadLE(magic, 8))) return ContainerStatus::PLAIN;
  if (end < int64_t(TRAILER_SIZE)) return ContainerStatus::DAMAGED;
  uint8_t b[TRAILER_SIZE];
  if (!f.readAt(end - int64_t(TRAILER_SIZE), b, TRAILER_SIZE, &got)) {
    return ContainerStatus::READ_FAILED;
  }
  if (got != TRAILER_SIZE) return ContainerStatus::DAMAGED;
  const ContainerTrailer t = decodeTrailer(b);
  info->compressed = true;
  info->layout = t.magic == CONTAINER_MAGIC ? 1 : 2;
  info->compressedLength = t.compressedLength;
  info->rawLength = t.rawLength;
  if (t.rawLength == 0) return ContainerStatus::DAMAGED;
  if (info->layout == 1) {
    info->frameSize = t.first;
    if (t.first == 0 || t.first > MAX_FRAME_SIZE) return ContainerStatus::DAMAGED;
    info->frames = frameCount(t.rawLength, t.first);
  } else {
    info->frames = t.first;
    // Every frame holds at least one raw byte and at most MAX_FRAME_SIZE.
    if (t.first == 0 || t.first > t.rawLength || t.rawLength / MAX_FRAME_SIZE > t.first) {
      return ContainerStatus::DAMAGED;
    }
  }
  // Every field is checked against what is left of the file before it is added to anything.
  const size_t width = info->indexEntrySize();
  uint64_t room = uint64_t(end) - TRAILER_SIZE;
  if (info->frames > room / width) return ContainerStatus::DAMAGED;
  room -= info->frames * width;
  if (t.compressedLength < info->frames || t.compressedLength > room) {
    return ContainerStatus::DAMAGED;
  }
  info->start = int64_t(room - t.compressedLength);
  return ContainerStatus::COMPRESSED;
}

}  // namespace

ContainerStatus openPatchContent(std::unique_ptr<File>* patch, PatchContainer* info, int64_t end) {
  *info = PatchContainer{};
  if (end < 0 && !(*patch)->length(&end)) return ContainerStatus::READ_FAILED;
  info->carrierLength = end;
  ContainerStatus s = readTrailer(**patch, end, info);
  if (s == ContainerStatus::COMPRESSED) s = checkIndex(**patch, info);
  if (s != ContainerStatus::COMPRESSED) return s;

  std::unique_ptr<CompressedPatchFile> view(new (std::nothrow)
                                                CompressedPatchFile(std::move(*patch), *info));
  if (!view) return ContainerStatus::OUT_OF_MEMORY;  // *patch was not moved from
  // From here on the carrier lives in the view; it goes back on every failure.
  auto giveBack = [&](ContainerStatus status) {
    *patch = view->releaseCarrier();
    return status;
  };
  if (!view->allocate()) return giveBack(ContainerStatus::OUT_OF_MEMORY);
  *patch = std::move(view);
  return ContainerStatus::COMPRESSED;
}

bool checkUnreadFrames(File& patch) {
  auto* view = dynamic_cast<CompressedPatchFile*>(&patch);
  return !view || view->checkUnread() == Decode::OK;
}

int64_t sharedReadEnd(File& patch, int64_t at) {
  auto* view = dynamic_cast<CompressedPatchFile*>(&patch);
  return view ? view->sharedReadEnd(at) : INT64_MAX;
}

bool containerDamaged(File& patch) {
  auto* view = dynamic_cast<CompressedPatchFile*>(&patch);
  return view && view->damaged();
}

}  // namespace selfpatch
