#include "engine/block_ops.h"

#include <algorithm>
#include <cstring>

#include "engine/buffer.h"
#include "engine/patch_format.h"

namespace selfpatch {
namespace {

bool fail(IoFailure* failure, IoFailure why) {
  *failure = why;
  return false;
}

// Reads n bytes at position; what lies past the end of the target reads as zero.
bool readPiece(File& target, int64_t position, uint8_t* buf, size_t n, IoFailure* failure) {
  size_t got = 0;
  if (!target.seek(position)) return fail(failure, IoFailure::WRITE);  // seeks count as writes
  if (!target.read(buf, n, &got)) return fail(failure, IoFailure::READ);
  std::memset(buf + got, 0, n - got);
  return true;
}

}  // namespace

bool seekExtending(File& target, int64_t position, IoFailure* failure) {
  int64_t length = 0;
  if (!target.flush() || !target.seekEnd(&length)) return fail(failure, IoFailure::WRITE);
  if (length >= position) {
    if (!target.seek(position)) return fail(failure, IoFailure::WRITE);
    return true;
  }
  // Growing by one byte at the new last position leaves the gap to the file system as zeros.
  static const uint8_t zero = 0;
  if (!target.seek(position - 1) || !target.write(&zero, 1) || !target.flush())
    return fail(failure, IoFailure::WRITE);
  return true;
}

bool moveBlock(File& target, int64_t source, int64_t destination, int64_t length,
               IoFailure* failure) {
  if (source == destination) return true;
  Buffer buf = allocateBuffer(CHUNK_SIZE, failure);
  if (!buf) return false;
  if (source > destination) {
    // Toward the start: front to back, so no piece is overwritten before it is read.
    for (int64_t done = 0; done < length;) {
      size_t n = size_t(std::min<int64_t>(length - done, CHUNK_SIZE));
      if (!readPiece(target, source + done, buf.get(), n, failure)) return false;
      if (!target.seek(destination + done) || !target.write(buf.get(), n))
        return fail(failure, IoFailure::WRITE);
      done += int64_t(n);
    }
  } else {
    // Toward the end: back to front; the writes may lie past the end and grow the target.
    for (int64_t remaining = length; remaining > 0;) {
      size_t n = size_t(std::min<int64_t>(remaining, CHUNK_SIZE));
      remaining -= int64_t(n);
      if (!readPiece(target, source + remaining, buf.get(), n, failure)) return false;
      if (!seekExtending(target, destination + remaining, failure)) return false;
      if (!target.write(buf.get(), n)) return fail(failure, IoFailure::WRITE);
    }
  }
  return true;
}

bool fillBlock(File& target, int64_t offset, int64_t length, uint8_t value, IoFailure* failure) {
  if (!target.seek(offset)) return fail(failure, IoFailure::WRITE);
  if (length <= 0) return true;
  Buffer buf = allocateBuffer(CHUNK_SIZE, failure);
  if (!buf) return false;
  std::memset(buf.get(), value, CHUNK_SIZE);
  for (int64_t remaining = length; remaining > 0;) {
    size_t n = size_t(std::min<int64_t>(remaining, CHUNK_SIZE));
    if (!target.write(buf.get(), n)) return fail(failure, IoFailure::WRITE);
    remaining -= int64_t(n);
  }
  return true;
}

bool resizeTarget(File& target, int64_t length, IoFailure* failure) {
  if (!target.flush() || !target.setLength(length)) return fail(failure, IoFailure::WRITE);
  return true;
}

}  // namespace selfpatch
