// The resume journal's file: two alternating record slots, an undo area and a log of the target
// bytes writes overwrite, each record and log entry with its own checksum. Layout in
// docs/journal-format.md. Everything read back is outside input: a record is only returned once its
// checksum, its format and its patch identity hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/format/digest.h"
#include "engine/io/buffer.h"
#include "engine/io/file.h"
#include "engine/io/path_name.h"
#include "engine/resume/fast_sum.h"
#include "engine/resume/resume_plan.h"

namespace selfpatch {

constexpr uint8_t JOURNAL_MAGIC[8] = {'S', 'P', 'R', 'E', 'S', 'U', 'M', 'E'};
// A journal of an earlier version plans no windows: it is not used.
constexpr uint16_t JOURNAL_VERSION = 5;
constexpr size_t RECORD_SIZE = 328;
constexpr size_t RECORD_CHECKED_SIZE = RECORD_SIZE - DIGEST_SIZE;  // what the checksum covers
// A slot per 4 KiB block: a write torn at a block boundary leaves the other slot whole.
constexpr int64_t SLOT_SIZE = 4096;
constexpr int64_t UNDO_AREA_OFFSET = 2 * SLOT_SIZE;

// The log, after the undo area: entries of a LOG_HEADER_SIZE header and a copy of target bytes,
// appended from the log's start after each record. A record with many small conflicting writes
// after it costs one entry each instead of a record (two syncs) each; the log is synced once
// before the target writes it protects reach the file.
constexpr size_t LOG_HEADER_SIZE = 64;
constexpr int64_t LOG_MIN_CAPACITY = 64 * 1024;
// A longer copy costs more than the record it saves (two syncs): reading, hashing and writing
// the bytes, and syncing them with the log. The same holds for a Move's undo step, whose bytes
// otherwise go to the undo area between two records.
constexpr int64_t LOG_COPY_MAX = 1 << 20;
// Without syncs a record is one small write and the cache's write-out: cheaper than any copy
// but a small one.
constexpr int64_t LOG_COPY_MAX_UNSYNCED = 4096;
// Entries gather here and go to the journal in one write; a copy longer than it goes to the
// journal in pieces of it.
constexpr size_t LOG_BUFFER_SIZE = 128 * 1024;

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
  FastSumValue undoSum{};  // fast checksum of the undo area's undoLength bytes; zero when none
  int64_t logOffset = 0;   // where this record's log half starts in the journal; 0: no log
  int64_t logRoom = 0;     // the bytes of each half
  int64_t logBytes = 0;    // the bytes of this record's entries in its half
  Digest logDigest{};      // SHA-256 over those entries' headers, in order
  // The evidence of the target's content (engine/resume/evidence.h): its two tables from
  // evidenceOffset on, of evidenceEntries entries each, for granules of 2^granuleShift bytes;
  // the entries of this record's table that it refreshed, by count and digest; the bytes the
  // run writes at most between two records.
  int64_t evidenceOffset = 0;
  int64_t granuleShift = 0;
  int64_t evidenceEntries = 0;
  int64_t freshCount = 0;
  int64_t window = 0;
  Digest freshDigest{};
  // The target's identity when the record was written (device and inode; volume serial and
  // file index), only to word a refusal: a file copied away and back still finishes.
  uint64_t device = 0;
  uint64_t inode = 0;
};

void encodeRecord(const JournalRecord& r, uint8_t (&out)[RECORD_SIZE]);
// False when the bytes are no whole record of this format: magic, version, size, checksum,
// reserved bytes, a sequence of 0, a negative field or an undo extent past 2^63 - 1.
bool decodeRecord(const uint8_t (&in)[RECORD_SIZE], JournalRecord* r);

// A log entry's header.
struct LogEntry {
  uint64_t sequence = 0;  // of the record it follows
  int64_t offset = 0;     // in the target
  uint32_t length = 0;    // bytes of the copy
};
void encodeLogHeader(const LogEntry& e, const uint8_t* copy, uint8_t (&out)[LOG_HEADER_SIZE]);

