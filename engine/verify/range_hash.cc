/*
 * Reads a file range piece by piece through one reused buffer and feeds each piece to the caller's
 * running hash, which is left unfinished.
 */
#include "engine/verify/range_hash.h"

#include <algorithm>

#include "engine/io/buffer.h"

namespace selfpatch {

bool hashFileRange(File& file, int64_t offset, int64_t length, Sha256& hash, bool* whole,
                   IoFailure* failure) {
  // Cleared first so that every early return, a short file included, leaves it false; only a
  // completed loop sets it.
  if (whole) *whole = false;
  size_t cap = size_t(std::clamp<int64_t>(length, 1, CHUNK_SIZE));
  Buffer buf = allocateBuffer(cap, failure);
  if (!buf) return false;
  for (int64_t done = 0; done < length;) {
    size_t want = size_t(std::min<int64_t>(length - done, int64_t(cap))), got = 0;
    if (!file.readAt(offset + done, buf.get(), want, &got)) {
      *failure = IoFailure::READ;
      return false;
    }
    hash.update(buf.get(), got);
    done += int64_t(got);
    if (got < want) {  // the end of the file
      if (whole) return true;
      *failure = IoFailure::READ;
      return false;
    }
  }
  if (whole) *whole = true;
  return true;
}

}  // namespace selfpatch
