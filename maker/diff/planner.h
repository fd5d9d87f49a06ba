// Turns the matcher's segments into the commands of an in-place patch: Moves in an order that
// never destroys a source still to be read, then the literal bytes (Writes and Fills) that the
// Moves and the bytes left in place do not already provide, and the head Check regions.
#pragma once

#include <cstdint>
#include <vector>

#include "maker/diff/byte_view.h"
#include "maker/diff/matcher.h"
#include "maker/diff/plan.h"

namespace selfpatch {

// Builds the plan. Cannot fail; the segments must cover [0, |NEW|). Mapped views are left with
// their pages released, so that what is written next starts from the plan's memory alone.
void makePlan(ByteView old, ByteView neu, std::vector<Segment> segments, const PlanOptions& options,
              Plan* plan);

}  // namespace selfpatch
