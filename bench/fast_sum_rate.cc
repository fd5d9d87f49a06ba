// The journal's fast checksum rate in one process: a 1 MiB buffer, the journal's working buffer
// that its copies and evidence pass through, summed 256 times over as one sum; prints MB/s and
// the value (which must agree between builds). bench/fast_sum_rate.sh builds it natively and for
// 32-bit Windows, against the tree and against an earlier commit. Not a test.
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine/resume/fast_sum.h"

int main() {
  constexpr size_t PIECE = size_t(1) << 20, SIZE = 256 * PIECE;
  std::vector<uint8_t> data(PIECE);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 24);
  }
  double best = 1e30;
  selfpatch::FastSumValue v{};
  for (int round = 0; round < 7; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    selfpatch::FastSum sum;
    for (size_t at = 0; at < SIZE; at += PIECE) sum.update(data.data(), PIECE);
    v = sum.finish();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("%.0f MB/s ", double(SIZE) / best / 1e6);
  for (uint8_t b : v) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}