// `<target>.<first 16 hex digits of the patch digest>.update-in-progress`; where that name or path
// would be longer than the system takes, `<the name's first bytes>~<16 hex digits of the name's
// SHA-256>
// .<16 hex digits of the patch digest>.update-in-progress` beside it, as long as it may be (the
// same for every run, docs/journal-format.md). A path too long even so is returned as it is:
// creating the journal fails, and the run with it, before any change.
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
  // Copies the target's bytes in `span` into the undo area and stores their checksum; bytes past
  // the end of the target count as zero. Goes through the run's working buffer `work`
  // (CHUNK_SIZE bytes): a buffer of its own taken and given back at every undo step made the
  // allocator keep later buffers in its heaps, 3 MiB more at the peak. False on a failed read
  // (*failure READ) or write (WRITE): the undo area is then partly written.
  bool copyUndo(File& target, Span span, uint8_t* work, FastSumValue* sum, IoFailure* failure);
  // Whether the undo area holds r's undoLength bytes with r's checksum. False on a read error.
  bool undoIntact(const JournalRecord& r, bool* intact);
  // Writes the undo area's bytes back into the target at r's undoOffset. False on a failed read
  // (READ), write (WRITE) or no buffer: the target then holds part of them.
  bool restoreUndo(File& target, const JournalRecord& r, IoFailure* failure);

  // The log, from `offset` on (after the undo area), `capacity` bytes at most, gathered in
  // `buffer` (LOG_BUFFER_SIZE bytes). Without a buffer the log stays unused.
  void startLog(int64_t offset, int64_t capacity, Buffer buffer);
  // The log starts again, empty, at `offset` (the other half), with the same room.
  void moveLog(int64_t offset) {
    logOffset_ = offset;
    clearLog();
  }
  // The bytes of the entries made since the log started, and the digest over their headers.
  int64_t logBytes() const { return logWritten_ + int64_t(used_); }
  Digest logDigest() const {
    Sha256 copy = headers_;
    return copy.finish();
  }
  // Whether r's log half holds r's logBytes bytes of whole entries of its sequence, with their
  // headers' digest. False on a read error.
  bool logIntact(const JournalRecord& r, bool* intact);
  bool logUsable() const { return buffer_ != nullptr; }
  int64_t logOffset() const { return logOffset_; }
  // Whether an entry of n bytes still fits.
  bool logFits(int64_t n) const;
  // Appends an entry of sequence's log holding the target's bytes in `span` (inside the target,
  // and fitting, see logFits). False on a failed read of the target (*failure READ) or write
  // of the journal (WRITE); the entries before it stand.
  bool logCopy(File& target, Span span, uint64_t sequence, IoFailure* failure);
  // Whether entries were made that are not yet in the journal, or not yet synced.
  bool logPending() const { return used_ > 0 || unsynced_; }
  // Writes the gathered entries to the journal and, with syncs, syncs it. False on a failed write
  // or sync: what reached the journal is unknown.
  bool writeLog(bool syncs);
  // A record was written: the log starts again, empty.
  void clearLog();
  // Writes the entries of r's log back into the target, newest first, so that each byte gets the
  // oldest copy; the entries end at the first that is torn, of another record, or past
  // `capacity` bytes of the log, and bytes at or past r's length are left out. False on a failed
  // read (READ), write (WRITE) or no buffer (OUT_OF_MEMORY): the target then holds part of them.
  bool restoreLog(File& target, const JournalRecord& r, int64_t capacity, IoFailure* failure);

  // Whether r's evidence table holds the entries r refreshed. False on a read error.
  bool evidenceIntact(const JournalRecord& r, bool* intact);
  // r's evidence table, evidenceEntries entries. False on a read error; *whole false when the
  // journal is shorter.
  bool readEvidence(const JournalRecord& r, std::vector<uint8_t>* table, bool* whole);
  File& file() { return *file_; }

  bool sync() { return file_->sync(); }
  bool length(int64_t* n) { return file_->length(n); }
  bool close() { return file_->close(); }

 private:
  // Copies n bytes of the journal at `from` to the target at `to` through buf (bufSize bytes).
  // False on a failed read (READ) or write (WRITE): the target then holds part of them.
  bool copyToTarget(int64_t from, File& target, int64_t to, int64_t n, uint8_t* buf, size_t bufSize,
                    IoFailure* failure);
  // Where r's whole entries start, up to `capacity` bytes of its log, and the digest over their
  // headers; *end where they end. False on a read error (READ) or no buffer.
  bool scanLog(const JournalRecord& r, int64_t capacity, uint8_t* piece,
               std::vector<int64_t>* entries, Digest* headers, int64_t* end, IoFailure* failure);

  std::unique_ptr<File> file_;
  Buffer buffer_;            // the log's entries not yet written out
  size_t used_ = 0;          // bytes of buffer_ in use
  int64_t logOffset_ = 0;    // where the log starts in the journal
  int64_t logCapacity_ = 0;  // its room
  int64_t logWritten_ = 0;   // bytes of the log in the journal since the last record
  bool unsynced_ = false;    // some of those are not synced yet
  Sha256 headers_;           // over the headers of the entries since the log started
};

}  // namespace selfpatch
