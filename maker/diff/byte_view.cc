// The dropping of a mapped input's pages, in whole folios.
#include "maker/diff/byte_view.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace selfpatch {

void ByteView::release(int64_t offset, int64_t length) const {
  if (!mapped || offset < 0 || length <= 0 || offset >= size) return;
  length = std::min(length, size - offset);
  // In file offsets, where the folios lie; the mapping starts at offset 0 on a page boundary
  // and ends on the page boundary after `size`.
  const int64_t page = 4096;
  const int64_t lo = offset & ~(RELEASE_GRAIN - 1);
  const int64_t hi = std::min((offset + length + RELEASE_GRAIN - 1) & ~(RELEASE_GRAIN - 1),
                              (size + page - 1) & ~(page - 1));
  madvise(const_cast<uint8_t*>(data) + lo, size_t(hi - lo), MADV_DONTNEED);
}

void ByteView::done(int64_t offset, int64_t length) const {
  if (!mapped || length <= 0) return;
  if (meter == nullptr) {
    release(offset, length);
    return;
  }
  const int64_t from = std::clamp<int64_t>(offset, 0, size - 1);
  const int64_t to = std::clamp<int64_t>(offset + length - 1, 0, size - 1);
  // The thread whose read reaches the mark sweeps; the others go on reading, their pages coming
  // back from the page cache.
  // All of the view, not just the folios marked: reads through other ways (a walk released
  // behind it, an earlier pass) leave folios of their own, and a release over pages not mapped
  // costs next to nothing.
  if (meter->mark(from / RELEASE_GRAIN, to / RELEASE_GRAIN)) release(0, size);
}

bool ReadMeter::reset(int64_t size) {
  folios_ = (size + RELEASE_GRAIN - 1) / RELEASE_GRAIN;
  words_ = size_t((folios_ + 63) / 64);
  bits_.reset(new (std::nothrow) std::atomic<uint64_t>[words_]);
  if (!bits_) {
    words_ = 0;
    folios_ = 0;
  }
  for (size_t w = 0; w < words_; ++w) bits_[w].store(0, std::memory_order_relaxed);
  marked_.store(0);
  return bits_ != nullptr;
}

bool ReadMeter::mark(int64_t first, int64_t last) {
  int64_t added = 0;
  for (int64_t g = std::max<int64_t>(first, 0); g <= last && g < folios_; ++g) {
    const uint64_t bit = uint64_t(1) << (g % 64);
    std::atomic<uint64_t>& word = bits_[size_t(g / 64)];
    // Most reads land in a folio already marked: a load spares the write to a shared line.
    if ((word.load(std::memory_order_relaxed) & bit) == 0 &&
        (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
      added += RELEASE_GRAIN;
    }
  }
  if (added == 0) return false;
  int64_t seen = marked_.fetch_add(added, std::memory_order_relaxed) + added;
  // Of the threads past the mark, the one that takes the count back to zero sweeps. (A count
  // merely lowered by what the sweeper saw can stay past the mark for good when others added
  // meanwhile, and nothing is swept again.)
  while (seen >= sweepAt.load(std::memory_order_relaxed)) {
    if (marked_.compare_exchange_weak(seen, 0, std::memory_order_relaxed)) {
      for (size_t w = 0; w < words_; ++w) bits_[w].store(0, std::memory_order_relaxed);
      sweeps.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace selfpatch
