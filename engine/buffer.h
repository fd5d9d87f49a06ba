// The engine's working buffers: taken without exceptions, so that memory running out is an
// ordinary failure, reported as "out of memory" like any other, and given back when they go out
// of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "engine/file.h"

namespace selfpatch {

using Buffer = std::unique_ptr<uint8_t[]>;

// n bytes, not initialised; null when they cannot be had, with *failure set to OUT_OF_MEMORY.
inline Buffer allocateBuffer(size_t n, IoFailure* failure) {
  Buffer b(new (std::nothrow) uint8_t[n]);
  if (!b) *failure = IoFailure::OUT_OF_MEMORY;
  return b;
}

}  // namespace selfpatch
