// The resume journal's log: the entries of target bytes a window copies before it runs, written
// into the half of the journal the newest record does not use, checked whole before a resume
// restores them. Layout in docs/journal-format.md.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/io/buffer.h"
#include "engine/resume/fast_sum.h"
#include "engine/resume/journal.h"

namespace selfpatch {
namespace {

// Log entry header fields; docs/journal-format.md has the table.
constexpr size_t AT_LOG_TARGET = 8, AT_LOG_LENGTH = 16, AT_LOG_RESERVED = 20, AT_LOG_CHECKSUM = 32,
                 AT_LOG_RESERVED_AFTER = AT_LOG_CHECKSUM + FAST_SUM_SIZE;

// The checksum covers the header's fields and then the copy.
FastSum logChecksumOver(const uint8_t* header) {
  FastSum hash;
  // Bytes 0 to 31: sequence, target, length and the first reserved range. The sum stops before its
  // own field, and the caller adds the copy's bytes next.
  hash.update(header, AT_LOG_CHECKSUM);
  return hash;
}

// Whether the header's reserved bytes are all zero.
bool reservedClear(const uint8_t* header) {
  for (size_t i = AT_LOG_RESERVED; i < AT_LOG_CHECKSUM; ++i)
    if (header[i] != 0) return false;
  // These bytes lie outside the checksum, which would still match if one of them changed.
  for (size_t i = AT_LOG_RESERVED_AFTER; i < LOG_HEADER_SIZE; ++i)
    if (header[i] != 0) return false;
  return true;
}

void encodeLogFields(const LogEntry& e, uint8_t (&out)[LOG_HEADER_SIZE]) {
  // Zeroes the reserved bytes, which scanLog requires to be zero, and the checksum field until the
  // sum is known.
  std::memset(out, 0, LOG_HEADER_SIZE);
  storeLE(out, e.sequence, 8);
  storeLE(out + AT_LOG_TARGET, uint64_t(e.offset), 8);
  storeLE(out + AT_LOG_LENGTH, e.length, 4);
}

}  // namespace

void encodeLogHeader(const LogEntry& e, const uint8_t* copy, uint8_t (&out)[LOG_HEADER_SIZE]) {
  encodeLogFields(e, out);
  FastSum hash = logChecksumOver(out);
  hash.update(copy, e.length);
  const FastSumValue sum = hash.finish();
  std::memcpy(out + AT_LOG_CHECKSUM, sum.data(), FAST_SUM_SIZE);
}

void Journal::startLog(int64_t offset, int64_t capacity, Buffer buffer) {
  buffer_ = std::move(buffer);
  logOffset_ = offset;
  logCapacity_ = capacity;
  clearLog();
}

bool Journal::logFits(int64_t n) const {
  // The entry's length field has 4 bytes, hence the UINT32_MAX limit. Bytes still in the buffer
  // count as taken, and without a buffer nothing fits.
  return buffer_ && n <= int64_t(UINT32_MAX) &&
         n <= logCapacity_ - logWritten_ - int64_t(used_) - int64_t(LOG_HEADER_SIZE);
}

bool Journal::logCopy(File& target, Span span, uint64_t sequence, IoFailure* failure) {
  const size_t n = size_t(span.size());
  // An entry too long for the buffer always takes this branch, so used_ is 0 from here on and the
  // buffer is free to carry its pieces. With used_ already 0, writeLog writes nothing.
  if (used_ + LOG_HEADER_SIZE + n > LOG_BUFFER_SIZE && !writeLog(false)) {
    *failure = IoFailure::WRITE;
    return false;
  }
  uint8_t header[LOG_HEADER_SIZE];
  encodeLogFields(LogEntry{sequence, span.begin, uint32_t(n)}, header);
  FastSum hash = logChecksumOver(header);
  const bool inBuffer = LOG_HEADER_SIZE + n <= LOG_BUFFER_SIZE;
  // A long copy goes to the journal piece by piece through the buffer, its header last.
  const int64_t entryAt = logOffset_ + logWritten_;
  // A short copy is read straight into its final place, leaving a gap before it for the header,
  // which needs the finished sum. A long copy uses the whole buffer for each piece.
  uint8_t* piece = buffer_.get() + (inBuffer ? used_ + LOG_HEADER_SIZE : 0);
  const size_t pieceSize = inBuffer ? n : LOG_BUFFER_SIZE;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(pieceSize, n - done);
    size_t got = 0;
    if (!target.readAt(span.begin + int64_t(done), piece, k, &got)) {
      *failure = IoFailure::READ;
      return false;
    }
    std::memset(piece + got, 0, k - got);  // cannot happen: the span lies inside the target
    hash.update(piece, k);
    if (!inBuffer && !file_->writeAt(entryAt + int64_t(LOG_HEADER_SIZE + done), piece, k)) {
      *failure = IoFailure::WRITE;
      return false;
    }
    done += k;
  }
  const FastSumValue sum = hash.finish();
  std::memcpy(header + AT_LOG_CHECKSUM, sum.data(), FAST_SUM_SIZE);
  // This running digest takes the headers in log order, checksums included, so it covers the
  // copies through their sums. scanLog must hash the same bytes in the same order for logIntact to
  // match.
  headers_.update(header, LOG_HEADER_SIZE);
  if (inBuffer) {
    std::memcpy(buffer_.get() + used_, header, LOG_HEADER_SIZE);
    used_ += LOG_HEADER_SIZE + n;
    return true;
  }
  if (!file_->writeAt(entryAt, header, LOG_HEADER_SIZE)) {
    *failure = IoFailure::WRITE;
    return false;
  }
  // The long entry bypassed used_, so the write position moves here instead of in writeLog.
  logWritten_ += int64_t(LOG_HEADER_SIZE + n);
  unsynced_ = true;
  return true;
}

