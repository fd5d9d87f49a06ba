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
  // The 8-byte operands in the order the patch stores them. Read them through the accessors
  // below, which say what each one means for the opcode; the reader and the tests set them.
  int64_t operand[3] = {0, 0, 0};
  uint8_t value = 0;  // Fill: the byte
  Digest digest{};
  // Write: the decoded form, the offset (zero-extended, or signed for 8-byte fields), the count
  // (1 to 65,536) and where its data starts in the carrier file. Diff: count and dataAt are its
  // differences' (count = its length, 1 to DIFF_LENGTH_MAX).
  WriteForm form{1, 1, false};
  int64_t writeOffset = 0;
  uint32_t count = 0;
  int64_t dataAt = 0;

  bool isWrite() const { return isWriteOpcode(opcode); }
  // Move and Diff: read a source range and write a destination; a Diff adds its differences.
  bool isCopy() const { return opcode == CMD_MOVE || opcode == CMD_DIFF; }
  // Write and Diff: count bytes of the patch at dataAt travel with the command.
  bool carriesData() const { return isWrite() || opcode == CMD_DIFF; }
  // A Move or Diff that copies something (a Diff always does: the reader and the model refuse
  // one onto its own source).
  bool copiesBytes() const {
    return isCopy() && moveSource() != moveDestination() && moveLength() > 0;
  }

  // Check: the region hashed; its length is the low 32 bits of the stored field.
  int64_t checkOffset() const { return operand[0]; }
  int64_t checkLength() const { return operand[1]; }
  // Move and Diff (absolute, as decoded): length bytes from source to destination, as if through
  // a buffer of the whole length.
  int64_t moveSource() const { return operand[0]; }
  int64_t moveDestination() const { return operand[1]; }
  int64_t moveLength() const { return operand[2]; }
  // Fill: length bytes from offset set to value.
  int64_t fillOffset() const { return operand[0]; }
  int64_t fillLength() const { return operand[1]; }
  // Resize: the target's length afterwards.
  int64_t newLength() const { return operand[0]; }

  // A block command as the maker and the tests write one.
  static Command block(uint8_t opcode, int64_t first, int64_t second = 0, int64_t third = 0) {
    Command cmd;
    cmd.opcode = opcode;
    cmd.operand[0] = first;
    cmd.operand[1] = second;
    cmd.operand[2] = third;
    return cmd;
  }
};

// A stretch of the target: length bytes from offset.
struct TargetRange {
  int64_t offset = 0;
  int64_t length = 0;
};

// The bytes of the target cmd reads before it writes, as they are before it runs: a Move's or
// a Diff's source. False for a command that reads none. The look-ahead that stages sources asks
// this one question, so a new command that reads the target is one case here.
inline bool targetBytesRead(const Command& cmd, TargetRange* range) {
  if (!cmd.copiesBytes()) return false;
  range->offset = cmd.moveSource();
  range->length = cmd.moveLength();
  return true;
}

}  // namespace selfpatch
