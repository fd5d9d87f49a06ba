// What the door's caller chooses about the resume journal (engine/resume/resume.h): the few
// names a program or a test needs to set up a run, without the driver.
#pragma once

#include <cstdint>

#include "engine/resume/resume_plan.h"

namespace selfpatch {

// The log's room, both halves, for a large target (engine/resume/journal.h): a window ends where
// its copies fill a half, so a larger log means fewer windows, and fewer syncs, on a target whose
// commands read much of what they overwrite.
constexpr int64_t LOG_CAPACITY = 128 << 20;

struct ResumeOptions {
  // Syncs the target before each record and the journal after it: safe against a power cut.
  // Off, the order of the writes alone protects against the process being stopped.
  bool syncs = true;
  MovePolicy policy = defaultMovePolicy(true);
  // The journal's log of the bytes a window reads and overwrites: at most logCapacity (0: none,
  // a window ends before any write over bytes it read), else 1/logShare of the target's largest
  // length, or LOG_MIN_CAPACITY.
  int64_t logCapacity = LOG_CAPACITY;
  int64_t logShare = 2;
  // False: no journal at all, a benchmark's baseline; a run stopped midway then leaves a file
  // no rerun finishes.
  bool keepJournal = true;
  // A window writes at most so many bytes; 0: windowFor the target's largest length.
  int64_t window = 0;
};

inline ResumeOptions resumeOptions(bool syncs) {
  return ResumeOptions{syncs, defaultMovePolicy(syncs), LOG_CAPACITY, 2, true, 0};
}

}  // namespace selfpatch
