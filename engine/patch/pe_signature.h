// The Authenticode signature of a Windows program as far as finding its patch needs it: a
// bounds-checked reading of the PE headers and of the security directory (data directory entry
// 4), which names the certificate table that signing appends after everything else, the patch
// included. Every field is checked against the file before it is used, so no header, however
// made, leads to a read outside the file; whatever does not add up counts as "not signed".
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/io/file.h"

namespace selfpatch {

// Offsets into the PE headers that the reader uses.
constexpr size_t PE_DOS_HEADER_SIZE = 64;
constexpr size_t PE_NEW_HEADER_OFFSET = 0x3C;      // e_lfanew: where "PE\0\0" stands
constexpr size_t PE_COFF_HEADER_SIZE = 4 + 20;     // signature and file header
constexpr size_t PE_OPTIONAL_SIZE_FIELD = 4 + 16;  // SizeOfOptionalHeader, from the signature
constexpr uint16_t PE32_MAGIC = 0x10B;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr size_t PE_SECURITY_DIRECTORY = 4;
constexpr size_t PE_DIRECTORY_ENTRY_SIZE = 8;
// A certificate entry (WIN_CERTIFICATE): dwLength, wRevision, wCertificateType, then the
// certificate; entries start on 8-byte boundaries.
constexpr size_t PE_CERTIFICATE_HEADER_SIZE = 8;
constexpr int64_t PE_CERTIFICATE_ALIGNMENT = 8;

// Where the certificate table of a signed PE file lies.
struct CertificateTable {
  int64_t offset = 0;  // the end of the file as if it were not signed
  int64_t size = 0;
};

// Reads the headers of file, fileLength bytes long, without using its stream position. True
// with *table set when the file is a PE image whose security directory names a table that lies
// after the headers, starts with a certificate entry that fits in it, and ends exactly at the
// end of the file. False otherwise: not a PE image, a field out of bounds, no table, a table
// that does not end at the end of the file, or a read error; *table is then zeroed.
bool findCertificateTable(File& file, int64_t fileLength, CertificateTable* table);

// Where the patch of a patch program ends: fileLength, unless the program is signed (above).
// Then it is the table's offset when the patch's footer and header agree there, or a compressed
// program's container trailer ends there (patchmaker pads its Windows programs so that signing
// adds no padding), and otherwise the one end at most PE_CERTIFICATE_ALIGNMENT bytes before the
// table where they agree (a program made elsewhere, padded by the signing tool); with none or
// several such ends, the table's offset. False only
// on a read error, *end then undefined.
bool patchEndBeforeSignature(File& file, int64_t fileLength, int64_t* end);

}  // namespace selfpatch
