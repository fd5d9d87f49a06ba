// Reads a patch (raw, or at the end of a patch program) and tells what it holds: which applier
// carries it, header, head Check records, how many commands of each kind and Write form, the
// bytes they carry, the target length they leave, and the extension block (the old and the new
// file it is for, and the digest it names the patch by); optionally every command with its
// resolved target position. The rules for positions and lengths are the applier's own
// (TargetModel), and the block is held to the applier's rules (its bytes, End right before it,
// the patch digest), so a patch the applier would call damaged is damaged here too. The
// formatting is in inspect_format.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/extension_block.h"
#include "engine/patch/compressed_patch.h"
#include "maker/emit/appliers.h"
#include "maker/emit/signing.h"

namespace selfpatch {

struct InspectedCommand {
  int64_t at = 0;  // offset of the opcode in the file
  uint8_t opcode = 0;
  int64_t a = 0, b = 0, c = 0;  // Check: offset, length; Move, Diff: source, destination, length;
                                // Fill: offset, length; Resize: length; Write: position, count
  bool positionKnown = true;    // Write: false when it is relative to a position set by the
                                // target (after the head Checks), then `a` is the offset from it
  uint8_t value = 0;
};

struct InspectReport {
  // Set when the file could be read as far as the header.
  int64_t fileSize = 0;
  int64_t patchStart = 0;
  uint64_t patchLength = 0;
  uint8_t major = 0, minor = 0, revision = 0;
  SignatureInfo signature;  // of a signed Windows program
  // A patch program's image: the bytes before its patch or container (0 for a raw patch), and
  // the applier mark found in them (an empty version when there is none).
  int64_t imageLength = 0;
  ApplierMark applier;
  // A compressed program's container; its patch is then read as the raw patch, and every
  // offset above and in the commands counts in the raw patch.
  PatchContainer container;

  std::vector<InspectedCommand> headChecks;
  std::vector<Digest> headDigests;
  uint64_t kinds[6] = {};  // End, Check, Move, Fill, Resize, Diff
  uint64_t writes[16] = {};
  uint64_t literalBytes = 0, movedBytes = 0, filledBytes = 0;
  uint64_t diffBytes = 0;  // copied by Diffs, each carrying as many differences
  // The target's length after the patch: exact when a Resize fixes it, else at least this.
  int64_t targetLength = 0;
  bool targetLengthExact = false;
  // The largest length the commands give the target on the way, from an empty one (the same
  // caveat as targetLength): what a copy of the old file may grow to while the patch runs.
  int64_t peakLength = 0;
  // Where End lies (the offset of its opcode; -1 until it is read): the commands are the bytes
  // from the body's start to just past it.
  int64_t endAt = -1;

  // The extension block, when the patch carries one; its patch digest has been checked once
  // the report is valid.
  bool hasBlock = false;
  ExtensionBlock block;

  // Empty when the patch reads well from header to End. Otherwise what is wrong and, for a
  // damaged body, the file offset where it goes wrong (-1 when it is not about one place).
  std::string problem;
  int64_t problemAt = -1;
};

using CommandSink = std::function<void(const InspectedCommand&)>;

// Reads the patch of `path`, handing every command to `each` (when set) as it is read, so that
// even millions of them take no memory. False when the file cannot be opened or read, or the
// patch is not supported or damaged; the report then says why in `problem` (with as much as was
// read, and `each` has seen the commands before the damage).
bool inspectPatch(const char* path, const CommandSink& each, InspectReport* report);

}  // namespace selfpatch
