#include "engine/patch/compressed_patch.h"

// The stable output buffer lets the decoder write each frame straight into a frame buffer and
// use it as its window, instead of allocating a window of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/format/container_format.h"

namespace selfpatch {

uint64_t PatchContainer::containerLength() const {
  return compressedLength + frames * INDEX_ENTRY_SIZE + TRAILER_SIZE;
}

namespace {

constexpr uint32_t ZSTD_FRAME_MAGIC = 0xFD2FB528;
// Bit 2 of a zstd frame header's descriptor byte: the frame ends with a content checksum.
constexpr uint8_t ZSTD_CHECKSUM_FLAG = 0x04;
// Compressed bytes handed to the decoder at once.
constexpr size_t INPUT_SIZE = 64 * 1024;
// Decoded frames kept at once: as many as fit in the room of one largest frame, at most 8.
// The prediction reads chunks of the body twice, and last to first; smaller frames cost no
// more memory and are then found again when a chunk that crosses into the next one is reread.
constexpr uint64_t FRAME_CACHE_BYTES = MAX_FRAME_SIZE;
constexpr uint64_t MOST_CACHED_FRAMES = 8;

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

enum class Decode { OK, DAMAGED, READ_FAILED };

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
    }
    input_.reset(new (std::nothrow) uint8_t[INPUT_SIZE]);
    dctx_.reset(ZSTD_createDCtx());
    if (!input_ || !dctx_) return false;
    return !ZSTD_isError(
               ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, MAX_WINDOW_LOG)) &&
           !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_stableOutBuffer, 1));
  }

  uint64_t rawStart(uint64_t k) const { return k * c_.frameSize; }
  size_t slotCount() const { return slotCount_; }
  size_t rawSize(uint64_t k) const {
    return size_t(std::min<uint64_t>(c_.frameSize, c_.rawLength - rawStart(k)));
  }

  // Decodes frame k unless it is at hand, in place of the one least recently used; *bytes then
  // holds it. On failure that slot holds no frame.
  Decode load(uint64_t k, const uint8_t** bytes) {
    Slot* oldest = &slots_[0];
    for (size_t i = 0; i < slotCount_; ++i) {
      Slot& s = slots_[i];
      if (s.frame == int64_t(k)) {
        s.used = ++clock_;
        *bytes = s.bytes.get();
        return Decode::OK;
      }
      if (s.used < oldest->used) oldest = &s;
    }
    oldest->frame = -1;
    oldest->used = 0;
    uint64_t begin = 0, end = 0;
    Decode d = frameBounds(k, &begin, &end);
    if (d != Decode::OK) return d;
    if ((d = decode(begin, end, rawSize(k), oldest->bytes.get())) != Decode::OK) return d;
    oldest->frame = int64_t(k);
    oldest->used = ++clock_;
    *bytes = oldest->bytes.get();
    return Decode::OK;
  }

 private:
  // Where frame k lies among the frames, from its own index entry and the one before it.
  Decode frameBounds(uint64_t k, uint64_t* begin, uint64_t* end) {
    uint8_t b[2 * INDEX_ENTRY_SIZE];
    const int64_t index = c_.start + int64_t(c_.compressedLength);
    const bool first = k == 0;
    const int64_t at = index + int64_t((k - (first ? 0 : 1)) * INDEX_ENTRY_SIZE);
    const size_t want = first ? INDEX_ENTRY_SIZE : 2 * INDEX_ENTRY_SIZE;
    size_t got = 0;
    if (!carrier_.readAt(at, b, want, &got)) return Decode::READ_FAILED;
    if (got != want) return Decode::DAMAGED;
    *begin = first ? 0 : loadLE(b, 8);
    *end = loadLE(b + (first ? 0 : INDEX_ENTRY_SIZE), 8);
    if (*begin >= *end || *end > c_.compressedLength) return Decode::DAMAGED;
    if (k + 1 == c_.frames && *end != c_.compressedLength) return Decode::DAMAGED;
    return Decode::OK;
  }

  // Decodes the frame at [begin, end) of the frames, which must be one whole zstd frame with a
  // checksum, holding exactly `size` bytes.
  Decode decode(uint64_t begin, uint64_t end, size_t size, uint8_t* into) {
    ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
    ZSTD_outBuffer out{into, size, 0};
    uint64_t at = begin;
    bool headerSeen = false;
    size_t left = 1;  // what the decoder still wants; 0 once the frame is complete
    while (at < end) {
      size_t n = size_t(std::min<uint64_t>(INPUT_SIZE, end - at)), got = 0;
      if (!carrier_.readAt(c_.start + int64_t(at), input_.get(), n, &got)) {
        return Decode::READ_FAILED;
      }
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
        left = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(left)) return Decode::DAMAGED;
        if (left != 0 && in.pos < in.size && out.pos == out.size) return Decode::DAMAGED;
      }
      at += n;
    }
    return left == 0 && out.pos == size ? Decode::OK : Decode::DAMAGED;
  }

  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    int64_t frame = -1;
    uint64_t used = 0;  // clock_ when last used
  };

  File& carrier_;
  const PatchContainer& c_;
  std::unique_ptr<Slot[]> slots_;
  size_t slotCount_ = 0;
  uint64_t clock_ = 0;
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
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
      const uint8_t* bytes = nullptr;
      Decode d = frame(k, &bytes);
      if (d != Decode::OK) return d;
    }
    return Decode::OK;
  }
  bool damaged() const { return damaged_; }
  // The end of the frames a second reader may decode while one reads at `at`, without pushing
  // out the frame that one reads: as many as the decoder keeps.
  int64_t sharedReadEnd(int64_t at) const {
    if (at < 0) return 0;
    const uint64_t k = uint64_t(at) / c_.frameSize + decoder_.slotCount();
    return k >= c_.frames ? int64_t(c_.rawLength) : int64_t(decoder_.rawStart(k));
  }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    uint8_t* out = static_cast<uint8_t*>(buf);
    while (*got < n && uint64_t(offset) < c_.rawLength) {
      const uint64_t k = uint64_t(offset) / c_.frameSize;
      const uint8_t* bytes = nullptr;
      if (frame(k, &bytes) != Decode::OK) return false;
      const size_t at = size_t(uint64_t(offset) - decoder_.rawStart(k));
      const size_t take = std::min(n - *got, decoder_.rawSize(k) - at);
      std::memcpy(out + *got, bytes + at, take);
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
  Decode frame(uint64_t k, const uint8_t** bytes) {
    Decode d = decoder_.load(k, bytes);
    if (d == Decode::DAMAGED) damaged_ = true;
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

// Every index entry must lie past the one before it, the last one at the end of the frames.
ContainerStatus checkIndex(File& f, const PatchContainer& c) {
  uint8_t b[4096];
  const int64_t index = c.start + int64_t(c.compressedLength);
  uint64_t previous = 0;
  for (uint64_t k = 0; k < c.frames;) {
    const size_t n = size_t(std::min<uint64_t>(sizeof b / INDEX_ENTRY_SIZE, c.frames - k));
    size_t got = 0;
    if (!f.readAt(index + int64_t(k * INDEX_ENTRY_SIZE), b, n * INDEX_ENTRY_SIZE, &got)) {
      return ContainerStatus::READ_FAILED;
    }
    if (got != n * INDEX_ENTRY_SIZE) return ContainerStatus::DAMAGED;
    for (size_t i = 0; i < n; ++i, ++k) {
      const uint64_t end = loadLE(b + i * INDEX_ENTRY_SIZE, 8);
      if (end <= previous || end > c.compressedLength) return ContainerStatus::DAMAGED;
      previous = end;
    }
  }
  return previous == c.compressedLength ? ContainerStatus::COMPRESSED : ContainerStatus::DAMAGED;
}

ContainerStatus readTrailer(File& f, int64_t end, PatchContainer* info) {
  uint8_t magic[8];
  size_t got = 0;
  if (end < int64_t(sizeof magic)) return ContainerStatus::PLAIN;
  if (!f.readAt(end - int64_t(sizeof magic), magic, sizeof magic, &got)) {
    return ContainerStatus::READ_FAILED;
  }
  if (got != sizeof magic || loadLE(magic, 8) != CONTAINER_MAGIC) return ContainerStatus::PLAIN;
  if (end < int64_t(TRAILER_SIZE)) return ContainerStatus::DAMAGED;
  uint8_t b[TRAILER_SIZE];
  if (!f.readAt(end - int64_t(TRAILER_SIZE), b, TRAILER_SIZE, &got)) {
    return ContainerStatus::READ_FAILED;
  }
  if (got != TRAILER_SIZE) return ContainerStatus::DAMAGED;
  const ContainerTrailer t = decodeTrailer(b);
  info->compressed = true;
  info->frameSize = t.frameSize;
  info->compressedLength = t.compressedLength;
  info->rawLength = t.rawLength;
  if (t.frameSize == 0 || t.frameSize > MAX_FRAME_SIZE || t.rawLength == 0) {
    return ContainerStatus::DAMAGED;
  }
  info->frames = frameCount(t.rawLength, t.frameSize);
  // Every field is checked against what is left of the file before it is added to anything.
  uint64_t room = uint64_t(end) - TRAILER_SIZE;
  if (info->frames > room / INDEX_ENTRY_SIZE) return ContainerStatus::DAMAGED;
  room -= info->frames * INDEX_ENTRY_SIZE;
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
  if (s == ContainerStatus::COMPRESSED) s = checkIndex(**patch, *info);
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
