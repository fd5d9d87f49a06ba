// What the failed calls on a run's files come to, as failures for the door to word.
#include "engine/run/run_files.h"

#include "engine/patch/compressed_patch.h"

namespace selfpatch {

Failure RunFiles::targetFailed(IoFailure failure) {
  using Kind = Failure::Kind;
  if (failure == IoFailure::OUT_OF_MEMORY)
    return Failure::of(Kind::OUT_OF_MEMORY, FileRole::TARGET);
  if (failure == IoFailure::WRITE) return Failure::of(Kind::WRITE, FileRole::TARGET);
  return Failure::of(Kind::READ, FileRole::TARGET);
}

Failure RunFiles::patchFailed(IoFailure failure) const {
  using Kind = Failure::Kind;
  // A compressed program whose frame fails its checks is damaged, not unreadable.
  if (patch && containerDamaged(*content)) return damagedPatch();
  if (failure == IoFailure::OUT_OF_MEMORY) return Failure::of(Kind::OUT_OF_MEMORY);
  return Failure::of(Kind::READ);
}

Failure RunFiles::readerFailed(const PatchReader& reader, const Command& cmd) const {
  switch (reader.status()) {
    case PatchReader::Status::UNKNOWN_OPCODE: {
      Failure f = Failure::of(Failure::Kind::UNKNOWN_COMMAND);
      f.opcode = cmd.opcode;
      return f;
    }
    case PatchReader::Status::READ_FAILED:
      return patchFailed(IoFailure::READ);
    case PatchReader::Status::OUT_OF_MEMORY:
      return patchFailed(IoFailure::OUT_OF_MEMORY);
    default:
      return damagedPatch();
  }
}

}  // namespace selfpatch
