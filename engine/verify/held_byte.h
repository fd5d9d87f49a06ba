// Keeps an interrupted apply from leaving a target that the next run takes for patched.
//
// The head Check regions decide "already patched", and a patch usually gives them their final
// bytes early (a few Writes near the start, the first Moves), long before its last command. A
// run killed after that point leaves a half-patched file whose head Checks all match: the next
// run would report success over it. So the applier holds back one byte of one head Check region:
// after the last command that changes that byte and the last Move that reads it (and not before
// the run's first change), it writes a different value there; it puts the right value back once
// every command has run. Until then that region cannot match, also after a run that failed or
// was killed. A failed run puts the byte back only when a rerun can redo everything it did: the
// hold came before the first change and no Move has run since (a Move stopped partway may have
// overwritten its own source, which a rerun would copy), and only when the head regions would
// not all match with it back (the run may have got past every write into them).
//
// A power cut keeps or drops the writes since the last sync in any order, and without a journal
// nothing else orders them: the apply phase syncs the target before the hold (when something
// was changed before it), after it, before the final value and after that, so that the disk
// sees the byte's changes where the run made them (engine/run/execute.cc).
//
// The byte is picked among a few sample positions of every head Check region, the one that can
// be held earliest. Memory is bounded by the number of samples, not by the patch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/format/command.h"

namespace selfpatch {

class HeldByte {
 public:
  // Every head Check region first, then note() for every command of the body in order (Checks
  // included, End excluded), then choose().
  void addRegion(int64_t offset, int64_t length);
  // cmd is the index-th command; it writes at writeAt (Writes) and changes the target's length
  // from lengthBefore to lengthAfter.
  void note(size_t index, const Command& cmd, int64_t writeAt, int64_t lengthBefore,
            int64_t lengthAfter);
  // Picks the byte. False when no sample can be held.
  bool choose();

  int64_t position() const { return position_; }
  // Whether the hold comes before the run's first change.
  bool beforeFirstChange() const { return before_ + 1 <= firstChange_; }
  // Index of the command before which the byte is to be changed (the number of commands when
  // the last one changes or reads it: then there is nothing to hold).
  size_t before() const { return before_; }

 private:
  struct Sample {
    int64_t at;
    // Command indices + 1 of the last change and of the last Move reading it; 0 for none.
    size_t lastChange = 0, lastRead = 0;
  };
  // Samples in [start, end), by position.
  template <typename F>
  void forRange(int64_t start, int64_t end, F f);

  std::vector<Sample> samples_;
  bool sorted_ = false;
  size_t firstChange_ = 0;  // index + 1 of the first command that changes the target
  int64_t position_ = 0;
  size_t before_ = 0;
};

}  // namespace selfpatch
