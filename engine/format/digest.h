// SHA-256 as the patch format uses it (Check regions, whole-file pieces, the patch digest), fed in
// pieces so that memory stays bounded whatever the length. Bytes only: hashing a range of a File
// is engine/verify/range_hash.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace selfpatch
