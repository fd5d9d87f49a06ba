// Plans the next window of a resumable apply ahead of running it: from a record's point, which
// commands (and steps of a Move) run before the next record, which target bytes they write, and
// which of the bytes they read they also overwrite. Those are copied once, at their value at the
// window's start, before the window runs, so that nothing inside it needs a barrier. The plan is
// a pure function of the patch, the record's point and its limits: a resume plans the same
// window again from the record to know what the stopped run may have written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "engine/format/command.h"
#include "engine/format/target_model.h"
#include "engine/patch/patch_reader.h"
#include "engine/resume/resume_plan.h"

namespace selfpatch {

// What one command (or one step of a Move) reads of the target and writes over it, run over a
// model of `lengthBefore` bytes. Every command is classified here and nowhere else: a new
// command that reads a range and writes another is one more case.
struct Effect {
  Span reads;   // bytes of the target it reads (past the end they read as zero)
  Span writes;  // bytes it writes, the zero gap of growth and the bytes a cut drops included
};
Effect effectOf(const Command& cmd, const TargetModel& before);

// The limits a window keeps, all stored in the record so that a resume plans the same windows.
struct WindowLimits {
  int64_t logRoom = 0;     // bytes of one log half: copies and their headers
  int64_t writtenMax = 0;  // bytes written to the target, at most, before a window ends
  MovePolicy policy;       // how a Move too long for the log goes in steps
};

// Most distinct write ranges one window keeps (512 KiB of the plan's memory, taken at once so
// that growing it leaves no holes in the heap); past it the closest are joined. Every joined gap
// is copied, so fewer ranges cost far more log bytes than they save memory: at 8,192 ranges the
// joins made nine tenths of a browser patch's copies. Twice as many kept the delivered-shaped
// patch's peak over 8 MiB.
constexpr size_t WINDOW_SPANS_MAX = 32768;
// Copies at most this far apart are joined: a header costs as much as the bytes between them.
constexpr int64_t COPY_JOIN_GAP = 64;

// How a Move runs under these limits: in chunks a window may end between, or, overlapping by
// more than half a log half in more steps of its shift than the policy allows, in the undo
// steps of planMove with a window of its own for each step. *ownWindows says which.
MovePlan movePlanFor(const Command& move, const WindowLimits& limits, bool* ownWindows);

// Target ranges kept merged, in order, 16 bytes each: commands mostly write in ascending order,
// so a range mostly extends the last one or follows it; the others wait in a short list and are
// sorted in together, so that a patch writing out of order does not shift the whole array at
// every range.
class SpanSet {
 public:
  static constexpr size_t PENDING_MAX = 1024;
  void clear() {
    spans_.clear();
    spans_.reserve(WINDOW_SPANS_MAX + PENDING_MAX + 1);
    pending_.clear();
    pending_.reserve(PENDING_MAX);
  }
  void add(Span s);
  // Joins every two neighbouring ranges at most `gap` bytes apart, calling f(Span) for each gap
  // it fills.
  template <class F>
  void joinGaps(int64_t gap, F f) {
    settle();
    size_t out = 0;
    for (size_t i = 1; i < spans_.size(); ++i) {
      if (spans_[i].begin - spans_[out].end <= gap) {
        f(Span{spans_[out].end, spans_[i].begin});
        spans_[out].end = spans_[i].end;
      } else {
        spans_[++out] = spans_[i];
      }
    }
    if (!spans_.empty()) spans_.resize(out + 1);
  }
  // Calls f(int64_t) with the bytes between each two neighbouring ranges, in order.
  template <class F>
  void forEachSpacing(F f) const {
    settle();
    for (size_t i = 1; i < spans_.size(); ++i) f(spans_[i].begin - spans_[i - 1].end);
  }
  // At least the number of distinct ranges, and at most PENDING_MAX more.
  size_t count() const { return spans_.size() + pending_.size(); }
  bool empty() const { return spans_.empty() && pending_.empty(); }
  // Calls f(Span) for each kept range, in order.
  template <class F>
  void forEach(F f) const {
    settle();
    for (const Span& s : spans_) f(s);
  }
  // The first part of [begin, end) that no kept range covers; empty when there is none.
  Span firstGap(int64_t begin, int64_t end) const {
    settle();
    auto it = std::upper_bound(spans_.begin(), spans_.end(), begin,
                               [](int64_t at, const Span& s) { return at < s.end; });
    if (it != spans_.end() && it->begin <= begin) begin = it++->end;
    if (begin >= end) return Span{};
    return Span{begin, it == spans_.end() ? end : std::min(end, it->begin)};
  }
  // Calls f(Span) for each part of [begin, end) that no kept range covers, in order.
  template <class F>
  void forEachGap(int64_t begin, int64_t end, F f) const {
    settle();
    // The first range that ends after begin.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), begin,
                               [](int64_t at, const Span& s) { return at < s.end; });
    for (; begin < end; ++it) {
      const int64_t next = it == spans_.end() ? end : std::min(end, it->begin);
      if (next > begin) f(Span{begin, next});
      if (it == spans_.end()) break;
      begin = std::max(begin, it->end);
    }
  }

