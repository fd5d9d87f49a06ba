// Finds the extension block of a located patch in the patch file and reads it: the block's
// bytes are parsed by engine/format/extension_block.h, this side knows where they lie and how a
// read of them fails.
#pragma once

#include "engine/format/extension_block.h"
#include "engine/io/file.h"
#include "engine/patch/patch_reader.h"

namespace selfpatch {

enum class ExtensionStatus {
  NONE,         // no magic before the footer: a patch without the block
  FOUND,        // *block holds it, every field checked
  DAMAGED,      // the magic is there but the block is not well formed
  READ_FAILED,  // the patch file could not be read
};

// Looks for the block of the patch at `where` (which must have been found) and parses it.
// Reads only the block and the one byte before it. *block is complete only for FOUND.
ExtensionStatus readExtensionBlock(File& patch, const PatchLocation& where, ExtensionBlock* block);

}  // namespace selfpatch
