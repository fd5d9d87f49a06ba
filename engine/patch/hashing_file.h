// A patch file seen through a SHA-256 of one range of it: the bytes the reads in front of it
// return are hashed as they pass, in order, so that a pass that reads the range anyway (the
// validating pass over a compressed program, whose frames are costly to decode) also yields
// its digest; what no read reached is read at the end.
#pragma once

#include <cstdint>

#include "engine/format/digest.h"
#include "engine/io/file.h"

namespace selfpatch {

class HashingFile final : public FileLayer {
 public:
  // Hashes [start, end) of `inner`; `uncounted` reads the same bytes for the catch-up (the file
  // behind a progress count in `inner`, or inner itself).
  HashingFile(File& inner, File& uncounted, int64_t start, int64_t end)
      : FileLayer(inner), uncounted_(uncounted), next_(start), end_(end) {}

  // Hashes the bytes of the range before `to` that no read reached yet, read through
  // `uncounted`. False on a failed read or a range past the end of the file (*failure READ) or
  // no buffer (OUT_OF_MEMORY); the hash then stops there.
  bool readUpTo(int64_t to, IoFailure* failure);
  // The digest of the whole range, after reading what no read reached. False as readUpTo.
  // Call once.
  bool finish(Digest* digest, IoFailure* failure) {
    if (!readUpTo(end_, failure)) return false;
    *digest = hash_.finish();
    return true;
  }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override;

 private:
  // Hashes the part of [offset, offset + n) of `data` at the range's next byte.
  void take(int64_t offset, const uint8_t* data, size_t n);

  File& uncounted_;
  Sha256 hash_;
  int64_t next_;  // the range is hashed up to here
  int64_t end_;
};

}  // namespace selfpatch
