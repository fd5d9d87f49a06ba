// patchmaker: makes a self-applying patch program from two versions of a file, and tells what a
// patch holds and whether it applies to a given file. This file parses the command line and
// hands it to the subcommand it names (maker/cli/*_command.cc).
#include <CLI/CLI.hpp>
#include <memory>

#include "maker/cli/subcommand.h"

namespace selfpatch {

bool Subcommand::named() const { return app_->parsed(); }

}  // namespace selfpatch

int main(int argc, char** argv) {
  using namespace selfpatch;
  CLI::App app{"patchmaker: makes self-applying patches and looks into them"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "patchmaker " PATCHMAKER_VERSION);
  // In the order the help lists them.
  std::unique_ptr<Subcommand> subcommands[] = {addCreateCommand(app), addInspectCommand(app),
                                               addVerifyCommand(app), addSignCommand(app)};
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end the run well; a wrong command line is a usage error, exit 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  for (const std::unique_ptr<Subcommand>& s : subcommands) {
    if (s->named()) return s->run();
  }
  return 2;
}
