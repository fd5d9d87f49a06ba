// Laying out, serving and forgetting the staged copies of coming Moves' sources.
#include "engine/target/staged_sources.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace selfpatch {

void StagedSources::plan(TargetRange* ranges, size_t n, int64_t end) {
  clear();
  if (!arena_) return;
  std::sort(ranges, ranges + n,
            [](const TargetRange& a, const TargetRange& b) { return a.offset < b.offset; });
  // The ranges cut to the target, those that overlap or touch made one run; only their own
  // bytes take room, the gaps between them are read past (readGroup).
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t lo = std::max<int64_t>(ranges[i].offset, 0);
    const int64_t hi = ranges[i].length > end - lo ? end : lo + ranges[i].length;
    if (lo >= hi) continue;  // past the end: read as zero without the copies
    if (runs_ > 0 && lo <= run_[runs_ - 1].hi) {
      Run& r = run_[runs_ - 1];
      if (hi <= r.hi) continue;
      if (used + size_t(hi - r.hi) > ARENA_SIZE) break;
      used += size_t(hi - r.hi);
      r.hi = hi;
      continue;
    }
    if (runs_ == MAX_RUNS || used + size_t(hi - lo) > ARENA_SIZE) break;
    run_[runs_++] = Run{lo, hi, used};
    used += size_t(hi - lo);
  }
}

size_t StagedSources::readGroup(size_t first, size_t room) const {
  size_t k = first + 1;
  while (k < runs_ && run_[k].lo - run_[k - 1].hi <= JOIN_GAP &&
         run_[k].hi - run_[first].lo <= int64_t(room)) {
    ++k;
  }
  return k;
}

void StagedSources::commit() {
  // Runs that could not be read go; the rest stay in order.
  size_t kept = 0;
  for (size_t k = 0; k < runs_; ++k) {
    if (run_[k].hi > run_[k].lo) run_[kept++] = run_[k];
  }
  runs_ = kept;
  live_ = runs_ > 0;
  std::fill(std::begin(regions_), std::end(regions_), 0);
  for (size_t k = 0; k < runs_; ++k) {
    // A run over more regions than there are bits marks them all.
    const int64_t first = run_[k].lo >> REGION_SHIFT, last = (run_[k].hi - 1) >> REGION_SHIFT;
    for (int64_t r = first; r <= last && r - first < int64_t(REGION_BITS); ++r) {
      const size_t bit = size_t(r) % REGION_BITS;
      regions_[bit / 64] |= uint64_t(1) << (bit % 64);
    }
  }
  if (live_) {
    spanLo_ = run_[0].lo;
    spanHi_ = run_[runs_ - 1].hi;
  }
  last_ = hint_ = 0;
}

size_t StagedSources::firstEndingAfter(int64_t offset) const {
  // The runs do not overlap and are sorted, so their ends are sorted too.
  size_t lo = 0, hi = runs_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (run_[mid].hi <= offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void StagedSources::cut(int64_t lo, int64_t hi) {
  // Writes mostly follow one another: the run found last is tried before a search.
  size_t k = hint_;
  if (k > runs_ || (k < runs_ && run_[k].hi <= lo) || (k > 0 && run_[k - 1].hi > lo)) {
    k = firstEndingAfter(lo);
  }
  hint_ = k;
  for (; k < runs_ && run_[k].lo < hi; ++k) {
    Run& r = run_[k];
    if (lo <= r.lo) {
      // The head goes: what is left starts after the change.
      const int64_t from = std::min(hi, r.hi);
      r.at += size_t(from - r.lo);
      r.lo = from;
    } else {
      // Everything from the change on goes, also what lies after its end: the run stays one
      // stretch of the arena.
      r.hi = lo;
    }
  }
}

bool StagedSources::serve(int64_t offset, void* buf, size_t n) {
  if (!live_ || offset < spanLo_ || offset >= spanHi_) return false;
  size_t k = last_;
  if (k >= runs_ || offset < run_[k].lo || offset >= run_[k].hi) {
    k = firstEndingAfter(offset);
    if (k >= runs_ || offset < run_[k].lo) return false;
  }
  const Run& r = run_[k];
  if (int64_t(n) > r.hi - offset) return false;
  std::memcpy(buf, arena_ + r.at + size_t(offset - r.lo), n);
  last_ = k;
  return true;
}

}  // namespace selfpatch
