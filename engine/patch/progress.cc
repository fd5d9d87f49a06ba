#include "engine/patch/progress.h"

#include <algorithm>
#include <utility>

namespace selfpatch {

namespace {

// A File that tells the meter what went through it.
class CountedFile final : public FileLayer {
 public:
  CountedFile(File& inner, ProgressMeter& meter, bool target)
      : FileLayer(inner), meter_(meter), target_(target) {}

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    bool ok = inner_.readAt(offset, buf, n, got);
    if (ok) meter_.read(target_, *got);
    return ok;
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    bool ok = inner_.writeAt(offset, buf, n);
    if (ok && target_) meter_.wrote(n);
    return ok;
  }

 private:
  ProgressMeter& meter_;
  bool target_;
};

}  // namespace

ProgressMeter::ProgressMeter(ProgressSink& sink, File& target, File& patch)
    : sink_(sink),
      target_(new CountedFile(target, *this, true)),
      patch_(new CountedFile(patch, *this, false)) {}

ProgressMeter::~ProgressMeter() = default;

void ProgressMeter::phase(ProgressPhase phase, int64_t total) {
  phase_ = phase;
  total_ = std::max<int64_t>(total, 0);
  done_.store(0, std::memory_order_relaxed);
  reported_.store(0, std::memory_order_relaxed);
  calls_.store(0, std::memory_order_relaxed);
  inBlock_ = false;
  targetReads_ = false;
  sink_.update(phase_, 0, total_);
}

void ProgressMeter::read(bool onTarget, size_t n) {
  const bool verifying = phase_ == ProgressPhase::VERIFYING;
  if (onTarget ? verifying || targetReads_ : !verifying) add(n);
}

void ProgressMeter::wrote(size_t n) {
  if (phase_ == ProgressPhase::PATCHING && inBlock_) add(n);
}

void ProgressMeter::add(size_t n) {
  const int64_t done = done_.fetch_add(int64_t(n), std::memory_order_relaxed) + int64_t(n);
  const int calls = calls_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (done - reported_.load(std::memory_order_relaxed) < STEP_BYTES && calls < STEP_CALLS) return;
  if (reporting_.exchange(true, std::memory_order_acquire)) return;  // the next step tells it
  // Read again under the flag: a thread that added earlier but got here later must not show
  // less than was shown already.
  // The raw count is kept, so that counting past the total does not call the sink every time.
  const int64_t now = done_.load(std::memory_order_relaxed);
  reported_.store(now, std::memory_order_relaxed);
  calls_.store(0, std::memory_order_relaxed);
  sink_.update(phase_, std::min(total_, now), total_);
  reporting_.store(false, std::memory_order_release);
}

}  // namespace selfpatch
