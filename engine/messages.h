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

// The lines below are plain English for standard error, each one line with its line feed; the
// "ERROR: " texts above stay as they are. state: what the run left of the target.

// The cause of a failure (the system's own words for its error code where there is one) and
// what the user does next: free room, wait for the other run, restore the original, run again.
Message causeLine(const Failure& failure, ChangeState state, const char* targetPath,
                  const char* patchPath, const char* journalPath);

// Where the run ended, after the outcome the program shows: "done: X is now the new version",
// "X was already up to date", or "failed: " and whether X was changed.
Message outcomeLine(Outcome outcome, ChangeState state, const char* targetPath);

// What a stop the user asked for leaves at state: "stopped before any change", "stopped: run the
// update again on the same file to finish it", or that the file is changed for good.
Message stopLine(ChangeState state, const char* targetPath);

}  // namespace selfpatch
