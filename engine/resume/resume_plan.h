// Where a resumable apply must write records of progress, as pure functions of the commands and
// the target model: re-executing the commands after a record, over whatever part of their writes
// reached the file, must give the same result as the first execution.
//
// That holds while no command after the record writes bytes that an earlier command after the
// record read, or while the bytes such a write overwrites are kept in the journal's log to be
// put back first (engine/resume/resume.h decides which). Only Moves read the target (their source,
// bytes past the end reading as zero); every command writes its range, and a change of length
// counts as a write of the bytes it cuts or adds (growth by a write past the end included). A Move
// whose source and destination overlap runs in steps: in plain steps no longer than the shift, with
// a record before each, or, where that would take too many records, in long steps, each preceded by
// an undo copy of the source bytes the step overwrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/target_model.h"

namespace selfpatch {

// Bytes [begin, end) of the target; empty when begin >= end.
struct Span {
  int64_t begin = 0;
  int64_t end = 0;
  bool empty() const { return begin >= end; }
  int64_t size() const { return empty() ? 0 : end - begin; }
};

// The bytes a command other than Move writes when run over `before`, the gap it grows the target
// by included; empty for Check and End. The command must have passed TargetModel::step.
Span commandWrites(const Command& cmd, const TargetModel& before);

// Long undo steps: the largest undo copy, and the journal room it takes.
constexpr int64_t UNDO_STEP = 32 << 20;
// At most this many plain steps per Move before it goes over to undo steps. A record with syncs
// costs two syncs of a few tenths of a millisecond each; without them one small write.
constexpr int64_t MAX_PLAIN_STEPS_SYNCED = 256;
constexpr int64_t MAX_PLAIN_STEPS_UNSYNCED = 65536;

// When a Move goes over to undo steps and how long they are. Tests make both small.
struct MovePolicy {
  int64_t undoStep = UNDO_STEP;
  int64_t maxPlainSteps = MAX_PLAIN_STEPS_SYNCED;
};

inline MovePolicy defaultMovePolicy(bool syncs) {
  return MovePolicy{UNDO_STEP, syncs ? MAX_PLAIN_STEPS_SYNCED : MAX_PLAIN_STEPS_UNSYNCED};
}

// How one Move is split. `done` counts the block bytes already copied: from the end of the
// block for a Move toward the end (source < destination), from its start otherwise.
struct MovePlan {
  int64_t source = 0, destination = 0, length = 0;
  int64_t step = 0;   // 0: the Move copies nothing
  bool undo = false;  // long steps with an undo copy before each
  bool backward() const { return source < destination; }
  int64_t shift() const { return backward() ? destination - source : source - destination; }
};

MovePlan planMove(int64_t source, int64_t destination, int64_t length, const MovePolicy& policy);

// One step of a plan after `done` bytes: block bytes [lo, hi), with what it reads and writes
// and the undo copy it needs, over a target of `lengthBefore` bytes before the step.
struct MoveStep {
  int64_t lo = 0, hi = 0;
  Span reads;
  Span writes;  // the growth gap included
  Span undo;    // source bytes below lengthBefore the step itself overwrites; empty if none
  int64_t lengthAfter = 0;
};

MoveStep moveStep(const MovePlan& plan, int64_t done, int64_t lengthBefore);

// The target's length inside a Move after `done` bytes, from its length before the Move.
int64_t lengthInsideMove(const MovePlan& plan, int64_t done, int64_t lengthBefore);

// Where an undo copy recorded at `done` may lie: source bytes that the rest of the Move both
// reads and writes, below `length`. An undo copy outside it is not one this plan makes.
Span undoBounds(const MovePlan& plan, int64_t done, int64_t length);

// The largest undo copy any step of the Move can need (0 for plain steps).
int64_t undoCapacityFor(const Command& move, const MovePolicy& policy);

}  // namespace selfpatch
