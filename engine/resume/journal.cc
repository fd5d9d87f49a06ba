/*
 * Turns progress records into fixed-size checked bytes and back, names the journal's file after
 * its target and patch, and moves target bytes into and out of the undo area. A record's sequence
 * picks its slot and its evidence table by parity, so writing one record leaves its predecessor
 * whole for newest to fall back on. The sum that copyUndo returns has to travel in the record
 * written after it. On resuming, newest picks the record, undoIntact compares the undo area with
 * that sum, and restoreUndo writes the bytes back without checking them again.
 */
#include "engine/resume/journal.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/io/buffer.h"
#include "engine/io/env.h"
#include "engine/resume/evidence.h"

namespace selfpatch {
namespace {

// Field offsets of a record; docs/journal-format.md has the table.
constexpr size_t AT_VERSION = 8, AT_SIZE = 10, AT_RESERVED = 12, AT_SEQUENCE = 16, AT_PATCH = 24,
                 AT_SIGNED_FIELDS = 56, AT_UNDO_SUM = 120, AT_UNDO_RESERVED = 136,
                 AT_LOG_OFFSET = 152, AT_LOG_DIGEST = 216, AT_DEVICE = 248, AT_INODE = 256,
                 AT_FRESH_DIGEST = 264, AT_CHECKSUM = RECORD_CHECKED_SIZE;

// The signed fields, 8 bytes each from AT_SIGNED_FIELDS on, in this order. One loop over them
// instead of a line each: the 64-bit byte loads are long code on a 32-bit target.
constexpr int64_t JournalRecord::*SIGNED_FIELDS[] = {
    &JournalRecord::initialLength, &JournalRecord::startPosition, &JournalRecord::bodyOffset,
    &JournalRecord::position,      &JournalRecord::length,        &JournalRecord::moveDone,
    &JournalRecord::undoOffset,    &JournalRecord::undoLength};
// From AT_LOG_OFFSET on, 8 bytes each.
constexpr int64_t JournalRecord::*LATER_FIELDS[] = {
    &JournalRecord::logOffset,      &JournalRecord::logRoom,      &JournalRecord::logBytes,
    &JournalRecord::evidenceOffset, &JournalRecord::granuleShift, &JournalRecord::evidenceEntries,
    &JournalRecord::freshCount,     &JournalRecord::window};

// The work buffer handed to copyUndo must hold at least this many bytes, since pieces of this size
// are read into it.
constexpr size_t COPY_PIECE = size_t(CHUNK_SIZE);

Buffer pieceBuffer(IoFailure* failure) { return allocateBuffer(COPY_PIECE, failure); }

}  // namespace

// Clears the whole output first, because the reserved bytes are not stored one by one and
// decodeRecord refuses a record where they are not zero.
void encodeRecord(const JournalRecord& r, uint8_t (&out)[RECORD_SIZE]) {
  std::memset(out, 0, RECORD_SIZE);
  std::memcpy(out, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  storeLE(out + AT_VERSION, JOURNAL_VERSION, 2);
  storeLE(out + AT_SIZE, RECORD_SIZE, 2);
  storeLE(out + AT_SEQUENCE, r.sequence, 8);
  std::memcpy(out + AT_PATCH, r.patch.data(), DIGEST_SIZE);
  size_t at = AT_SIGNED_FIELDS;
  for (int64_t JournalRecord::*field : SIGNED_FIELDS) {
    storeLE(out + at, uint64_t(r.*field), 8);
    at += 8;
  }
  std::memcpy(out + AT_UNDO_SUM, r.undoSum.data(), FAST_SUM_SIZE);
  at = AT_LOG_OFFSET;
  for (int64_t JournalRecord::*field : LATER_FIELDS) {
    storeLE(out + at, uint64_t(r.*field), 8);
    at += 8;
  }
  std::memcpy(out + AT_LOG_DIGEST, r.logDigest.data(), DIGEST_SIZE);
  storeLE(out + AT_DEVICE, r.device, 8);
  storeLE(out + AT_INODE, r.inode, 8);
  std::memcpy(out + AT_FRESH_DIGEST, r.freshDigest.data(), DIGEST_SIZE);
  // Must come last: the sum covers every byte before AT_CHECKSUM, so a field stored after it would
  // make the record invalid.
  const Digest sum = sha256(out, RECORD_CHECKED_SIZE);
  std::memcpy(out + AT_CHECKSUM, sum.data(), DIGEST_SIZE);
}

// Decodes into a local record and assigns *r only at the end, so a refused record leaves the
// caller's untouched. Magic, version and size are compared before the hash is computed.
bool decodeRecord(const uint8_t (&in)[RECORD_SIZE], JournalRecord* r) {
  if (std::memcmp(in, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) return false;
  if (loadLE(in + AT_VERSION, 2) != JOURNAL_VERSION || loadLE(in + AT_SIZE, 2) != RECORD_SIZE)
    return false;
  const Digest sum = sha256(in, RECORD_CHECKED_SIZE);
  if (std::memcmp(in + AT_CHECKSUM, sum.data(), DIGEST_SIZE) != 0) return false;
  if (loadLE(in + AT_RESERVED, 4) != 0) return false;
  JournalRecord d;
  d.sequence = loadLE(in + AT_SEQUENCE, 8);
  std::memcpy(d.patch.data(), in + AT_PATCH, DIGEST_SIZE);
  if (d.sequence == 0) return false;
  size_t at = AT_SIGNED_FIELDS;
  for (int64_t JournalRecord::*field : SIGNED_FIELDS) {
    d.*field = int64_t(loadLE(in + at, 8));
    // A stored value with its top bit set comes back negative. Refusing it here lets the range
    // checks below subtract one field from another without leaving the int64_t range.
    if (d.*field < 0) return false;
    at += 8;
  }
  std::memcpy(d.undoSum.data(), in + AT_UNDO_SUM, FAST_SUM_SIZE);
  if (loadLE(in + AT_UNDO_RESERVED, 8) != 0 || loadLE(in + AT_UNDO_RESERVED + 8, 8) != 0)
    return false;
  at = AT_LOG_OFFSET;
  for (int64_t JournalRecord::*field : LATER_FIELDS) {
    d.*field = int64_t(loadLE(in + at, 8));
    if (d.*field < 0) return false;
    at += 8;
  }
  std::memcpy(d.logDigest.data(), in + AT_LOG_DIGEST, DIGEST_SIZE);
  d.device = loadLE(in + AT_DEVICE, 8);
  d.inode = loadLE(in + AT_INODE, 8);
  std::memcpy(d.freshDigest.data(), in + AT_FRESH_DIGEST, DIGEST_SIZE);
  // The evidence: granules the format makes, tables after the slots, undo copy and log.
  if (d.granuleShift < FIRST_EVIDENCE_SHIFT || d.granuleShift > 40 || d.evidenceEntries < 1 ||
      d.evidenceEntries > MAX_EVIDENCE_ENTRIES || d.window <= 0 ||
      d.evidenceOffset < UNDO_AREA_OFFSET + d.undoLength ||
      (d.logOffset != 0 && d.evidenceOffset < d.logOffset) ||
      (d.logOffset == 0 && d.logBytes != 0) || d.logBytes > d.logRoom ||
      (d.logOffset != 0 && d.evidenceOffset - d.logOffset < d.logRoom)) {
    return false;
  }
  // The log lies after the slots and the undo copy.
  if (d.logOffset != 0 &&
      (d.logOffset < UNDO_AREA_OFFSET || d.logOffset - UNDO_AREA_OFFSET < d.undoLength)) {
    return false;
  }
  // Written as a subtraction because undoOffset + undoLength could itself overflow; undoOffset is
  // known not to be negative by now.
  if (d.undoLength > std::numeric_limits<int64_t>::max() - d.undoOffset) return false;
  *r = d;
  return true;
}

namespace {

// 16 lower-case hex digits of the first 8 bytes of d at out.
void hex16(const Digest& d, char* out) {
  static const char HEX[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    // High half first: a byte 0xA7 becomes "a7".
    out[2 * i] = HEX[d[i] >> 4];
    out[2 * i + 1] = HEX[d[i] & 15];
  }
}

bool isSeparator(char c) {
#ifdef _WIN32
  // The colon ends a drive prefix, so in "C:app.exe" the name starts at "app.exe".
  if (c == '\\' || c == ':') return true;
#endif
  return c == '/';
}

}  // namespace

// The digits in tail and mark are placeholders of the right length that hex16 overwrites from
// index 1 on, keeping the leading '.' or '~'.
PathName journalPath(const char* targetPath, const Digest& patch) {
  char tail[] = ".0123456789abcdef.update-in-progress";
  hex16(patch, tail + 1);
  const size_t tailSize = sizeof tail - 1;
  const size_t pathSize = std::strlen(targetPath);
  size_t nameAt = pathSize;
  while (nameAt > 0 && !isSeparator(targetPath[nameAt - 1])) --nameAt;
  const size_t nameSize = pathSize - nameAt;
  if (nameSize + tailSize <= NAME_BYTES_MAX && pathSize + tailSize <= PATH_BYTES_MAX) {
    return PathName(targetPath).append(tail);
  }
  // Part of the name and a hash of all of it: the next run derives the same name, and two long
  // names that share their first bytes still get journals of their own.
  char mark[] = "~0123456789abcdef";
  hex16(sha256(targetPath + nameAt, nameSize), mark + 1);
  // 17 bytes of mark and 36 of tail make 53. With a NAME_BYTES_MAX of 255, say, up to 202 bytes of
  // the original name would be kept.
  const size_t fixed = sizeof mark - 1 + tailSize;
  size_t keep = std::min(nameSize, NAME_BYTES_MAX - fixed);
  // The comparison comes first because these sizes are unsigned: with no room left in the path,
  // the subtraction would wrap to a huge number instead of going below zero.
  keep = nameAt + fixed >= PATH_BYTES_MAX ? 0 : std::min(keep, PATH_BYTES_MAX - nameAt - fixed);
  // Not inside a UTF-8 sequence: the shorter name stays a valid one where names are UTF-8.
  while (keep > 0 && (uint8_t(targetPath[nameAt + keep]) & 0xC0) == 0x80) --keep;
  PathName shorter(targetPath, std::min(nameAt + keep, pathSize));
  shorter.append(mark, sizeof mark - 1);
  return shorter.append(tail, tailSize);
}

// A slot that fails a check is skipped, while a failed read ends the search with false, so a
// caller can tell "no record" from "could not look". With records 6 and 7 both valid, 7 wins; if
// the table of 7 is torn, 6 is returned.
bool Journal::newest(const Digest& patch, bool* found, JournalRecord* out) {
  *found = false;
  for (int64_t slot = 0; slot < 2; ++slot) {
    uint8_t bytes[RECORD_SIZE];
    size_t got = 0;
    if (!file_->readAt(slot * SLOT_SIZE, bytes, RECORD_SIZE, &got)) return false;
    JournalRecord r;
    // A short read is no error: the file may end before this slot was ever written.
    if (got != RECORD_SIZE || !decodeRecord(bytes, &r)) continue;
    // A record in the other slot was not written there by this format.
    if (int64_t(r.sequence % 2) != slot || r.patch != patch) continue;
    // A record whose table a power cut tore is no record: the other one and its table stand.
    bool intact = false;
    if (!evidenceIntact(r, &intact)) return false;
    if (!intact) continue;
    // Nor is one whose copies a power cut tore: the target was not written since the other.
    if (!logIntact(r, &intact)) return false;
    if (!intact) continue;
    if (!*found || r.sequence > out->sequence) *out = r;
    *found = true;
  }
  return true;
}

// The two tables lie back to back, the one for odd sequences second: record 7 reads from
// evidenceOffset + size. When the journal ends early, the rest of the table stays zero.
bool Journal::readEvidence(const JournalRecord& r, std::vector<uint8_t>* table, bool* whole) {
  const int64_t size = r.evidenceEntries * EVIDENCE_ENTRY_SIZE;
  table->assign(size_t(size), 0);
  size_t got = 0;
  if (!file_->readAt(r.evidenceOffset + int64_t(r.sequence % 2) * size, table->data(), size_t(size),
                     &got)) {
    return false;
  }
  *whole = got == size_t(size);
  return true;
}

bool Journal::evidenceIntact(const JournalRecord& r, bool* intact) {
  *intact = false;
  std::vector<uint8_t> table;
  bool whole = false;
  if (!readEvidence(r, &table, &whole)) return false;
  // A table cut short is an answer, not a read error: the call succeeds with *intact still false.
  if (!whole) return true;
  int64_t count = 0;
  Digest digest{};
  freshEntries(table.data(), r.evidenceEntries, r.sequence, &count, &digest);
  *intact = count == r.freshCount && digest == r.freshDigest;
  return true;
}

bool Journal::writeRecord(const JournalRecord& r, bool syncs) {
  uint8_t bytes[RECORD_SIZE];
  encodeRecord(r, bytes);
  // Replaces the record two sequences back, the last one to use this slot.
  if (!file_->writeAt(int64_t(r.sequence % 2) * SLOT_SIZE, bytes, RECORD_SIZE)) return false;
  return !syncs || file_->sync();
}

// Does not sync the journal: the copy is durable only after a later sync, such as the one
// writeRecord can make.
bool Journal::copyUndo(File& target, Span span, uint8_t* work, FastSumValue* sum,
                       IoFailure* failure) {
  FastSum hash;
  for (int64_t done = 0; done < span.size();) {
    const size_t n = size_t(std::min<int64_t>(span.size() - done, int64_t(COPY_PIECE)));
    size_t got = 0;
    if (!target.readAt(span.begin + done, work, n, &got)) {
      *failure = IoFailure::READ;
      return false;
    }
    // Past the target's end the buffer still holds older bytes. Zeros replace them before both the
    // hash and the write, so the sum matches what the undo area holds.
    std::memset(work + got, 0, n - got);
    hash.update(work, n);
    if (!file_->writeAt(UNDO_AREA_OFFSET + done, work, n)) {
      *failure = IoFailure::WRITE;
      return false;
    }
    done += int64_t(n);
  }
  *sum = hash.finish();
  return true;
}

// A buffer that cannot be allocated also returns false, just like a failed read. The sum does not
// depend on how the bytes are split into pieces, so these need not match copyUndo's.
bool Journal::undoIntact(const JournalRecord& r, bool* intact) {
  *intact = false;
  IoFailure ignored = IoFailure::NONE;
  auto buf = pieceBuffer(&ignored);
  if (!buf) return false;
  FastSum hash;
  for (int64_t done = 0; done < r.undoLength;) {
    const size_t n = size_t(std::min<int64_t>(r.undoLength - done, int64_t(COPY_PIECE)));
    size_t got = 0;
    if (!file_->readAt(UNDO_AREA_OFFSET + done, buf.get(), n, &got)) return false;
    if (got != n) return true;  // the journal is shorter than its record says
    hash.update(buf.get(), n);
    done += int64_t(n);
  }
  *intact = hash.finish() == r.undoSum;
  return true;
}

bool Journal::copyToTarget(int64_t from, File& target, int64_t to, int64_t n, uint8_t* buf,
                           size_t bufSize, IoFailure* failure) {
  for (int64_t done = 0; done < n;) {
    const size_t k = size_t(std::min<int64_t>(n - done, int64_t(bufSize)));
    size_t got = 0;
    // A short read counts as a failure here, because writing k bytes would put stale buffer
    // contents into the target.
    if (!file_->readAt(from + done, buf, k, &got) || got != k) {
      *failure = IoFailure::READ;
      return false;
    }
    if (!target.writeAt(to + done, buf, k)) {
      *failure = IoFailure::WRITE;
      return false;
    }
    done += int64_t(k);
  }
  return true;
}

// Only reads the undo area, so a restore that was interrupted can be run again from the start with
// the same result.
bool Journal::restoreUndo(File& target, const JournalRecord& r, IoFailure* failure) {
  auto buf = pieceBuffer(failure);
  return buf && copyToTarget(UNDO_AREA_OFFSET, target, r.undoOffset, r.undoLength, buf.get(),
                             COPY_PIECE, failure);
}

}  // namespace selfpatch
