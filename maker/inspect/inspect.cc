#include "maker/inspect/inspect.h"

#include <algorithm>
#include <memory>

#include "engine/format/patch_format.h"
#include "engine/format/target_model.h"
#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/patch/extension_reader.h"
#include "engine/patch/hashing_file.h"
#include "engine/patch/patch_reader.h"
#include "maker/printf_string.h"

namespace selfpatch {

namespace {

// Why locatePatch failed on a file, for people: DAMAGED is always about a compressed
// program's container.
const char* containerProblem(LocateStatus s) {
  switch (s) {
    case LocateStatus::DAMAGED:
      return "damaged compressed patch: the container does not hold together";
    case LocateStatus::OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "read failed";
  }
}

// What is wrong with a command the target model refuses, in the words of the report.
std::string refusal(const Command& cmd, int64_t position, bool positionKnown) {
  switch (cmd.opcode) {
    case CMD_CHECK:
      return cmd.checkOffset() < 0 ? "Check offset out of range"
                                   : "Check region reaches past 2^63 - 1";
    case CMD_MOVE:
      return cmd.moveSource() < 0 || cmd.moveDestination() < 0 ? "Move offset out of range"
                                                               : "Move reaches past 2^63 - 1";
    case CMD_FILL:
      return cmd.fillOffset() < 0 ? "Fill offset out of range" : "Fill reaches past 2^63 - 1";
    case CMD_RESIZE:
      return "Resize length out of range";
    case CMD_DIFF:
      if (cmd.moveSource() < 0 || cmd.moveDestination() < 0) return "Diff offset out of range";
      if (cmd.moveSource() == cmd.moveDestination()) return "Diff onto its own source";
      if (cmd.moveLength() > DIFF_LENGTH_MAX) return "Diff longer than 1 MiB";
      return "Diff reaches past 2^63 - 1";
    default:
      break;
  }
  if (!cmd.form.relative) {
    return cmd.writeOffset < 0 ? "Write offset out of range" : "Write reaches past 2^63 - 1";
  }
  if (cmd.writeOffset < 0 && (!positionKnown || cmd.writeOffset < -position)) {
    return "relative Write before byte 0";
  }
  return "relative Write reaches past 2^63 - 1";
}

// A failed read of a compressed program's raw patch may be a frame that fails its checks.
std::string readProblem(File& file) {
  return containerProblem(containerDamaged(file) ? LocateStatus::DAMAGED
                                                 : LocateStatus::READ_FAILED);
}

}  // namespace

bool inspectPatch(const char* path, const CommandSink& each, InspectReport* r) {
  *r = InspectReport();
  SystemError unused;
  std::unique_ptr<File> file = platformEnv().open(path, "rb", &unused);
  if (!file) {
    r->problem = "cannot open the file";
    return false;
  }
  // The signature is read from the file itself, before a compressed program's view of the raw
  // patch takes its place.
  if (!file->length(&r->fileSize) || !readSignature(*file, r->fileSize, &r->signature)) {
    r->problem = "read failed";
    return false;
  }
  // A compressed program is inspected through the raw patch its container holds.
  PatchLocation where;
  PatchHeader header;
  const LocateStatus located = locatePatch(&file, &where, &header, &r->container);
  if (located != LocateStatus::LOCATED) {
    r->problem = containerProblem(located);
    return false;
  }
  r->patchLength = where.length;
  if (!where.found || where.length < MIN_PATCH_LENGTH || header.magic != PATCH_MAGIC) {
    r->problem = where.found ? "not a patch: no patch header where the footer points"
                             : "not a patch: the footer points outside the file";
    return false;
  }
  r->patchStart = where.start;
  // The applier is read from the file itself: a compressed program's view holds the raw patch.
  r->imageLength = r->container.compressed ? r->container.start : where.start;
  if (r->imageLength > 0) {
    SystemError unused;
    std::unique_ptr<File> image = platformEnv().open(path, "rb", &unused);
    if (!image || !findApplierMarkIn(*image, r->imageLength, &r->applier)) {
      r->applier = ApplierMark();
    }
  }
  r->major = header.major;
  r->minor = header.minor;
  r->revision = header.revision;
  if (!versionAccepted(packedVersion(header))) {
    r->problem = printfString("unsupported version %u.%u.%u", unsigned(header.major),
                              unsigned(header.minor), unsigned(header.revision));
    return false;
  }

  // The block is read before the body, as the applier reads it: a damaged one refuses the patch
  // whatever its commands are.
  switch (readExtensionBlock(*file, where, &r->block)) {
    case ExtensionStatus::FOUND:
      r->hasBlock = true;
      break;
    case ExtensionStatus::DAMAGED:
      r->problem = "damaged patch: the extension block does not hold together";
      return false;
    case ExtensionStatus::READ_FAILED:
      r->problem = readProblem(*file);
      return false;
    case ExtensionStatus::NONE:
      break;
  }
  // With the block, the one pass over the body also takes the patch digest: header and commands
  // are hashed as they are read. The checks of a compressed view are asked of the view itself.
  File* content = file.get();
  File* readThrough = content;
  std::unique_ptr<HashingFile> hashing;
  if (r->hasBlock) {
    hashing = std::make_unique<HashingFile>(*content, *content, where.start, r->block.start);
    readThrough = hashing.get();
    IoFailure failure = IoFailure::NONE;
    if (!hashing->readUpTo(where.bodyStart, &failure)) {
      r->problem = readProblem(*content);
      return false;
    }
  }
  PatchReader reader(*readThrough, where);
  if (!reader.rewind()) {
    r->problem = readProblem(*content);
    return false;
  }
  // The applier's own model of the commands, run from an empty target: the length it ends with
  // is the least the patch leaves. Where the head Checks leave the position depends on the
  // target (unless there are none: then it is 0), so until a command sets it, relative Writes
  // are counted from that unknown start in `drift` and only what fails for every target is
  // called damaged.
  TargetModel model;
  bool head = true, known = false;
  int64_t drift = 0;
  auto damaged = [&](int64_t at, const std::string& why) {
    r->problem = "damaged patch: " + why;
    r->problemAt = at;
    return false;
  };
  for (;;) {
    Command cmd;
    if (!reader.next(&cmd, nullptr)) {
      switch (reader.status()) {
        case PatchReader::Status::UNKNOWN_OPCODE:
          return damaged(cmd.at, printfString("unknown command %02X", unsigned(cmd.opcode)));
        case PatchReader::Status::READ_FAILED:
          r->problem = readProblem(*content);
          return false;
        default:
          return damaged(cmd.at, cmd.at >= where.bodyEnd ? "the body ends before End"
                                                         : "the command is cut short");
      }
    }
    InspectedCommand ic;
    ic.at = cmd.at;
    ic.opcode = cmd.opcode;
    if (cmd.opcode == CMD_END) {
      ++r->kinds[CMD_END];
      r->endAt = cmd.at;
      if (each) each(ic);
      break;
    }
    if (cmd.opcode != CMD_CHECK && head) {
      head = false;
      known = r->headChecks.empty();
    }
    int64_t writeAt = 0;
    if (cmd.isWrite() && cmd.form.relative && !known) {
      // The model cannot step without the start; what it would refuse for every start is an
      // end past 2^63 - 1 even from byte 0.
      int64_t end = 0;
      if (__builtin_add_overflow(drift, cmd.writeOffset, &writeAt) ||
          __builtin_add_overflow(writeAt, int64_t(cmd.count), &end)) {
        return damaged(cmd.at, refusal(cmd, 0, false));
      }
      drift = end;
      ic.positionKnown = false;
    } else {
      const bool wasKnown = known;
      if (!model.step(cmd, &writeAt)) {
        return damaged(cmd.at, refusal(cmd, model.position, wasKnown));
      }
      r->peakLength = std::max(r->peakLength, model.length);
    }
    switch (cmd.opcode) {
      case CMD_CHECK:
        ic.a = cmd.checkOffset();
        ic.b = cmd.checkLength();
        if (head) {
          r->headChecks.push_back(ic);
          r->headDigests.push_back(cmd.digest);
        }
        break;
      case CMD_MOVE:
      case CMD_DIFF:
        ic.a = cmd.moveSource();
        ic.b = cmd.moveDestination();
        ic.c = cmd.moveLength();
        if (cmd.copiesBytes()) {
          (cmd.opcode == CMD_DIFF ? r->diffBytes : r->movedBytes) += uint64_t(cmd.moveLength());
          known = true;
        }
        break;
      case CMD_FILL:
        ic.a = cmd.fillOffset();
        ic.b = cmd.fillLength();
        ic.value = cmd.value;
        if (cmd.fillLength() > 0) r->filledBytes += uint64_t(cmd.fillLength());
        known = true;
        break;
      case CMD_RESIZE:
        ic.a = cmd.newLength();
        r->targetLengthExact = true;
        break;
      default:  // Write
        ic.a = writeAt;
        ic.b = cmd.count;
        ++r->writes[cmd.opcode - CMD_WRITE_FIRST];
        r->literalBytes += cmd.count;
        if (ic.positionKnown) known = true;
        break;
    }
    if (cmd.opcode <= CMD_DIFF) ++r->kinds[cmd.opcode];
    if (each) each(ic);
  }
  r->targetLength = model.length;
  if (r->hasBlock) {
    if (r->endAt + 1 != r->block.start) {
      return damaged(r->endAt, "End is not right before the extension block");
    }
    Digest digest{};
    IoFailure failure = IoFailure::NONE;
    if (!hashing->finish(&digest, &failure)) {
      r->problem = readProblem(*content);
      return false;
    }
    if (digest != r->block.patchDigest) {
      r->problem = "damaged patch: its digest differs from the one in the extension block";
      return false;
    }
  }
  // A compressed program: the frames past End must hold too.
  if (!checkUnreadFrames(*content)) {
    r->problem = readProblem(*content);
    return false;
  }
  return true;
}

}  // namespace selfpatch
