// Progress of a run, for a caller that shows it: the applier says which phase it is in and how
// many of the phase's bytes are done, often enough for a line on a console and rarely enough to
// cost nothing (a call per MiB of I/O or per few thousand reads and writes, never per command).
// The engine draws nothing; the caller's sink does, and clears what it shows before the caller
// prints the run's messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/io/file.h"

namespace selfpatch {

enum class ProgressPhase { CHECKING, PATCHING, VERIFYING };

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // done of total bytes of the phase (done <= total; total may be 0). The sink decides by the
  // clock whether to show it.
  virtual void update(ProgressPhase phase, int64_t done, int64_t total) = 0;
  // Removes what is shown: a message or the outcome comes next.
  virtual void clear() = 0;
};

// Counts the bytes of a run for its sink. Wraps the run's two files so that reads and writes are
// counted where they happen, the pieces of a long Move or hash included; what counts depends on
// the phase: the patch read while checking and patching (and the old file hashed whole while
// checking), the target written by block commands while patching, the target read while
// verifying. The whole-file checks read from a few threads at once: the counts are atomic, and
// one thread at a time tells the sink, a thread finding it busy skipping that update.
class ProgressMeter {
 public:
  // Counts what goes through target() and patch(), its layers in front of the two files (both
  // open), which must outlive the meter.
  ProgressMeter(ProgressSink& sink, File& target, File& patch);
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;
  ~ProgressMeter();

  File& target() { return *target_; }
  File& patch() { return *patch_; }

  // The calls that set the phase or what counts run while no other thread reads.
  void phase(ProgressPhase phase, int64_t total);
  // Target writes count only inside a block command (the Writes are counted as patch bytes).
  void blockCommand(bool inside) { inBlock_ = inside; }
  // Target reads count from here to the end of the phase too: the whole-file check of the old
  // file while checking.
  void countTargetReads() { targetReads_ = true; }

  // Called by the wrappers, from any thread.
  void read(bool onTarget, size_t n);
  void wrote(size_t n);

 private:
  // A call to the sink per this many bytes or I/O calls, whichever comes first.
  static constexpr int64_t STEP_BYTES = 1 << 20;
  static constexpr int STEP_CALLS = 4096;

  void add(size_t n);

  ProgressSink& sink_;
  ProgressPhase phase_ = ProgressPhase::CHECKING;
  int64_t total_ = 0;
  std::atomic<int64_t> done_{0}, reported_{0};
  std::atomic<int> calls_{0};
  std::atomic<bool> reporting_{false};  // a thread is in the sink
  bool inBlock_ = false;
  bool targetReads_ = false;
  std::unique_ptr<File> target_, patch_;  // the counted layers
};

}  // namespace selfpatch
