// The subcommands of patchmaker, one file each: every one adds itself with its options to the
// command line, and once the line is parsed the one that was named runs. patchmaker_main.cc only
// parses and dispatches.
#pragma once

#include <memory>

namespace CLI {
class App;
}

namespace selfpatch {

class Subcommand {
 public:
  virtual ~Subcommand() = default;
  // Whether the command line named this subcommand.
  bool named() const;
  // Runs with the options parsed; the exit code of patchmaker. Every failure is told on
  // standard error before it returns.
  virtual int run() = 0;

 protected:
  CLI::App* app_ = nullptr;  // owned by the parent command line
};

// Each adds its subcommand to `parent`, which must outlive it.
std::unique_ptr<Subcommand> addCreateCommand(CLI::App& parent);
std::unique_ptr<Subcommand> addInspectCommand(CLI::App& parent);
std::unique_ptr<Subcommand> addVerifyCommand(CLI::App& parent);
std::unique_ptr<Subcommand> addSignCommand(CLI::App& parent);
std::unique_ptr<Subcommand> addAdoptCommand(CLI::App& parent);

}  // namespace selfpatch
