// SHA-256 of target regions, fed in pieces so that memory stays bounded whatever the length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/io/file.h"
#include "engine/format/patch_format.h"

namespace selfpatch {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t n);
  Digest finish();

 private:
  alignas(8) unsigned char state_[128];  // the library's context, kept opaque here
};

Digest sha256(const void* data, size_t n);

// Hashes length bytes of file from offset in pieces of at most CHUNK_SIZE, stopping early at the
// end of the file; *hashed is the count of bytes fed. False on a read error (*failure READ) or
// when the buffer cannot be had (OUT_OF_MEMORY).
bool hashFileRange(File& file, int64_t offset, int64_t length, Sha256& hash, int64_t* hashed,
                   IoFailure* failure);

}  // namespace selfpatch
