#include "maker/diff/literal_runs.h"

#include <algorithm>

#include "maker/diff/matcher.h"
#include "maker/diff/parallel.h"

namespace selfpatch {

namespace {

constexpr int64_t MOVE_COST = 1 + 24;

// Collects the changed stretches of NEW in ascending order, joins those closer than the merge
// gap, and adds up what their Writes will cost; optionally splits out Fills and keeps the runs.
class RunCollector {
 public:
  // Runs are stored from `out` on when it is not null, and counted either way.
  RunCollector(ByteView neu, const PlanOptions& options, LiteralRun* out)
      : neu_(neu), options_(options), out_(out) {}

  void changed(int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (open_ && offset - end_ <= options_.mergeGap) {
      end_ = offset + length;
      return;
    }
    flush();
    open_ = true;
    start_ = offset;
    end_ = offset + length;
  }

  void flush() {
    if (!open_) return;
    open_ = false;
    emitSplittingFills(start_, end_);
  }

  int64_t cost() const { return cost_; }
  size_t runs() const { return runs_; }

 private:
  static int64_t writeCost(int64_t len) {
    if (len <= 256) return 3 + len;
    return 4 * ((len + 65535) / 65536) + len;
  }

  void emitSplittingFills(int64_t a, int64_t b) {
    const uint8_t* d = neu_.data;
    int64_t from = a;
    for (int64_t i = a; i < b;) {
      int64_t j = i + 1;
      while (j < b && d[j] == d[i]) ++j;
      if (j - i >= options_.fillMin) {
        emitWrite(from, i);
        cost_ += 18;
        keep(LiteralRun{i, j - i, true, d[i]});
        from = j;
      }
      i = j;
    }
    emitWrite(from, b);
  }

  void emitWrite(int64_t a, int64_t b) {
    if (b <= a) return;
    cost_ += writeCost(b - a);
    keep(LiteralRun{a, b - a, false, 0});
  }

  ByteView neu_;
  const PlanOptions& options_;
  void keep(const LiteralRun& r) {
    if (out_) out_[runs_] = r;
    ++runs_;
  }

