/*
 * Settles whether a patch may be written, and with which applier, before its bytes are produced.
 * admitPatchOutput drives the other checks: it picks the platform, has findApplierFor fill in the
 * applier's path, adds that path to the inputs, tests the destination, and has loadApplierFor read
 * the bytes last. The path has to come first because the output must not overwrite the applier
 * either. ApplierChoice carries the state between the two applier steps, and the functions that
 * refuse print the reason themselves, so a caller only passes the result on.
 */
#include "maker/cli/output_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "app/platform.h"

namespace selfpatch {

namespace {

// The input that is the file st describes, or null.
const ReadFile* sameFile(const struct stat& st, const std::vector<ReadFile>& inputs) {
  for (const ReadFile& in : inputs) {
    struct stat other;
    // stat follows links, so a symbolic or hard link to an input matches too; an input that cannot
    // be examined matches nothing.
    if (stat(in.path.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      return &in;
    }
  }
  return nullptr;
}

std::string sameFileReason(const ReadFile& in) {
  return "it is the same file as " + in.role + " (" + in.path + ")";
}

}  // namespace

bool findApplierFor(const std::string& named, ApplierPlatform platform, ApplierChoice* choice) {
  choice->path = named;
  // Empty means the user named the applier; loadApplierFor relies on this to tell the two cases
  // apart.
  choice->chosen.clear();
  if (!named.empty()) return true;
  ApplierSearch search = findApplier(platform, ownExecutablePath());
  if (search.found.empty()) {
    std::fprintf(stderr, "patchmaker: %s\n", applierMissingMessage(platform, search).c_str());
    return false;
  }
  choice->path = search.found;
  choice->chosen = std::string(" (the ") + platformName(platform) + " applier)";
  return true;
}

bool loadApplierFor(ApplierPlatform platform, ApplierChoice* choice) {
  ApplierMark mark;
  std::string error;
  if (!loadApplier(choice->path, &choice->bytes, &mark, &error)) {
    std::fprintf(stderr, "patchmaker: %s; nothing written\n", error.c_str());
    return false;
  }
  // A named applier skips this comparison, so --applier can supply one whose mark differs from the
  // platform asked for.
  if (!choice->chosen.empty() && mark.platform != markPlatform(platform)) {
    std::fprintf(stderr,
                 "patchmaker: %s is the %s applier, not the %s one: name the %s one with "
                 "--applier; nothing written\n",
                 choice->path.c_str(), mark.platform.c_str(), markPlatform(platform),
                 markPlatform(platform));
    return false;
  }
  return true;
}

void refuseOutput(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "patchmaker: refusing to write %s: %s; nothing written\n", what.c_str(),
               why.c_str());
}

bool outputAllowed(const std::string& out, const std::vector<ReadFile>& inputs, bool force) {
  struct stat st;
  // lstat counts a dangling link as existing, where stat would fail; such a link skips the block
  // below and still needs force.
  if (lstat(out.c_str(), &st) != 0) return true;
  // A link is judged by the file it leads to (a dangling one by itself).
  if (stat(out.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      refuseOutput(out, "it is a folder");
      return false;
    }
    // Tested before force is looked at, so -f cannot make the command overwrite a file it reads.
    if (const ReadFile* in = sameFile(st, inputs)) {
      refuseOutput(out, sameFileReason(*in));
      return false;
    }
  }
  if (!force) {
    refuseOutput(out, "it exists; pass -f (--force) to replace it");
    return false;
  }
  return true;
}

bool standardOutputAllowed(const std::vector<ReadFile>& inputs) {
  if (isatty(STDOUT_FILENO)) {
    refuseOutput("the patch to standard output",
                 "it is a terminal; redirect it to a file or a pipe, or name a file with -o");
    return false;
  }
  struct stat st;
  // The shell opened this file and its name is unknown here, so the descriptor itself is compared
  // with the inputs.
  if (fstat(STDOUT_FILENO, &st) == 0) {
    if (const ReadFile* in = sameFile(st, inputs)) {
      refuseOutput("to standard output", sameFileReason(*in));
      return false;
    }
  }
  return true;
}

int admitPatchOutput(const std::string& out, bool raw, bool force, const std::string& applierNamed,
                     const std::string& platformName, std::vector<ReadFile> inputs,
                     ApplierChoice* applier) {
  // Any name other than "linux" selects Windows.
  const ApplierPlatform platform =
      platformName == "linux" ? ApplierPlatform::LINUX : ApplierPlatform::WINDOWS;
  const bool toStandardOutput = out == "-";
  if (toStandardOutput && !raw) {
    std::fprintf(stderr,
                 "patchmaker: -o - writes the raw patch to standard output and needs --raw: a "
                 "patch program is a file to run; nothing written\n");
    // 2 marks a wrong command line; the refusals below return 1.
    return 2;
  }
  if (!raw && !findApplierFor(applierNamed, platform, applier)) return 1;
  // inputs is a by-value copy, so the caller's list does not gain this entry.
  if (!raw) inputs.push_back({"the applier", applier->path});
  if (toStandardOutput ? !standardOutputAllowed(inputs) : !outputAllowed(out, inputs, force)) {
    return 1;
  }
  if (!raw && !loadApplierFor(platform, applier)) return 1;
  return 0;
}

void printCompressed(FILE* to, const std::string& out, int level, const CompressStats& packed) {
  std::fprintf(to,
               "%s: compressed at level %d to %" PRIu64 " bytes (%" PRIu64 " frames, %d workers)\n",
               out.c_str(), level, packed.containerLength, packed.frames, packed.workers);
  // With no raw bytes in either the command or the outside stream, the per-stream line is left
  // out.
  if (packed.streamRaw[STREAM_COMMANDS] + packed.streamRaw[STREAM_OUTSIDE] == 0) return;
  std::fprintf(to,
               "%s: streams, raw to coded: commands %" PRIu64 " to %" PRIu64 ", literals %" PRIu64
               " to %" PRIu64 ", differences %" PRIu64 " to %" PRIu64 ", outside %" PRIu64
               " to %" PRIu64 "\n",
               out.c_str(), packed.streamRaw[0], packed.streamCoded[0], packed.streamRaw[1],
               packed.streamCoded[1], packed.streamRaw[2], packed.streamCoded[2],
               packed.streamRaw[3], packed.streamCoded[3]);
}

}  // namespace selfpatch
