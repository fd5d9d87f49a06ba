/*
 * Each block command becomes positioned reads and writes of at most CHUNK_SIZE bytes through the
 * shared work buffer, whose old contents are overwritten. Reads go through readPiece and errors
 * through fail, so *failure is set only when a command returns false and keeps its earlier value
 * on success. Nothing is rolled back after an error.
 */
#include "engine/target/block_ops.h"

#include <algorithm>
#include <cstring>

#include "engine/format/patch_format.h"

namespace selfpatch {
namespace {

bool fail(IoFailure* failure, IoFailure why) {
  *failure = why;
  return false;
}

// Reads n bytes at position; what lies past the end of the target reads as zero.
bool readPiece(File& target, int64_t position, uint8_t* buf, size_t n, IoFailure* failure) {
  size_t got = 0;
  if (!target.readAt(position, buf, n, &got)) return fail(failure, IoFailure::READ);
  // After a short read the tail of buf still holds the previous piece's bytes, which would
  // otherwise be written to the target.
  std::memset(buf + got, 0, n - got);
  return true;
}

}  // namespace

bool moveBlock(File& target, uint8_t* work, int64_t source, int64_t destination, int64_t length,
               IoFailure* failure) {
  if (source == destination || length <= 0) return true;
  if (source > destination) {
    // Each write ends below source + done + n, so it can only overwrite source bytes already read.
    for (int64_t done = 0; done < length;) {
      size_t n = size_t(std::min<int64_t>(length - done, CHUNK_SIZE));
      if (!readPiece(target, source + done, work, n, failure)) return false;
      if (!target.writeAt(destination + done, work, n)) {
        return fail(failure, IoFailure::WRITE);
      }
      done += int64_t(n);
    }
  } else {
    // The first piece handled is the block's last CHUNK_SIZE bytes, the last one the shorter
    // rest at its start. Past the end of the target the write grows it.
    for (int64_t remaining = length; remaining > 0;) {
      size_t n = size_t(std::min<int64_t>(remaining, CHUNK_SIZE));
      // Subtracted before the read, so remaining is the piece's own offset: a length of 2 *
      // CHUNK_SIZE + 5 gives pieces at CHUNK_SIZE + 5, 5 and 0.
      remaining -= int64_t(n);
      if (!readPiece(target, source + remaining, work, n, failure)) return false;
      if (!target.writeAt(destination + remaining, work, n)) {
        return fail(failure, IoFailure::WRITE);
      }
    }
  }
  return true;
}

bool diffBlock(File& target, uint8_t* work, DifferenceSource& differences, int64_t first,
               int64_t source, int64_t destination, int64_t length, IoFailure* failure) {
  if (length <= 0) return true;
  // One piece is all this handles, so a caller must split a longer block.
  const size_t n = size_t(std::min<int64_t>(length, CHUNK_SIZE));
  if (!readPiece(target, source, work, n, failure)) return false;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, DifferenceSource::PIECE);
    const uint8_t* d = differences.at(first + int64_t(done), k);
    if (!d) return fail(failure, IoFailure::READ);
    // The sum wraps: 250 + 10 stores 4.
    for (size_t i = 0; i < k; ++i) work[done + i] = uint8_t(work[done + i] + d[i]);
    done += k;
  }
  if (!target.writeAt(destination, work, n)) return fail(failure, IoFailure::WRITE);
  return true;
}

bool fillBlock(File& target, uint8_t* work, int64_t offset, int64_t length, uint8_t value,
               IoFailure* failure) {
  if (length <= 0) return true;
  const size_t cap = size_t(std::min<int64_t>(length, CHUNK_SIZE));
  // Filled once, since every piece writes the same bytes.
  std::memset(work, value, cap);
  for (int64_t done = 0; done < length;) {
    size_t n = size_t(std::min<int64_t>(length - done, int64_t(cap)));
    if (!target.writeAt(offset + done, work, n)) return fail(failure, IoFailure::WRITE);
    done += int64_t(n);
  }
  return true;
}

bool resizeTarget(File& target, int64_t length, IoFailure* failure) {
  if (!target.setLength(length)) return fail(failure, IoFailure::WRITE);
  return true;
}

}  // namespace selfpatch
