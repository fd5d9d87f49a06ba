#include "engine/patch/compressed_patch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/format/container_format.h"
#include "engine/patch/container_frames.h"
#include "engine/patch/frame_decoder.h"

namespace selfpatch {

size_t PatchContainer::indexEntrySize() const {
  return layout == 1 ? INDEX_ENTRY_SIZE : STREAM_INDEX_ENTRY_SIZE;
}

uint64_t PatchContainer::containerLength() const {
  return compressedLength + frames * indexEntrySize() + TRAILER_SIZE;
}

namespace {

// Reads raw bytes [offset, offset + n) (offset >= 0) frame by frame through `decoder`, which
// finds each frame: `piece(k, span, at, take, out)` puts the `take` bytes from `at` bytes into
// frame k at out. *got counts what was put; the first result that is not OK ends the read.
template <typename Piece>
Decode readFrames(FrameDecoder& decoder, uint64_t rawLength, int64_t offset, uint8_t* out, size_t n,
                  size_t* got, Piece piece) {
  *got = 0;
  while (*got < n && uint64_t(offset) < rawLength) {
    uint64_t k = 0;
    FrameSpan span;
    Decode d = decoder.find(uint64_t(offset), &k, &span);
    if (d != Decode::OK) return d;
    const size_t at = size_t(uint64_t(offset) - span.rawBegin);
    const size_t take = std::min(n - *got, size_t(span.rawEnd - span.rawBegin) - at);
    d = piece(k, span, at, take, out + *got);
    if (d != Decode::OK) return d;
    *got += take;
    offset += int64_t(take);
  }
  return Decode::OK;
}

// The raw patch, decoded from the container a frame at a time. Unlike the platform's files it
// is read from one thread at a time: the frame cache has no lock, and the engine reads its
// patch on the calling thread only (the threads of the whole-file checks read the target).
class CompressedPatchFile final : public File {
 public:
  CompressedPatchFile(std::unique_ptr<File>&& carrier, const PatchContainer& c)
      : carrier_(std::move(carrier)), c_(c), decoder_(*carrier_, c_) {}

  bool allocate() { return decoder_.allocate(); }
  std::unique_ptr<File> releaseCarrier() { return std::move(carrier_); }
  File& carrier() { return *carrier_; }
  ZstdReader& zstd() { return decoder_.zstd(); }
  const PatchContainer& container() const { return c_; }
  void markDamaged() { damaged_ = true; }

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
    const Decode d =
        readFrames(decoder_, c_.rawLength, offset, static_cast<uint8_t*>(buf), n, got,
                   [this](uint64_t k, const FrameSpan& span, size_t at, size_t take, uint8_t* out) {
                     size_t slot = 0;
                     const Decode loaded = frame(k, span, &slot);
                     if (loaded == Decode::OK) decoder_.copy(slot, at, take, out);
                     return loaded;
                   });
    if (d == Decode::DAMAGED) damaged_ = true;
    return d == Decode::OK;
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

// The commands and operands of a compressed view's raw patch at the same offsets, every other
// byte read as zero, for a reader that plans ahead of the apply's: it decodes no Write's data
// and no Diff's differences (in a patch of near matches most of the container), and it keeps
// its frame apart from the apply's. Reads from the thread that reads the view.
class CommandsView final : public File {
 public:
  explicit CommandsView(CompressedPatchFile& full)
      : full_(full), decoder_(full.carrier(), full.container(), full.zstd()) {}

  bool allocate() { return decoder_.allocate(); }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    const Decode d = readFrames(
        decoder_, full_.container().rawLength, offset, static_cast<uint8_t*>(buf), n, got,
        [this](uint64_t k, const FrameSpan& span, size_t at, size_t take, uint8_t* out) {
          bool held = false;
          const Decode loaded = decoder_.loadCommands(k, span, &held);
          if (loaded != Decode::OK || held) {
            if (loaded == Decode::OK) decoder_.copy(0, at, take, out);
            return loaded;
          }
          // The whole view marks its own frames damaged.
          size_t whole = 0;
          const bool read =
              full_.readAt(int64_t(span.rawBegin + at), out, take, &whole) && whole == take;
          return read ? Decode::OK : Decode::READ_FAILED;
        });
    // The whole view decoded this frame before: a frame that fails now changed since.
    if (d == Decode::DAMAGED) full_.markDamaged();
    return d == Decode::OK;
  }
  bool length(int64_t* length) override {
    *length = int64_t(full_.container().rawLength);
    return true;
  }
  bool writeAt(int64_t, const void*, size_t) override { return false; }
  bool setLength(int64_t) override { return false; }
  bool sync() override { return true; }
  // The carrier belongs to the whole view.
  bool close() override { return true; }

 private:
  CompressedPatchFile& full_;
  FrameDecoder decoder_;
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

std::unique_ptr<File> openCommandsView(File& patch, bool* noMemory) {
  *noMemory = false;
  auto* view = dynamic_cast<CompressedPatchFile*>(&patch);
  if (!view || view->container().layout != 2) return nullptr;
  std::unique_ptr<CommandsView> commands(new (std::nothrow) CommandsView(*view));
  if (!commands || !commands->allocate()) {
    *noMemory = true;
    return nullptr;
  }
  return commands;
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
