// Turns the Moves of near matches into Diffs: a Move whose copied bytes differ from NEW here and
// there is split into Diffs that carry the differences and Moves over the long stretches that
// agree, so that the changed bytes travel as differences from OLD rather than as Writes.
#pragma once

#include <cstdint>
#include <vector>

#include "maker/diff/byte_view.h"
#include "maker/diff/plan.h"

namespace selfpatch {

// A stretch [start, end) of NEW.
struct Stretch {
  int64_t start, end;
};

// Splits moves[i] when origins[i] >= 0 (its source then holds OLD[origins[i], + length) when it
// runs, and its destination is NEW's) into consecutive pieces. Inside the carried stretches of
// NEW (ascending, disjoint): Moves where NEW equals those bytes over at least exactMin bytes,
// Diffs of at most DIFF_LENGTH_MAX bytes over the rest; outside them, Moves whose differing bytes
// literals must mend. The pieces go in the order that keeps the whole Move's effect (back to
// front for a Move toward the end). A Move whose bytes all agree, or that meets no carried
// stretch, stays as it is. A Move that brings parked bytes back to their own place (origin =
// destination) needs no Move where they agree: those bytes are there already. Replaces *moves;
// origins must be as long.
void splitNearMatches(ByteView old, ByteView neu, const std::vector<int64_t>& origins,
                      const std::vector<Stretch>& carried, int64_t exactMin, int threads,
                      std::vector<MoveCommand>* moves);

// NEW[start, end) compared with OLD from origin on: the bytes a Move copies to NEW's place.
struct NearMatch {
  int64_t start, end, origin;
};

// How the windows of a near match are priced: each window of `window` bytes costs, as Diffs,
// the order-0 entropy of its differences, and as literals literalPercent % of the order-0
// entropy of the bytes of its Writes (joined over gaps of at most mergeGap) plus runBits for
// each Write. The share stands for what the literal stream's coder finds beyond order 0 (new
// code repeats itself; differences from unrelated bytes do not).
struct CarryCost {
  int64_t window = 4096;
  int64_t mergeGap = 3;
  int64_t runBits = 24;
  int64_t literalPercent = 60;
  // A window past this share (percent) of differing bytes goes as literals whatever its
  // estimate: its bytes are new, and agree with OLD by chance.
  int64_t changedPercentMost = 50;
};

// The windows of the near matches (ascending and disjoint in NEW) whose bytes are estimated to
// cost less as differences from OLD than as literals: the stretches of NEW the Diffs carry, and
// no literal needs to. Ascending; those of one match joined where they touch, those of
// neighbouring matches kept apart, so that a match given up can take its own out.
std::vector<Stretch> carriedWindows(ByteView old, ByteView neu,
                                    const std::vector<NearMatch>& matches, const CarryCost& cost,
                                    int threads);

// How the n bytes at a differ from those at b: the runs of differing bytes, and their bytes.
struct Changes {
  int64_t runs = 0, bytes = 0;
};
Changes changesBetween(const uint8_t* a, const uint8_t* b, int64_t n);
// The same for NEW[at, at + n) against OLD[from, from + n), releasing both behind the count.
Changes changesBetween(ByteView neu, int64_t at, ByteView old, int64_t from, int64_t n);

// Of the stretches that NEW leaves in place (ascending; OLD holds the same offsets), those whose
// changes lie so close together (a changed run every runEvery bytes or closer, at least minLength
// long, at most changedPercentMost % of its bytes changed) that Diffs from a parked copy cost less
// than Writes, together at most budget bytes.
std::vector<Stretch> scatteredInPlace(ByteView old, ByteView neu, const std::vector<Stretch>& kept,
                                      int64_t minLength, int64_t runEvery,
                                      int64_t changedPercentMost, int64_t budget, int threads);

// Takes out of the literal runs (ascending) what lies inside the stretches (ascending).
// Stretches may touch but not overlap.
void dropLiteralsIn(const std::vector<Stretch>& stretches, std::vector<LiteralRun>* literals);

}  // namespace selfpatch
