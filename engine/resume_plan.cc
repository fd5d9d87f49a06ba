/*
 * Works out, without any I/O, which target bytes a command writes and how an overlapping Move is
 * cut into steps. planMove fixes the step length and whether steps need undo; moveStep,
 * lengthInsideMove and undoBounds derive the rest from that plan and the bytes done, so equal
 * inputs give equal steps again. ReadSet gathers half-open spans that a later write can be tested
 * against.
 */
#include "engine/resume_plan.h"

#include <algorithm>
#include <iterator>

namespace selfpatch {
namespace {

Span intersect(Span a, Span b) { return Span{std::max(a.begin, b.begin), std::min(a.end, b.end)}; }

}  // namespace

void ReadSet::add(Span s) {
  if (s.empty()) return;
  // Every span that overlaps or touches s is folded into it.
  auto it = spans_.upper_bound(s.begin);
  // The span before may still reach s: adding [10, 20) to [0, 10) and [20, 30) leaves [0, 30).
  if (it != spans_.begin()) {
    auto before = std::prev(it);
    if (before->second >= s.begin) it = before;
  }
  while (it != spans_.end() && it->first <= s.end) {
    s.begin = std::min(s.begin, it->first);
    s.end = std::max(s.end, it->second);
    it = spans_.erase(it);
  }
  spans_.emplace(s.begin, s.end);
  if (spans_.size() > MAX_SPANS) coarsen();
}

// Kept spans are disjoint and sorted, so the last one starting before s.end also reaches furthest
// and is the only one to test. Touching is not overlapping.
bool ReadSet::overlaps(Span s) const {
  if (s.empty()) return false;
  auto it = spans_.lower_bound(s.end);
  if (it == spans_.begin()) return false;
  return std::prev(it)->second > s.begin;
}

// Halves the count: each pair of neighbours becomes the one span from the first's start to the
// second's end.
void ReadSet::coarsen() {
  // The gap inside a pair counts as read from now on: overlaps() may then report too much, but
  // misses no added byte.
  std::map<int64_t, int64_t> merged;
  for (auto it = spans_.begin(); it != spans_.end();) {
    int64_t begin = it->first, end = it->second;
    if (++it != spans_.end()) {
      end = it->second;
      ++it;
    }
    merged.emplace_hint(merged.end(), begin, end);
  }
  spans_.swap(merged);
}

Span commandWrites(const Command& cmd, const TargetModel& before) {
  const int64_t length = before.length;
  // A write that starts past the end first grows the target with zeros up to its start.
  auto grown = [length](int64_t at, int64_t end) { return Span{std::min(at, length), end}; };
  if (cmd.isWrite()) {
    TargetModel m = before;
    int64_t at = 0;
    if (!m.step(cmd, &at)) return Span{};
    return grown(at, at + cmd.count);
  }
  switch (cmd.opcode) {
    case CMD_FILL:
      // At length 100, filling 10 bytes at 120 writes [100, 130).
      return cmd.b > 0 ? grown(cmd.a, cmd.a + cmd.b) : Span{};
    case CMD_RESIZE:
      return Span{std::min(length, cmd.a), std::max(length, cmd.a)};
    default:
      return Span{};
  }
}

MovePlan planMove(int64_t source, int64_t destination, int64_t length, const MovePolicy& policy) {
  MovePlan p{source, destination, length, 0, false};
  if (source == destination || length <= 0) return p;
  const int64_t shift = p.shift();
  if (shift >= length) {
    p.step = length;  // source and destination apart: one step
    return p;
  }
  const int64_t plainSteps = length / shift + (length % shift != 0);
  // A plain step is no longer than the shift, so it overwrites none of its own source: length 100
  // with shift 30 takes 4. Undo steps are used only when that is too many and one covers at least
  // two shifts.
  if (plainSteps <= policy.maxPlainSteps || shift > policy.undoStep / 2) {
    p.step = shift;
  } else {
    p.step = policy.undoStep;
    p.undo = true;
  }
  return p;
}

MoveStep moveStep(const MovePlan& plan, int64_t done, int64_t lengthBefore) {
  MoveStep s;
  if (plan.backward()) {
    // Going down from the top keeps source bytes not yet read from being overwritten.
    s.hi = plan.length - done;
    s.lo = s.hi - std::min(plan.step, s.hi);
  } else {
    s.lo = done;
    s.hi = s.lo + std::min(plan.step, plan.length - done);
  }
  s.reads = Span{plan.source + s.lo, plan.source + s.hi};
  const Span dest{plan.destination + s.lo, plan.destination + s.hi};
  s.writes = dest;
  if (dest.end > lengthBefore) s.writes.begin = std::min(dest.begin, lengthBefore);
  // Source 10, destination 0, step 40: the first step reads [10, 50) and writes [0, 40), so [10,
  // 40) needs undo.
  s.undo = intersect(intersect(s.reads, dest), Span{0, lengthBefore});
  if (s.undo.empty()) s.undo = Span{};
  s.lengthAfter = std::max(lengthBefore, dest.end);
  return s;
}

int64_t lengthInsideMove(const MovePlan& plan, int64_t done, int64_t lengthBefore) {
  if (done <= 0) return lengthBefore;
  // A Move toward the end writes the top of its destination first.
  const int64_t reached = plan.destination + (plan.backward() ? plan.length : done);
  return std::max(lengthBefore, reached);
}

// Bounds what the remaining steps both read and overwrite: source 0, destination 10, length 100
// with 40 done leaves [10, 60).
Span undoBounds(const MovePlan& plan, int64_t done, int64_t length) {
  Span rest;
  if (plan.backward()) {
    rest = Span{plan.destination, plan.source + plan.length - done};
  } else {
    rest = Span{plan.source + done, plan.destination + plan.length};
  }
  return intersect(rest, Span{0, length});
}

int64_t undoCapacityFor(const Command& move, const MovePolicy& policy) {
  const MovePlan p = planMove(move.a, move.b, move.c, policy);
  if (!p.undo) return 0;
  // The most one step overwrites of its own source: step 40 with shift 10 needs 30 bytes.
  return std::min(p.step, p.length) - p.shift();
}

}  // namespace selfpatch
