// The words of the engine: every text a run has for the user, made from an outcome's values
// (engine/outcome.h) in one place, so that the wording is the same wherever a failure is met.
// Only the door (engine/patch_applier.cc) words a run; the steps hand it values.
#pragma once

#include "engine/outcome.h"

namespace selfpatch {

// The text of a failure: "ERROR: " and one line naming it, then a blank line. The paths are the
// run's, as it was given them. Throws std::bad_alloc when the text has no room.
Message failureMessage(const Failure& failure, const char* targetPath, const char* patchPath,
                       const char* journalPath);

// The text of a run that found the target patched already (a success, worded as the others).
Message alreadyPatchedMessage(const char* targetPath);

}  // namespace selfpatch
