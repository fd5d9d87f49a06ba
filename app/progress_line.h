// The line that shows on the console what the applier is doing while it works ("patching 37%"),
// redrawn in place at most a few times a second and cleared before any message and before the
// outcome. Plain ASCII on standard error; main uses it only when standard error is a console.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/patch/progress.h"

namespace selfpatch {

class ProgressLine final : public ProgressSink {
 public:
  void update(ProgressPhase phase, int64_t done, int64_t total) override;
  void clear() override;

 private:
  static constexpr uint64_t INTERVAL_MS = 250;

  uint64_t last_ = 0;
  bool shown_ = false;
  bool anyPhase_ = false;
  ProgressPhase phase_ = ProgressPhase::CHECKING;
  int percent_ = -1;
  size_t width_ = 0;  // characters on the line now
};

}  // namespace selfpatch
