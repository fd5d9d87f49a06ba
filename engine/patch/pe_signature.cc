#include "engine/patch/pe_signature.h"

#include <cstring>

#include "engine/format/container_format.h"
#include "engine/format/patch_format.h"

namespace selfpatch {

namespace {

enum class Probe { READ_FAILED, NONE, FOUND };

// Reads exactly n bytes at offset; NONE when the file holds fewer.
Probe readExactAt(File& file, int64_t offset, void* buf, size_t n) {
  size_t got = 0;
  if (!file.readAt(offset, buf, n, &got)) return Probe::READ_FAILED;
  return got == n ? Probe::FOUND : Probe::NONE;
}

Probe probeTable(File& file, int64_t fileLength, CertificateTable* table) {
  *table = CertificateTable{};
  if (fileLength < int64_t(PE_DOS_HEADER_SIZE)) return Probe::NONE;
  uint8_t dos[PE_DOS_HEADER_SIZE];
  Probe p = readExactAt(file, 0, dos, sizeof dos);
  if (p != Probe::FOUND) return p;
  if (dos[0] != 'M' || dos[1] != 'Z') return Probe::NONE;

  // The signature, the file header and the optional header up to the end of the security
  // directory's entry, read in one piece; the offsets of both optional header formats are
  // counted from the "PE\0\0" signature.
  const int64_t pe = int64_t(loadLE(dos + PE_NEW_HEADER_OFFSET, 4));
  constexpr size_t PE32_DIRECTORIES = 96, PE32_PLUS_DIRECTORIES = 112;  // in the optional header
  constexpr size_t SPAN = PE_COFF_HEADER_SIZE + PE32_PLUS_DIRECTORIES +
                          (PE_SECURITY_DIRECTORY + 1) * PE_DIRECTORY_ENTRY_SIZE;
  uint8_t h[SPAN] = {};
  if (pe < int64_t(PE_DOS_HEADER_SIZE) || pe > fileLength) return Probe::NONE;
  size_t got = 0;
  if (!file.readAt(pe, h, SPAN, &got)) return Probe::READ_FAILED;
  if (got < PE_COFF_HEADER_SIZE + 2 || std::memcmp(h, "PE\0\0", 4) != 0) return Probe::NONE;

  const size_t optionalSize = size_t(loadLE(h + PE_OPTIONAL_SIZE_FIELD, 2));
  const uint16_t magic = uint16_t(loadLE(h + PE_COFF_HEADER_SIZE, 2));
  size_t directories = 0;
  if (magic == PE32_MAGIC) {
    directories = PE32_DIRECTORIES;
  } else if (magic == PE32_PLUS_MAGIC) {
    directories = PE32_PLUS_DIRECTORIES;
  } else {
    return Probe::NONE;
  }
  // NumberOfRvaAndSizes is the last field before the directories.
  const size_t entryAt = directories + PE_SECURITY_DIRECTORY * PE_DIRECTORY_ENTRY_SIZE;
  const size_t entryEnd = entryAt + PE_DIRECTORY_ENTRY_SIZE;
  if (got < PE_COFF_HEADER_SIZE + entryEnd || optionalSize < entryEnd) return Probe::NONE;
  const uint8_t* opt = h + PE_COFF_HEADER_SIZE;
  if (loadLE(opt + directories - 4, 4) <= PE_SECURITY_DIRECTORY) return Probe::NONE;

  // Unlike the other directories, this one holds a file offset, not an address in memory.
  const int64_t offset = int64_t(loadLE(opt + entryAt, 4));
  const int64_t size = int64_t(loadLE(opt + entryAt + 4, 4));
  const int64_t headersEnd = pe + int64_t(PE_COFF_HEADER_SIZE) + int64_t(optionalSize);
  if (size < int64_t(PE_CERTIFICATE_HEADER_SIZE) || offset < headersEnd ||
      offset + size != fileLength) {
    return Probe::NONE;
  }
  uint8_t entry[PE_CERTIFICATE_HEADER_SIZE];
  p = readExactAt(file, offset, entry, sizeof entry);
  if (p != Probe::FOUND) return p;
  const int64_t entryLength = int64_t(loadLE(entry, 4));
  if (entryLength < int64_t(PE_CERTIFICATE_HEADER_SIZE) || entryLength > size) return Probe::NONE;
  table->offset = offset;
  table->size = size;
  return Probe::FOUND;
}

// Whether a patch ends at end: a compressed program's container, whose trailer ends with its
// magic (engine/patch/compressed_patch.cc checks the rest), or a plain patch, whose footer's L fits
// and whose header there has the magic and says L - 8. Neither can be mistaken for the signing
// tool's zero padding: the container's magic ends with a byte of 0x80.
Probe footerAgrees(File& file, int64_t end) {
  if (end < int64_t(MIN_PATCH_LENGTH)) return Probe::NONE;
  uint8_t footer[FOOTER_SIZE];
  static_assert(sizeof footer == sizeof CONTAINER_MAGIC, "the container's magic ends the file");
  Probe p = readExactAt(file, end - int64_t(FOOTER_SIZE), footer, sizeof footer);
  if (p != Probe::FOUND) return p;
  if (isContainerMagic(loadLE(footer, FOOTER_SIZE))) return Probe::FOUND;
  const uint64_t length = loadLE(footer, FOOTER_SIZE);
  if (length < MIN_PATCH_LENGTH || length > uint64_t(end)) return Probe::NONE;
  uint8_t bytes[HEADER_SIZE];
  p = readExactAt(file, end - int64_t(length), bytes, sizeof bytes);
  if (p != Probe::FOUND) return p;
  const PatchHeader header = decodeHeader(bytes);
  return header.magic == PATCH_MAGIC && header.lengthWithoutFooter == length - FOOTER_SIZE
             ? Probe::FOUND
             : Probe::NONE;
}

}  // namespace

bool findCertificateTable(File& file, int64_t fileLength, CertificateTable* table) {
  if (probeTable(file, fileLength, table) == Probe::FOUND) return true;
  *table = CertificateTable{};
  return false;
}

bool patchEndBeforeSignature(File& file, int64_t fileLength, int64_t* end) {
  *end = fileLength;
  CertificateTable table;
  Probe p = probeTable(file, fileLength, &table);
  if (p != Probe::FOUND) return p != Probe::READ_FAILED;
  *end = table.offset;
  p = footerAgrees(file, table.offset);
  if (p != Probe::NONE) return p == Probe::FOUND;
  // The signing tool padded a program that did not end on an 8-byte boundary: the padding's
  // zeros cannot be told from the footer's high bytes, so only an end where the footer and the
  // header agree will do, and only when it is the one such end.
  int64_t agreed = -1;
  int found = 0;
  for (int64_t back = 1; back <= PE_CERTIFICATE_ALIGNMENT; ++back) {
    p = footerAgrees(file, table.offset - back);
    if (p == Probe::READ_FAILED) return false;
    if (p == Probe::FOUND) {
      agreed = table.offset - back;
      ++found;
    }
  }
  if (found == 1) *end = agreed;
  return true;
}

}  // namespace selfpatch
