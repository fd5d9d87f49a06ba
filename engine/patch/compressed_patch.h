// Reads the patch of a compressed patch program (engine/format/container_format.h) as if it were a
// plain patch file: a File presents the raw patch the container holds, decoding a frame at a
// time and checking each one.
//
// locatePatch (engine/patch/patch_reader.h) opens every patch file through openPatchContent, at the
// end it found before any signature; a file that does not end with the container's trailer
// there is left as it is, to be read as a plain patch.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/io/file.h"

namespace selfpatch {

// What the end of a patch file holds.
struct PatchContainer {
  bool compressed = false;
  int64_t carrierLength = 0;  // bytes of the patch file up to where its content ends
  // Compressed only: where the first frame starts in the patch file, and the trailer's fields.
  int64_t start = 0;
  int layout = 0;          // 1: one stream in frames of frameSize; 2: streams apart
  uint64_t frameSize = 0;  // raw bytes of the largest frame (layout 1: of every frame but the last)
  uint64_t frames = 0;
  uint64_t compressedLength = 0;  // the frames' bytes
  uint64_t rawLength = 0;         // the raw patch's bytes
  // Bytes from the first frame to the end of the trailer: what the container adds to the image.
  uint64_t containerLength() const;
  size_t indexEntrySize() const;
};

enum class ContainerStatus {
  PLAIN,       // no container: *patch is unchanged
  COMPRESSED,  // *patch now reads the raw patch
  DAMAGED,     // the trailer is there but the container does not hold together
  READ_FAILED,
  OUT_OF_MEMORY,
};

// Looks at the end of *patch (its length, or `end` when that is not negative: where the file's
// content ends, before anything appended to it later). When the container's trailer is there
// and it and the index hold together, replaces *patch by a File that presents the raw patch
// (offsets 0 to rawLength; reads only, from one thread at a time) and owns the original. On every
// other result *patch is left as it was, and *info says what was learned.
//
// Each frame is decoded, its zstd content checksum and its length checked, when a read first
// reaches it: a read that fails because a frame does not hold makes containerDamaged true.
// Before the first change to the target, checkUnreadFrames decodes the frames no read has
// reached, so that every byte of the container has been checked by then.
ContainerStatus openPatchContent(std::unique_ptr<File>* patch, PatchContainer* info,
                                 int64_t end = -1);

// Decodes the frames of a compressed view that no read has reached yet; true at once for any
// other File. False when a frame does not hold (containerDamaged then says so) or a read fails.
bool checkUnreadFrames(File& patch);

// For a compressed view of layout 2, a second view of the same raw patch that decodes only the
// commands and their operands (every other byte reads as zero, the offsets are the same), for a
// reader that looks at the commands ahead of the apply's without decoding the frames' data a
// second time; it reads the view's carrier and must be closed before the view. nullptr for any
// other File, which such a reader reads itself, and when its buffers cannot be had (*noMemory).
std::unique_ptr<File> openCommandsView(File& patch, bool* noMemory);

// How far a second reader of patch may read while another reads at `at` without making that
// one's next read decode its frame again: for a compressed view the end of the frames it keeps
// beside the one holding `at`, for any other File no limit (INT64_MAX).
int64_t sharedReadEnd(File& patch, int64_t at);

// Whether a read of patch failed because a frame of its container does not hold together.
bool containerDamaged(File& patch);

}  // namespace selfpatch
