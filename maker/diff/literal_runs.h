// The bytes of NEW the patch must carry itself. Each segment of the matcher either moves its
// matching stretch from OLD or leaves OLD's bytes in place, whichever leaves fewer literal
// bytes to send; what differs then becomes literal runs: Writes, and Fills for long runs of one
// value, with short unchanged gaps sent again when that is cheaper than a new Write.
#pragma once

#include <cstdint>
#include <vector>

#include "maker/diff/byte_view.h"
#include "maker/diff/plan.h"

namespace selfpatch {

// Segment [start, end) whose bytes [moveStart, moveEnd) are moved from OLD by delta and the
// rest left in place.
struct Placed {
  int64_t start, end, delta, moveStart, moveEnd;
  bool moved() const { return delta != 0 && moveEnd > moveStart; }
};

// Decides for every segment (in parallel) whether its Move pays for itself, narrowing it to its
// first and last matching byte inside OLD; a segment that does not pay gets delta 0.
void placeSegments(ByteView old, ByteView neu, const PlanOptions& options,
                   std::vector<Placed>* segments);

// The literal runs of the placed segments, ascending and disjoint; replaces *out. The moved
// bytes that Diffs carry need none: the caller takes those out.
void collectLiterals(ByteView old, ByteView neu, const std::vector<Placed>& placed,
                     const PlanOptions& options, std::vector<LiteralRun>* out);

}  // namespace selfpatch
