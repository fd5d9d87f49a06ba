// Turns the Moves of near matches into Diffs: a Move whose copied bytes differ from NEW here and
// there is split into Diffs that carry the differences and Moves over the long stretches that
// agree, so that the changed bytes travel as differences from OLD rather than as Writes.
#pragma once

#include <cstdint>
#include <vector>

#include "maker/diff/byte_view.h"
#include "maker/diff/plan.h"

namespace selfpatch {

// Splits moves[i] when origins[i] >= 0 (its source then holds OLD[origins[i], + length) when it
// runs, and its destination is NEW's) into consecutive pieces: Moves where NEW equals those
// bytes over at least exactMin bytes, Diffs of at most DIFF_LENGTH_MAX bytes over the rest, in
// the order that keeps the whole Move's effect (back to front for a Move toward the end). A Move
// whose bytes all agree stays as it is. A Move that brings parked bytes back to their own place
// (origin = destination) needs no Move where they agree: those bytes are there already.
// Replaces *moves; origins must be as long.
void splitNearMatches(ByteView old, ByteView neu, const std::vector<int64_t>& origins,
                      int64_t exactMin, int threads, std::vector<MoveCommand>* moves);

// How the n bytes at a differ from those at b: the runs of differing bytes, and their bytes.
struct Changes {
  int64_t runs = 0, bytes = 0;
};
Changes changesBetween(const uint8_t* a, const uint8_t* b, int64_t n);
// The same for NEW[at, at + n) against OLD[from, from + n), releasing both behind the count.
Changes changesBetween(ByteView neu, int64_t at, ByteView old, int64_t from, int64_t n);

// A stretch [start, end) of NEW.
struct Stretch {
  int64_t start, end;
};

// Of the stretches that NEW leaves in place (ascending; OLD holds the same offsets), those whose
// changes lie so close together (a changed run every runEvery bytes or closer, at least minLength
// long, at most changedPercentMost % of its bytes changed) that Diffs from a parked copy cost less
// than Writes, together at most budget bytes.
std::vector<Stretch> scatteredInPlace(ByteView old, ByteView neu, const std::vector<Stretch>& kept,
                                      int64_t minLength, int64_t runEvery,
                                      int64_t changedPercentMost, int64_t budget, int threads);

// Takes out of the literal runs (ascending) what lies inside the stretches (ascending).
void dropLiteralsIn(const std::vector<Stretch>& stretches, std::vector<LiteralRun>* literals);

}  // namespace selfpatch
