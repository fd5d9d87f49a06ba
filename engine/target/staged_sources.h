// Copies of target bytes that coming Moves will read, taken ahead in a few large reads: the
// sources of the next many Moves, sorted and joined into runs across small gaps, so that Moves
// whose sources jump about the file cost a memcpy each instead of a read of the file.
//
// A staged byte is the target's byte at the moment it was staged. Whatever changes the target
// afterwards (a write, a cut, growth) must call invalidate() over the bytes it changes; from
// then on serve() refuses any read that touches them, and the caller reads the current bytes
// instead. Invalidation may forget more than it was asked to (the rest of a run past a write
// inside it): a refused read costs a read of the file, a stale one would corrupt the target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/format/command.h"

namespace selfpatch {

class StagedSources {
 public:
  // Bytes of copies held at once, and runs (read from the file each in one read).
  static constexpr size_t ARENA_SIZE = 384 * 1024;
  static constexpr size_t MAX_RUNS = 4096;
  // Two runs closer than this are read in one read, the bytes between them with them and then
  // left: a read costs more than copying this much.
  static constexpr int64_t JOIN_GAP = 4096;

  struct Run {
    int64_t lo = 0, hi = 0;  // the staged bytes [lo, hi) of the target
    size_t at = 0;           // where byte lo lies in the arena
  };

  // Keeps the copies in arena (ARENA_SIZE bytes, owned by the caller) until detach().
  void attach(uint8_t* arena) {
    clear();
    arena_ = arena;
  }
  void detach() {
    clear();
    arena_ = nullptr;
  }

  // Forgets every copy and lays out the runs for ranges (in any order, overlapping or not), cut
  // to [0, end): sorted, those that overlap or touch joined; ranges past what fits in the arena
  // or in MAX_RUNS are left out. Nothing is read: the caller fills each run's bytes (runData),
  // reading the runs of a group (readGroup) at once, and then calls commit(). ranges is sorted
  // in place.
  void plan(TargetRange* ranges, size_t n, int64_t end);
  size_t runCount() const { return runs_; }
  const Run& run(size_t k) const { return run_[k]; }
  uint8_t* runData(size_t k) { return arena_ + run_[k].at; }
  // The end of the group of runs from `first` on that one read of at most `room` bytes covers:
  // runs no further apart than JOIN_GAP, the first always (whatever its length).
  size_t readGroup(size_t first, size_t room) const;
  // Makes the planned runs servable (an empty one is left out).
  void commit();
  void clear() {
    runs_ = 0;
    live_ = false;
  }

  // The target changed [offset, offset + n): no copy of those bytes is served any more.
  void invalidate(int64_t offset, int64_t n) {
    if (live_ && n > 0 && offset < spanHi_ && offset + n > spanLo_ && touches(offset, n)) {
      cut(offset, offset + n);
    }
  }
  // The target is length bytes long now: nothing at or past it is served.
  void truncate(int64_t length) {
    if (length < 0) length = 0;
    invalidate(length, INT64_MAX - length);
  }
  // Copies [offset, offset + n) into buf when one run holds all of it; false otherwise.
  bool serve(int64_t offset, void* buf, size_t n);

 private:
  // Most writes land far from every run: a bit per REGION bytes of the target (folded onto
  // REGION_BITS, so a bit may stand for several) says where runs may lie, and a write whose
  // regions hold none is passed without a search.
  static constexpr int REGION_SHIFT = 16;
  static constexpr size_t REGION_BITS = 8192;
  bool touches(int64_t offset, int64_t n) const {
    const int64_t last = std::min(offset + n - 1, spanHi_ - 1) >> REGION_SHIFT;
    for (int64_t r = std::max(offset, spanLo_) >> REGION_SHIFT; r <= last; ++r) {
      const size_t bit = size_t(r) % REGION_BITS;
      if (regions_[bit / 64] >> (bit % 64) & 1) return true;
    }
    return false;
  }
  // The first run whose end lies past offset.
  size_t firstEndingAfter(int64_t offset) const;
  void cut(int64_t lo, int64_t hi);

  uint8_t* arena_ = nullptr;
  Run run_[MAX_RUNS];
  size_t runs_ = 0;
  bool live_ = false;
  int64_t spanLo_ = 0, spanHi_ = 0;  // every run lies inside [spanLo_, spanHi_)
  size_t last_ = 0;                  // the run the last serve() found
  size_t hint_ = 0;                  // the first run ending past the last change
  uint64_t regions_[REGION_BITS / 64] = {};
};

}  // namespace selfpatch
