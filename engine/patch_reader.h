// A bounds-checked reader of the patch at the end of a carrier file: finds it from the footer,
// decodes the header, and yields the commands of the body one by one, never reading past the
// footer. The applier and the maker's inspection share it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/digest.h"
#include "engine/file.h"
#include "engine/patch_format.h"

namespace selfpatch {

// Where the patch lies in its carrier file.
struct PatchLocation {
  int64_t fileSize = 0;
  int64_t end = 0;        // where the patch ends: fileSize, or a signed program's certificate table
  uint64_t length = 0;    // L, from the footer
  int64_t start = 0;      // end - L; meaningful only when found
  int64_t bodyStart = 0;  // start + HEADER_SIZE
  int64_t bodyEnd = 0;    // end - FOOTER_SIZE: the footer is never part of a command
  bool found = false;     // L fits in the file, so the header could be read
};

// Reads the footer and the header. False only on a read or seek error; a footer pointing
// outside the file leaves found false and the header all zero, as a wrong magic does.
bool locatePatch(File& patch, PatchLocation* where, PatchHeader* header);

// One decoded command. Unused fields are zero.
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

class PatchReader {
 public:
  enum class Status { OK, CUT_SHORT, READ_FAILED, UNKNOWN_OPCODE };

  // The patch stream must stay open while the reader is used. Others may use the stream between
  // two calls: the reader seeks before every read of its own.
  PatchReader(File& patch, const PatchLocation& where) : patch_(patch), where_(where) {}

  // Seeks to the first command. False on a seek error (status READ_FAILED).
  bool rewind();
  // Goes to a command that starts at offset, one this reader yielded before.
  bool seekTo(int64_t offset);
  // Reads the next opcode and its operands; for a Write also its data into `data` (which must
  // hold LITERAL_BUFFER_SIZE bytes) or, when data is null, skips the data. False when the
  // command could not be read whole (status says why); an unknown opcode is reported with
  // cmd->opcode set and nothing after it read.
  bool next(Command* cmd, uint8_t* data);
  // Reads one opcode byte only (the verification phase needs no more).
  bool nextOpcode(uint8_t* opcode);
  // Reads the operands of a Check whose opcode nextOpcode returned.
  bool checkOperands(Command* cmd);

  Status status() const { return status_; }
  int64_t position() const { return pos_; }  // offset in the carrier file of the next byte

 private:
  // Commands are a few bytes each: they are parsed from a buffer filled in large reads.
  static constexpr size_t BUFFER_SIZE = 64 * 1024;

  bool readExact(void* buf, size_t n);
  bool refill();

  File& patch_;
  PatchLocation where_;
  int64_t pos_ = 0;
  Status status_ = Status::OK;
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t bufferStart_ = 0;  // carrier offset of buffer_[0]
  size_t buffered_ = 0;      // valid bytes in buffer_
};

}  // namespace selfpatch
