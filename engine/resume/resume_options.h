// What the door's caller chooses about the resume journal (engine/resume/resume.h): the few
// names a program or a test needs to set up a run, without the driver.
#pragma once

#include <cstdint>

#include "engine/resume/resume_plan.h"

namespace selfpatch {

// The log's room for a large target (engine/resume/journal.h), and how many of its copies a
// record may follow.
constexpr int64_t LOG_CAPACITY = 16 << 20;
constexpr int64_t COPIES_PER_RECORD = 8192;

struct ResumeOptions {
  // Syncs the target before each record and the journal after it: safe against a power cut.
  // Off, the order of the writes alone protects against the process being stopped.
  bool syncs = true;
  MovePolicy policy = defaultMovePolicy(true);
  // The journal's log of overwritten bytes: at most logCapacity (0: none, a record for every
  // conflicting write), else 1/logShare of the target's largest length, or LOG_MIN_CAPACITY.
  int64_t logCapacity = LOG_CAPACITY;
  int64_t logShare = 16;
  // Past this many copies since the newest record a record is written instead: it empties the
  // read set, so that many small writes after a few long Moves take one record, not a copy each.
  int64_t copiesPerRecord = COPIES_PER_RECORD;
  // False: no journal at all, a benchmark's baseline; a run stopped midway then leaves a file
  // no rerun finishes.
  bool keepJournal = true;
  // Records come at least every so many bytes written; 0: windowFor the target's largest length.
  int64_t window = 0;
};

inline ResumeOptions resumeOptions(bool syncs) {
  return ResumeOptions{syncs, defaultMovePolicy(syncs), LOG_CAPACITY, 16, COPIES_PER_RECORD, true,
                       0};
}

}  // namespace selfpatch
