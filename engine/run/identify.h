// Which patch this is: its extension block, read and checked against the patch digest before
// anything of the target is read, and, beside the digest, the validating pass for the target a
// run meets most: the old file.
#pragma once

#include "engine/format/extension_block.h"
#include "engine/format/target_model.h"
#include "engine/outcome.h"
#include "engine/resume/resume_plan.h"
#include "engine/run/run_files.h"
#include "engine/run/survey.h"

namespace selfpatch {

struct Identity {
  bool hasBlock = false;
  ExtensionBlock block;  // complete with hasBlock only
  // With the block: the validating pass for the old file (surveyed: it ran), and the start it
  // assumed. Its failure is the run's only once the target is known.
  bool surveyed = false;
  TargetModel earlyStart;
  Survey early;
  Status earlyStatus;

  const ExtensionBlock* blockOrNull() const { return hasBlock ? &block : nullptr; }
};

// Reads the block of the patch files.where locates (none: a patch without it). With the block,
// starts the checking phase, hashes the patch's header and body (on a thread of its own beside
// the early pass, or, for a compressed program, of the bytes that pass reads) and refuses a
// patch whose digest is not the block's. `compressed`: files.content is a compressed view;
// `policy` as for survey(). What it found goes to *id, a fresh Identity (as survey() does).
// Reads the patch only.
Status identify(RunFiles& files, bool compressed, const MovePolicy& policy, Identity* id);

}  // namespace selfpatch
