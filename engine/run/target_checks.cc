// The head Check regions of the target, before and after the apply, and the whole-file checks.
#include "engine/run/target_checks.h"

#include "engine/format/digest.h"
#include "engine/patch/patch_reader.h"
#include "engine/verify/file_pieces.h"
#include "engine/verify/range_hash.h"

namespace selfpatch {
namespace {

// Whether the target's bytes in a Check region have the record's digest; a region reaching
// past the end of the target cannot hold the patched content.
bool regionMatches(File& target, const Command& check, int64_t targetLength, bool* matches,
                   IoFailure* failure) {
  *matches = false;
  if (check.checkOffset() < 0 || check.checkLength() > targetLength ||
      check.checkOffset() > targetLength - check.checkLength())
    return true;
  Sha256 hash;
  bool whole = false;
  if (!hashFileRange(target, check.checkOffset(), check.checkLength(), hash, &whole, failure))
    return false;
  *matches = whole && hash.finish() == check.digest;
  return true;
}

}  // namespace

Result<HeadVerdict> compareHeadChecks(const RunFiles& files, int64_t length) {
  HeadVerdict verdict;
  verdict.start.length = length;
  PatchReader reader(*files.patch, files.where);
  Command cmd;
  if (!reader.rewind()) return files.patchFailed(IoFailure::READ);
  if (!reader.nextOpcode(&cmd.opcode)) return files.readerFailed(reader, cmd);
  if (cmd.opcode != CMD_CHECK) return verdict;
  while (cmd.opcode == CMD_CHECK) {
    if (!reader.checkOperands(&cmd)) return files.readerFailed(reader, cmd);
    bool matches = false;
    IoFailure failure = IoFailure::NONE;
    if (!regionMatches(*files.target, cmd, length, &matches, &failure)) {
      return RunFiles::targetFailed(failure);
    }
    // Also where a run that finds every head Check matching but is not patched starts.
    verdict.start.position = startAfterCheck(cmd, length);
    if (!matches) return verdict;
    if (!reader.nextOpcode(&cmd.opcode)) return files.readerFailed(reader, cmd);
  }
  verdict.allMatch = true;
  return verdict;
}

Result<bool> isWholeFile(File& target, const FilePieces& pieces, Env& env) {
  bool same = false;
  IoFailure failure = IoFailure::NONE;
  if (!fileMatches(target, pieces, &same, &failure, env)) return RunFiles::targetFailed(failure);
  return same;
}

Status checkResult(File& target, Env& env, const std::vector<Command>& checks, int64_t length,
                   const ExtensionBlock* block) {
  for (const Command& c : checks) {
    bool matches = false;
    IoFailure failure = IoFailure::NONE;
    if (!regionMatches(target, c, length, &matches, &failure)) {
      return RunFiles::targetFailed(failure);
    }
    if (!matches) return targetMismatch();
  }
  if (block) {
    Result<bool> same = isWholeFile(target, block->newFile, env);
    if (!same.ok()) return same.failure();
    if (!same.value()) return targetMismatch();
  }
  return Status();
}

}  // namespace selfpatch
