// What the maker knows of Authenticode signatures: the padding that lets a Windows patch
// program be signed without the signing tool padding after the patch, and who signed a
// program, read from its certificate table for `inspect` (inspect_format.cc prints it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/io/file.h"

namespace selfpatch {

// Signing tools pad the file to a multiple of this before they append the certificate table.
constexpr size_t SIGNING_ALIGNMENT = 8;

// Zero bytes to put between the applier and the patch so that the whole program is a multiple
// of SIGNING_ALIGNMENT long: a signing tool then adds no padding after the patch, and the
// applier finds the footer right where the certificate table begins.
inline size_t signingPadding(uint64_t applierLength, uint64_t patchLength) {
  return size_t((SIGNING_ALIGNMENT - (applierLength + patchLength) % SIGNING_ALIGNMENT) %
                SIGNING_ALIGNMENT);
}

struct SignatureInfo {
  bool present = false;  // a certificate table at the end of the file, as the applier sees it
  int64_t tableOffset = 0, tableSize = 0;
  // The subject of the certificate that signed, as the table names it; empty when the table's
  // first certificate cannot be read as PKCS#7 SignedData or names no signer it carries.
  // Nothing here checks the signature: `osslsigncode verify` does.
  std::string signer;
};

// Reads the signature of file, length bytes long; a file without a table at its end (or whose
// headers cannot be read) leaves present false. False when the table's first certificate cannot
// be read; *info then says where the table is, with no signer.
bool readSignature(File& file, int64_t length, SignatureInfo* info);

}  // namespace selfpatch
