/*
 * Describes the old and new files by length, piece size and piece digests for the extension block,
 * stopping at the first file that fails.
 */
#include "maker/emit/extension_writer.h"

#include <algorithm>

#include "engine/io/env.h"
#include "engine/verify/file_pieces.h"

namespace selfpatch {

int64_t choosePieceSize(int64_t length) {
  constexpr int64_t MiB = int64_t(1) << 20;
  // Rounds a sixteenth of the length up to whole MiB: 100 MiB gives 6.25, so 7 MiB and 15 pieces.
  // An empty file gives 0, which the clamp raises to 1 MiB.
  const int64_t wanted = (length / 16 + MiB - 1) / MiB * MiB;
  return std::clamp(wanted, MiB, 256 * MiB);
}

bool describeFile(const char* path, int64_t length, FilePieces* out, std::string* error) {
  SystemError unused;
  std::unique_ptr<File> f = platformEnv().open(path, "rb", &unused);
  if (!f) {
    *error = std::string(path) + ": cannot open to hash it";
    return false;
  }
  // The description is filled in as the work goes on, so after a failure *out may be partly set
  // and must not be used.
  out->length = length;
  out->pieceSize = choosePieceSize(length);
  IoFailure failure = IoFailure::NONE;
  if (!hashPieces(*f, length, out->pieceSize, &out->digests, &failure)) {
    *error = std::string(path) + (failure == IoFailure::OUT_OF_MEMORY
                                      ? ": out of memory while hashing"
                                      : ": read failed while hashing (did it change?)");
    return false;
  }
  int64_t now = 0;
  // Hashing covers only the expected length, so a file that has grown would pass it; asking for
  // the length again afterwards catches that.
  if (!f->length(&now) || now != length) {
    *error = std::string(path) + ": changed while the patch was made";
    return false;
  }
  return true;
}

bool describeFiles(const char* oldPath, int64_t oldLength, const char* newPath, int64_t newLength,
                   PatchExtension* out, std::string* error) {
  return describeFile(oldPath, oldLength, &out->oldFile, error) &&
         describeFile(newPath, newLength, &out->newFile, error);
}

}  // namespace selfpatch
