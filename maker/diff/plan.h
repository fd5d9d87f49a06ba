// What the planner decides and the encoder writes out: the head Check regions, the Moves (and the
// Diffs of near matches) in the order the applier runs them, the literal runs (Writes and Fills)
// and the copies inside NEW, and the options that steer the choice.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/digest.h"
#include "maker/diff/byte_view.h"

namespace selfpatch {

struct MoveCommand {
  int64_t source = 0;
  int64_t destination = 0;
  int64_t length = 0;
  // 0 or more: a Diff (length at most DIFF_LENGTH_MAX), whose source holds OLD[origin, origin +
  // length) when it runs; its differences are NEW's bytes at destination minus those.
  int64_t origin = -1;
  bool isDiff() const { return origin >= 0; }
};

// NEW[offset, offset + length) sent as Write data, or as one Fill of `value`.
struct LiteralRun {
  int64_t offset = 0;
  int64_t length = 0;
  bool fill = false;
  uint8_t value = 0;
};

struct CheckRegion {
  int64_t offset = 0;
  int64_t length = 0;
  Digest digest{};
};

struct PlanOptions {
  // Unchanged bytes between two changed stretches are sent again when that is cheaper than the
  // opcode, offset and count of a new Write.
  int mergeGap = 3;
  // Runs of one byte value at least this long become a Fill (18 bytes) instead of Write data.
  int fillMin = 32;
  int threads = 0;
  // Parking costs one more Move and room on the user's disk for a while: only Moves at least
  // this long are parked, together at most parkBudget bytes (0: a quarter of |NEW|, at least
  // 64 MiB).
  int64_t parkMin = 64;
  int64_t parkBudget = 0;
  // Literal stretches at least this long are looked up in NEW itself (0: never).
  int64_t selfCopyMin = 32;
  // Near matches travel as Diffs (a 1.1.0 patch): a Move's bytes that differ from NEW are
  // carried as differences instead of Writes. false: the commands of 1.0.0 only.
  bool diffs = true;
  // Inside a near match, a stretch where NEW equals OLD at least this long is a Move of its own,
  // shorter ones stay inside the Diff (their differences are zeros, which cost next to nothing
  // compressed, where a command between costs its operands).
  int64_t diffExactMin = 4096;
  // Each window of a moved segment goes as Diffs or as a Move mended by Writes, whichever an
  // order-0 estimate of both forms says compresses smaller: the differences, against
  // diffLiteralPercent % of the Writes' bytes (the literal stream's coder finds more in new code
  // than order 0 does) and diffRunBits for each Write's command. Chosen on the pairs of
  // make-pairs.sh (bench/results.md). A window with more than diffChangedPercentMost percent of
  // its bytes differing goes as Writes whatever the estimate: those are new bytes that agree
  // with OLD by chance, and their differences compress worse than they do.
  int64_t diffWindow = 4096;
  int64_t diffRunBits = 24;
  int64_t diffLiteralPercent = 60;
  int64_t diffChangedPercentMost = 50;
  // A stretch left in place at least this long, with a changed run every inPlaceRunEvery bytes
  // or closer, is parked and brought back as Diffs (within parkBudget, after the Moves on
  // cycles): its changes then travel as differences, for one more read and write of it.
  int64_t inPlaceDiffMin = 4096;
  int64_t inPlaceRunEvery = 128;
  // ... and with at most this share of its bytes changed (percent): past it the bytes are new
  // rather than shifted, and go as Writes.
  int64_t inPlaceChangedPercentMost = 50;
};

struct Plan {
  // The bytes the Diffs' differences are taken against (OLD's view, kept by the caller).
  ByteView old;
  int64_t oldSize = 0;
  int64_t newSize = 0;
  std::vector<CheckRegion> checks;
  std::vector<MoveCommand> moves;    // in the order the applier must run them, Diffs among them
  std::vector<LiteralRun> literals;  // ascending, disjoint
  // Repeats inside NEW: Moves run after every Write and Fill, copying final bytes of NEW to
  // places no literal then has to fill. No source overlaps any of their destinations.
  std::vector<MoveCommand> copies;
  int64_t movesDropped = 0;  // Moves given up to break a read/write cycle
  // Moves on a cycle whose source is first parked past the end of both files and brought to
  // its destination after all other Moves; the target is then cut back to |NEW|.
  int64_t movesParked = 0;
  int64_t parkedBytes = 0;
  bool identical() const {
    return moves.empty() && literals.empty() && copies.empty() && oldSize == newSize;
  }
};

}  // namespace selfpatch
