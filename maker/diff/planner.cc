#include "maker/diff/planner.h"

#include <algorithm>

#include "maker/diff/check_choice.h"
#include "maker/diff/literal_runs.h"
#include "maker/diff/matcher.h"
#include "maker/diff/move_order.h"
#include "maker/diff/near_matches.h"
#include "maker/diff/parallel.h"
#include "maker/diff/self_copies.h"

namespace selfpatch {

namespace {

// Where Moves start, a thousand or so of them, as places for Check regions.
std::vector<int64_t> moveStarts(const std::vector<Placed>& placed) {
  size_t movedCount = 0;
  for (const Placed& s : placed) movedCount += s.moved();
  size_t every = movedCount / 1024 + 1, seen = 0;
  std::vector<int64_t> starts;
  for (const Placed& s : placed) {
    if (s.moved() && seen++ % every == 0) starts.push_back(s.moveStart);
  }
  return starts;
}

// The windows of the moved segments whose differing bytes travel with their Moves, as Diffs.
std::vector<Stretch> nearMatchWindows(ByteView old, ByteView neu, const PlanOptions& options,
                                      const std::vector<Placed>& placed) {
  std::vector<NearMatch> matches;
  for (const Placed& s : placed) {
    if (s.moved()) matches.push_back(NearMatch{s.moveStart, s.moveEnd, s.moveStart - s.delta});
  }
  CarryCost cost;
  cost.window = options.diffWindow;
  cost.mergeGap = options.mergeGap;
  cost.runBits = options.diffRunBits;
  cost.literalPercent = options.diffLiteralPercent;
  cost.changedPercentMost = options.diffChangedPercentMost;
  return carriedWindows(old, neu, matches, cost, options.threads);
}

// Keeps the windows that lie in segments still moved (a Move given up leaves its bytes in
// place, where no Diff can carry them); both ascending.
void keepMovedWindows(const std::vector<Placed>& placed, std::vector<Stretch>* windows) {
  std::vector<Stretch> kept;
  size_t k = 0;
  for (const Stretch& w : *windows) {
    while (k < placed.size() && placed[k].end <= w.start) ++k;
    if (k < placed.size() && placed[k].moved() && placed[k].moveStart <= w.start &&
        w.end <= placed[k].moveEnd)
      kept.push_back(w);
  }
  windows->swap(kept);
}

}  // namespace

void makePlan(ByteView old, ByteView neu, std::vector<Segment> segments, const PlanOptions& options,
              Plan* plan) {
  *plan = Plan();
  plan->old = old;
  plan->oldSize = old.size;
  plan->newSize = neu.size;

  std::vector<Placed> placed(segments.size());
  for (size_t i = 0; i < segments.size(); ++i)
    placed[i] = Placed{segments[i].start, segments[i].end, segments[i].delta, 0, 0};
  std::vector<Segment>().swap(segments);
  placeSegments(old, neu, options, &placed);
  std::vector<Stretch> carried;
  if (options.diffs) carried = nearMatchWindows(old, neu, options, placed);
  // The placement read both files all over (the sources of Moves in no order); the ordering of
  // the Moves reads neither, and while it and the collection of literals grow the plan, only the
  // pages read again come back, from the page cache. Without this the plan grows beside all of
  // OLD and NEW's resident pages, over the bound of OLD + 256 MB on a large pair.
  old.release(0, old.size);
  neu.release(0, neu.size);

  std::vector<MoveCommand> moves;
  std::vector<size_t> owner;
  for (size_t i = 0; i < placed.size(); ++i) {
    const Placed& s = placed[i];
    if (!s.moved()) continue;
    moves.push_back(MoveCommand{s.moveStart - s.delta, s.moveStart, s.moveEnd - s.moveStart});
    owner.push_back(i);
  }
  std::vector<size_t> order, dropped;
  orderMoves(moves, &order, &dropped);
  // A Move on a cycle is parked when it is worth the extra Move: copied past the end of both
  // files before any Move writes, and from there to its place after every Move has read.
  int64_t budget = options.parkBudget > 0 ? options.parkBudget
                                          : std::max<int64_t>(int64_t(64) << 20, neu.size / 4);
  int64_t parkAt = std::max(old.size, neu.size);
  // Where in OLD the bytes each Move copies come from (-1: not to NEW's place, the parking).
  std::vector<int64_t> origins;
  std::vector<MoveCommand> unpark;
  std::vector<int64_t> unparkOrigins;
  for (size_t k : dropped) {
    const MoveCommand& m = moves[k];
    if (m.length >= options.parkMin && plan->parkedBytes + m.length <= budget) {
      plan->moves.push_back(MoveCommand{m.source, parkAt + plan->parkedBytes, m.length});
      origins.push_back(-1);
      unpark.push_back(MoveCommand{parkAt + plan->parkedBytes, m.destination, m.length});
      unparkOrigins.push_back(options.diffs ? m.source : -1);
      plan->parkedBytes += m.length;
      ++plan->movesParked;
    } else {
      placed[owner[k]].delta = 0;
      ++plan->movesDropped;
    }
  }
  for (size_t k : order) {
    plan->moves.push_back(moves[k]);
    origins.push_back(options.diffs ? moves[k].source : -1);
  }
  // Stretches left in place whose changes are scattered close together (tables of addresses
  // that moved): parked first, and brought back as Diffs after every Move has read them, so
  // that their changes travel as differences; a Diff cannot add to bytes in place, which a rerun
  // after a stop would add to twice.
  std::vector<Stretch> scattered;
  if (options.diffs) {
    std::vector<Stretch> kept;
    auto keep = [&](int64_t a, int64_t b) {
      b = std::min(b, old.size);
      if (a >= b) return;
      if (!kept.empty() && kept.back().end == a) {
        kept.back().end = b;
      } else {
        kept.push_back(Stretch{a, b});
      }
    };
    for (const Placed& s : placed) {
      if (!s.moved()) {
        keep(s.start, s.end);
      } else {
        keep(s.start, s.moveStart);
        keep(s.moveEnd, s.end);
      }
    }
    scattered = scatteredInPlace(old, neu, kept, options.inPlaceDiffMin, options.inPlaceRunEvery,
                                 options.inPlaceChangedPercentMost, budget - plan->parkedBytes,
                                 options.threads);
    std::vector<MoveCommand> parks;
    for (const Stretch& s : scattered) {
      const int64_t length = s.end - s.start;
      parks.push_back(MoveCommand{s.start, parkAt + plan->parkedBytes, length});
      unpark.push_back(MoveCommand{parkAt + plan->parkedBytes, s.start, length});
      unparkOrigins.push_back(s.start);
      plan->parkedBytes += length;
    }
    plan->moves.insert(plan->moves.begin(), parks.begin(), parks.end());
    origins.insert(origins.begin(), parks.size(), -1);
  }
  plan->moves.insert(plan->moves.end(), unpark.begin(), unpark.end());
  origins.insert(origins.end(), unparkOrigins.begin(), unparkOrigins.end());
  // Near matches: the moved bytes that differ from NEW go as differences where that is
  // cheaper, not as Writes.
  if (options.diffs) {
    keepMovedWindows(placed, &carried);
    // Both ascending and disjoint: the windows lie in moved bytes, the stretches in bytes left
    // in place.
    std::vector<Stretch> joined(carried.size() + scattered.size());
    std::merge(carried.begin(), carried.end(), scattered.begin(), scattered.end(), joined.begin(),
               [](const Stretch& a, const Stretch& b) { return a.start < b.start; });
    carried.swap(joined);
    splitNearMatches(old, neu, origins, carried, options.diffExactMin, options.threads,
                     &plan->moves);
  }
  // What the passes before left mapped (up to a sweep's worth of each file) would sit beside
  // what the literals' threads map.
  old.release(0, old.size);
  neu.release(0, neu.size);

  collectLiterals(old, neu, placed, options, &plan->literals);
  dropLiteralsIn(carried, &plan->literals);
  std::vector<int64_t> checkPlaces = moveStarts(placed);
  std::vector<Placed>().swap(placed);
  // OLD is done with but for a few Check windows; its pages make room for NEW's, which the
  // search for repeats reads all over.
  old.release(0, old.size);
  findSelfCopies(neu, options, plan);
  chooseChecks(old, neu, checkPlaces, plan);
  // The few pages the Checks read map whole folios: on a large pair hundreds of MiB.
  old.release(0, old.size);
  neu.release(0, neu.size);
}

}  // namespace selfpatch
