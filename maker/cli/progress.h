// A status line on standard error while `patchmaker create` runs: the phase, how much of NEW
// is matched (or of the patch compressed) and how fast, shown only on a terminal and only once the
// run has taken more than a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace selfpatch {

class Progress {
 public:
  // Shows nothing unless enabled and standard error is a terminal; total is |NEW|.
  Progress(bool enabled, int64_t total);
  ~Progress() { stop(); }

  // The count of NEW bytes matched, which the matcher advances.
  std::atomic<int64_t>* counter() { return &done_; }
  // Names the phase the line shows; name must be a string literal.
  void phase(const char* name);
  // A phase with a count of its own (the same counter, from 0 to total), its rate measured
  // from now.
  void counted(const char* name, int64_t total);
  // Ends the line and clears it; later calls do nothing.
  void stop();

 private:
  void loop();

  int64_t total_;
  std::atomic<int64_t> done_{0};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const char* phase_ = "indexing";
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false, shown_ = false, counted_ = false;
  std::thread thread_;
};

}  // namespace selfpatch
