// The journal's fast checksum (see fast_sum.h).
#include "engine/resume/fast_sum.h"

#include <cstring>

namespace selfpatch {
namespace {

// Odd constants from the fractional parts of the square roots of 2, 3, 5 and 7 and of the golden
// ratio: every multiplication by one is a bijection of 64-bit words.
constexpr uint64_t M1 = 0x6A09E667F3BCC909ull, M2 = 0xBB67AE8584CAA73Bull,
                   M3 = 0x3C6EF372FE94F82Bull, M4 = 0xA54FF53A5F1D36F1ull,
                   M5 = 0x9E3779B97F4A7C15ull;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// One word into one lane. For a fixed lane the word decides the result one to one, and for a
// fixed word the lane does: a single changed word always changes its lane, and every later
// step keeps the lanes apart.
inline uint64_t mixIn(uint64_t lane, uint64_t word) { return rotl(lane ^ (word * M1), 27) * M2; }

inline void mixStripe(uint64_t (&lanes)[4], const uint8_t* p) {
  lanes[0] = mixIn(lanes[0], load64(p));
  lanes[1] = mixIn(lanes[1], load64(p + 8));
  lanes[2] = mixIn(lanes[2], load64(p + 16));
  lanes[3] = mixIn(lanes[3], load64(p + 24));
}

// Spreads every bit of x over all of the result, one to one.
inline uint64_t mixDown(uint64_t x) {
  x ^= x >> 32;
  x *= M4;
  x ^= x >> 29;
  x *= M3;
  x ^= x >> 32;
  return x;
}

void store64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}

}  // namespace

FastSum::FastSum() : lanes_{M5, M1 ^ M5, M2 ^ M5, M3 ^ M5} {}

void FastSum::stripe(const uint8_t* p) { mixStripe(lanes_, p); }

void FastSum::update(const void* data, size_t n) {
  // No bytes may come with no buffer at all, which memcpy must not be given.
  if (n == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  total_ += n;
  if (heldBytes_ > 0) {
    const size_t k = n < STRIPE - heldBytes_ ? n : STRIPE - heldBytes_;
    std::memcpy(held_ + heldBytes_, p, k);
    heldBytes_ += k;
    p += k;
    n -= k;
    if (heldBytes_ < STRIPE) return;
    stripe(held_);
    heldBytes_ = 0;
  }
  for (; n >= STRIPE; p += STRIPE, n -= STRIPE) stripe(p);
  std::memcpy(held_, p, n);
  heldBytes_ = n;
}

FastSumValue FastSum::finish() const {
  uint64_t l[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
  if (heldBytes_ > 0) {
    // The last stripe padded with zeros: the length taken in below tells it from real zeros.
    uint8_t last[STRIPE] = {};
    std::memcpy(last, held_, heldBytes_);
    mixStripe(l, last);
  }
  // Each half is a one-to-one function of any single lane, so a change in one lane always
  // shows in both; two different combinations make a change in several lanes unlikely to cancel
  // in both.
  const uint64_t a = rotl(l[0], 1) + rotl(l[1], 7) + rotl(l[2], 12) + rotl(l[3], 18);
  const uint64_t h0 = mixDown(a ^ (total_ * M1));
  const uint64_t b = (l[0] ^ rotl(l[2], 32)) + (l[1] ^ rotl(l[3], 32)) * M3;
  const uint64_t h1 = mixDown(b + total_ * M2 + h0);
  FastSumValue v;
  store64(v.data(), h0);
  store64(v.data() + 8, h1);
  return v;
}

FastSumValue fastSum(const void* data, size_t n) {
  FastSum s;
  s.update(data, n);
  return s.finish();
}

}  // namespace selfpatch
