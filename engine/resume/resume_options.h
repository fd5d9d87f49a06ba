// What the door's caller chooses about the resume journal (engine/resume/resume.h), and the store
// it is kept in: the few names a program or a test needs to set up a run, without the driver.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/io/file.h"
#include "engine/resume/resume_plan.h"

namespace selfpatch {

// How the driver reaches the journal's file; the platform's by default, a simulated disk in
// the tests.
class JournalStore {
 public:
  virtual ~JournalStore() = default;
  // Creates path exclusively, never through a symbolic link, as a regular file with `reserve`
  // bytes set aside. Null when it cannot be created; *noRoom then says it was the space (the
  // file is gone again).
  virtual std::unique_ptr<File> create(const char* path, int64_t reserve, bool* noRoom) = 0;
  // Opens an existing regular file, never through a symbolic link. Null otherwise.
  virtual std::unique_ptr<File> openExisting(const char* path) = 0;
  // Removes path if it is a regular file; true when none is left.
  virtual bool remove(const char* path) = 0;
  virtual bool syncFolder(const char* path) = 0;
};

JournalStore& platformJournalStore();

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
};

inline ResumeOptions resumeOptions(bool syncs) {
  return ResumeOptions{syncs, defaultMovePolicy(syncs), LOG_CAPACITY, 16, COPIES_PER_RECORD};
}

}  // namespace selfpatch
