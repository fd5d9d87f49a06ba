// The program: applies the patch appended to its own executable to the file named by its one
// argument, shows the outcome and exits 0 (applied or already patched) or 1. On a console it
// also shows its progress, and how to use it when started without the file.
#include <cstdio>
#include <string>

#include "app/platform.h"
#include "app/progress_line.h"
#include "engine/patch_applier.h"

namespace {

void printUsage() {
  const std::string& self = selfpatch::ownExecutablePath();
  const size_t slash = self.rfind('/');
  const std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
  std::fprintf(stderr,
               "To patch a file, drop it onto this program, or run it with the file's path:\n"
               "    %s FILE\n",
               name.empty() ? "selfpatch" : name.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool console = selfpatch::stderrIsConsole();
  if (argc != 2) {
    if (console) printUsage();
    selfpatch::showOutcome(false);
    return 1;
  }
  bool ok;
  selfpatch::ProgressLine line;
  {
    selfpatch::PatchApplier applier;
    applier.setTargetPath(argv[1]);
    applier.setPatchPath(selfpatch::ownExecutablePath().c_str());
    if (console) applier.setProgress(&line);
    ok = applier.run();
  }
  line.clear();
  selfpatch::showOutcome(ok);
  return ok ? 0 : 1;
}
