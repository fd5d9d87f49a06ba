/*
 * Returns finished stretches of a file mapping to the kernel, whole pages only.
 */
#include "maker/diff/byte_view.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace selfpatch {

void ByteView::release(int64_t offset, int64_t length) const {
  length = std::min(length, size - offset);
  if (!mapped || offset < 0 || length <= 0) return;
  const int64_t page = 4096;
  // Both ends round inward, sparing pages shared with neighbouring bytes: with page-aligned data,
  // [100, 9000) drops only [4096, 8192).
  uintptr_t lo = (uintptr_t(data + offset) + page - 1) & ~uintptr_t(page - 1);
  uintptr_t hi = uintptr_t(data + offset + length) & ~uintptr_t(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace selfpatch
