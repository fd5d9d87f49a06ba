// The journal's checksum over target bytes: its log copies, its undo copy and its evidence of the
// target's content. It guards against writes a power cut tore or left unsynced and against a file
// changed by accident, not against anyone who chooses the bytes (the patch stays checked by
// SHA-256), so a 128-bit multiply-rotate mix over 8-byte words in four lanes is enough, and it
// runs many times faster than SHA-256 over the hundreds of MB a window copies and reads.
// Fed in pieces: the value depends only on the bytes and their order, not on the pieces.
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

 private:
  static constexpr size_t STRIPE = 32;  // a word for each lane
  void stripe(const uint8_t* p);

  uint64_t lanes_[4];
  uint64_t total_ = 0;  // bytes so far
  uint8_t held_[STRIPE];
  size_t heldBytes_ = 0;  // the start of a stripe not yet mixed in
};

FastSumValue fastSum(const void* data, size_t n);

}  // namespace selfpatch
