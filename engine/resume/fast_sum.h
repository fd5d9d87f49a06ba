// The journal's checksum over target bytes: its log copies, its undo copy and its evidence of the
// target's content. It guards against writes a power cut tore or left unsynced and against a file
// changed by accident, not against anyone who chooses the bytes (the patch stays checked by
// SHA-256), so a multiply-add mix over 8-byte words in sixteen lanes is enough. Its multiplies are
// 32 x 32 -> 64 bits, which SSE2 does two at a time and a 32-bit x86 build does in one
// instruction, so it runs many times faster than SHA-256 over the hundreds of MB a window copies
// and reads in the 64-bit and the 32-bit build alike.
// Fed in pieces: the value depends only on the bytes and their order, not on the pieces, nor on
// whether the vector path ran.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace selfpatch {

constexpr size_t FAST_SUM_SIZE = 16;
using FastSumValue = std::array<uint8_t, FAST_SUM_SIZE>;

class FastSum {
 public:
  FastSum();
  void update(const void* data, size_t n);
  // The value over every byte so far; the sum can go on after it.
  FastSumValue finish() const;

  static constexpr size_t LANES = 16;
  static constexpr size_t STRIPE = 8 * LANES;  // a word for each lane

 private:
  friend FastSumValue fastSumByWords(const void* data, size_t n);
  bool byWords_ = false;  // never the vector path
  uint64_t lanes_[LANES];
  uint64_t total_ = 0;  // bytes so far
  uint8_t held_[STRIPE];
  size_t heldBytes_ = 0;  // the start of a stripe not yet mixed in
};

FastSumValue fastSum(const void* data, size_t n);

// The same value with the lanes mixed one word at a time, never by the vector path: the tests
// hold the two equal on each build, and a CPU without SSE2 runs this one.
FastSumValue fastSumByWords(const void* data, size_t n);

}  // namespace selfpatch
