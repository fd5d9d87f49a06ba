// The program: applies the patch appended to its own executable to the file named by its one
// argument, shows the outcome and exits 0 (applied or already patched) or 1. The "ERROR: "
// messages go to standard output; standard error gets, after them, the cause of a failure and
// what to do, the outcome, and on Linux where the run ended in plain words. On a console it
// also shows its progress, and how to use it when started without the file. A stop the user
// asks for (Ctrl-C, closing the console, SIGTERM, SIGHUP) ends it at once with what the stop
// leaves of the file.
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
void put(FILE* stream, const selfpatch::Message& m) {
  if (!m.empty()) selfpatch::writeText(stream, m.data(), m.size());  // data() may be null
}

void printUsage() {
  const char* self = selfpatch::ownExecutablePath();
  const char* slash = std::strrchr(self, '/');
  const char* name = slash ? slash + 1 : self;
  put(stderr, "To patch a file, drop it onto this program, or run it with the file's path:\n    ");
  put(stderr, *name ? name : "selfpatch");
  put(stderr, " FILE\n");
  std::fflush(stderr);
}

// What a user who asks for help types; a file of that name is still patched like any other.
bool looksLikeOption(const char* arg) {
  return (arg[0] == '-' && arg[1] != '\0') || std::strcmp(arg, "/?") == 0;
}

// What the stop handler reads: set before the handler is installed, unchanged while it may run.
const selfpatch::PatchApplier* stoppable = nullptr;
selfpatch::Message stopLines[3];
// Clears the progress line on a console before the stop's line (as wide as "verifying 100%").
const char* stopPrefix = "";

// Ends the run where it is: the line for what the stop leaves, then the failure, exit 1.
void stop(bool closing) {
  const selfpatch::Message& line = stopLines[int(stoppable->changeState())];
  selfpatch::writeNow(stopPrefix, std::strlen(stopPrefix));
  selfpatch::writeNow(line.data(), line.size());
  selfpatch::showFailureNow(closing);
  selfpatch::exitNow(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing here reads the mark; taking its address keeps the linker from dropping it.
  const char* volatile mark = selfpatch::APPLIER_MARK;
  (void)mark;
  selfpatch::programArguments(&argc, &argv);
  const bool console = selfpatch::stderrIsConsole();
  if (argc != 2) {
    if (argc > 2) {
      put(stderr, "one file at a time: run it again with only the path of the file to update\n");
    } else if (console) {
      printUsage();
    }
    selfpatch::showOutcome(false, argc > 2 ? "failed: nothing was changed\n"
                                           : "failed: no file given, nothing was changed\n");
    return 1;
  }
  bool ok;
  selfpatch::ProgressLine line;
  {
    selfpatch::PatchApplier applier;
    applier.setTargetPath(argv[1]);
    applier.setPatchPath(selfpatch::ownExecutablePath());
    if (console) applier.setProgress(&line);
    for (int s = 0; s < 3; ++s) stopLines[s] = applier.stopLine(selfpatch::ChangeState(s));
    if (console) stopPrefix = "\r              \r";
    stoppable = &applier;
    selfpatch::onStopRequest(stop);
    ok = applier.run();
    // The run has closed the file: a stop now would only lose the words below.
    selfpatch::ignoreStopRequests();
    // The line shares the console with the messages and the outcome: it goes before either.
    line.clear();
    // Standard output is in text mode and left to flush at exit (writeText keeps both): on a
    // console each message is shown before the outcome, redirected it is written out after.
    for (const selfpatch::Message& m : applier.messages()) put(stdout, m);
    put(stderr, applier.cause());
    if (!ok && applier.outcome() == selfpatch::Outcome::OPEN_FAILED && looksLikeOption(argv[1])) {
      printUsage();
    }
    selfpatch::Message outcome = applier.outcomeLine();
    outcome.push_back('\0');
    selfpatch::showOutcome(ok, outcome.data());
  }
  return ok ? 0 : 1;
}
