// Repeats inside NEW: stretches of the literal runs that NEW holds elsewhere become Moves that
// run after every Write and Fill, copying final bytes of NEW.
#pragma once

#include "maker/diff/byte_view.h"
#include "maker/diff/plan.h"

namespace selfpatch {

// Finds, inside the long literal stretches, copies of bytes that NEW holds elsewhere, and
// replaces them by Moves that run last (plan->copies), cutting them out of plan->literals.
// Candidates are looked for in parallel, then accepted in order as long as no accepted copy
// reads where another one writes. Without memory for the index of NEW the plan stays as it is.
void findSelfCopies(ByteView neu, const PlanOptions& options, Plan* plan);

}  // namespace selfpatch
