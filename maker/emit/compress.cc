#include "maker/emit/compress.h"

// For the size of a compression context at a level, to count the workers that fit in memory.
#define ZSTD_STATIC_LINKING_ONLY
#include <malloc.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <thread>
#include <vector>

#include "engine/format/container_format.h"
#include "maker/emit/lzma2_stream.h"
#include "maker/emit/stream_split.h"

namespace selfpatch {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// What an LZMA2 coder of a stream takes at once, beyond its output: its match finder's tables
// with the applier's dictionary, the range coder and the probabilities (liblzma's
// lzma_raw_encoder_memusage for the settings of lzma2Stream: 4,166,155 bytes).
constexpr int64_t LZMA2_CODER_BYTES = 4 << 20;

// What a worker holds: its context, the frame's raw bytes, the same bytes split into streams
// (vectors grown by doubling: up to twice the frame), room for the compressed frame, and for a
// stream coded the other way.
int64_t workerBytes(int level, uint32_t frameSize) {
  ZSTD_compressionParameters p = ZSTD_getCParams(level, frameSize, 0);
  return int64_t(ZSTD_estimateCCtxSize_usingCParams(p)) + 4 * int64_t(frameSize) +
         int64_t(ZSTD_compressBound(frameSize)) + int64_t(STREAM_COUNT * 64) + LZMA2_CODER_BYTES;
}

}  // namespace

int64_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long size = 0, resident = 0;
  int n = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return n == 2 ? int64_t(resident) * sysconf(_SC_PAGESIZE) : 0;
}

int workersWithin(int64_t budget, int level, uint32_t frameSize, int threads) {
  int most = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
  int64_t fit = budget / workerBytes(level, frameSize);
  return int(std::max<int64_t>(1, std::min<int64_t>(most, fit)));
}

class CompressingSink::Impl {
 public:
  Impl(ByteSink* out, const CompressOptions& o, std::string* error)
      : out_(out), options_(o), error_(error) {
    const uint32_t largest = o.streams ? STREAM_FRAME_SIZE : MAX_FRAME_SIZE;
    frameSize_ = o.frameSize == 0 ? largest : std::min(o.frameSize, MAX_FRAME_SIZE);
    int64_t budget = INT64_MAX;
    if (o.memoryLimit > 0) {
      // What the matcher and the planner freed may still be held by the heap: returned to the
      // system, it makes room for another worker or two.
      malloc_trim(0);
      budget = o.memoryLimit - residentBytes() - o.memoryReserved;
    }
    workers_ = workersWithin(budget, o.level, frameSize_, o.threads);
    // A small patch in frames of 4 MiB would keep one worker busy and the others idle: the
    // compression time is then that of one frame, for a patch that compresses in a fraction.
    if (o.frameSize == 0 && o.rawLength > 0 && o.rawLength < uint64_t(workers_) * frameSize_) {
      const uint64_t step = 64 * 1024;
      uint64_t share = (o.rawLength / uint64_t(workers_) + step - 1) / step * step;
      frameSize_ = uint32_t(std::max<uint64_t>(MIN_AUTO_FRAME_SIZE, share));
    }
    slots_.resize(size_t(workers_));
  }

  bool write(const uint8_t* p, size_t n) {
    while (n > 0 && ok_) {
      Slot& s = slots_[filling_];
      if (!s.raw && !allocate(&s)) return false;
      size_t take = std::min(n, size_t(frameSize_) - s.rawLength);
      std::copy(p, p + take, s.raw.get() + s.rawLength);
      s.rawLength += take;
      p += take;
      n -= take;
      if (s.rawLength == frameSize_ && ++filling_ == slots_.size()) runBatch();
    }
    return ok_;
  }