 private:
  // Sorts the waiting ranges in and merges what overlaps or touches.
  void settle() const;

  mutable std::vector<Span> spans_;    // disjoint, not touching, in order (once settled)
  mutable std::vector<Span> pending_;  // out of order, not yet merged
};

// A bit per granule of the target below the window's start length.
class GranuleBits {
 public:
  void reset(int64_t length, int shift);
  int shift() const { return shift_; }
  // Marks the granules of s, which lies inside the length.
  void mark(Span s);
  // The bytes of s (inside the length) whose granule is marked.
  int64_t coveredBytes(Span s) const;
  bool test(int64_t g) const { return (bits_[size_t(g >> 6)] >> (g & 63)) & 1; }
  // The granules of [first, last) that are marked.
  int64_t countMarked(int64_t first, int64_t last) const;
  // The first granule from g on, before `last`, that is marked (set true) or not (false); last
  // when there is none.
  int64_t next(int64_t g, int64_t last, bool set) const;
  // The granules of [first, last) unmarked here and marked in `other` (of the same length and
  // shift), or unmarked in both and inside [inFirst, inLast).
  int64_t countNewlyRead(const GranuleBits& other, int64_t first, int64_t last, int64_t inFirst,
                         int64_t inLast) const;
  int64_t granules() const { return granules_; }

 private:
  std::vector<uint64_t> bits_;
  int64_t granules_ = 0;
  int shift_ = 0;
};

// The planned window.
struct Window {
  int64_t startAt = 0;  // the first command's offset in the patch file
  int64_t startDone = 0;
  TargetModel start;
  // Where the next record goes: the first command (and bytes done in it) not in the window;
  // endAt is INT64_MAX when the window runs to End.
  int64_t endAt = 0;
  int64_t endDone = 0;
  bool ownStep = false;  // one step of a Move in the steps of planMove
  Span undo;             // that step's source bytes it overwrites, to go to the undo area
  int64_t leastLength = 0, largestLength = 0;
  int64_t written = 0;
};

class WindowPlanner {
 public:
  // Plans the window that starts at the command at `at` in the patch file (`done` bytes into it
  // when it is a Move), the target at `start`. False on a failed read of the patch; *valid false
  // when the commands there are none a run could have met (a damaged or foreign record).
  bool plan(PatchReader& reader, int64_t at, int64_t done, const TargetModel& start,
            const WindowLimits& limits, bool* valid);
  const Window& window() const { return window_; }
  // Every byte the window writes, below its start length and past it.
  const SpanSet& writes() const { return writes_; }
  // The bytes to copy before the window runs: written by it and in a granule it reads, below
  // its start length. Calls f(Span) for each, in order.
  template <class F>
  void forEachCopy(F f) const {
    // A step of its own keeps its overwritten source in the undo area, not the log.
    if (window_.ownStep) return;
    // Copies closer than a header's size go as one, the bytes between them too: those are not
    // written by the window, so their copy restores what the evidence holds them to.
    Span held{};
    auto copy = [&](Span c) {
      if (!held.empty() && c.begin - held.end <= COPY_JOIN_GAP) {
        held.end = c.end;
        return;
      }
      if (!held.empty()) f(held);
      held = c;
    };
    const int shift = reads_.shift();
    writes_.forEach([&](Span w) {
      const int64_t end = std::min(w.end, window_.start.length);
      if (w.begin >= end) return;
      // The runs of read granules across the range, a word of granules at a time.
      const int64_t last = ((end - 1) >> shift) + 1;
      for (int64_t g = w.begin >> shift; g < last;) {
        const int64_t from = reads_.next(g, last, true);
        if (from == last) break;
        const int64_t to = reads_.next(from, last, false);
        copy(Span{std::max(w.begin, from << shift), std::min(end, to << shift)});
        g = to;
      }
    });
    if (!held.empty()) f(held);
  }
  // The log bytes the copies take, headers included.
  int64_t copyBytes() const;

 private:
  // Walks at most maxItems items; the window ends before the first writing item that would
  // break a limit, or at maxItems.
  bool walk(PatchReader& reader, const WindowLimits& limits, int64_t maxItems, int64_t* items,
            bool* valid);
  // Adds one item's effect; false (nothing added) when it would break a limit of a window that
  // holds something already.
  bool admit(const Effect& e, int64_t lengthAfter, const WindowLimits& limits, bool first);
  // Too many write ranges: the closest are joined, and the bytes between them are copied too,
  // so that a resume restores them and the window still rewrites every byte it covers.
  void joinWrites();

  Window window_;
  SpanSet writes_;
  GranuleBits reads_, written_;
  int64_t copyEstimate_ = 0;
};

}  // namespace selfpatch
