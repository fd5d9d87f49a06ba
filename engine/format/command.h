// One decoded command of a patch body, as the reader yields it and everything that reasons about
// a patch (the target model, the prediction, the held byte, the maker's inspection) takes it.
#pragma once

#include <cstdint>

#include "engine/format/patch_format.h"

namespace selfpatch {

// Unused fields are zero.
struct Command {
  uint8_t opcode = 0;
  int64_t at = 0;  // offset of the opcode byte in the carrier file
  // Check: offset, length (low 32 bits), digest. Move: source, destination, length.
  // Fill: offset, length, value. Resize: length in a.
  int64_t a = 0, b = 0, c = 0;
  uint8_t value = 0;
  Digest digest{};
  // Write: the decoded form, the offset (zero-extended, or signed for 8-byte fields), the count
  // (1 to 65,536) and where its data starts in the carrier file.
  WriteForm form{1, 1, false};
  int64_t writeOffset = 0;
  uint32_t count = 0;
  int64_t dataAt = 0;

  bool isWrite() const { return isWriteOpcode(opcode); }
};

}  // namespace selfpatch