bool Journal::writeLog(bool syncs) {
  if (used_ > 0) {
    if (!file_->writeAt(logOffset_ + logWritten_, buffer_.get(), used_)) return false;
    logWritten_ += int64_t(used_);
    used_ = 0;
    unsynced_ = true;
  }
  if (syncs && unsynced_ && !file_->sync()) return false;
  // Without syncs nothing is ever waited for: the order of the writes is all that counts.
  unsynced_ = false;
  return true;
}

void Journal::clearLog() {
  // The offset, capacity and buffer stay, so the next log starts empty in the same room.
  headers_ = Sha256();
  used_ = 0;
  logWritten_ = 0;
  unsynced_ = false;
}

// Walks the entries from the log's start and stops at the first that is not whole. That still
// returns true, with *end just past the last whole entry; false means a read failed.
bool Journal::scanLog(const JournalRecord& r, int64_t capacity, uint8_t* piece,
                      std::vector<int64_t>* entries, Digest* headers, int64_t* end,
                      IoFailure* failure) {
  auto readFailed = [failure] {
    *failure = IoFailure::READ;
    return false;
  };
  Sha256 headerHash;
  int64_t at = 0;
  for (;;) {
    uint8_t header[LOG_HEADER_SIZE];
    size_t got = 0;
    if (at > capacity - int64_t(LOG_HEADER_SIZE)) break;
    if (!file_->readAt(r.logOffset + at, header, LOG_HEADER_SIZE, &got)) return readFailed();
    // A half is reused by every second sequence: after record 7 writes its log, entries of record
    // 5 may still follow it, and their sequence ends the walk.
    if (got != LOG_HEADER_SIZE || loadLE(header, 8) != r.sequence) break;
    const int64_t offset = int64_t(loadLE(header + AT_LOG_TARGET, 8));
    const int64_t n = int64_t(loadLE(header + AT_LOG_LENGTH, 4));
    // A stored offset with its top bit set turns negative here. The length is compared with the
    // room left, so no sum with an unchecked offset is needed.
    if (offset < 0 || !reservedClear(header) || n > capacity - at - int64_t(LOG_HEADER_SIZE)) {
      break;
    }
    FastSum hash = logChecksumOver(header);
    bool whole = true;
    for (int64_t done = 0; done < n && whole;) {
      const size_t k = size_t(std::min<int64_t>(int64_t(LOG_BUFFER_SIZE), n - done));
      const int64_t from = r.logOffset + at + int64_t(LOG_HEADER_SIZE) + done;
      if (!file_->readAt(from, piece, k, &got)) return readFailed();
      // After a short read the loop ends and the entry is rejected whatever its sum.
      whole = got == k;
      hash.update(piece, k);
      done += int64_t(k);
    }
    const FastSumValue sum = hash.finish();
    if (!whole || std::memcmp(header + AT_LOG_CHECKSUM, sum.data(), FAST_SUM_SIZE) != 0) break;
    headerHash.update(header, LOG_HEADER_SIZE);
    entries->push_back(at);
    at += int64_t(LOG_HEADER_SIZE) + n;
  }
  *headers = headerHash.finish();
  *end = at;
  return true;
}

