// The journal's fast checksum (see fast_sum.h), with the SSE2 path that x86 builds take and the
// word-by-word one that gives the same value everywhere else.
#include "engine/resume/fast_sum.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#if defined(__i386__)
#include <cpuid.h>
#endif
#define SELFPATCH_FAST_SUM_SSE2 1
#endif

namespace selfpatch {
namespace {

// The fractional parts of the square roots of the first eight primes and of the cube roots of the
// first eight (SHA-512's first words and round constants), made odd: every multiplication by one
// is a bijection of 64-bit words.
constexpr uint64_t P[FastSum::LANES] = {
    0x6A09E667F3BCC909ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
    0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull,
    0x428A2F98D728AE23ull, 0x7137449123EF65CDull, 0xB5C0FBCFEC4D3B2Full, 0xE9B5DBA58189DBBDull,
    0x3956C25BF348B539ull, 0x59F111F1B605D019ull, 0x923F82A4AF194F9Bull, 0xAB1C5ED5DA6D8119ull};
constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
// Odd 32-bit multipliers less one (see mulLow).
constexpr uint64_t C1 = 0x6A09E667ull - 1, C2 = 0xBB67AE85ull - 1;

inline uint64_t rotl(uint64_t x, int r) { return (x << (r & 63)) | (x >> ((64 - r) & 63)); }

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// x with its low half l replaced by l x (c + 1), the carry going into the high half:
// x + l x c. With c + 1 odd it is one to one (the low half of the result gives l back, and then
// the high half gives x's), and it costs one 32 x 32 -> 64 multiply.
inline uint64_t mulLow(uint64_t x, uint64_t c) { return x + uint64_t(uint32_t(x)) * c; }

// One word into one lane. Each half of the word is multiplied once: the low half, then after the
// swap the high half carrying the first product's top. For a fixed lane the word decides the
// result one to one, and for a fixed word the lane does: a single changed word always changes its
// lane, and every later step keeps that difference.
inline uint64_t mixIn(uint64_t lane, uint64_t word) {
  return mulLow(rotl(mulLow(lane ^ word, C1), 32), C2);
}

void stripesByWords(uint64_t (&lanes)[FastSum::LANES], const uint8_t* p, size_t count) {
  for (; count > 0; --count, p += FastSum::STRIPE) {
    for (size_t i = 0; i < FastSum::LANES; ++i) lanes[i] = mixIn(lanes[i], load64(p + 8 * i));
  }
}

#if SELFPATCH_FAST_SUM_SSE2
// mixIn on two lanes at once: _mm_mul_epu32 multiplies the low halves of both 64-bit lanes, and
// the shuffle swaps each lane's halves. Eight pairs: each step waits on two multiplies, and eight
// chains side by side keep the multiplier busy (a 32-bit build keeps some in memory, still
// faster than four).
#if defined(__i386__)
__attribute__((target("sse2")))
#endif
inline __m128i
mixInPair(__m128i lanes, const uint8_t* p, __m128i c1, __m128i c2) {
  __m128i x = _mm_xor_si128(lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  x = _mm_add_epi64(x, _mm_mul_epu32(x, c1));
  x = _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_add_epi64(x, _mm_mul_epu32(x, c2));
}

#if defined(__i386__)
__attribute__((target("sse2")))
#endif
void stripesSse2(uint64_t (&lanes)[FastSum::LANES], const uint8_t* p, size_t count) {
  static_assert(FastSum::LANES == 16, "eight pairs of lanes");
  __m128i* at = reinterpret_cast<__m128i*>(lanes);
  __m128i a0 = _mm_loadu_si128(at), a1 = _mm_loadu_si128(at + 1), a2 = _mm_loadu_si128(at + 2),
          a3 = _mm_loadu_si128(at + 3), a4 = _mm_loadu_si128(at + 4), a5 = _mm_loadu_si128(at + 5),
          a6 = _mm_loadu_si128(at + 6), a7 = _mm_loadu_si128(at + 7);
  const __m128i c1 = _mm_set_epi32(0, int(C1), 0, int(C1));
  const __m128i c2 = _mm_set_epi32(0, int(C2), 0, int(C2));
  for (; count > 0; --count, p += FastSum::STRIPE) {
    a0 = mixInPair(a0, p, c1, c2);
    a1 = mixInPair(a1, p + 16, c1, c2);
    a2 = mixInPair(a2, p + 32, c1, c2);
    a3 = mixInPair(a3, p + 48, c1, c2);
    a4 = mixInPair(a4, p + 64, c1, c2);
    a5 = mixInPair(a5, p + 80, c1, c2);
    a6 = mixInPair(a6, p + 96, c1, c2);
    a7 = mixInPair(a7, p + 112, c1, c2);
  }
  _mm_storeu_si128(at, a0);
  _mm_storeu_si128(at + 1, a1);
  _mm_storeu_si128(at + 2, a2);
  _mm_storeu_si128(at + 3, a3);
  _mm_storeu_si128(at + 4, a4);
  _mm_storeu_si128(at + 5, a5);
  _mm_storeu_si128(at + 6, a6);
  _mm_storeu_si128(at + 7, a7);
}

// Every x86-64 CPU has SSE2; a 32-bit build asks the CPU once (all that run Windows 8 or later
// have it). cpuid itself rather than __builtin_cpu_supports, which links libgcc's whole CPU
// model (5.5 KB of every Windows patch program), and at namespace scope, not in a function's
// static, which would link the runtime's guarded initialisation (read before it is set, by
// another file's static, it is false: the word path, to the same value).
#if defined(__x86_64__)
constexpr bool HAVE_SSE2 = true;
#else
bool cpuHasSse2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (d & bit_SSE2) != 0;
}
const bool HAVE_SSE2 = cpuHasSse2();
#endif
#endif

void stripes(uint64_t (&lanes)[FastSum::LANES], const uint8_t* p, size_t count, bool byWords) {
#if SELFPATCH_FAST_SUM_SSE2
  if (!byWords && HAVE_SSE2) return stripesSse2(lanes, p, count);
#else
  (void)byWords;
#endif
  stripesByWords(lanes, p, count);
}

// Spreads every bit of x over all of the result, one to one.
inline uint64_t mixDown(uint64_t x) {
  x ^= x >> 32;
  x *= P[3];
  x ^= x >> 29;
  x *= P[2];
  x ^= x >> 32;
  return x;
}

void store64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}

}  // namespace

