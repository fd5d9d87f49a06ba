#include "engine/verify/file_pieces.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "engine/io/buffer.h"
#include "engine/io/env.h"

namespace selfpatch {
namespace {

// One whole-file pass shared by its workers: each takes the next piece until none is left or
// one of them has found a difference or a failure.
struct Job {
  Env* env;  // the workers' threads
  File* file;
  const FilePieces* pieces;  // the digests to compare with; null when computing
  int64_t length = 0, pieceSize = 0;
  size_t count = 0;
  std::vector<Digest>* out = nullptr;  // where computed digests go
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> differs{false};
  std::atomic<int> failure{int(IoFailure::NONE)};
};

struct Worker {
  Job* job;
  // Plain nothrow new, not allocateBuffer: with the aligned kind a checked apply peaked 1.7 MiB
  // higher (8.2 against 6.5 MiB, bench/apply_bench.sh 0.25) and hashed no faster.
  std::unique_ptr<uint8_t[]> buffer;
  Thread* thread = nullptr;
};

// Hashes piece i; false when the file ended inside it (*shortRead) or a read failed.
bool hashPiece(Job& job, size_t i, uint8_t* buf, Digest* out, bool* shortRead) {
  const int64_t start = int64_t(i) * job.pieceSize;
  const int64_t n = std::min(job.pieceSize, job.length - start);
  Sha256 hash;
  for (int64_t done = 0; done < n;) {
    if (job.stop.load(std::memory_order_relaxed)) return true;  // the result no longer counts
    size_t want = size_t(std::min<int64_t>(n - done, int64_t(HASH_BUFFER_SIZE))), got = 0;
    if (!job.file->readAt(start + done, buf, want, &got)) return false;
    hash.update(buf, got);
    done += int64_t(got);
    if (got < want) {
      *shortRead = true;
      return false;
    }
  }
  *out = hash.finish();
  return true;
}

void work(void* arg) {
  Worker& w = *static_cast<Worker*>(arg);
  Job& job = *w.job;
  for (;;) {
    if (job.stop.load()) return;
    size_t i = job.next.fetch_add(1);
    if (i >= job.count) return;
    Digest d{};
    bool shortRead = false;
    if (!hashPiece(job, i, w.buffer.get(), &d, &shortRead)) {
      if (shortRead && job.pieces) {
        job.differs = true;  // the file shrank since its length was compared
      } else {
        job.failure = int(IoFailure::READ);
      }
      job.stop = true;
      return;
    }
    if (job.stop.load()) return;
    if (job.pieces) {
      if (d != job.pieces->digests[i]) {
        job.differs = true;
        job.stop = true;
        return;
      }
    } else {
      (*job.out)[i] = d;  // each index is written by one worker only
    }
  }
}

// Runs the job on up to MAX_HASH_THREADS workers, the calling thread being one of them.
bool runJob(Job& job, IoFailure* failure) {
  unsigned threads = std::min<unsigned>(job.env->processorCount(), MAX_HASH_THREADS);
  threads = unsigned(std::min<size_t>(threads, std::max<size_t>(job.count, 1)));
  std::vector<Worker> workers;
  workers.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    Worker w{&job, std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[HASH_BUFFER_SIZE])};
    if (!w.buffer) break;  // fewer workers then
    workers.push_back(std::move(w));
  }
  if (workers.empty()) {
    *failure = IoFailure::OUT_OF_MEMORY;
    return false;
  }
  SystemError error;  // a worker without a thread leaves its pieces to the others
  for (size_t t = 1; t < workers.size(); ++t) {
    workers[t].thread = job.env->startThread(work, &workers[t], &error);
  }
  work(&workers[0]);
  for (size_t t = 1; t < workers.size(); ++t) job.env->joinThread(workers[t].thread);
  if (job.failure != int(IoFailure::NONE)) {
    *failure = IoFailure(job.failure.load());
    return false;
  }
  return true;
}

}  // namespace

bool fileMatches(File& file, const FilePieces& expected, bool* matches, IoFailure* failure,
                 Env& env) {
  *matches = false;
  int64_t length = 0;
  if (!file.length(&length)) {
    *failure = IoFailure::WRITE;
    return false;
  }
  if (length != expected.length) return true;
  Job job;
  job.env = &env;
  job.file = &file;
  job.pieces = &expected;
  job.length = expected.length;
  job.pieceSize = expected.pieceSize;
  job.count = expected.digests.size();
  if (!runJob(job, failure)) return false;
  *matches = !job.differs;
  return true;
}

bool hashPieces(File& file, int64_t length, int64_t pieceSize, std::vector<Digest>* digests,
                IoFailure* failure, Env& env) {
  digests->assign(size_t(pieceCount(length, pieceSize)), Digest{});
  Job job;
  job.env = &env;
  job.file = &file;
  job.pieces = nullptr;
  job.length = length;
  job.pieceSize = pieceSize;
  job.count = digests->size();
  job.out = digests;
  return runJob(job, failure);
}

}  // namespace selfpatch
