/*
 * Turns the bytes moving through the target and patch files into progress updates. The meter
 * replaces both files with wrappers that forward each call and report sizes back to it; the phase
 * decides which of them count, and add() thins out the updates before they reach the sink. The
 * wrappers hold a reference to the meter, so it must outlive their use. clearProgress() finds the
 * sink through a process-wide pointer.
 */
#include "engine/progress.h"

#include <algorithm>
#include <utility>

namespace selfpatch {

namespace {

// The meter of the run in progress: one run at a time per process.
ProgressSink* activeSink = nullptr;

// A File that tells the meter what went through it.
class CountedFile final : public File {
 public:
  CountedFile(std::unique_ptr<File> inner, ProgressMeter& meter, bool target)
      : inner_(std::move(inner)), meter_(meter), target_(target) {}

  bool read(void* buf, size_t n, size_t* got) override {
    bool ok = inner_->read(buf, n, got);
    meter_.read(target_, *got);
    return ok;
  }
  bool write(const void* buf, size_t n) override {
    bool ok = inner_->write(buf, n);
    if (target_) meter_.wrote(n);
    return ok;
  }
  bool seek(int64_t position) override { return inner_->seek(position); }
  bool seekEnd(int64_t* length) override { return inner_->seekEnd(length); }
  bool flush() override { return inner_->flush(); }
  bool setLength(int64_t length) override { return inner_->setLength(length); }
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    bool ok = inner_->readAt(offset, buf, n, got);
    meter_.read(target_, *got);
    return ok;
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    bool ok = inner_->writeAt(offset, buf, n);
    if (target_) meter_.wrote(n);
    return ok;
  }
  bool length(int64_t* length) override { return inner_->length(length); }
  bool sync() override { return inner_->sync(); }
  bool close() override { return inner_->close(); }

 private:
  std::unique_ptr<File> inner_;
  ProgressMeter& meter_;
  bool target_;
};

}  // namespace

ProgressMeter::ProgressMeter(ProgressSink& sink, std::unique_ptr<File>* target,
                             std::unique_ptr<File>* patch)
    : sink_(sink) {
  target->reset(new CountedFile(std::move(*target), *this, true));
  patch->reset(new CountedFile(std::move(*patch), *this, false));
  activeSink = &sink_;
}

ProgressMeter::~ProgressMeter() {
  // A newer meter may have installed its own sink, which must stay.
  if (activeSink == &sink_) activeSink = nullptr;
}

// Resets inBlock_ and targetReads_ too, so either one has to be set after this call to have an
// effect.
void ProgressMeter::phase(ProgressPhase phase, int64_t total) {
  phase_ = phase;
  total_ = std::max<int64_t>(total, 0);
  done_ = reported_ = 0;
  calls_ = 0;
  inBlock_ = false;
  targetReads_ = false;
  sink_.update(phase_, 0, total_);
}

// While verifying, only target reads count; in other phases patch reads do, joined by target reads
// when targetReads_ is set.
void ProgressMeter::read(bool onTarget, size_t n) {
  const bool verifying = phase_ == ProgressPhase::VERIFYING;
  if (onTarget ? verifying || targetReads_ : !verifying) add(n);
}

void ProgressMeter::wrote(size_t n) {
  if (phase_ == ProgressPhase::PATCHING && inBlock_) add(n);
}

void ProgressMeter::add(size_t n) {
  done_ = std::min(total_, done_ + int64_t(n));
  // calls_ rises only while the byte step is not reached, so a run of small transfers still gives
  // an update every STEP_CALLS calls.
  if (done_ - reported_ < STEP_BYTES && ++calls_ < STEP_CALLS) return;
  reported_ = done_;
  calls_ = 0;
  sink_.update(phase_, done_, total_);
}

void clearProgress() {
  if (activeSink) activeSink->clear();
}

}  // namespace selfpatch
