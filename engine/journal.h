// The resume journal's file: two alternating record slots and an undo area, each record with
// its own checksum. Layout in docs/journal-format.md. Everything read back is outside input:
// a record is only returned once its checksum, its format and its patch identity hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/digest.h"
#include "engine/file.h"
#include "engine/path_name.h"
#include "engine/resume_plan.h"

namespace selfpatch {

constexpr uint8_t JOURNAL_MAGIC[8] = {'S', 'P', 'R', 'E', 'S', 'U', 'M', 'E'};
constexpr uint16_t JOURNAL_VERSION = 1;
constexpr size_t RECORD_SIZE = 192;
constexpr size_t RECORD_CHECKED_SIZE = RECORD_SIZE - DIGEST_SIZE;  // what the checksum covers
// A slot per 4 KiB block: a write torn at a block boundary leaves the other slot whole.
constexpr int64_t SLOT_SIZE = 4096;
constexpr int64_t UNDO_AREA_OFFSET = 2 * SLOT_SIZE;

// One record of progress: the run had executed every command before the one at bodyOffset
// (and, inside a Move, moveDone bytes of it), and the target stood at position and length.
struct JournalRecord {
  uint64_t sequence = 0;      // 1, 2, ...; slot = sequence % 2; the higher valid one counts
  Digest patch{};             // SHA-256 of the located patch bytes
  int64_t initialLength = 0;  // the target's length when the apply began
  int64_t startPosition = 0;  // the current position when the apply began
  int64_t bodyOffset = 0;     // of the next command, from the first command of the body
  int64_t position = 0;
  int64_t length = 0;
  int64_t moveDone = 0;
  int64_t undoOffset = 0;  // target bytes kept in the undo area; undoLength 0: none
  int64_t undoLength = 0;
  Digest undoDigest{};  // SHA-256 of the undo area's undoLength bytes; zero when none
};

void encodeRecord(const JournalRecord& r, uint8_t (&out)[RECORD_SIZE]);
// False when the bytes are no whole record of this format: magic, version, size, checksum,
// reserved bytes, a sequence of 0, a negative field or an undo extent past 2^63 - 1.
bool decodeRecord(const uint8_t (&in)[RECORD_SIZE], JournalRecord* r);

// `<target>.<first 16 hex digits of the patch digest>.resume`
PathName journalPath(const char* targetPath, const Digest& patch);

// An open journal file. Every call leaves the other slot as it was.
class Journal {
 public:
  explicit Journal(std::unique_ptr<File> file) : file_(std::move(file)) {}

  // The newest valid record of `patch` in the two slots, *found false when there is none.
  // False on a read error.
  bool newest(const Digest& patch, bool* found, JournalRecord* out);
  // Writes r into its slot and, when syncs, makes it durable. False on a failed write or sync:
  // that slot is then unknown, the other one unchanged.
  bool writeRecord(const JournalRecord& r, bool syncs);
  // Copies the target's bytes in `span` into the undo area and stores their digest; bytes past
  // the end of the target count as zero. Goes through the run's working buffer `work`
  // (CHUNK_SIZE bytes): a buffer of its own taken and given back at every undo step made the
  // allocator keep later buffers in its heaps, 3 MiB more at the peak. False on a failed read
  // (*failure READ) or write (WRITE): the undo area is then partly written.
  bool copyUndo(File& target, Span span, uint8_t* work, Digest* digest, IoFailure* failure);
  // Whether the undo area holds r's undoLength bytes with r's digest. False on a read error.
  bool undoIntact(const JournalRecord& r, bool* intact);
  // Writes the undo area's bytes back into the target at r's undoOffset. False on a failed read
  // (READ), write (WRITE) or no buffer: the target then holds part of them.
  bool restoreUndo(File& target, const JournalRecord& r, IoFailure* failure);

  bool sync() { return file_->sync(); }
  bool length(int64_t* n) { return file_->length(n); }
  bool close() { return file_->close(); }

 private:
  std::unique_ptr<File> file_;
};

}  // namespace selfpatch
