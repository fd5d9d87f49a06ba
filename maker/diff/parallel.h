// The maker's threads: how many to use, and a loop over an index range split among them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace selfpatch {

// `wanted` when it is positive, else one a core (one when the machine does not say).
inline int threadCount(int wanted) {
  if (wanted > 0) return wanted;
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : int(n);
}

// Calls f(lo, hi) on consecutive slices of [0, n), one thread a slice, and waits for all; on
// the calling thread alone when n <= 1 or one thread is wanted.
template <typename F>
void parallelFor(size_t n, int threads, F f) {
  int t = threadCount(threads);
  if (n <= 1 || t == 1) {
    f(size_t(0), n);
    return;
  }
  size_t per = (n + size_t(t) - 1) / size_t(t);
  std::vector<std::thread> pool;
  for (size_t lo = 0; lo < n; lo += per) pool.emplace_back(f, lo, std::min(n, lo + per));
  for (auto& th : pool) th.join();
}

}  // namespace selfpatch
