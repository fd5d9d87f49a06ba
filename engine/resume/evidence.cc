#include "engine/resume/evidence.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

namespace selfpatch {

// Tests largestLength - 1, the last byte's position, so an exact fit is not doubled: 64 MiB gives
// 16383 at shift 12 and stays there, while one byte more gives 16384 and moves on to 13.
int evidenceShiftFor(int64_t largestLength) {
  int shift = FIRST_EVIDENCE_SHIFT;
  while (((largestLength - 1) >> shift) >= MAX_EVIDENCE_ENTRIES) ++shift;
  return shift;
}

// Clamped between 64 KiB and 64 MiB: a 1 MiB target gets 1 MiB, a 200 MiB one gets 64 MiB.
int64_t windowFor(int64_t largestLength) {
  return std::min<int64_t>(64 << 20, std::max<int64_t>(64 << 10, largestLength));
}

bool sumGranules(File& target, int64_t length, int shift, const std::vector<bool>& want,
                 int64_t from, int64_t to, const SpanSet& skip, uint8_t* buf, size_t bufSize,
                 GranuleSum* sums, bool* whole) {
  *whole = true;
  const int64_t count =
      std::min({to, int64_t(want.size()), (length + (int64_t(1) << shift) - 1) >> shift});
  for (int64_t g = from; g < count;) {
    if (!want[size_t(g)]) {
      ++g;
      continue;
    }
    int64_t last = g;
    while (last < count && want[size_t(last)]) ++last;
    const int64_t runEnd = std::min(length, last << shift);
    FastSum hash;
    int64_t current = g;  // the granule `hash` sums
    auto finishBefore = [&](int64_t next) {
      for (; current < next; ++current) {
        sums[current] = hash.finish();
        hash = FastSum();
      }
    };
    for (int64_t at = g << shift; at < runEnd && *whole;) {
      const Span first = skip.firstGap(at, runEnd);
      if (first.empty()) break;
      // A piece ends with the last byte that counts in it: a stretch the window rewrites whole
      // is not read.
      int64_t end = first.begin;
      skip.forEachGap(first.begin, std::min<int64_t>(runEnd, first.begin + int64_t(bufSize)),
                      [&end](Span part) { end = part.end; });
      size_t got = 0;
      if (!target.readAt(first.begin, buf, size_t(end - first.begin), &got)) return false;
      const int64_t readEnd = first.begin + int64_t(got);
      skip.forEachGap(first.begin, readEnd, [&](Span part) {
        for (int64_t q = part.begin; q < part.end;) {
          finishBefore(q >> shift);
          const int64_t stop = std::min(part.end, (current + 1) << shift);
          hash.update(buf + (q - first.begin), size_t(stop - q));
          q = stop;
        }
      });
      if (readEnd < end) *whole = false;
      at = end;
    }
    finishBefore(last);
    g = last;
  }
  return true;
}

namespace {

// One record's sums shared by its workers: each takes the next piece of granules until none is
// left or a read failed.
struct SumJob {
  File* file;
  int64_t length;
  int shift;
  const std::vector<bool>* want;
  const SpanSet* skip;
  GranuleSum* sums;  // each piece's entries are written by one worker only
  int64_t count, piece;
  std::atomic<size_t> next{0};  // the next piece; a word wide, lock-free on 32-bit systems too
  std::atomic<bool> failed{false};
};

struct SumWorker {
  SumJob* job;
  uint8_t* buf;
  size_t size;
  std::unique_ptr<uint8_t[]> own;
  Thread* thread = nullptr;
};

void sumWork(void* arg) {
  SumWorker& w = *static_cast<SumWorker*>(arg);
  SumJob& job = *w.job;
  while (!job.failed.load(std::memory_order_relaxed)) {
    const int64_t from = int64_t(job.next.fetch_add(1)) * job.piece;
    if (from >= job.count) return;
    bool whole = true;
    if (!sumGranules(*job.file, job.length, job.shift, *job.want, from,
                     std::min(job.count, from + job.piece), *job.skip, w.buf, w.size, job.sums,
                     &whole)) {
      job.failed = true;
      return;
    }
  }
}

}  // namespace

// Granules of a piece the workers take: about 4 MiB, enough pieces that they finish together.
static int64_t granulesPerPiece(int shift) {
  return std::max<int64_t>(1, (int64_t(4) << 20) >> shift);
}

// sumGranules over every granule wanted, on up to MAX_EVIDENCE_THREADS workers, the thread that
// ends it (with its buffer) one of them; a worker that gets no buffer or no thread leaves its
// pieces to the others.
struct Evidence::Sums {
  SumJob job;
  std::vector<SumWorker> workers;  // [0]: the ending thread's, started by no one

  Sums(Env& env, File& file, int64_t length, int shift, const std::vector<bool>& want,
       const SpanSet& skip, uint8_t* buf, GranuleSum* sums)
      : env_(env) {
    job.file = &file;
    job.length = length;
    job.shift = shift;
    job.want = &want;
    job.skip = &skip;
    job.sums = sums;
    job.count = std::min(int64_t(want.size()), (length + (int64_t(1) << shift) - 1) >> shift);
    job.piece = granulesPerPiece(shift);
    const int64_t pieces = (job.count + job.piece - 1) / job.piece;
    const int64_t threads =
        std::min<int64_t>({int64_t(env.processorCount()), int64_t(MAX_EVIDENCE_THREADS), pieces});
    workers.reserve(size_t(std::max<int64_t>(1, threads)));
    workers.push_back(SumWorker{&job, buf, EVIDENCE_BUFFER_SIZE, nullptr});
    for (int64_t t = 1; t < threads; ++t) {
      SumWorker w{
          &job, nullptr, EVIDENCE_WORKER_BUFFER_SIZE,
          std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[EVIDENCE_WORKER_BUFFER_SIZE])};
      if (!w.own) break;
      w.buf = w.own.get();
      workers.push_back(std::move(w));
    }
    SystemError error;
    for (size_t t = 1; t < workers.size(); ++t) {
      workers[t].thread = env.startThread(sumWork, &workers[t], &error);
    }
  }
  Sums(const Sums&) = delete;
  Sums& operator=(const Sums&) = delete;
  // Takes the pieces left, then waits for the others; true when no read failed.
  bool end() {
    sumWork(&workers[0]);
    return join();
  }
  bool join() {
    for (size_t t = 1; t < workers.size(); ++t) {
      env_.joinThread(workers[t].thread);
      workers[t].thread = nullptr;
    }
    return !job.failed.load();
  }
  ~Sums() {
    job.failed = true;  // the pieces not begun are not needed any more
    join();
  }

