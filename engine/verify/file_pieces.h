// Whole-file checks against the pieces of an extension block (engine/format/file_pieces.h): does
// the target match the old file before the first change, the new file after End (or when it
// looks patched already)?
//
// The pieces are hashed side by side on a few threads of the Env (engine/io/env.h), each reading
// through the one File's readAt (safe from several threads, see file.h) into its own buffer:
// memory stays at MAX_HASH_THREADS * HASH_BUFFER_SIZE whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/file_pieces.h"
#include "engine/io/env.h"
#include "engine/io/file.h"

namespace selfpatch {

constexpr unsigned MAX_HASH_THREADS = 8;
constexpr size_t HASH_BUFFER_SIZE = 256 * 1024;

// Whether file holds exactly the bytes `expected` describes: the same length and the same digest
// for every piece. Stops at the first piece that differs. False when the length cannot be had
// (*failure WRITE, as on the target), a read fails (READ) or no buffer can be had (OUT_OF_MEMORY);
// *matches is then false. Nothing is written. The threads are env's.
bool fileMatches(File& file, const FilePieces& expected, bool* matches, IoFailure* failure,
                 Env& env);

// The digests of the pieces of pieceSize (>= 1) that tile the first `length` bytes of file, as
// the maker writes them. False as fileMatches is, or when the file is shorter than length
// (READ); *digests is then unspecified. The maker, which has no seam, hashes on the platform's
// threads.
bool hashPieces(File& file, int64_t length, int64_t pieceSize, std::vector<Digest>* digests,
                IoFailure* failure, Env& env = platformEnv());

}  // namespace selfpatch
