// The byte layout of a patch, shared by the applier that reads it and the maker that writes it.
//
// A patch sits at the very end of its carrier file: header, body of commands closed by End,
// then an 8-byte footer holding the patch length L (header + body + footer). All integers are
// little-endian; nothing is aligned or padded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace selfpatch {

constexpr uint32_t PATCH_MAGIC = 0x00535033;      // bytes 33 50 53 00, "3PS\0"
constexpr uint32_t PATCH_VERSION_MAX = 0x010000;  // 1.0.0; every 0.x.y is accepted too
// The one later version read: 1.0.0's commands and Diff. Not a 0.x.y, which an applier that
// knows only 1.0.0 accepts and would stop at the first Diff with changes made.
constexpr uint32_t PATCH_VERSION_DIFF = 0x010100;  // 1.1.0

inline bool versionAccepted(uint32_t packed) {
  return packed <= PATCH_VERSION_MAX || packed == PATCH_VERSION_DIFF;
}
// Whether opcode 0x05 is a command in a patch of this version (an unknown one otherwise).
inline bool versionHasDiff(uint32_t packed) { return packed == PATCH_VERSION_DIFF; }

constexpr size_t HEADER_SIZE = 16;
constexpr size_t FOOTER_SIZE = 8;
constexpr size_t DIGEST_SIZE = 32;  // SHA-256
using Digest = std::array<uint8_t, DIGEST_SIZE>;
// Smallest well-formed patch: header, End, footer.
constexpr uint64_t MIN_PATCH_LENGTH = HEADER_SIZE + 1 + FOOTER_SIZE;

// One Write carries at most this many bytes; the applier reads them into a buffer of this size.
constexpr size_t LITERAL_BUFFER_SIZE = 65536;
// Working buffer of Move and Fill, and the largest single read or write on the target.
constexpr int64_t CHUNK_SIZE = 1 << 20;

enum PatchCommand : uint8_t {
  CMD_END = 0x00,
  CMD_CHECK = 0x01,
  CMD_MOVE = 0x02,
  CMD_FILL = 0x03,
  CMD_RESIZE = 0x04,
  CMD_DIFF = 0x05,  // 1.1.0 only
  CMD_WRITE_FIRST = 0x10,
  CMD_WRITE_LAST = 0x1F,
};

// Operand bytes that follow the opcode.
constexpr size_t CHECK_OPERANDS_SIZE = 8 + 8 + DIGEST_SIZE;
constexpr size_t MOVE_OPERANDS_SIZE = 8 + 8 + 8;
constexpr size_t FILL_OPERANDS_SIZE = 8 + 8 + 1;
constexpr size_t RESIZE_OPERANDS_SIZE = 8;

// Diff: the form byte, then destination, distance (source - destination) and length - 1 in the
// widths it names, then `length` differences, dest[i] = src[i] + d[i] mod 256.
constexpr int64_t DIFF_LENGTH_MAX = CHUNK_SIZE;  // the whole source fits the working buffer
constexpr uint8_t DIFF_FORM_RESERVED = 0xC0;     // bits that must be 0

struct DiffForm {
  uint8_t destinationWidth;  // 1, 2, 4 or 8, zero-extended (8: signed)
  uint8_t distanceWidth;     // 1, 2, 4 or 8, sign-extended
  uint8_t lengthWidth;       // 1, 2 or 3, holding length - 1
  size_t operandsSize() const {
    return 1 + size_t(destinationWidth) + distanceWidth + lengthWidth;  // form byte included
  }
};

// False for a form with a reserved bit or the reserved length width set.
inline bool decodeDiffForm(uint8_t form, DiffForm* out) {
  if ((form & DIFF_FORM_RESERVED) != 0 || ((form >> 4) & 3) == 3) return false;
  *out = DiffForm{uint8_t(1u << (form & 3)), uint8_t(1u << ((form >> 2) & 3)),
                  uint8_t(((form >> 4) & 3) + 1)};
  return true;
}

// The widths given: 1/2/4/8, 1/2/4/8, 1/2/3.
inline uint8_t encodeDiffForm(unsigned destinationWidth, unsigned distanceWidth,
                              unsigned lengthWidth) {
  auto code = [](unsigned w) { return w == 1 ? 0u : w == 2 ? 1u : w == 4 ? 2u : 3u; };
  return uint8_t(code(destinationWidth) | code(distanceWidth) << 2 | (lengthWidth - 1) << 4);
}

// Sign-extends the low `width` bytes of v.
inline int64_t signExtend(uint64_t v, size_t width) {
  if (width >= 8) return int64_t(v);
  const uint64_t sign = uint64_t(1) << (8 * width - 1);
  return int64_t((v ^ sign) - sign);
}

// Only the low 32 bits of a Check length count.
constexpr uint64_t CHECK_LENGTH_MASK = 0xFFFFFFFFu;

struct PatchHeader {
  uint32_t magic = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t revision = 0;
  uint8_t reserved = 0;
  uint64_t lengthWithoutFooter = 0;  // L - 8; written, never interpreted by the applier
};

inline uint32_t packedVersion(const PatchHeader& h) {
  return uint32_t(h.major) << 16 | uint32_t(h.minor) << 8 | h.revision;
}

// Little-endian field access; `width` is 1 to 8 bytes, the rest of the value is zero.
inline uint64_t loadLE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
inline void storeLE(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = uint8_t(v >> (8 * i));
}

inline PatchHeader decodeHeader(const uint8_t (&b)[HEADER_SIZE]) {
  PatchHeader h;
  h.magic = uint32_t(loadLE(b, 4));
  h.major = b[4];
  h.minor = b[5];
  h.revision = b[6];
  h.reserved = b[7];
  h.lengthWithoutFooter = loadLE(b + 8, 8);
  return h;
}
inline void encodeHeader(const PatchHeader& h, uint8_t (&b)[HEADER_SIZE]) {
  storeLE(b, h.magic, 4);
  b[4] = h.major;
  b[5] = h.minor;
  b[6] = h.revision;
  b[7] = h.reserved;
  storeLE(b + 8, h.lengthWithoutFooter, 8);
}

// The sixteen Write forms, decoded from the low four opcode bits:
// bit 0 count width (1 or 2 bytes, holding count - 1), bits 1-2 offset width (1 << v bytes),
// bit 3 relative to the current position.
struct WriteForm {
  uint8_t offsetWidth;  // 1, 2, 4 or 8
  uint8_t countWidth;   // 1 or 2
  bool relative;

  // The 1-, 2- and 4-byte offsets are zero-extended; only the 8-byte one is signed.
  bool signedOffset() const { return offsetWidth == 8; }
  size_t operandsSize() const { return size_t(offsetWidth) + countWidth; }
  uint32_t maxCount() const { return countWidth == 1 ? 256u : 65536u; }
};

inline bool isWriteOpcode(uint8_t op) { return uint8_t(op - CMD_WRITE_FIRST) <= 15; }

inline WriteForm decodeWriteForm(uint8_t op) {
  return WriteForm{uint8_t(1u << ((op >> 1) & 3)), uint8_t(1u << (op & 1)), (op & 8) != 0};
}

// offsetWidth 1/2/4/8, countWidth 1/2.
inline uint8_t encodeWriteOpcode(unsigned offsetWidth, unsigned countWidth, bool relative) {
  unsigned w = offsetWidth == 1 ? 0 : offsetWidth == 2 ? 1 : offsetWidth == 4 ? 2 : 3;
  return uint8_t(CMD_WRITE_FIRST | (relative ? 8 : 0) | (w << 1) | (countWidth == 2 ? 1 : 0));
}

}  // namespace selfpatch