 private:
  Env& env_;
};

Evidence::Evidence() = default;
Evidence::~Evidence() { endSums(); }

void Evidence::beginRefresh(int64_t length, const SpanSet& next) {
  endSums();
  // The next window's granules are taken over fewer bytes than before.
  next.forEach([this](Span s) { touched(s); });
  if (!env_ || !direct_) return;
  // `next` is settled by now (forEach): the workers share it unchanged.
  running_.reset(new (std::nothrow)
                     Sums(*env_, *direct_, length, shift_, stale_, next, nullptr, sums_.data()));
}

void Evidence::endSums() { running_.reset(); }

bool Evidence::sideBySide(int64_t length) const {
  const int64_t count = std::min(entries_, (length + (int64_t(1) << shift_) - 1) >> shift_);
  return env_ && direct_ && env_->processorCount() > 1 && count > granulesPerPiece(shift_);
}

void freshEntries(const uint8_t* table, int64_t entries, uint64_t sequence, int64_t* count,
                  Digest* digest) {
  Sha256 hash;
  *count = 0;
  for (int64_t g = 0; g < entries; ++g) {
    const uint8_t* e = table + g * EVIDENCE_ENTRY_SIZE;
    if (loadLE(e, 8) != sequence) continue;
    // The index is hashed too, so the same checksums at other granules give another digest.
    uint8_t index[8];
    storeLE(index, uint64_t(g), 8);
    hash.update(index, 8);
    hash.update(e + 8, GRANULE_SUM_SIZE);
    ++*count;
  }
  *digest = hash.finish();
}

void Evidence::start(int64_t offset, int shift, int64_t entries) {
  offset_ = offset;
  shift_ = shift;
  entries_ = entries;
  sums_.assign(size_t(entries), GranuleSum{});
  stale_.assign(size_t(entries), true);
  for (int p = 0; p < 2; ++p) {
    dirty_[p].assign(size_t(entries), true);
    table_[p].assign(size_t(entries * EVIDENCE_ENTRY_SIZE), 0);
  }
}

void Evidence::touched(Span s) {
  if (!active() || s.empty()) return;
  const int64_t first = s.begin >> shift_;
  // Using end - 1 keeps a span that stops on a boundary out of the next granule: with shift 12,
  // [4096, 8192) touches granule 1 alone.
  const int64_t last = std::min((s.end - 1) >> shift_, entries_ - 1);
  for (int64_t g = first; g <= last; ++g) {
    stale_[size_t(g)] = true;
    dirty_[0][size_t(g)] = dirty_[1][size_t(g)] = true;
  }
}

bool Evidence::refresh(File& target, File& journal, int64_t length, uint64_t sequence,
                       const SpanSet& next, uint8_t* buf, int64_t* freshCount, Digest* freshDigest,
                       IoFailure* failure) {
  const int64_t granule = int64_t(1) << shift_;
  const int64_t count = std::min(entries_, (length + granule - 1) >> shift_);
  if (!running_) beginRefresh(length, next);
  bool read = false;
  if (running_) {
    running_->workers[0].buf = buf;
    read = running_->end();
    running_.reset();
  } else {
    bool whole = false;
    read = sumGranules(target, length, shift_, stale_, 0, entries_, next, buf, EVIDENCE_BUFFER_SIZE,
                       sums_.data(), &whole);
  }
  if (!read) {
    *failure = IoFailure::READ;
    return false;
  }
  std::fill(stale_.begin(), stale_.end(), false);
  const int p = int(sequence % 2);
  std::vector<uint8_t>& table = table_[p];
  int64_t lo = count, hi = -1;
  for (int64_t g = 0; g < count; ++g) {
    if (!dirty_[p][size_t(g)]) continue;
    uint8_t* e = table.data() + g * EVIDENCE_ENTRY_SIZE;
    storeLE(e, sequence, 8);
    std::memcpy(e + 8, sums_[size_t(g)].data(), GRANULE_SUM_SIZE);
    dirty_[p][size_t(g)] = false;
    lo = std::min(lo, g);
    hi = g;
  }
  // Entries past the length are no part of this record: they are refreshed once a write
  // brings them inside it again.
  if (hi >= lo) {
    const int64_t at = offset_ + int64_t(p) * entries_ * EVIDENCE_ENTRY_SIZE;
    if (!journal.writeAt(at + lo * EVIDENCE_ENTRY_SIZE, table.data() + lo * EVIDENCE_ENTRY_SIZE,
                         size_t((hi - lo + 1) * EVIDENCE_ENTRY_SIZE))) {
      *failure = IoFailure::WRITE;
      return false;
    }
  }
  freshEntries(table.data(), entries_, sequence, freshCount, freshDigest);
  return true;
}

}  // namespace selfpatch
