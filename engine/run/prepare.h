// The last checks before the first change of the target: every byte of the patch has been read
// and checked, and a fresh apply with the block has its journal and the disk the room it needs.
#pragma once

#include "engine/format/extension_block.h"
#include "engine/outcome.h"
#include "engine/run/run_files.h"
#include "engine/run/survey.h"

namespace selfpatch {

// A compressed program: decodes and checks the frames no pass has read (past End); nothing for
// a plain patch file.
Status readUnreadFrames(const RunFiles& files);

// Whether the disk holds the growth `survey` found and the journal (targetPath: where the free
// space is asked): else "write failed" with the figures. Passes where the free space cannot be
// told. Changes nothing.
Status checkRoom(const RunFiles& files, const Survey& survey, const char* targetPath);

// Before the first change of a fresh apply: checkRoom, with the target untouched when it fails.
// Then the journal is made and holds its first record. A journal that cannot be made otherwise
// leaves the run as it would be without one.
Status beginJournal(RunFiles& files, const ExtensionBlock& block, const Survey& survey,
                    const char* targetPath);

}  // namespace selfpatch
