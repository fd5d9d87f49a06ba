#include "maker/diff/matcher.h"

#include <sys/mman.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "maker/diff/parallel.h"

namespace selfpatch {

namespace {

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int bitsFor(uint64_t n) {
  int b = 0;
  while (b < 64 && (uint64_t(1) << b) < n) ++b;
  return b;
}

}  // namespace

int64_t matchForward(const uint8_t* a, const uint8_t* b, int64_t max) {
  int64_t n = 0;
  while (n + 8 <= max) {
    uint64_t x = load64(a + n) ^ load64(b + n);
    if (x != 0) return n + (__builtin_ctzll(x) >> 3);
    n += 8;
  }
  while (n < max && a[n] == b[n]) ++n;
  return n;
}

int64_t matchBackward(const uint8_t* aEnd, const uint8_t* bEnd, int64_t max) {
  int64_t n = 0;
  while (n + 8 <= max) {
    uint64_t x = load64(aEnd - n - 8) ^ load64(bEnd - n - 8);
    if (x != 0) return n + (__builtin_clzll(x) >> 3);
    n += 8;
  }
  while (n < max && aEnd[-n - 1] == bEnd[-n - 1]) ++n;
  return n;
}

int defaultStep(int64_t oldSize) {
  // About 32 M entries at most (a table of 32-bit slots of at most 256 MiB), until OLD is so
  // large that even every 1024th block would make more.
  int step = 8;
  while (step < 1024 && oldSize / step > (int64_t(32) << 20)) step *= 2;
  return step;
}

void OldIndex::FreeDeleter::operator()(uint32_t* p) const { munmap(p, bytes); }

bool OldIndex::build(ByteView old, int blockSize, int step, int threads) {
  old_ = old;
  blockSize_ = blockSize;
  step_ = step;
  slots_.reset();
  mask_ = 0;
  int64_t blocks = old.size >= blockSize ? (old.size - blockSize) / step + 1 : 0;
  if (blocks == 0) return true;
  int capBits = std::max(10, bitsFor(uint64_t(blocks) + uint64_t(blocks) / 2));
  int blockBits = bitsFor(uint64_t(blocks) + 1);
  if (blockBits > 32) return false;
  tagBits_ = 32 - blockBits;
  mask_ = (uint64_t(1) << capBits) - 1;
  // Populated up front: pages first read as the shared zero page and then written by the
  // inserting threads would cost a TLB shootdown on every core per page.
  size_t bytes = (size_t(mask_) + 1) * sizeof(uint32_t);
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mem == MAP_FAILED) return false;
  slots_ =
      std::unique_ptr<uint32_t[], FreeDeleter>(static_cast<uint32_t*>(mem), FreeDeleter(bytes));

  int n = threadCount(threads);
  std::vector<std::thread> pool;
  int64_t per = (blocks + n - 1) / n;
  for (int t = 0; t < n; ++t) {
    int64_t lo = t * per, hi = std::min(blocks, lo + per);
    if (lo >= hi) break;
    pool.emplace_back([this, lo, hi] {
      // Hash a batch first and prefetch its slots: the table is far larger than the caches, so
      // each insert would otherwise wait for memory in turn.
      constexpr int BATCH = 16;
      uint64_t hashes[BATCH];
      for (int64_t k0 = lo; k0 < hi; k0 += BATCH) {
        int n = int(std::min<int64_t>(BATCH, hi - k0));
        for (int i = 0; i < n; ++i) {
          hashes[i] = XXH3_64bits(old_.data + (k0 + i) * step_, size_t(blockSize_));
          __builtin_prefetch(&slots_[hashes[i] & mask_], 1);
        }
        for (int i = 0; i < n; ++i) insert(hashes[i], uint32_t(k0 + i));
      }
    });
  }
  for (auto& th : pool) th.join();
  return true;
}

