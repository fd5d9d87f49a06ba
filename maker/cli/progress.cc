/*
 * Draws the status line from a background thread that wakes every 250 ms until stop() ends it. mu_
 * guards the phase, total and start time, while the byte count is atomic, so the matcher can
 * advance it without the lock.
 */
#include "maker/cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace selfpatch {

Progress::Progress(bool enabled, int64_t total) : total_(total) {
  if (enabled && isatty(STDERR_FILENO)) thread_ = std::thread([this] { loop(); });
}

void Progress::phase(const char* name) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = name;
}

void Progress::counted(const char* name, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = name;
  total_ = total;
  done_ = 0;
  start_ = std::chrono::steady_clock::now();
  counted_ = true;
}

void Progress::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  // Joined with mu_ released, since loop needs it to wake and see stopped_; afterwards nothing
  // else writes shown_.
  if (thread_.joinable()) thread_.join();
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  // Kept apart because counted() resets start_; a new phase therefore does not restart the
  // one-second silence.
  const auto first = start_;
  while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopped_; })) {
    const auto now = std::chrono::steady_clock::now();
    if (now - first < std::chrono::seconds(1)) continue;
    double secs = std::chrono::duration<double>(now - start_).count();
    int64_t done = done_.load();
    double rate = secs > 0 ? done / secs : 0;
    // 10 of 40 MiB done in 5 s gives 2 MiB/s and 15 s left.
    double left = rate > 0 ? (total_ - done) / rate : 0;
    if (done < total_ || counted_) {
      std::fprintf(stderr, "\r\033[K%s: %.1f of %.1f MiB, %.1f MiB/s, %.0f s left", phase_,
                   done / 1048576.0, total_ / 1048576.0, rate / 1048576.0, left);
    } else {  // planning and writing are short and have no count of their own
      std::fprintf(stderr, "\r\033[K%s: %.1f MiB matched, %.0f s so far", phase_,
                   total_ / 1048576.0, secs);
    }
    std::fflush(stderr);
    shown_ = true;
  }
}

}  // namespace selfpatch
