// SHA-256 of target regions, fed in pieces so that memory stays bounded whatever the length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/patch_format.h"

namespace selfpatch {

using Digest = std::array<uint8_t, DIGEST_SIZE>;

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
