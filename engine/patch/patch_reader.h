// A bounds-checked reader of the patch at the end of a carrier file: finds it from the footer,
// decodes the header, and yields the commands of the body one by one, never reading past the
// footer. The applier and the maker's inspection share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/format/command.h"
#include "engine/format/patch_format.h"
#include "engine/io/buffer.h"
#include "engine/io/file.h"
#include "engine/patch/compressed_patch.h"

namespace selfpatch {

// Where the patch lies. The offsets count in the File the patch is read through: the patch file
// itself, or for a compressed program the raw patch its container holds
// (engine/patch/compressed_patch.h).
struct PatchLocation {
  int64_t fileSize = 0;   // the patch file's own length
  int64_t end = 0;        // where the patch ends: fileSize, before a signed program's certificate
                          // table, or the raw patch's length
  uint64_t length = 0;    // L, from the footer
  int64_t start = 0;      // end - L; meaningful only when found
  int64_t bodyStart = 0;  // start + HEADER_SIZE
  int64_t bodyEnd = 0;    // end - FOOTER_SIZE: the footer is never part of a command
  bool found = false;     // L fits in the file, so the header could be read
  bool diffs = false;     // the header's version is one in which opcode 0x05 is Diff
};

enum class LocateStatus { LOCATED, READ_FAILED, DAMAGED, OUT_OF_MEMORY };

// Finds the patch in *patch, in this order: where the content ends (before a signed program's
// certificate table, engine/patch/pe_signature.h); a compressed program's container ending there,
// which replaces *patch by the view of the raw patch it holds (*container then says so; it may
// be null); the plain footer and the header at that end. LOCATED also when nothing is there: a
// footer pointing outside the file leaves found false and the header all zero, as a wrong magic
// does. READ_FAILED on a read error; DAMAGED when a container's trailer is there but it and its
// index do not hold together, or the frame holding the footer or the header fails its checks;
// OUT_OF_MEMORY when the view's buffers cannot be had. After a failure *patch may be the view
// already.
LocateStatus locatePatch(std::unique_ptr<File>* patch, PatchLocation* where, PatchHeader* header,
                         PatchContainer* container);

class PatchReader {
 public:
  enum class Status { OK, CUT_SHORT, READ_FAILED, UNKNOWN_OPCODE, OUT_OF_MEMORY };

  // The patch file must stay open while the reader is used; it reads at offsets of its own, so
  // others may read the file between two calls.
  PatchReader(File& patch, const PatchLocation& where)
      : patch_(patch), where_(where), bodyEnd_(where.bodyEnd) {}

  // Goes to the first command.
  bool rewind();
  // Goes to a command that starts at offset, one this reader yielded before.
  bool seekTo(int64_t offset);
  // Reads the next opcode and its operands; for a Write also its data into `data` (which must
  // hold LITERAL_BUFFER_SIZE bytes) or, when data is null, skips the data; a Diff's differences
  // are always skipped (cmd->dataAt and cmd->count say where they are). False when the
  // command could not be read whole (status says why); an unknown opcode (0x05 in a patch of
  // a version without Diff, or a Diff form with a reserved value) is reported with
  // cmd->opcode set and nothing after it read.
  bool next(Command* cmd, uint8_t* data);
  // The same, reading a Write's data without copying it: *data points at it in the reader's own
  // buffer until the next call (null for any other command). Every byte of the data is read; a
  // Diff's differences too unless readDiffs is false (the caller then reads them with viewAt).
  bool nextInPlace(Command* cmd, const uint8_t** data, bool readDiffs = true);
  // The n bytes (at most 64 KiB) at carrier offset `at` inside the body, in the reader's own
  // buffer until the next call, without moving the position; null when they cannot be read
  // (status says why).
  const uint8_t* viewAt(int64_t at, size_t n);
  // Goes past the Writes from here on, their data unread, and yields the next command of any
  // other kind as next() would (a look-ahead that wants no Write takes millions of them at a
  // glance this way). False as next().
  bool nextBesidesWrites(Command* cmd);
  // Reads one opcode byte only (the verification phase needs no more).
  bool nextOpcode(uint8_t* opcode);
  // Reads the operands of a Check whose opcode nextOpcode returned.
  bool checkOperands(Command* cmd);

  // Reads nothing at or past end from here on (nothing past the body's end in any case): a
  // command that reaches past it is CUT_SHORT. For a reader that looks ahead of another within
  // what the patch file can serve cheaply.
  void setReadEnd(int64_t end) { where_.bodyEnd = std::min(end, bodyEnd_); }

  Status status() const { return status_; }
  int64_t position() const { return pos_; }  // offset in the carrier file of the next byte

 private:
  // Commands are a few bytes each: they are decoded in place from a buffer filled in large
  // reads.
  static constexpr size_t BUFFER_SIZE = 64 * 1024;
  static_assert(BUFFER_SIZE >= LITERAL_BUFFER_SIZE, "a Write's data fits in one view");

  // The n bytes (at most BUFFER_SIZE) from the current position, in the buffer; null when the
  // body ends before them or they cannot be read (status says why). Does not advance.
  const uint8_t* view(size_t n);
  // Copies n bytes from the current position to buf and advances past them.
  bool readExact(uint8_t* buf, size_t n);
  bool refill();
  // The opcode and operands of the next command, up to where a Write's data starts.
  bool nextHead(Command* cmd);
  // Passes over the n bytes from the current position, reading them when `read` (in views, so
  // that a compressed program's frames are checked), or only proving they are in the body.
  bool skip(int64_t n, bool read);

  File& patch_;
  PatchLocation where_;
  int64_t bodyEnd_;  // where the body ends, whatever setReadEnd says
  int64_t pos_ = 0;
  Status status_ = Status::OK;
  Buffer buffer_;
  int64_t bufferStart_ = 0;  // carrier offset of buffer_[0]
  size_t buffered_ = 0;      // valid bytes in buffer_
};

}  // namespace selfpatch
