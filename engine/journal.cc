/*
 * Keeps the state of a patch run in a journal file: checksummed records in two slots, and behind
 * them an undo area with a copy of target bytes. A record's sequence picks its slot by parity, so
 * writing the next one leaves its predecessor whole, and reading takes the highest valid sequence
 * for the patch. copyUndo yields the digest a record carries as undoDigest; undoIntact compares
 * the area with it. restoreUndo checks no digest itself, so undoIntact belongs before it.
 */
#include "engine/journal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/buffer.h"

namespace selfpatch {
namespace {

// Field offsets of a record; docs/journal-format.md has the table.
constexpr size_t AT_VERSION = 8, AT_SIZE = 10, AT_RESERVED = 12, AT_SEQUENCE = 16, AT_PATCH = 24,
                 AT_SIGNED_FIELDS = 56, AT_UNDO_DIGEST = 120, AT_RESERVED2 = 152,
                 AT_CHECKSUM = RECORD_CHECKED_SIZE;

// The signed fields, 8 bytes each from AT_SIGNED_FIELDS on, in this order. One loop over them
// instead of a line each: the 64-bit byte loads are long code on a 32-bit target.
constexpr int64_t JournalRecord::*SIGNED_FIELDS[] = {
    &JournalRecord::initialLength, &JournalRecord::startPosition, &JournalRecord::bodyOffset,
    &JournalRecord::position,      &JournalRecord::length,        &JournalRecord::moveDone,
    &JournalRecord::undoOffset,    &JournalRecord::undoLength};

constexpr size_t COPY_PIECE = size_t(CHUNK_SIZE);

// On failure the buffer is null and *failure is left to allocateBuffer.
Buffer pieceBuffer(IoFailure* failure) { return allocateBuffer(COPY_PIECE, failure); }

}  // namespace

void encodeRecord(const JournalRecord& r, uint8_t (&out)[RECORD_SIZE]) {
  // Clears the reserved fields too, which decodeRecord requires to be zero.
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
  std::memcpy(out + AT_UNDO_DIGEST, r.undoDigest.data(), DIGEST_SIZE);
  // Comes last, as the sum covers every field stored before it.
  const Digest sum = sha256(out, RECORD_CHECKED_SIZE);
  std::memcpy(out + AT_CHECKSUM, sum.data(), DIGEST_SIZE);
}

bool decodeRecord(const uint8_t (&in)[RECORD_SIZE], JournalRecord* r) {
  if (std::memcmp(in, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) return false;
  if (loadLE(in + AT_VERSION, 2) != JOURNAL_VERSION || loadLE(in + AT_SIZE, 2) != RECORD_SIZE)
    return false;
  // A record written only in part fails here, so newest falls back on the other slot.
  const Digest sum = sha256(in, RECORD_CHECKED_SIZE);
  if (std::memcmp(in + AT_CHECKSUM, sum.data(), DIGEST_SIZE) != 0) return false;
  if (loadLE(in + AT_RESERVED, 4) != 0 || loadLE(in + AT_RESERVED2, 8) != 0) return false;
  // Decoded into a local, so *r stays untouched when a later check fails.
  JournalRecord d;
  d.sequence = loadLE(in + AT_SEQUENCE, 8);
  std::memcpy(d.patch.data(), in + AT_PATCH, DIGEST_SIZE);
  // Valid sequences start at 1.
  if (d.sequence == 0) return false;
  size_t at = AT_SIGNED_FIELDS;
  for (int64_t JournalRecord::*field : SIGNED_FIELDS) {
    d.*field = int64_t(loadLE(in + at, 8));
    if (d.*field < 0) return false;
    at += 8;
  }
  std::memcpy(d.undoDigest.data(), in + AT_UNDO_DIGEST, DIGEST_SIZE);
  // Keeps undoOffset + undoLength from overflowing. Neither is negative by now, so the subtraction
  // cannot overflow either.
  if (d.undoLength > std::numeric_limits<int64_t>::max() - d.undoOffset) return false;
  *r = d;
  return true;
}

// Puts the first 8 digest bytes into the name as 16 hex digits, so different patches of one target
// normally get different journals. A first byte of 0xA7 sets tail[1] to 'a' and tail[2] to '7'.
PathName journalPath(const char* targetPath, const Digest& patch) {
  static const char HEX[] = "0123456789abcdef";
  char tail[] = ".0123456789abcdef.resume";
  for (size_t i = 0; i < 8; ++i) {
    tail[1 + 2 * i] = HEX[patch[i] >> 4];
    tail[2 + 2 * i] = HEX[patch[i] & 15];
  }
  return PathName(targetPath).append(tail);
}

// False means a read failed. Having no usable record is a success with *found false, and *out is
// then left alone.
bool Journal::newest(const Digest& patch, bool* found, JournalRecord* out) {
  *found = false;
  for (int64_t slot = 0; slot < 2; ++slot) {
    uint8_t bytes[RECORD_SIZE];
    size_t got = 0;
    if (!file_->readAt(slot * SLOT_SIZE, bytes, RECORD_SIZE, &got)) return false;
    JournalRecord r;
    // An empty or short journal ends up here: a slot not filled is skipped, not an error.
    if (got != RECORD_SIZE || !decodeRecord(bytes, &r)) continue;
    // A record in the other slot was not written there by this format.
    if (int64_t(r.sequence % 2) != slot || r.patch != patch) continue;
    // out->sequence is read only once a record has been found, so the caller need not initialise
    // *out.
    if (!*found || r.sequence > out->sequence) *out = r;
    *found = true;
  }
  return true;
}

// Sequence 5 goes to slot 1 and 6 to slot 0, so sequences must rise by one for the previous record
// to survive. Without syncs, success does not mean the record has reached the disk.
bool Journal::writeRecord(const JournalRecord& r, bool syncs) {
  uint8_t bytes[RECORD_SIZE];
  encodeRecord(r, bytes);
  if (!file_->writeAt(int64_t(r.sequence % 2) * SLOT_SIZE, bytes, RECORD_SIZE)) return false;
  return !syncs || file_->sync();
}

// work must hold COPY_PIECE bytes. The copy overwrites the undo area from its start and is not
// synced here.
bool Journal::copyUndo(File& target, Span span, uint8_t* work, Digest* digest, IoFailure* failure) {
  Sha256 hash;
  for (int64_t done = 0; done < span.size();) {
    const size_t n = size_t(std::min<int64_t>(span.size() - done, int64_t(COPY_PIECE)));
    size_t got = 0;
    if (!target.readAt(span.begin + done, work, n, &got)) {
      *failure = IoFailure::READ;
      return false;
    }
    // Bytes past the target's end are stored and hashed as zeros, so the area always holds
    // span.size() bytes.
    std::memset(work + got, 0, n - got);
    hash.update(work, n);
    if (!file_->writeAt(UNDO_AREA_OFFSET + done, work, n)) {
      *failure = IoFailure::WRITE;
      return false;
    }
    done += int64_t(n);
  }
  *digest = hash.finish();
  return true;
}

// The result says whether the check could be made, *intact what it found: a read error or lack of
// memory gives false, a short or altered area gives true with *intact false.
bool Journal::undoIntact(const JournalRecord& r, bool* intact) {
  *intact = false;
  IoFailure ignored = IoFailure::NONE;
  auto buf = pieceBuffer(&ignored);
  if (!buf) return false;
  Sha256 hash;
  for (int64_t done = 0; done < r.undoLength;) {
    const size_t n = size_t(std::min<int64_t>(r.undoLength - done, int64_t(COPY_PIECE)));
    size_t got = 0;
    if (!file_->readAt(UNDO_AREA_OFFSET + done, buf.get(), n, &got)) return false;
    if (got != n) return true;  // the journal is shorter than its record says
    hash.update(buf.get(), n);
    done += int64_t(n);
  }
  *intact = hash.finish() == r.undoDigest;
  return true;
}

// Only reads the journal and writes the same bytes to the same offsets, so an interrupted restore
// can be run again from the start.
bool Journal::restoreUndo(File& target, const JournalRecord& r, IoFailure* failure) {
  auto buf = pieceBuffer(failure);
  if (!buf) return false;
  for (int64_t done = 0; done < r.undoLength;) {
    const size_t n = size_t(std::min<int64_t>(r.undoLength - done, int64_t(COPY_PIECE)));
    size_t got = 0;
    // Unlike in undoIntact, a short read is a failure here: part of the target may already be
    // written.
    if (!file_->readAt(UNDO_AREA_OFFSET + done, buf.get(), n, &got) || got != n) {
      *failure = IoFailure::READ;
      return false;
    }
    if (!target.writeAt(r.undoOffset + done, buf.get(), n)) {
      *failure = IoFailure::WRITE;
      return false;
    }
    done += int64_t(n);
  }
  return true;
}

}  // namespace selfpatch