FastSum::FastSum() {
  for (size_t i = 0; i < LANES; ++i) lanes_[i] = GOLDEN ^ P[i];
}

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
    stripes(lanes_, held_, 1, byWords_);
    heldBytes_ = 0;
  }
  stripes(lanes_, p, n / STRIPE, byWords_);
  p += n - n % STRIPE;
  n %= STRIPE;
  std::memcpy(held_, p, n);
  heldBytes_ = n;
}

FastSumValue FastSum::finish() const {
  uint64_t l[LANES];
  std::memcpy(l, lanes_, sizeof l);
  if (heldBytes_ > 0) {
    // The last stripe padded with zeros: the length taken in below tells it from real zeros.
    uint8_t last[STRIPE] = {};
    std::memcpy(last, held_, heldBytes_);
    stripes(l, last, 1, byWords_);
  }
  // Each half is a one-to-one function of any single lane (a rotation, or a multiplication by an
  // odd number, added to the others), so a change in one lane always shows in both; two
  // different combinations make a change in several lanes unlikely to cancel in both.
  uint64_t a = 0, b = 0;
  for (size_t i = 0; i < LANES; ++i) {
    a += rotl(l[i], int(1 + 4 * i));
    b += l[i] * P[i];
  }
  const uint64_t h0 = mixDown(a ^ (total_ * P[0]));
  const uint64_t h1 = mixDown(b + total_ * P[1]);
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

FastSumValue fastSumByWords(const void* data, size_t n) {
  FastSum s;
  s.byWords_ = true;
  s.update(data, n);
  return s.finish();
}

}  // namespace selfpatch
