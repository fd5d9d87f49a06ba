// Gathers the Writes of the apply phase in one window of the target, so that many small nearby
// Writes cost one read and one write of the window instead of a write each; the file layer
// below does not combine writes separated by unchanged bytes.
#pragma once

#include <cstdint>

#include "engine/buffer.h"
#include "engine/file.h"

namespace selfpatch {

class WriteBuffer {
 public:
  static constexpr size_t WINDOW_SIZE = 256 * 1024;

  explicit WriteBuffer(File& target) : target_(target) {}

  // Takes the window's memory. False when it cannot be had (*failure OUT_OF_MEMORY).
  bool allocate(IoFailure* failure);

  // Writes n bytes at position, growing the target with zeros as a direct write would. False
  // on a failed read or write (*failure says which); the window is then dropped, and the
  // writes it still held are lost.
  bool write(int64_t position, const uint8_t* data, size_t n, IoFailure* failure);

  // Writes out what the window holds. Must come before any other access to the target. False
  // as write() is.
  bool flush(IoFailure* failure);

 private:
  // Makes the window hold the target's bytes from its current end of known bytes to its full
  // size; bytes past the end of the target read as zero.
  bool fillRest(IoFailure* failure);

  File& target_;
  Buffer window_;
  int64_t base_ = 0;  // target position of window byte 0
  size_t known_ = 0;  // window bytes [0, known_) hold the target's current content
  size_t dirty_ = 0;  // window bytes [0, dirty_) differ from the file (dirty_ <= known_)
};

}  // namespace selfpatch
