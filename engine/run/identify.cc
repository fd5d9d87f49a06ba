// The patch's block and digest, and the early validating pass beside the digest.
#include "engine/run/identify.h"

#include "engine/format/digest.h"
#include "engine/io/env.h"
#include "engine/patch/extension_reader.h"
#include "engine/patch/hashing_file.h"
#include "engine/patch/patch_reader.h"
#include "engine/verify/file_pieces.h"
#include "engine/verify/range_hash.h"

namespace selfpatch {
namespace {

// The patch digest, computed on a thread of its own or on the calling one.
struct PatchDigest {
  File* file;
  int64_t start, length;
  Digest digest{};
  bool hashed = false;
  IoFailure failure = IoFailure::NONE;
};

void hashPatch(void* arg) {
  PatchDigest& d = *static_cast<PatchDigest*>(arg);
  Sha256 hash;
  d.hashed = hashFileRange(*d.file, d.start, d.length, hash, nullptr, &d.failure);
  if (d.hashed) d.digest = hash.finish();
}

// The validating pass, early, through `patch`: for the target the run finds if it is the old
// file, which the head Checks leave after the bytes read for the first one (that one must not
// match the old file yet).
void surveyEarly(File& patch, const RunFiles& files, const MovePolicy& policy, Identity* id) {
  id->earlyStart = TargetModel{0, id->block.oldFile.length};
  PatchReader first(patch, files.where);
  Command cmd;
  const bool read = first.rewind() && first.nextOpcode(&cmd.opcode) &&
                    (cmd.opcode != CMD_CHECK || first.checkOperands(&cmd));
  if (read && cmd.opcode == CMD_CHECK) {
    id->earlyStart.position = startAfterCheck(cmd, id->earlyStart.length);
  }
  // A body cut short there is the pass's to find; a failed read fails the run like the pass's.
  const bool readFailed = !read && (first.status() == PatchReader::Status::READ_FAILED ||
                                    first.status() == PatchReader::Status::OUT_OF_MEMORY);
  id->earlyStatus = readFailed
                        ? Status(files.readerFailed(first, cmd))
                        : survey(patch, files, id->earlyStart, &id->block, policy, &id->early);
  id->surveyed = true;
}

// The compressed program's digest and early pass in one reading of the body.
void hashWhileSurveying(const RunFiles& files, const MovePolicy& policy, PatchDigest* d,
                        Identity* id) {
  HashingFile hashing(*files.patch, *d->file, d->start, d->start + d->length);
  // The header first: the pass starts at the body.
  if (hashing.readUpTo(files.where.bodyStart, &d->failure)) {
    surveyEarly(hashing, files, policy, id);
    d->hashed = hashing.finish(&d->digest, &d->failure);
  }
}

}  // namespace

Status identify(RunFiles& files, bool compressed, const MovePolicy& policy, Identity* id) {
  switch (readExtensionBlock(*files.patch, files.where, &id->block)) {
    case ExtensionStatus::NONE:
      return Status();
    case ExtensionStatus::DAMAGED:
      return damagedPatch();
    case ExtensionStatus::READ_FAILED:
      return files.patchFailed(IoFailure::READ);
    case ExtensionStatus::FOUND:
      break;
  }
  id->hasBlock = true;
  // With the block, checking also reads the whole old file.
  files.progress(ProgressPhase::CHECKING, files.bodyLength() + id->block.oldFile.length);
  // Hashed through the file itself, which the progress does not count: its bytes are the
  // body's, which the validating pass counts.
  PatchDigest digest{files.content.get(), files.where.start, id->block.start - files.where.start};
  // A plain patch file can be read from two threads at once (file.h), a compressed view
  // cannot: there the digest is taken of the bytes the validating pass reads, so that the
  // frames are decoded once for both.
  // Without a thread the digest is taken beside the pass, as for a compressed program.
  SystemError error;
  Thread* thread = compressed ? nullptr : files.env->startThread(hashPatch, &digest, &error);
  if (thread) {
    try {
      surveyEarly(*files.patch, files, policy, id);
    } catch (...) {  // out of memory: the thread uses digest, on this stack, until it returns
      files.env->joinThread(thread);
      throw;
    }
    files.env->joinThread(thread);
  } else {
    hashWhileSurveying(files, policy, &digest, id);
  }
  if (!digest.hashed) return files.patchFailed(digest.failure);
  if (digest.digest != id->block.patchDigest) return damagedPatch();
  return Status();
}

}  // namespace selfpatch
