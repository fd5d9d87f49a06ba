// Compresses a raw patch into the container of a compressed patch program
// (engine/format/container_format.h): independent frames, each of layout 2's streams (or, for
// layout 1, the whole frame) a zstd frame with its checksum, compressed side by side by as many
// workers as the memory bound allows, written in order, then index and trailer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/format/container_format.h"
#include "maker/emit/encoder.h"

namespace selfpatch {

// The strongest regular zstd level. Frames are at most 4 MiB, so the window the applier's
// decoder may need is too, and the levels above (--ultra) differ from it only by larger windows:
// at this size they give the same bytes for more time.
constexpr int DEFAULT_COMPRESSION_LEVEL = 19;
constexpr int MAX_COMPRESSION_LEVEL = 22;

struct CompressOptions {
  int level = DEFAULT_COMPRESSION_LEVEL;
  // Raw bytes per frame; 0: STREAM_FRAME_SIZE (layout 1: the largest the applier accepts), or
  // for a patch that would not give every worker a frame of its own (rawLength known), smaller
  // frames down to 256 KiB.
  uint32_t frameSize = 0;
  uint64_t rawLength = 0;  // the raw patch's length when known beforehand
  int threads = 0;         // at most this many workers; 0: one per core
  // Bytes the whole process may hold while compressing (0: no bound): workers are started only
  // as far as they fit beside what the process holds already.
  int64_t memoryLimit = 0;
  // Of that, bytes the process does not hold yet but will while compressing (what the writer of
  // the raw patch maps of its inputs): kept from the workers.
  int64_t memoryReserved = 0;
  std::atomic<int64_t>* progress = nullptr;  // raw bytes compressed so far, when set
  // Layout 2, the streams compressed apart; false writes layout 1, one stream per frame, which
  // appliers before layout 2 read.
  bool streams = true;
};

// Layout 2's frames when not told otherwise. The applier holds one decoded frame: at 3.5 MiB
// its peak on a 280 MB pair is 11.9 MiB, under the bound of 12 MiB (12.1 MiB with frames of
// 4 MiB), for 0.2 % more bytes than frames of 4 MiB (0.5 % at 3 MiB, for a peak of 11.3 MiB).
constexpr uint32_t STREAM_FRAME_SIZE = 3584 * 1024;

// Frames below this size lose more to their independence than the time they save is worth.
constexpr uint32_t MIN_AUTO_FRAME_SIZE = 256 * 1024;

struct CompressStats {
  uint64_t rawLength = 0;
  uint64_t compressedLength = 0;  // the frames
  uint64_t containerLength = 0;   // frames, index and trailer
  uint64_t frames = 0;
  int workers = 0;
  // Layout 2: each stream's raw bytes and what they were coded to, over every frame.
  uint64_t streamRaw[STREAM_COUNT] = {0, 0, 0, 0};
  uint64_t streamCoded[STREAM_COUNT] = {0, 0, 0, 0};
};

// A ByteSink that compresses what is written to it and writes the container to `out`.
class CompressingSink final : public ByteSink {
 public:
  CompressingSink(ByteSink* out, const CompressOptions& options);
  ~CompressingSink() override;
  CompressingSink(const CompressingSink&) = delete;
  CompressingSink& operator=(const CompressingSink&) = delete;

  bool write(const void* data, size_t n) override;
  // Compresses what is left, writes index and trailer. False when anything failed: out failed,
  // or error() says what went wrong in compressing; the output is then incomplete.
  bool finish(CompressStats* stats);
  const std::string& error() const { return error_; }

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

// The number of workers compressing at `level` that fit in `budget` bytes (at least one).
int workersWithin(int64_t budget, int level, uint32_t frameSize, int threads);

// Bytes the process holds in memory now (its resident set), 0 when unknown.
int64_t residentBytes();

}  // namespace selfpatch
