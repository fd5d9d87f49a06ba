// The applier of the benchmark: applies a patch program's patch to a target through the
// library, with the resume journal kept with or without syncs, or not at all (the options' explicit
// no-journal choice), so that bench/apply_bench.sh can measure
// each side by side. The shipped program takes no options and always keeps it with syncs.
//
// usage: bench_apply --syncs|--no-syncs|--no-journal PATCH_PROGRAM TARGET
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/patch_applier.h"

int main(int argc, char** argv) {
  const char* mode = argc == 4 ? argv[1] : "";
  const bool syncs = std::strcmp(mode, "--syncs") == 0;
  const bool none = std::strcmp(mode, "--no-journal") == 0;
  if (!syncs && !none && std::strcmp(mode, "--no-syncs") != 0) {
    std::fprintf(stderr,
                 "usage: bench_apply --syncs|--no-syncs|--no-journal PATCH_PROGRAM TARGET\n");
    return 2;
  }
  selfpatch::PatchApplier applier;
  applier.setPatchPath(argv[2]);
  applier.setTargetPath(argv[3]);
  selfpatch::ResumeOptions options = selfpatch::resumeOptions(syncs);
  options.keepJournal = !none;
  applier.setResumeOptions(options);
  const bool ok = applier.run();
  for (const selfpatch::Message& m : applier.messages()) std::fwrite(m.data(), 1, m.size(), stdout);
  return ok ? 0 : 1;
}
