// patchmaker: makes a self-applying patch program from two versions of a file, and tells what a
// patch holds and whether it applies to a given file. This file parses the command line and
// hands it to the subcommand it names (maker/cli/*_command.cc).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "maker/cli/subcommand.h"

namespace selfpatch {

bool Subcommand::named() const { return app_->parsed(); }

namespace {

// A wrong command line; every subcommand exits 0 when done and 1 when it refused or failed.
constexpr int EXIT_USAGE = 2;

// Whether `word` reads as a negative number, a value and not an option ("-1", "-0.5").
bool negativeNumber(const std::string& word) {
  return word.size() > 1 && word[0] == '-' &&
         word.find_first_not_of("0123456789.", 1) == std::string::npos;
}

// The subcommand of app named `word`, or null.
CLI::App* subcommandNamed(CLI::App& app, const std::string& word) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

// Tells the first word of the command line that names no option of the command it is given to,
// or no subcommand, before the parser can speak of anything else (a missing file, a missing
// OLD): that one word is what the user got wrong. False when every word is known.
bool tellFirstUnknown(CLI::App& app, int argc, char** argv) {
  const CLI::App* current = &app;
  std::string command = "patchmaker";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return false;  // the rest are operands, whatever they look like
    if (word.size() > 1 && word[0] == '-' && !negativeNumber(word)) {
      // "--name=value" is named by "--name"; "-qf" is -q and -f, up to a letter that takes a
      // value ("-j4").
      std::vector<std::string> names;
      if (word[1] == '-') {
        names.push_back(word.substr(0, word.find('=')));
      } else {
        for (size_t k = 1; k < word.size(); ++k) {
          names.push_back({'-', word[k]});
          const CLI::Option* o = current->get_option_no_throw(names.back());
          if (o == nullptr || o->get_expected_min() > 0) break;
        }
      }
      for (const std::string& name : names) {
        if (current->get_option_no_throw(name) != nullptr) continue;
        std::fprintf(stderr, "%s: unknown option %s; %s --help lists the options\n",
                     command.c_str(), name.c_str(), command.c_str());
        return true;
      }
      continue;
    }
    if (current != &app) continue;  // an operand of the subcommand
    const CLI::App* sub = subcommandNamed(app, word);
    if (sub == nullptr) {
      std::fprintf(stderr, "patchmaker: unknown command %s; patchmaker --help lists the commands\n",
                   word.c_str());
      return true;
    }
    current = sub;
    command = "patchmaker " + sub->get_name();
  }
  return false;
}

}  // namespace

}  // namespace selfpatch

int main(int argc, char** argv) {
  using namespace selfpatch;
  CLI::App app{"patchmaker: makes self-applying patches and looks into them"};
  app.require_subcommand(1);
  app.set_version_flag("-v,--version", "patchmaker " PATCHMAKER_VERSION);
  // In the order the help lists them.
  std::unique_ptr<Subcommand> subcommands[] = {addCreateCommand(app), addInspectCommand(app),
                                               addVerifyCommand(app), addSignCommand(app),
                                               addAdoptCommand(app)};
  // Set after the subcommands, which would inherit it.
  app.footer(
      "Exit codes: 0 done; 1 refused or failed, with the reason on standard error; 2 a wrong "
      "command line (run without arguments, patchmaker prints this help and exits 2).");
  if (argc <= 1) {
    app.name(argc == 1 ? argv[0] : "patchmaker");
    std::fputs(app.help().c_str(), stdout);
    return EXIT_USAGE;
  }
  if (tellFirstUnknown(app, argc, argv)) return EXIT_USAGE;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end the run well; a wrong command line is a usage error.
    return app.exit(e) == 0 ? 0 : EXIT_USAGE;
  }
  for (const std::unique_ptr<Subcommand>& s : subcommands) {
    if (s->named()) return s->run();
  }
  return EXIT_USAGE;
}
