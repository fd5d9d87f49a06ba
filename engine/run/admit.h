// Whether a run may change the target at all, decided before the first change: with the block
// the target must be exactly the old file, or a stopped run of this patch must have left a
// journal that takes it back to a point of that run; without it, the head Check regions must be
// predicted to hold the patched content once every command has run.
#pragma once

#include "engine/format/extension_block.h"
#include "engine/outcome.h"
#include "engine/resume/resume.h"
#include "engine/run/run_files.h"
#include "engine/run/survey.h"

namespace selfpatch {

// Where the apply goes on: the body's first command over the surveyed start, or a record of the
// journal (resumed).
struct Admission {
  bool resumed = false;
  ResumePoint point;
};

// Admits the target for the patch `survey` walked (block: its extension block, null without).
// Changes nothing of the target unless it resumes: then the target has been set back to the
// journal's newest record (ResumeDriver::resumeFrom). A dry run writes nothing: its admission
// says resumed when a run would resume, with no point. The prediction's regions are added to
// survey.
Result<Admission> admit(RunFiles& files, const ExtensionBlock* block, Survey& survey, bool dryRun);

}  // namespace selfpatch
