/*
 * Feeds a running hash from two sides, passing reads and a catch-up loop; both go through take(),
 * which alone advances next_, so no byte is hashed twice or out of order.
 */
#include "engine/patch/hashing_file.h"

#include <algorithm>

#include "engine/io/buffer.h"

namespace selfpatch {

void HashingFile::take(int64_t offset, const uint8_t* data, size_t n) {
  const int64_t stop = std::min(end_, offset + int64_t(n));
  if (offset > next_ || stop <= next_) return;  // behind what is hashed, or a gap before it
  // With next_ at 100 and end_ at 120, a read of [80, 150) hashes 20 bytes from data + 20.
  hash_.update(data + (next_ - offset), size_t(stop - next_));
  next_ = stop;
}

bool HashingFile::readAt(int64_t offset, void* buf, size_t n, size_t* got) {
  if (!inner_.readAt(offset, buf, n, got)) return false;
  take(offset, static_cast<const uint8_t*>(buf), *got);
  return true;
}

bool HashingFile::readUpTo(int64_t to, IoFailure* failure) {
  constexpr size_t PIECE = 64 * 1024;
  to = std::min(to, end_);
  Buffer piece;
  while (next_ < to) {
    if (!piece && !(piece = allocateBuffer(PIECE, failure))) return false;
    const size_t want = size_t(std::min<int64_t>(to - next_, int64_t(PIECE)));
    size_t got = 0;
    // An empty read accepted here would leave next_ unmoved and the loop endless.
    if (!uncounted_.readAt(next_, piece.get(), want, &got) || got != want) {
      *failure = IoFailure::READ;
      return false;
    }
    take(next_, piece.get(), got);
  }
  return true;
}

}  // namespace selfpatch
