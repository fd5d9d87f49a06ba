// Reads the patch of a compressed patch program (engine/container_format.h) as if it were a
// plain patch file: the container is checked whole when it is opened, and from then on a File
// presents the raw patch it holds, decoding one frame at a time.
//
// The applier and the maker's inspection open their patch file through openPatchContent; a file
// that does not end with the container's trailer is left as it is, to be read as a plain patch.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/file.h"

namespace selfpatch {

// What the end of a patch file holds.
struct PatchContainer {
  bool compressed = false;
  int64_t carrierLength = 0;  // bytes of the patch file up to where its content ends
  // Compressed only: where the first frame starts in the patch file, and the trailer's fields.
  int64_t start = 0;
  uint64_t frameSize = 0;
  uint64_t frames = 0;
  uint64_t compressedLength = 0;  // the frames' bytes
  uint64_t rawLength = 0;         // the raw patch's bytes
  // Bytes from the first frame to the end of the trailer: what the container adds to the image.
  uint64_t containerLength() const;
};

enum class ContainerStatus {
  PLAIN,       // no container: *patch is unchanged
  COMPRESSED,  // *patch now reads the raw patch, every frame decoded and its checksum matched
  DAMAGED,     // the trailer is there but the container does not hold together
  READ_FAILED,
  OUT_OF_MEMORY,
};

// Looks at the end of *patch (its length, or `end` when that is not negative: where the file's
// content ends, before anything appended to it later). When the container's trailer is there,
// decodes every frame and checks its zstd content checksum and its length; on success replaces
// *patch by a File that presents the raw patch (offsets 0 to rawLength; reads only) and owns the
// original. On every other result *patch is left as it was, and *info says what was learned.
ContainerStatus openPatchContent(std::unique_ptr<File>* patch, PatchContainer* info,
                                 int64_t end = -1);

}  // namespace selfpatch