bool OldIndex::insert(uint64_t hash, uint32_t block) {
  uint32_t tag = tagOf(hash);
  uint32_t entry = (tagBits_ == 0 ? 0 : tag << (32 - tagBits_)) | (block + 1);
  const uint8_t* mine = old_.data + int64_t(block) * step_;
  uint64_t home = hash & mask_;
  for (int i = 0; i < 32; ++i) {
    uint32_t* slot = &slots_[(home + i) & mask_];
    uint32_t cur = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (cur == 0) {
      if (__atomic_compare_exchange_n(slot, &cur, entry, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return true;
    }
    // A block equal to one already indexed (runs of one value, repeated records) adds nothing
    // but a longer probe for everyone.
    // The earliest copy is kept, whichever thread gets there first, so that the output does
    // not depend on scheduling.
    while (tagMatches(cur, tag)) {
      const uint8_t* theirs = old_.data + blockOffset(cur);
      if (std::memcmp(mine, theirs, size_t(blockSize_)) != 0) break;
      if (blockOffset(cur) < int64_t(block) * step_) return false;
      if (__atomic_compare_exchange_n(slot, &cur, entry, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return true;
    }
  }
  return false;
}

int OldIndex::lookup(const uint8_t* p, int64_t* out, int max) const {
  if (!slots_) return 0;
  uint64_t hash = XXH3_64bits(p, size_t(blockSize_));
  uint32_t tag = tagOf(hash);
  uint64_t home = hash & mask_;
  int found = 0;
  for (int i = 0; i < 32 && found < max; ++i) {
    uint32_t cur = slots_[(home + i) & mask_];
    if (cur == 0) break;
    if (tagMatches(cur, tag)) out[found++] = blockOffset(cur);
  }
  return found;
}

namespace {

// Greedy walk over one stretch of NEW: keep the current alignment while it holds, and where it
// is lost look for the longest copy that starts nearby.
class ChunkMatcher {
 public:
  // A new alignment must save this many more bytes than the current one to be worth a Move.
  static constexpr int64_t SWITCH_GAIN = 16;
  // The current alignment holds while at least a quarter of the next bytes still match.
  static constexpr int64_t ALIGN_QUOTIENT = 4;
  // Shortest exact copy that starts a new alignment (zero: bytes in place, which cost nothing).
  static constexpr int64_t MIN_COPY = 16;

  ChunkMatcher(ByteView old, ByteView neu, const OldIndex& index)
      : old_(old), neu_(neu), index_(index) {}

  void run(int64_t begin, int64_t end, std::vector<Segment>* out) {
    end_ = end;
    int64_t d = 0, segStart = begin, p = begin, probedUntil = begin;
    recent_.assign(1, 0);
    PageReleaser done(neu_, begin);
    while (p < end) {
      done.passed(p);
      p += matchedRun(p, d);
      if (p >= end) break;
      int64_t start = 0, stop = 0, nd = 0;
      bool aligned = stillAligned(p, d);
      if (aligned && p < probedUntil) {
        ++p;
        continue;
      }
      // Even while the alignment holds, a much better one may have started (code shifted by
      // an insertion keeps matching its old place here and there).
      bool found = search(p, d, &probedUntil, &start, &stop, &nd);
      if (found && aligned) found = (stop - start) - matchedIn(start, stop, d) >= SWITCH_GAIN;
      if (found) {
        if (start > segStart) out->push_back(Segment{segStart, start, d});
        segStart = start;
        d = nd;
        p = stop;
        remember(nd);
      } else {
        ++p;
      }
    }
    out->push_back(Segment{segStart, end, d});
  }

 private:
  // Equal bytes from p on under alignment d, within the chunk and OLD.
  int64_t matchedRun(int64_t p, int64_t d) const {
    int64_t o = p - d;
    if (o < 0 || o >= old_.size) return 0;
    int64_t max = std::min(end_ - p, old_.size - o);
    return matchForward(neu_.data + p, old_.data + o, max);
  }

  // Bytes of NEW[a, b) equal to OLD under alignment d.
  int64_t matchedIn(int64_t a, int64_t b, int64_t d) const {
    int64_t lo = std::max(a, d), hi = std::min(b, d + old_.size), n = 0;
    for (int64_t i = lo; i < hi; ++i) n += neu_.data[i] == old_.data[i - d];
    return n;
  }

  // A few changed bytes inside a copy (addresses in code, counters) do not end it: the copy
  // goes on if enough of the following bytes still match.
  bool stillAligned(int64_t p, int64_t d) const {
    int64_t o = p - d;
    if (o < 0) return false;
    int64_t n = std::min<int64_t>({32, end_ - p - 1, old_.size - o - 1});
    if (n < 8) return false;
    int hits = 0;
    for (int64_t i = 1; i <= n; ++i) hits += neu_.data[p + i] == old_.data[o + i];
    return hits * ALIGN_QUOTIENT >= n;
  }

  void remember(int64_t d) {
    auto it = std::find(recent_.begin(), recent_.end(), d);
    if (it != recent_.end()) recent_.erase(it);
    recent_.insert(recent_.begin(), d);
    if (recent_.size() > 8) recent_.pop_back();
    if (std::find(recent_.begin(), recent_.end(), 0) == recent_.end()) recent_.back() = 0;
  }

  bool search(int64_t p, int64_t d, int64_t* probedUntil, int64_t* bestStart, int64_t* bestStop,
              int64_t* bestDelta) {
    int64_t bestLen = 0;
    auto consider = [&](int64_t start, int64_t stop, int64_t nd) {
      int64_t len = stop - start;
      int64_t need = nd == 0 ? 8 : MIN_COPY;
      // Ties go to the alignment nearest the current one, so that results do not depend on
      // the order of the index's slots.
      bool better = len > bestLen || (len == bestLen && bestLen > 0 &&
                                      std::llabs(nd - d) < std::llabs(*bestDelta - d));
      if (len >= need && better) {
        bestLen = len;
        *bestStart = start;
        *bestStop = stop;
        *bestDelta = nd;
      }
    };
    for (int64_t rd : recent_) {
      if (rd == d) continue;
      int64_t n = matchedRun(p, rd);
      if (n > 0) consider(p, p + n, rd);
    }
    int bs = index_.blockSize();
    int64_t from = std::max(p, *probedUntil);
    int64_t to = std::min(p + index_.step(), end_ - bs + 1);
    int64_t cand[16];
    for (int64_t q = from; q < to; ++q) {
      int n = index_.lookup(neu_.data + q, cand, 16);
      for (int i = 0; i < n; ++i) {
        int64_t o = cand[i], nd = q - o;
        if (nd == d) continue;
        int64_t fwd = matchForward(neu_.data + q, old_.data + o, std::min(end_ - q, old_.size - o));
        if (fwd < bs) continue;
        int64_t back = matchBackward(neu_.data + q, old_.data + o, std::min(q - p, o));
        consider(q - back, q + fwd, nd);
      }
    }
    *probedUntil = std::max(*probedUntil, to);
    return bestLen > 0;
  }

  ByteView old_, neu_;
  const OldIndex& index_;
  int64_t end_ = 0;
  std::vector<int64_t> recent_;
};

}  // namespace

bool findSegments(ByteView old, ByteView neu, const MatchOptions& options,
                  std::vector<Segment>* segments) {
  segments->clear();
  if (neu.size == 0) return true;
  int threads = threadCount(options.threads);
  OldIndex index;
  int step = options.step > 0 ? options.step : defaultStep(old.size);
  if (!index.build(old, options.blockSize, step, threads)) return false;

  // Chunks of a few MiB keep every core busy to the end and bound the work lost at a seam.
  int64_t chunk = std::max<int64_t>(int64_t(1) << 22, neu.size / (threads * 8) + 1);
  int64_t chunks = (neu.size + chunk - 1) / chunk;
  std::vector<std::vector<Segment>> parts(static_cast<size_t>(chunks));
  std::atomic<int64_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min<int64_t>(threads, chunks); ++t) {
    pool.emplace_back([&] {
      ChunkMatcher m(old, neu, index);
      for (int64_t c; (c = next.fetch_add(1)) < chunks;) {
        int64_t lo = c * chunk, hi = std::min(neu.size, lo + chunk);
        m.run(lo, hi, &parts[size_t(c)]);
        neu.release(lo, hi - lo);
        if (options.progress) options.progress->fetch_add(hi - lo);
      }
    });
  }
  for (auto& th : pool) th.join();
  for (auto& part : parts) {
    for (const Segment& s : part) {
      if (!segments->empty() && segments->back().delta == s.delta) {
        segments->back().end = s.end;
      } else {
        segments->push_back(s);
      }
    }
    std::vector<Segment>().swap(part);
  }
  return true;
}

}  // namespace selfpatch
