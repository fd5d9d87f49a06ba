// The head Check regions of a patch: a few windows of NEW, spread over the file, that read
// differently in OLD (so that they tell patched from unpatched) and that carry as many of OLD's
// bytes as possible (so that a file other than OLD is refused before anything is changed).
#pragma once

#include <cstdint>
#include <vector>

#include "maker/diff/byte_view.h"
#include "maker/diff/plan.h"

namespace selfpatch {

// Appends the regions to plan->checks, ascending, chosen among windows at moveStarts (where
// Moves start), around the plan's literal runs and at regular places. None when NEW is empty.
void chooseChecks(ByteView old, ByteView neu, const std::vector<int64_t>& moveStarts, Plan* plan);

}  // namespace selfpatch
