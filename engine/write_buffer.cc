/*
 * Collects writes in a memory window that starts at base_: data that fits is copied in, anything
 * else flushes the window first, so writes reach the target in order, and then starts a new window
 * or, from WINDOW_SIZE bytes up, goes straight to the target.
 */
#include "engine/write_buffer.h"

#include <cstring>

namespace selfpatch {

bool WriteBuffer::allocate(IoFailure* failure) {
  window_ = allocateBuffer(WINDOW_SIZE, failure);
  return window_ != nullptr;
}

bool WriteBuffer::fillRest(IoFailure* failure) {
  size_t got = 0;
  if (!target_.readAt(base_ + int64_t(known_), window_.get() + known_, WINDOW_SIZE - known_,
                      &got)) {
    *failure = IoFailure::READ;
    return false;
  }
  std::memset(window_.get() + known_ + got, 0, WINDOW_SIZE - known_ - got);
  known_ = WINDOW_SIZE;
  return true;
}

bool WriteBuffer::flush(IoFailure* failure) {
  size_t dirty = dirty_;
  // Reset before writing, so a failed write leaves an empty window and a later flush does not
  // retry it.
  known_ = dirty_ = 0;
  if (dirty == 0) return true;
  if (!target_.writeAt(base_, window_.get(), dirty)) {
    *failure = IoFailure::WRITE;
    return false;
  }
  return true;
}

bool WriteBuffer::write(int64_t position, const uint8_t* data, size_t n, IoFailure* failure) {
  bool inWindow = dirty_ > 0 && position >= base_ && position - base_ <= int64_t(WINDOW_SIZE) &&
                  n <= WINDOW_SIZE - size_t(position - base_);
  if (!inWindow) {
    if (!flush(failure)) return false;
    if (n >= WINDOW_SIZE) {
      if (!target_.writeAt(position, data, n)) {
        *failure = IoFailure::WRITE;
        return false;
      }
      return true;
    }
    // A window starts at its first Write and needs no read until a second one leaves a gap.
    base_ = position;
  }
  size_t at = size_t(position - base_);
  // After 4 bytes at 100, a write at 110 has at = 10 > known_ = 4: the gap must hold the target's
  // own bytes, since flush writes it out too.
  if (at > known_ && !fillRest(failure)) {
    known_ = dirty_ = 0;
    return false;
  }
  std::memcpy(window_.get() + at, data, n);
  if (at + n > known_) known_ = at + n;
  if (at + n > dirty_) dirty_ = at + n;
  return true;
}

}  // namespace selfpatch