  LiteralRun* out_;
  size_t runs_ = 0;
  bool open_ = false;
  int64_t start_ = 0, end_ = 0, cost_ = 0;
};

// Reports every stretch of NEW[a, b) that differs from `ref` (indexed like NEW, or all zero when
// null) to the collector.
void diffRange(ByteView neu, const uint8_t* ref, int64_t a, int64_t b, RunCollector* rc) {
  const uint8_t* n = neu.data;
  int64_t i = a;
  while (i < b) {
    if (ref != nullptr) {
      i += matchForward(n + i, ref + i, b - i);
    } else {
      while (i < b && n[i] == 0) ++i;
    }
    if (i >= b) break;
    int64_t j = i + 1;
    if (ref != nullptr) {
      while (j < b && n[j] != ref[j]) ++j;
    } else {
      while (j < b && n[j] != 0) ++j;
    }
    rc->changed(i, j - i);
    i = j;
  }
}

// diffRange in pieces, releasing NEW's piece and the OLD bytes compared with it (OLD[i - delta]
// for NEW[i]; none without `old`) behind them. A changed run across a seam reaches the collector
// in two abutting parts, which it joins as one.
void diffLong(ByteView neu, ByteView* old, int64_t delta, int64_t a, int64_t b, RunCollector* rc) {
  // Most ranges are short, and the walks around them release their folios, at most once each.
  if (b - a <= LONG_READ_PIECE) {
    diffRange(neu, old ? old->data - delta : nullptr, a, b, rc);
    return;
  }
  for (int64_t at = a; at < b;) {
    const int64_t to = std::min(b, at + LONG_READ_PIECE);
    diffRange(neu, old ? old->data - delta : nullptr, at, to, rc);
    neu.release(at, to - at);
    if (old) old->release(at - delta, to - at);
    at = to;
  }
}

// The target in place: OLD at the same offset, zeros past OLD's end.
void diffInPlace(ByteView old, ByteView neu, int64_t a, int64_t b, RunCollector* rc) {
  int64_t mid = std::min(b, std::max(a, old.size));
  if (a < mid) diffLong(neu, &old, 0, a, mid, rc);
  if (mid < b) diffLong(neu, nullptr, 0, mid, b, rc);
}

void diffPlaced(ByteView old, ByteView neu, const Placed& s, RunCollector* rc) {
  if (!s.moved()) {
    diffInPlace(old, neu, s.start, s.end, rc);
    return;
  }
  diffInPlace(old, neu, s.start, s.moveStart, rc);
  diffLong(neu, &old, s.delta, s.moveStart, s.moveEnd, rc);
  diffInPlace(old, neu, s.moveEnd, s.end, rc);
}

// Narrows a moved segment to its first and last matching byte inside OLD's bounds, so that the
// Move reads and overwrites as little as possible; then keeps it only if it pays for itself.
void decide(ByteView old, ByteView neu, const PlanOptions& options, Placed* s) {
  if (s->delta == 0) return;
  int64_t lo = std::max(s->start, s->delta), hi = std::min(s->end, s->delta + old.size);
  const uint8_t* n = neu.data;
  const uint8_t* o = old.data - s->delta;
  while (lo < hi && n[lo] != o[lo]) ++lo;
  while (hi > lo && n[hi - 1] != o[hi - 1]) --hi;
  s->moveStart = lo;
  s->moveEnd = hi;
  if (!s->moved()) {
    s->delta = 0;
    return;
  }
  RunCollector withMove(neu, options, nullptr), inPlace(neu, options, nullptr);
  diffPlaced(old, neu, *s, &withMove);
  withMove.flush();
  diffInPlace(old, neu, s->start, s->end, &inPlace);
  inPlace.flush();
  if (withMove.cost() + MOVE_COST >= inPlace.cost()) s->delta = 0;
}

}  // namespace

void placeSegments(ByteView old, ByteView neu, const PlanOptions& options,
                   std::vector<Placed>* segments) {
  std::vector<Placed>& placed = *segments;
  parallelFor(placed.size(), options.threads, [&](size_t lo, size_t hi) {
    if (lo >= hi) return;
    // OLD is walked at the same offsets for the bytes left in place.
    PageReleaser done(neu, placed[lo].start), doneOld(old, placed[lo].start);
    for (size_t i = lo; i < hi; ++i) {
      const Placed before = placed[i];
      decide(old, neu, options, &placed[i]);
      // A moved segment read its source, anywhere in OLD.
      if (before.delta != 0) old.done(before.start - before.delta, before.end - before.start);
      done.passed(placed[i].end);
      doneOld.passed(placed[i].end);
    }
  });
}

void collectLiterals(ByteView old, ByteView neu, const std::vector<Placed>& placed,
                     const PlanOptions& options, std::vector<LiteralRun>* out) {
  std::vector<LiteralRun>& literals = *out;
  // Collected in parallel over groups of segments: counted first, so that they can go straight
  // into one array of the right size.
  size_t groups = std::max<size_t>(1, std::min<size_t>(placed.size() / 64, 64));
  size_t per = (placed.size() + groups - 1) / groups;
  std::vector<size_t> firstRun(groups + 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    parallelFor(groups, options.threads, [&](size_t lo, size_t hi) {
      for (size_t g = lo; g < hi; ++g) {
        size_t first = g * per, last = std::min(placed.size(), (g + 1) * per);
        if (first >= last) continue;
        RunCollector rc(neu, options, pass == 0 ? nullptr : literals.data() + firstRun[g]);
        PageReleaser done(neu, placed[first].start), doneOld(old, placed[first].start);
        for (size_t i = first; i < last; ++i) {
          const Placed& s = placed[i];
          diffPlaced(old, neu, s, &rc);
          if (s.moved()) old.done(s.moveStart - s.delta, s.moveEnd - s.moveStart);
          neu.done(s.start, s.end - s.start);
          done.passed(placed[i].end);
          doneOld.passed(placed[i].end);
        }
        rc.flush();
        if (pass == 0) firstRun[g + 1] = rc.runs();
      }
    });
    if (pass == 0) {
      for (size_t g = 0; g < groups; ++g) firstRun[g + 1] += firstRun[g];
      literals.resize(firstRun[groups]);
    }
  }
}

}  // namespace selfpatch
