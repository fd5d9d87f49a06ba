/*
 * Works out which target bytes a command changes and how an overlapping copy is cut into steps
 * that can be replayed after a stop. planMove fixes the step length once; the later functions
 * derive everything from that plan, the bytes done and a target length. They keep no state, so the
 * same plan and progress give the same ranges again.
 */
#include "engine/resume/resume_plan.h"

#include <algorithm>
#include <iterator>

namespace selfpatch {
namespace {

Span intersect(Span a, Span b) { return Span{std::max(a.begin, b.begin), std::min(a.end, b.end)}; }

}  // namespace

Span commandWrites(const Command& cmd, const TargetModel& before) {
  const int64_t length = before.length;
  // A write that starts past the end first grows the target with zeros up to its start.
  auto grown = [length](int64_t at, int64_t end) { return Span{std::min(at, length), end}; };
  if (cmd.isWrite()) {
    // Stepped on a copy, since step moves the model on and `before` must stay as it was.
    TargetModel m = before;
    int64_t at = 0;
    if (!m.step(cmd, &at)) return Span{};
    return grown(at, at + cmd.count);
  }
  switch (cmd.opcode) {
    case CMD_FILL:
      return cmd.fillLength() > 0 ? grown(cmd.fillOffset(), cmd.fillOffset() + cmd.fillLength())
                                  : Span{};
    case CMD_RESIZE:
      // The same span either way: 100 to 60 and 60 to 100 both give [60, 100).
      return Span{std::min(length, cmd.newLength()), std::max(length, cmd.newLength())};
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
  // A shift above half an undo step keeps plain steps however many there are, as undo steps would
  // be less than twice as long.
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
    s.hi = plan.length - done;
    // The last step is cut short: length 10, step 4, done 8 gives [0, 2).
    s.lo = s.hi - std::min(plan.step, s.hi);
  } else {
    s.lo = done;
    s.hi = s.lo + std::min(plan.step, plan.length - done);
  }
  s.reads = Span{plan.source + s.lo, plan.source + s.hi};
  const Span dest{plan.destination + s.lo, plan.destination + s.hi};
  s.writes = dest;
  if (dest.end > lengthBefore) s.writes.begin = std::min(dest.begin, lengthBefore);
  s.undo = intersect(intersect(s.reads, dest), Span{0, lengthBefore});
  // Disjoint spans can intersect to begin > end; this makes them a plain empty span.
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

Span undoBounds(const MovePlan& plan, int64_t done, int64_t length) {
  Span rest;
  if (plan.backward()) {
    // What is left to read ends at source + length - done, and what is left to write starts at
    // destination.
    rest = Span{plan.destination, plan.source + plan.length - done};
  } else {
    rest = Span{plan.source + done, plan.destination + plan.length};
  }
  return intersect(rest, Span{0, length});
}

int64_t undoCapacityFor(const Command& move, const MovePolicy& policy) {
  const MovePlan p = planMove(move.moveSource(), move.moveDestination(), move.moveLength(), policy);
  if (!p.undo) return 0;
  // A step overwrites all of its own source but `shift` bytes: step 8 with shift 3 needs 5.
  return std::min(p.step, p.length) - p.shift();
}

}  // namespace selfpatch
