// The one hasher of a range of a File: the head Check regions, the predicted bytes of a region
// and the patch digest all feed SHA-256 from a file through it.
//
// Every caller has measured the file before it hashes, so a file that ends inside the range is
// never hashed short without the caller knowing: it is a READ failure, unless the caller asks to
// be told (whole), for whom a region that is not all there is an answer (it does not match).
#pragma once

#include <cstdint>

#include "engine/format/digest.h"
#include "engine/io/file.h"

namespace selfpatch {

// Feeds [offset, offset + length) of file to hash, in pieces of at most CHUNK_SIZE through one
// buffer of min(length, CHUNK_SIZE) bytes (at least one). When the file ends inside the range:
// with whole, *whole is false and the call succeeds, hash holding the bytes there were; without
// (null), the call fails with READ. False on a failed read (*failure READ) or when the buffer
// cannot be had (OUT_OF_MEMORY); hash then holds part of the range and is of no further use.
bool hashFileRange(File& file, int64_t offset, int64_t length, Sha256& hash, bool* whole,
                   IoFailure* failure);

}  // namespace selfpatch
