// What the maker puts in a patch's extension block: the old and the new file described whole, by
// pieces that tile them, so that the applier can refuse any other file untouched and prove its
// result. The block's bytes themselves are encoded by the engine (engine/format/extension_block.h).
#pragma once

#include <cstdint>
#include <string>

#include "engine/format/extension_block.h"

namespace selfpatch {

struct PatchExtension {
  FilePieces oldFile;
  FilePieces newFile;
};

// The piece size for a file of `length` bytes: enough pieces for the applier's hashing threads
// to share (16), whole MiB, from 1 MiB to 256 MiB.
int64_t choosePieceSize(int64_t length);

// Describes the file at path, which must be `length` bytes long, hashing its pieces on several
// threads. False with a message naming the file in *error.
bool describeFile(const char* path, int64_t length, FilePieces* out, std::string* error);

// Both files of a patch. False as describeFile.
bool describeFiles(const char* oldPath, int64_t oldLength, const char* newPath, int64_t newLength,
                   PatchExtension* out, std::string* error);

}  // namespace selfpatch