bool Journal::logIntact(const JournalRecord& r, bool* intact) {
  *intact = r.logOffset == 0 && r.logBytes == 0;
  // Offset 0 means the record has no log, which is intact only if it also claims no bytes.
  if (r.logOffset == 0) return true;
  IoFailure failure = IoFailure::NONE;
  Buffer piece = allocateBuffer(LOG_BUFFER_SIZE, &failure);
  if (!piece) return false;
  std::vector<int64_t> entries;
  Digest headers{};
  int64_t end = 0;
  // With logBytes as the capacity, an entry reaching past the recorded end stops the walk early,
  // and end then differs from logBytes.
  if (!scanLog(r, r.logBytes, piece.get(), &entries, &headers, &end, &failure)) return false;
  *intact = end == r.logBytes && headers == r.logDigest;
  return true;
}

bool Journal::restoreLog(File& target, const JournalRecord& r, int64_t capacity,
                         IoFailure* failure) {
  Buffer piece = allocateBuffer(LOG_BUFFER_SIZE, failure);
  if (!piece) return false;
  auto readFailed = [failure] {
    *failure = IoFailure::READ;
    return false;
  };
  // Where each whole entry starts; at most one per header's worth of the log.
  std::vector<int64_t> entries;
  Digest headers{};
  int64_t end = 0;
  // The whole scan comes before the first write, so a read failure in it leaves the target's bytes
  // as they were.
  if (!scanLog(r, capacity, piece.get(), &entries, &headers, &end, failure)) return false;
  // Last entry first: where two overlap, the one logged earlier is written last and its bytes
  // stay.
  for (size_t e = entries.size(); e-- > 0;) {
    uint8_t header[LOG_HEADER_SIZE];
    size_t got = 0;
    if (!file_->readAt(r.logOffset + entries[e], header, LOG_HEADER_SIZE, &got) ||
        got != LOG_HEADER_SIZE) {
      return readFailed();
    }
    const int64_t offset = int64_t(loadLE(header + AT_LOG_TARGET, 8));
    // Bytes past the recorded length are gone again: the target was set to it.
    if (offset >= r.length) continue;
    // With a recorded length of 1000, an entry of 300 bytes at offset 900 restores only 100, so
    // the target does not grow past that length.
    const int64_t n = std::min(int64_t(loadLE(header + AT_LOG_LENGTH, 4)), r.length - offset);
    const int64_t from = r.logOffset + entries[e] + int64_t(LOG_HEADER_SIZE);
    if (!copyToTarget(from, target, offset, n, piece.get(), LOG_BUFFER_SIZE, failure)) {
      return false;
    }
  }
  return true;
}

}  // namespace selfpatch
