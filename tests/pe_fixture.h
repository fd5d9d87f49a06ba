// A stand-in for a Windows program in the tests: the PE headers that the engine reads and that
// a signing tool needs, no sections, every field written annotated; and a signer's last step,
// the certificate table appended after everything with the security directory pointing at it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/patch_format.h"

namespace selfpatch::test {

namespace pe {

constexpr size_t NEW_HEADER = 0x80;                  // where "PE\0\0" stands (e_lfanew)
constexpr size_t FILE_HEADER = NEW_HEADER + 4;       // COFF file header, 20 bytes
constexpr size_t OPTIONAL_HEADER = NEW_HEADER + 24;  // optional header
constexpr size_t HEADERS_SIZE = 0x200;               // SizeOfHeaders: one file-alignment unit

// Optional header size and where its data directories start, by format.
inline size_t optionalSize(bool plus) { return plus ? 112 + 16 * 8 : 96 + 16 * 8; }
inline size_t directories(bool plus) { return OPTIONAL_HEADER + (plus ? 112 : 96); }
// The security directory entry (index 4): file offset u32, size u32.
inline size_t securityEntry(bool plus) { return directories(plus) + 4 * 8; }

inline void put(std::vector<uint8_t>* b, size_t at, uint64_t v, size_t width) {
  storeLE(b->data() + at, v, width);
}

}  // namespace pe

// HEADERS_SIZE bytes of headers of a console program for i386 (PE32) or x86-64 (PE32+).
inline std::vector<uint8_t> minimalPe(bool plus = false) {
  std::vector<uint8_t> b(pe::HEADERS_SIZE, 0);
  b[0] = 'M';  // DOS header: e_magic "MZ"
  b[1] = 'Z';
  pe::put(&b, 0x3C, pe::NEW_HEADER, 4);  // e_lfanew
  b[pe::NEW_HEADER] = 'P';               // signature "PE\0\0"
  b[pe::NEW_HEADER + 1] = 'E';
  const size_t f = pe::FILE_HEADER, o = pe::OPTIONAL_HEADER;
  pe::put(&b, f + 0, plus ? 0x8664 : 0x14C, 2);    // Machine
  pe::put(&b, f + 2, 0, 2);                        // NumberOfSections
  pe::put(&b, f + 16, pe::optionalSize(plus), 2);  // SizeOfOptionalHeader
  pe::put(&b, f + 18, plus ? 0x0022 : 0x0102, 2);  // Characteristics: executable
  pe::put(&b, o + 0, plus ? 0x20B : 0x10B, 2);     // Magic: PE32+ or PE32
  if (plus) {
    pe::put(&b, o + 24, 0x140000000, 8);  // ImageBase
  } else {
    pe::put(&b, o + 28, 0x400000, 4);  // ImageBase
  }
  pe::put(&b, o + 32, 0x1000, 4);                 // SectionAlignment
  pe::put(&b, o + 36, 0x200, 4);                  // FileAlignment
  pe::put(&b, o + 40, 6, 2);                      // MajorOperatingSystemVersion
  pe::put(&b, o + 48, 6, 2);                      // MajorSubsystemVersion
  pe::put(&b, o + 56, 0x1000, 4);                 // SizeOfImage
  pe::put(&b, o + 60, pe::HEADERS_SIZE, 4);       // SizeOfHeaders
  pe::put(&b, o + 68, 3, 2);                      // Subsystem: console
  pe::put(&b, pe::directories(plus) - 4, 16, 4);  // NumberOfRvaAndSizes
  return b;
}

// What a signing tool does last: zeros up to a multiple of 8, one certificate entry
// (WIN_CERTIFICATE: dwLength, wRevision 0x0200, wCertificateType 2 = PKCS#7 SignedData, the
// certificate, zeros up to a multiple of 8) and the security directory set to it.
inline std::vector<uint8_t> appendCertificateTable(std::vector<uint8_t> program,
                                                   const std::vector<uint8_t>& certificate,
                                                   bool plus = false) {
  program.resize((program.size() + 7) / 8 * 8, 0);
  const size_t table = program.size();
  const size_t entry = 8 + certificate.size();
  program.resize(table + 8, 0);
  pe::put(&program, table, entry, 4);
  pe::put(&program, table + 4, 0x0200, 2);
  pe::put(&program, table + 6, 0x0002, 2);
  program.insert(program.end(), certificate.begin(), certificate.end());
  program.resize((program.size() + 7) / 8 * 8, 0);
  pe::put(&program, pe::securityEntry(plus), table, 4);
  pe::put(&program, pe::securityEntry(plus) + 4, program.size() - table, 4);
  return program;
}

}  // namespace selfpatch::test
