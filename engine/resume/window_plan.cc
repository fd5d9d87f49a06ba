// Plans a resumable apply's windows ahead of running them (see window_plan.h).
#include "engine/resume/window_plan.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "engine/resume/journal.h"

namespace selfpatch {
namespace {

Span clip(Span s, int64_t end) { return Span{std::max<int64_t>(0, s.begin), std::min(s.end, end)}; }

// The granules of a window's bit sets: fine enough that a copy takes few bytes no command reads,
// few enough that both sets stay under 1 MiB on any target.
constexpr int FIRST_WINDOW_SHIFT = 7;
constexpr int64_t WINDOW_GRANULES_MAX = int64_t(1) << 22;

int windowShiftFor(int64_t length) {
  int shift = FIRST_WINDOW_SHIFT;
  while ((length >> shift) >= WINDOW_GRANULES_MAX) ++shift;
  return shift;
}

// A Move's chunks: short enough that one fits a log half a few times over, long enough that a
// long Move costs few steps.
int64_t chunkFor(const WindowLimits& limits) {
  return std::max<int64_t>(256, std::min<int64_t>(1 << 20, limits.logRoom / 4));
}

}  // namespace

Effect effectOf(const Command& cmd, const TargetModel& before) {
  if (!cmd.isCopy()) return Effect{Span{}, commandWrites(cmd, before)};
  // The whole Move (or Diff) as one step: its source, its destination with the gap from the end.
  if (cmd.moveLength() <= 0 || cmd.moveSource() == cmd.moveDestination()) return Effect{};
  MovePlan whole{cmd.moveSource(), cmd.moveDestination(), cmd.moveLength(), cmd.moveLength(),
                 false};
  const MoveStep s = moveStep(whole, 0, before.length);
  return Effect{s.reads, s.writes};
}

MovePlan movePlanFor(const Command& move, const WindowLimits& limits, bool* ownWindows) {
  const int64_t source = move.moveSource(), destination = move.moveDestination();
  const int64_t length = move.moveLength();
  MovePlan p{source, destination, length, 0, false};
  *ownWindows = false;
  if (source == destination || length <= 0) return p;
  // Overlapping by more than a log half can take in one window: chunks still, over windows
  // that end as their copies fill the half, unless the Move would take more steps of its shift
  // than the policy allows; then undo steps of their own, each copying its overwritten source
  // once to the undo area (fewer syncs for a long Move with a small shift on a small log).
  const int64_t overlap = length - p.shift();
  if (overlap > limits.logRoom / 2) {
    const MovePlan steps = planMove(source, destination, length, limits.policy);
    if (steps.undo) {
      *ownWindows = true;
      return steps;
    }
  }
  p.step = chunkFor(limits);
  return p;
}

void SpanSet::add(Span s) {
  if (s.empty()) return;
  if (spans_.empty() || s.begin >= spans_.back().begin) {
    if (!spans_.empty() && s.begin <= spans_.back().end) {
      spans_.back().end = std::max(spans_.back().end, s.end);
    } else {
      spans_.push_back(s);
    }
  } else {
    pending_.push_back(s);
    if (pending_.size() >= PENDING_MAX) settle();
  }
}

void SpanSet::settle() const {
  if (pending_.empty()) return;
  // Only the waiting ranges are sorted, then merged in from the back: the kept ones are in order
  // already, and sorting them again at every settle cost more than the rest of the planning.
  std::sort(pending_.begin(), pending_.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  size_t i = spans_.size(), j = pending_.size();
  spans_.resize(i + j);
  size_t k = spans_.size();
  while (j > 0) {
    if (i > 0 && spans_[i - 1].begin > pending_[j - 1].begin) {
      spans_[--k] = spans_[--i];
    } else {
      spans_[--k] = pending_[--j];
    }
  }
  pending_.clear();
  // The ranges below k were not moved: they are merged already, and the merging starts at the
  // last of them, not at the front of the whole set.
  size_t out = k > 0 ? k - 1 : 0;
  for (k = out + 1; k < spans_.size(); ++k) {
    if (spans_[k].begin <= spans_[out].end) {
      spans_[out].end = std::max(spans_[out].end, spans_[k].end);
    } else {
      spans_[++out] = spans_[k];
    }
  }
  spans_.resize(out + 1);
}

void GranuleBits::reset(int64_t length, int shift) {
  shift_ = shift;
  granules_ = length > 0 ? ((length - 1) >> shift) + 1 : 0;
  bits_.assign(size_t((granules_ + 63) / 64), 0);
}

namespace {

// Set bits of a word; the baseline x86-64 has no instruction for it, and the library call costs
// more than these few steps.
int popcount(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return int((x * 0x0101010101010101u) >> 56);
}

// The bits [lo, hi) of a word, 0 <= lo < hi <= 64.
uint64_t bitsOf(int lo, int hi) {
  const uint64_t upTo = hi == 64 ? ~uint64_t(0) : (uint64_t(1) << hi) - 1;
  return upTo & ~((uint64_t(1) << lo) - 1);
}

// Calls f(word index, mask) for the words of granules [first, last), each with the bits of
// its granules inside the range.
template <class F>
void forEachWord(int64_t first, int64_t last, F f) {
  while (first < last) {
    const int64_t word = first >> 6;
    const int lo = int(first & 63);
    const int hi = int(std::min<int64_t>(64, last - (word << 6)));
    f(size_t(word), bitsOf(lo, hi));
    first = (word + 1) << 6;
  }
}

}  // namespace

void GranuleBits::mark(Span s) {
  if (s.empty()) return;
  const int64_t last = std::min(granules_ - 1, (s.end - 1) >> shift_);
  forEachWord(s.begin >> shift_, last + 1, [this](size_t w, uint64_t m) { bits_[w] |= m; });
}

int64_t GranuleBits::countMarked(int64_t first, int64_t last) const {
  int64_t n = 0;
  forEachWord(first, std::min(last, granules_),
              [&](size_t w, uint64_t m) { n += popcount(bits_[w] & m); });
  return n;
}

int64_t GranuleBits::next(int64_t g, int64_t last, bool set) const {
  last = std::min(last, granules_);
  while (g < last) {
    const int64_t word = g >> 6;
    const uint64_t bits = (set ? bits_[size_t(word)] : ~bits_[size_t(word)]) &
                          bitsOf(int(g & 63), int(std::min<int64_t>(64, last - (word << 6))));
    if (bits != 0) return (word << 6) + __builtin_ctzll(bits);
    g = (word + 1) << 6;
  }
  return last;
}

int64_t GranuleBits::countNewlyRead(const GranuleBits& other, int64_t first, int64_t last,
                                    int64_t inFirst, int64_t inLast) const {
  int64_t n = 0;
  last = std::min(last, granules_);
  inFirst = std::max(inFirst, first);
  inLast = std::min(inLast, last);
  forEachWord(first, last,
              [&](size_t w, uint64_t m) { n += popcount(~bits_[w] & other.bits_[w] & m); });
  forEachWord(inFirst, inLast,
              [&](size_t w, uint64_t m) { n += popcount(~bits_[w] & ~other.bits_[w] & m); });
  return n;
}

int64_t GranuleBits::coveredBytes(Span s) const {
  if (s.empty()) return 0;
  const int64_t first = s.begin >> shift_, last = (s.end - 1) >> shift_;
  if (first == last) return first < granules_ && test(first) ? s.size() : 0;
  // Whole granules in between, then the two ends cut by s.
  int64_t n = countMarked(first + 1, last) << shift_;
  if (first < granules_ && test(first)) n += ((first + 1) << shift_) - s.begin;
  if (last < granules_ && test(last)) n += s.end - (last << shift_);
  return n;
}

int64_t WindowPlanner::copyBytes() const {
  int64_t n = 0;
  forEachCopy([&n](Span s) { n += s.size() + int64_t(LOG_HEADER_SIZE); });
  return n;
}

bool WindowPlanner::admit(const Effect& e, int64_t lengthAfter, const WindowLimits& limits,
                          bool first) {
  if (window_.ownStep) return false;
  const int64_t startLength = window_.start.length;
  const Span w = clip(e.writes, startLength), r = clip(e.reads, startLength);
  // More than the copies can grow by: bytes written in granules read before, and the granules
  // newly read that this window writes.
  int64_t more = w.empty() ? 0 : reads_.coveredBytes(w);
  if (!r.empty()) {
    // Granules newly read that this window wrote before or writes now.
    const int shift = reads_.shift();
    const int64_t wFirst = w.empty() ? 0 : w.begin >> shift;
    const int64_t wLast = w.empty() ? 0 : ((w.end - 1) >> shift) + 1;
    more +=
        reads_.countNewlyRead(written_, r.begin >> shift, ((r.end - 1) >> shift) + 1, wFirst, wLast)
        << shift;
  }
  if (more > 0) more += 2 * int64_t(LOG_HEADER_SIZE);
  if (!first && (copyEstimate_ + more > limits.logRoom ||
                 window_.written + e.writes.size() > limits.writtenMax)) {
    return false;
  }
  copyEstimate_ += more;
  reads_.mark(r);
  written_.mark(w);
  writes_.add(e.writes);
  if (writes_.count() > WINDOW_SPANS_MAX) joinWrites();
  window_.written += e.writes.size();
  window_.leastLength = std::min(window_.leastLength, lengthAfter);
  window_.largestLength = std::max(window_.largestLength, lengthAfter);
  return true;
}

void WindowPlanner::joinWrites() {
  const int64_t startLength = window_.start.length;
  const int shift = reads_.shift();
  // Gaps in small steps, to a quarter below the bound: each step joins the smallest gaps left,
  // and stopping soon after the bound joins (and copies) few bytes more than needed. The steps
  // are 16 bytes and then half as much again each time; joining the gaps up to one step leaves
  // the longer ones as they were, so the step that ends it is found from the gaps' lengths at
  // once and the ranges joined in one pass.
  constexpr int STEPS = 110;
  int64_t steps[STEPS];
  steps[0] = 16;
  for (int k = 1; k < STEPS; ++k) {
    steps[k] = steps[k - 1] < INT64_MAX / 2 ? steps[k - 1] + steps[k - 1] / 2 : INT64_MAX;
  }
  // The first step of each bit length: a gap's step is at most two past its length's.
  int firstOfBits[65];
  for (int b = 0, k = 0; b <= 64; ++b) {
    while (k < STEPS - 1 && b > 0 && b < 64 && steps[k] < (int64_t(1) << (b - 1))) ++k;
    firstOfBits[b] = b == 0 ? 0 : k;
  }
  // Gaps the step k joins and no earlier one does, counted in four rows in turn: most gaps fall
  // on a few steps, and one row would wait on its own last count at every gap.
  int64_t counts[4][STEPS] = {};
  int64_t ranges = 1;
  writes_.forEachSpacing([&](int64_t gap) {
    const int k = firstOfBits[64 - __builtin_clzll(uint64_t(gap))];
    ++counts[ranges++ & 3][k + int(steps[k] < gap) + int(steps[k + 1] < gap)];
  });
  int64_t joinedAt[STEPS];
  for (int k = 0; k < STEPS; ++k)
    joinedAt[k] = counts[0][k] + counts[1][k] + counts[2][k] + counts[3][k];
  int step = 0;
  for (ranges -= joinedAt[0]; ranges > int64_t(WINDOW_SPANS_MAX / 4 * 3) && step < STEPS - 1;) {
    ranges -= joinedAt[++step];
  }
  writes_.joinGaps(steps[step], [&](Span g) {
    // The gap's granules count as read: the copies take in its bytes (and the rest of those
    // granules' writes), at their value at the window's start.
    const Span in = clip(g, startLength);
    if (in.empty()) return;
    const int64_t first = in.begin >> shift;
    const int64_t last = std::min(reads_.granules(), ((in.end - 1) >> shift) + 1);
    if (first < last) {
      const int64_t unread = last - first - reads_.countMarked(first, last);
      copyEstimate_ += unread * ((int64_t(1) << shift) + int64_t(LOG_HEADER_SIZE));
    }
    reads_.mark(in);
    written_.mark(in);
  });
}

bool WindowPlanner::plan(PatchReader& reader, int64_t at, int64_t done, const TargetModel& start,
                         const WindowLimits& limits, bool* valid) {
  window_ = Window{};
  window_.startAt = at;
  window_.startDone = done;
  window_.start = start;
  int64_t maxItems = std::numeric_limits<int64_t>::max();
  for (;;) {
    int64_t items = 0;
    if (!walk(reader, limits, maxItems, &items, valid)) return false;
    // The estimate keeps the copies inside a log half nearly always; where their headers
    // would not fit, a shorter window. A single item always fits (chunkFor).
    if (!*valid || window_.ownStep || items <= 1 || copyBytes() <= limits.logRoom) return true;
    maxItems = items / 2;
  }
}

bool WindowPlanner::walk(PatchReader& reader, const WindowLimits& limits, int64_t maxItems,
                         int64_t* items, bool* valid) {
  *valid = false;
  *items = 0;
  const TargetModel start = window_.start;
  const int64_t at = window_.startAt, done = window_.startDone;
  window_ = Window{};
  window_.startAt = at;
  window_.startDone = done;
  window_.start = start;
  window_.leastLength = window_.largestLength = start.length;
  window_.endAt = std::numeric_limits<int64_t>::max();
  writes_.clear();
  reads_.reset(start.length, windowShiftFor(start.length));
  written_.reset(start.length, reads_.shift());
  copyEstimate_ = 0;
  if (!reader.seekTo(at)) return false;
  TargetModel model = start;
  Command cmd;
  bool firstCommand = true;
  auto endAt = [this](int64_t commandAt, int64_t moveDone) {
    window_.endAt = commandAt;
    window_.endDone = moveDone;
  };
  for (;; firstCommand = false) {
    if (!reader.next(&cmd, nullptr)) return reader.status() != PatchReader::Status::READ_FAILED;
    if (firstCommand && cmd.at != at) return true;
    if (cmd.opcode == CMD_END) break;
    const TargetModel before = model;
    int64_t writeAt = 0;
    if (!model.step(cmd, &writeAt)) return true;
    if (!cmd.isCopy()) {
      if (firstCommand && done != 0) return true;
      const Effect e = effectOf(cmd, before);
      if (e.writes.empty()) continue;  // nothing to protect, and no place for a record
      if (*items >= maxItems || !admit(e, model.length, limits, *items == 0)) {
        endAt(cmd.at, 0);
        break;
      }
      ++*items;
      continue;
    }
    bool own = false;
    const MovePlan p = movePlanFor(cmd, limits, &own);
    int64_t d = firstCommand ? done : 0;
    if (d > 0 && (p.step == 0 || d >= p.length)) return true;
    int64_t length = before.length;
    bool ended = false;
    while (p.step > 0 && d < p.length && !ended) {
      const MoveStep s = moveStep(p, d, length);
      const Effect e{s.reads, s.writes};
      if (own && *items == 0 && firstCommand) {
        // One step of a Move too long for the log: a window of its own, which starts at the
        // step (its record names it), its overwritten source in the undo area.
        admit(e, s.lengthAfter, limits, true);
        window_.ownStep = true;
        if (p.undo) window_.undo = s.undo;
        ++*items;
      } else if (own || *items >= maxItems || !admit(e, s.lengthAfter, limits, *items == 0)) {
        endAt(cmd.at, d);
        ended = true;
        break;
      } else {
        ++*items;
      }
      d += s.hi - s.lo;
      length = s.lengthAfter;
      if (window_.ownStep && d < p.length) {
        endAt(cmd.at, d);
        ended = true;
      }
    }
    if (ended) break;
  }
  *valid = true;
  return true;
}

}  // namespace selfpatch
