// The program: applies the patch appended to its own executable to the file named by its one
// argument, shows the outcome and exits 0 (applied or already patched) or 1. On a console it
// also shows its progress, and how to use it when started without the file.
#include <cstdio>
#include <cstring>

#include "app/applier_mark.h"
#include "app/platform.h"
#include "app/progress_line.h"
#include "engine/patch_applier.h"

namespace {

// Text with a path in it (the program's name included) goes through writeText, which shows it
// as the user's system does.
void put(FILE* stream, const char* text) { selfpatch::writeText(stream, text, std::strlen(text)); }

void printUsage() {
  const char* self = selfpatch::ownExecutablePath();
  const char* slash = std::strrchr(self, '/');
  const char* name = slash ? slash + 1 : self;
  put(stderr, "To patch a file, drop it onto this program, or run it with the file's path:\n    ");
  put(stderr, *name ? name : "selfpatch");
  put(stderr, " FILE\n");
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing here reads the mark; taking its address keeps the linker from dropping it.
  const char* volatile mark = selfpatch::APPLIER_MARK;
  (void)mark;
  selfpatch::programArguments(&argc, &argv);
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
    applier.setPatchPath(selfpatch::ownExecutablePath());
    if (console) applier.setProgress(&line);
    ok = applier.run();
    // The line shares the console with the messages and the outcome: it goes before either.
    line.clear();
    // Standard output is in text mode and left to flush at exit (writeText keeps both): on a
    // console each message is shown before the outcome, redirected it is written out after.
    for (const selfpatch::Message& m : applier.messages()) {
      selfpatch::writeText(stdout, m.data(), m.size());
    }
  }
  selfpatch::showOutcome(ok);
  return ok ? 0 : 1;
}
