// The maker's view of an input file's bytes, and the dropping of pages it is done with, so that
// files larger than memory can be walked.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace selfpatch {

// The page cache may hold a file in folios of up to 2 MiB, and a read through the mapping maps
// the whole folio it falls in: one byte read costs 2 MiB of the process's resident set. A
// release drops every folio its range touches, rounded outward to this grain, or the folios at
// the edges of each small range stay and add up to the whole file.
constexpr int64_t RELEASE_GRAIN = int64_t(2) << 20;

// Reads that scatter over a mapped view (many small ranges, or ranges in no order) drop all of
// its pages each time they may have mapped this much since the last time: the resident set stays
// within a few times this, for one madvise over the view per this many bytes.
constexpr int64_t SWEEP_BYTES = int64_t(64) << 20;

// The folios read through a view since its last sweep, one bit each, shared by every copy of the
// view and every thread that reads through it: a folio read again before the sweep is counted
// once, so that dense small reads sweep no more often than scattered large ones.
class ReadMeter {
 public:
  ReadMeter() = default;
  ReadMeter(const ReadMeter&) = delete;
  ReadMeter& operator=(const ReadMeter&) = delete;

  // Sizes the meter for a view of `size` bytes, every folio unread. False (and the meter off:
  // marking says never to sweep) when there is no memory for it.
  bool reset(int64_t size);
  // Marks the folios [first, last] read; true when the folios marked since the last sweep have
  // just reached sweepAt, and the caller is to sweep (the marks are then cleared).
  bool mark(int64_t first, int64_t last);

  // Counts the sweeps, for readers that keep their own record of what they marked since.
  std::atomic<uint64_t> sweeps{0};
  // The folios marked that call for a sweep: SWEEP_BYTES, or more while a pass reads this view
  // alone (the other's pages all released) and may use the other's share.
  std::atomic<int64_t> sweepAt{SWEEP_BYTES};

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> bits_;
  size_t words_ = 0;
  int64_t folios_ = 0;
  std::atomic<int64_t> marked_{0};
};

// Passes that read a long range in one go (a segment or a Move can be hundreds of MiB, and each
// thread may be inside one) release it behind them this often.
constexpr int64_t LONG_READ_PIECE = int64_t(8) << 20;

struct ByteView {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  // The bytes are a read-only file mapping: pages done with may be dropped from memory (they
  // are read again from the file when needed), which keeps the peak well under |NEW|.
  bool mapped = false;

  // Drops the pages of every RELEASE_GRAIN block that [offset, offset + length) touches from
  // memory; no-op unless mapped. The bytes stay readable (from the file again), so a release
  // that reaches into bytes still in use elsewhere costs time, never their content.
  void release(int64_t offset, int64_t length) const;

  // Where the folios read since the last sweep are counted; null: done() releases its range.
  ReadMeter* meter = nullptr;

  // Tells that [offset, offset + length) was read and is done with: marks the folios it may
  // have mapped, and once those marked add up to SWEEP_BYTES drops every page of the view.
  // Without a meter, releases the range. No-op unless mapped.
  void done(int64_t offset, int64_t length) const;
  // Marks the folio holding `offset` read, as done() does.
  void touched(int64_t offset) const { done(offset, 1); }
};

// A thread's own record of the folios it marked in a view since the view's last sweep, so that
// a hot loop of reads (a lookup's candidates at every position) touches the shared meter once
// per folio rather than at every read.
class ReadFilter {
 public:
  explicit ReadFilter(ByteView view) : view_(view) {}
  void touched(int64_t offset) {
    if (view_.meter == nullptr || offset < 0 || offset >= view_.size) return;
    const uint64_t sweeps = view_.meter->sweeps.load(std::memory_order_relaxed);
    if (sweeps != sweeps_) {
      sweeps_ = sweeps;
      marked_.assign(marked_.size(), 0);
    }
    const size_t g = size_t(offset / RELEASE_GRAIN);
    if (g / 64 >= marked_.size()) marked_.resize(g / 64 + 1, 0);
    const uint64_t bit = uint64_t(1) << (g % 64);
    if ((marked_[g / 64] & bit) != 0) return;
    marked_[g / 64] |= bit;
    view_.touched(offset);
  }

 private:
  ByteView view_;
  uint64_t sweeps_ = 0;
  std::vector<uint64_t> marked_;
};

// Releases a mapped view's pages behind a forward walk, a grain at a time: only blocks wholly
// behind the walk, so that the one it reads stays; the rest of what it passed when it goes (or
// the last folio of every walk stays, and many walks side by side leave hundreds of MiB).
class PageReleaser {
 public:
  PageReleaser(ByteView view, int64_t start)
      : view_(view), from_(start & ~(RELEASE_GRAIN - 1)), last_(start) {}
  PageReleaser(const PageReleaser&) = delete;
  PageReleaser& operator=(const PageReleaser&) = delete;
  ~PageReleaser() {
    if (last_ > from_) view_.release(from_, last_ - from_);
  }
  void passed(int64_t position) {
    last_ = std::max(last_, position);
    const int64_t to = position & ~(RELEASE_GRAIN - 1);
    if (to <= from_) return;
    view_.release(from_, to - from_);
    from_ = to;
  }

 private:
  ByteView view_;
  int64_t from_, last_;
};

}  // namespace selfpatch