  bool finish(CompressStats* stats) {
    if (ok_ && (filling_ > 0 || slots_[0].rawLength > 0)) {
      if (slots_[filling_].rawLength > 0) ++filling_;
      runBatch();
    }
    if (ok_ && rawLength_ == 0) fail("nothing to compress");
    if (!ok_) return false;
    const bool streams = options_.streams;
    const size_t width = streams ? STREAM_INDEX_ENTRY_SIZE : INDEX_ENTRY_SIZE;
    std::vector<uint8_t> index(ends_.size() * width);
    for (size_t k = 0; k < ends_.size(); ++k) {
      storeLE(&index[k * width], ends_[k], 8);
      if (streams) storeLE(&index[k * width + 8], rawEnds_[k], 8);
    }
    ContainerTrailer t;
    t.first = streams ? ends_.size() : frameSize_;
    t.compressedLength = compressedLength_;
    t.rawLength = rawLength_;
    t.magic = streams ? CONTAINER_MAGIC_STREAMS : CONTAINER_MAGIC;
    uint8_t b[TRAILER_SIZE];
    encodeTrailer(t, b);
    if (!out_->write(index.data(), index.size()) || !out_->write(b, sizeof b)) return ok_ = false;
    stats->rawLength = rawLength_;
    stats->compressedLength = compressedLength_;
    stats->frames = ends_.size();
    stats->containerLength = compressedLength_ + index.size() + TRAILER_SIZE;
    stats->workers = workers_;
    for (size_t i = 0; i < STREAM_COUNT; ++i) {
      stats->streamRaw[i] = streamRaw_[i];
      stats->streamCoded[i] = streamCoded_[i];
    }
    return true;
  }

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> raw;
    size_t rawLength = 0;
    std::unique_ptr<uint8_t[]> frame;
    size_t frameCapacity = 0, frameLength = 0;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
    const char* error = nullptr;
    FrameStreams split;          // layout 2: the frame's bytes by stream
    std::vector<uint8_t> other;  // layout 2: a stream coded by the second coder
    StreamEntry coded[STREAM_COUNT];
  };

  void fail(const std::string& why) {
    if (ok_) *error_ = why;
    ok_ = false;
  }

  bool allocate(Slot* s) {
    // Each stream's frame has its own bound: room for all four of them and the header.
    s->frameCapacity = ZSTD_compressBound(frameSize_) + STREAM_COUNT * 64 + FRAME_HEADER_SIZE;
    s->raw.reset(new (std::nothrow) uint8_t[frameSize_]);
    s->frame.reset(new (std::nothrow) uint8_t[s->frameCapacity]);
    s->cctx.reset(ZSTD_createCCtx());
    if (!s->raw || !s->frame || !s->cctx) {
      fail("out of memory");
      return false;
    }
    ZSTD_CCtx* c = s->cctx.get();
    // Every frame carries its content size and its checksum. The window is never larger than
    // the frame, so never larger than the applier accepts.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options_.level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1))) {
      fail("cannot set up the compressor");
      return false;
    }
    return true;
  }

  static void compress(Slot* s) {
    s->frameLength = 0;
    size_t r =
        ZSTD_compress2(s->cctx.get(), s->frame.get(), s->frameCapacity, s->raw.get(), s->rawLength);
    if (ZSTD_isError(r)) {
      s->error = ZSTD_getErrorName(r);
    } else {
      s->frameLength = r;
    }
  }

  // A frame of layout 2: its header, then each stream that holds bytes as a zstd frame of its
  // own, so that each is coded with a window of like bytes only. The differences and the bytes
  // outside the body are also coded as LZMA2, which wins on the long zero runs of differences;
  // the commands and literals gain nothing from it. LZMA2 is kept only where it is at least a
  // tenth smaller: it decodes several times slower than zstd and the applier decodes every frame
  // twice (firefox-tree's differences: 8 % smaller, 0.28 s of a 1.7 s apply).
  static void compressStreams(Slot* s) {
    s->frameLength = 0;
    FrameHeader h;
    h.prefix = s->split.prefix;
    size_t at = FRAME_HEADER_SIZE;
    for (size_t i = 0; i < STREAM_COUNT; ++i) {
      const std::vector<uint8_t>& bytes = s->split.bytes[i];
      if (bytes.empty()) continue;
      size_t r = ZSTD_compress2(s->cctx.get(), s->frame.get() + at, s->frameCapacity - at,
                                bytes.data(), bytes.size());
      if (ZSTD_isError(r)) {
        s->error = ZSTD_getErrorName(r);
        return;
      }
      uint8_t coder = CODER_ZSTD;
      if (i == STREAM_DIFFERENCES || i == STREAM_OUTSIDE) {
        s->other.resize(r);
        // Only a stream a tenth shorter than zstd's fits: others stop once they have filled it.
        const size_t l = lzma2Stream(bytes.data(), bytes.size(), s->other.data(), r - r / 10 - 1);
        if (l != 0) {
          std::copy(s->other.begin(), s->other.begin() + long(l), s->frame.get() + at);
          r = l;
          coder = CODER_LZMA2;
        }
      }
      h.streams[i] = StreamEntry{uint32_t(bytes.size()), uint32_t(r), coder};
      at += r;
    }
    std::copy(h.streams, h.streams + STREAM_COUNT, s->coded);
    // Grown anew for each frame: kept, a stream's room would stay that of its largest frame.
    for (std::vector<uint8_t>& bytes : s->split.bytes) std::vector<uint8_t>().swap(bytes);
    std::vector<uint8_t>().swap(s->other);
    uint8_t b[FRAME_HEADER_SIZE];
    encodeFrameHeader(h, b);
    std::copy(b, b + FRAME_HEADER_SIZE, s->frame.get());
    s->frameLength = at;
  }

  // Compresses the filled slots side by side and writes their frames in order.
  void runBatch() {
    void (*work)(Slot*) = compress;
    if (options_.streams) {
      // The split follows the commands from frame to frame, so it goes in order, here.
      for (size_t i = 0; i < filling_; ++i) {
        splitter_.split(slots_[i].raw.get(), slots_[i].rawLength, &slots_[i].split);
      }
      work = compressStreams;
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < filling_; ++i) threads.emplace_back(work, &slots_[i]);
    work(&slots_[0]);
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < filling_ && ok_; ++i) {
      Slot& s = slots_[i];
      if (s.error) {
        fail(std::string("compression failed: ") + s.error);
        break;
      }
      if (!out_->write(s.frame.get(), s.frameLength)) {
        ok_ = false;
        break;
      }
      compressedLength_ += s.frameLength;
      rawLength_ += s.rawLength;
      ends_.push_back(compressedLength_);
      rawEnds_.push_back(rawLength_);
      for (size_t k = 0; options_.streams && k < STREAM_COUNT; ++k) {
        streamRaw_[k] += s.coded[k].rawLength;
        streamCoded_[k] += s.coded[k].codedLength;
      }
      if (options_.progress) *options_.progress += int64_t(s.rawLength);
      s.rawLength = 0;
    }
    filling_ = 0;
  }

  ByteSink* out_;
  CompressOptions options_;
  std::string* error_;
  uint32_t frameSize_ = MAX_FRAME_SIZE;
  int workers_ = 1;
  std::vector<Slot> slots_;
  size_t filling_ = 0;  // the slot being filled
  bool ok_ = true;
  uint64_t rawLength_ = 0, compressedLength_ = 0;
  std::vector<uint64_t> ends_, rawEnds_;
  uint64_t streamRaw_[STREAM_COUNT] = {0, 0, 0, 0}, streamCoded_[STREAM_COUNT] = {0, 0, 0, 0};
  StreamSplitter splitter_;
};

CompressingSink::CompressingSink(ByteSink* out, const CompressOptions& options)
    : impl_(new Impl(out, options, &error_)) {}

CompressingSink::~CompressingSink() = default;

bool CompressingSink::write(const void* data, size_t n) {
  return impl_->write(static_cast<const uint8_t*>(data), n);
}

bool CompressingSink::finish(CompressStats* stats) { return impl_->finish(stats); }

}  // namespace selfpatch
