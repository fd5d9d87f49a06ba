#include "app/progress_line.h"

#include <cstdio>

#include "app/platform.h"

namespace selfpatch {

namespace {

const char* phaseName(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::CHECKING:
      return "checking";
    case ProgressPhase::PATCHING:
      return "patching";
    default:
      return "verifying";
  }
}

}  // namespace

void ProgressLine::update(ProgressPhase phase, int64_t done, int64_t total) {
  const uint64_t now = monotonicMilliseconds();
  const bool newPhase = !anyPhase_ || phase != phase_;
  // A new phase shows at once; within one, the clock decides.
  if (!newPhase && now - last_ < INTERVAL_MS) return;
  const int percent = total > 0 ? int(done * 100 / total) : 0;
  if (!newPhase && percent == percent_) return;
  anyPhase_ = true;
  phase_ = phase;
  percent_ = percent;
  last_ = now;
  char text[64];
  int n = std::snprintf(text, sizeof text, "\r%-9s %3d%%", phaseName(phase), percent);
  if (n <= 0) return;
  std::fputs(text, stderr);
  // A shorter text leaves the end of the longer one: blank it.
  for (size_t i = size_t(n) - 1; i < width_; ++i) std::fputc(' ', stderr);
  if (width_ > size_t(n) - 1) std::fputs(text, stderr);
  width_ = size_t(n) - 1;
  std::fflush(stderr);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  std::fputc('\r', stderr);
  for (size_t i = 0; i < width_; ++i) std::fputc(' ', stderr);
  std::fputc('\r', stderr);
  std::fflush(stderr);
  shown_ = false;
  width_ = 0;
  anyPhase_ = false;  // the next update after a message draws at once
}

}  // namespace selfpatch
