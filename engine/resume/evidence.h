// The journal's evidence of the target's content: a checksum per granule of the target as of
// the newest record, so that a resume can tell the file the stopped run left from any other
// file put at its path. Two tables in the journal, one per record slot; a record refreshes in
// its table only the granules written since that table was last refreshed, and names the
// entries it refreshed by their count and digest, so that a table torn by a power cut fails its
// record, which leaves the other record and its table. Layout in docs/journal-format.md.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/format/digest.h"
#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/resume/fast_sum.h"
#include "engine/resume/resume_plan.h"
#include "engine/resume/window_plan.h"

namespace selfpatch {

// An entry: the sequence of the record that refreshed it, then the fast checksum
// (engine/resume/fast_sum.h) of the granule's bytes (the last granule: those below the length).
constexpr int64_t EVIDENCE_ENTRY_SIZE = 24;
constexpr size_t GRANULE_SUM_SIZE = FAST_SUM_SIZE;
using GranuleSum = FastSumValue;
// Granules of 4 KiB at least, doubled until a table has at most this many entries.
constexpr int FIRST_EVIDENCE_SHIFT = 12;
constexpr int64_t MAX_EVIDENCE_ENTRIES = 16384;

int evidenceShiftFor(int64_t largestLength);
inline int64_t evidenceEntriesFor(int64_t largestLength) {
  const int shift = evidenceShiftFor(largestLength);
  return std::max<int64_t>(1, (largestLength + (int64_t(1) << shift) - 1) >> shift);
}
// Both tables.
inline int64_t evidenceBytesFor(int64_t largestLength) {
  return 2 * evidenceEntriesFor(largestLength) * EVIDENCE_ENTRY_SIZE;
}

// A window writes at most so many bytes: tens of MiB on a large target, so that its two syncs
// are few next to what it writes, and a resume's plan of it stays short.
int64_t windowFor(int64_t largestLength);

// Larger than the target cache's direct size (engine/target/target_cache.h): the evidence's reads
// go straight to the file in few calls instead of through the cache's blocks, which they would
// only evict.
constexpr size_t EVIDENCE_BUFFER_SIZE = 256 * 1024;
// The checksums of the granules (of 2^shift bytes, the last one cut at `length`) that `want`
// marks, into sums[g], each over the granule's bytes that `skip` does not cover: those the window
// after the record rewrites are no evidence of the file, and every other one is. Each run of marked
// granules is read in order in pieces of up to bufSize bytes, which skip the long stretches `skip`
// covers, so that many granules cost one read. *whole false when the target ends before a byte that
// counts. False on a failed read; the sums are then partly taken. Only granules [from, to) are
// looked at. `skip` must be settled (any of its calls made once since its last add): its const
// calls then change nothing, and several threads may share it.
bool sumGranules(File& target, int64_t length, int shift, const std::vector<bool>& want,
                 int64_t from, int64_t to, const SpanSet& skip, uint8_t* buf, size_t bufSize,
                 GranuleSum* sums, bool* whole);

// Up to so many threads take a record's sums side by side, the run's own among them, each but
// the run's with a buffer of its own of this size: the few hundred MB a patch that shifts a
// whole file makes the evidence read in all take a part of the time, for 384 KiB more memory.
constexpr unsigned MAX_EVIDENCE_THREADS = 4;
constexpr size_t EVIDENCE_WORKER_BUFFER_SIZE = 128 * 1024;

// The entries of `table` (entries of EVIDENCE_ENTRY_SIZE bytes) that record `sequence`
// refreshed: their count and the SHA-256 over each one's index (8 bytes) and checksum.
void freshEntries(const uint8_t* table, int64_t entries, uint64_t sequence, int64_t* count,
                  Digest* digest);

// What the driver keeps of the evidence during a run.
class Evidence {
 public:
  // The tables at `offset` in the journal (table 1 right after table 0), granules of 2^shift
  // bytes, `entries` per table. Every granule counts as written: the first record takes them all.
  void start(int64_t offset, int shift, int64_t entries);
  bool active() const { return entries_ > 0; }
  int shift() const { return shift_; }
  int64_t entries() const { return entries_; }
  int64_t offset() const { return offset_; }
  // Where the sums are read from several threads at once (env's): `direct`, the file under the
  // target's cache, which holds every write of the target by the time refresh is called (the
  // record flushes or syncs the target first). Without it refresh reads the target it is given,
  // on the calling thread alone.
  void readFrom(Env* env, File* direct) {
    env_ = env;
    direct_ = direct;
  }

  Evidence();
  Evidence(const Evidence&) = delete;
  Evidence& operator=(const Evidence&) = delete;
  ~Evidence();

  // Target bytes the run is about to write.
  void touched(Span s);
  // Starts refresh's sums for the window whose writes are `next` on other threads, so that the
  // caller can take the window's copies meanwhile: after the target's sync, with nothing
  // written to the target until refresh (which ends them) and `next` unchanged. Without threads
  // refresh takes them all itself.
  void beginRefresh(int64_t length, const SpanSet& next);
  // Waits for sums begun and drops them: the record they were for is not written.
  void endSums();
  // Whether the sums over a target of `length` bytes run on threads besides the caller's: it
  // has more than one piece of them, and readFrom gave a file to read from.
  bool sideBySide(int64_t length) const;
  // Refreshes the table of `sequence`'s slot for a record over a target of `length` bytes (the
  // target's writes all in the file) before the window whose writes are `next`: the checksums
  // of the granules written since the last record or by either window are taken again over the
  // bytes `next` does not write, those changed since this table's last refresh written to it.
  // Ends the sums beginRefresh began (with the same length and next), taking part in them.
  // False on a failed read of the target (*failure READ) or write of the journal (WRITE); the
  // table is then partly written and the record must not be.
  bool refresh(File& target, File& journal, int64_t length, uint64_t sequence, const SpanSet& next,
               uint8_t* buf, int64_t* freshCount, Digest* freshDigest, IoFailure* failure);

 private:
  struct Sums;  // sums under way on other threads (evidence.cc)
  Env* env_ = nullptr;
  File* direct_ = nullptr;
  std::unique_ptr<Sums> running_;
  int64_t offset_ = 0;
  int shift_ = FIRST_EVIDENCE_SHIFT;
  int64_t entries_ = 0;
  std::vector<GranuleSum> sums_;   // as of the newest record
  std::vector<bool> stale_;        // written since the newest record, or taken over other bytes
  std::vector<bool> dirty_[2];     // written since that table's last refresh
  std::vector<uint8_t> table_[2];  // the tables' bytes as written
};

}  // namespace selfpatch
