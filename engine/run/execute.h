// The apply phase of a run: every command from the first one to run up to End, on the target
// through its cache, with the resume journal's records and the held byte (verify/held_byte.h).
#pragma once

#include <cstdint>

#include "engine/outcome.h"
#include "engine/resume/resume.h"
#include "engine/run/run_files.h"
#include "engine/run/survey.h"

namespace selfpatch {

// Runs the commands of the patch `survey` walked, from the body's first command over
// survey.start, or from the journal's record `from` (null: a fresh apply), and writes out the
// cache. Returns the target's length after End. On failure the target keeps what reached it by
// then; the cache's unwritten blocks are dropped, and the held byte gets its value back when a
// rerun can redo everything the run did (no Move has run since the hold).
Result<int64_t> execute(RunFiles& files, const Survey& survey, const ResumePoint* from);

}  // namespace selfpatch
