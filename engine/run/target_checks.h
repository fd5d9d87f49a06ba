// What a run checks of the target without changing it: its head Check regions before the apply
// (is it patched already, where does the apply start) and after End, and whether it is exactly
// a whole file an extension block describes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/command.h"
#include "engine/format/extension_block.h"
#include "engine/format/target_model.h"
#include "engine/io/file.h"
#include "engine/outcome.h"
#include "engine/run/run_files.h"

namespace selfpatch {

// What the head Check records say of the target as it is.
struct HeadVerdict {
  bool allMatch = false;  // every head Check matched (none: a body that starts otherwise)
  // Where the apply phase starts: after the bytes read for the last record compared (the first
  // that did not match), position 0 without one; the target's length.
  TargetModel start;
};

// Compares the head Check records read through files.patch with files.target, `length` bytes
// long, in order up to the first that does not match. Reads only.
Result<HeadVerdict> compareHeadChecks(const RunFiles& files, int64_t length);

// Whether target holds exactly the bytes `pieces` describes. Reads only.
Result<bool> isWholeFile(File& target, const FilePieces& pieces, Env& env);

// After End: every head Check region of `checks` must hold what its record says in a target of
// `length` bytes, and with the block (null without) the target must be the new file exactly;
// else a mismatch. Reads only.
Status checkResult(File& target, Env& env, const std::vector<Command>& checks, int64_t length,
                   const ExtensionBlock* block);

}  // namespace selfpatch
