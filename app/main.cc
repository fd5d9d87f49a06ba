// The program: applies the patch appended to its own executable to the file named by its one
// argument, shows the outcome and exits 0 (applied or already patched) or 1.
#include <cstdio>

#include "app/platform.h"
#include "engine/patch_applier.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    selfpatch::showOutcome(false);
    return 1;
  }
  bool ok;
  {
    selfpatch::PatchApplier applier;
    applier.setTargetPath(argv[1]);
    applier.setPatchPath(selfpatch::ownExecutablePath());
    ok = applier.run();
    // Standard output is in text mode and left to flush at exit: on a console each message is
    // shown before the outcome, redirected it is written out after.
    for (const selfpatch::Message& m : applier.messages()) fwrite(m.data(), 1, m.size(), stdout);
  }
  selfpatch::showOutcome(ok);
  return ok ? 0 : 1;
}
