// Runs a PatchApplier the way the program does and keeps what it would print, for the tests
// that check messages byte for byte.
#pragma once

#include <string>

#include "engine/patch_applier.h"

namespace selfpatch::test {

struct AppliedRun {
  bool ok;
  PatchApplier::Outcome outcome;
  std::string out;  // what the program prints on standard output: the messages, in order
};

// env, when given, replaces the platform's (a double of it, tests/fake_env.h); resume, the
// program's journal options.
inline AppliedRun runApplier(const std::string& target, const std::string& patch,
                             Env* env = nullptr, const ResumeOptions* resume = nullptr) {
  PatchApplier applier;
  applier.setTargetPath(target.c_str());
  applier.setPatchPath(patch.c_str());
  applier.setEnv(env);
  if (resume) applier.setResumeOptions(*resume);
  bool ok = applier.run();
  std::string out;
  for (const Message& m : applier.messages()) out.append(m.begin(), m.end());
  return {ok, applier.outcome(), out};
}

}  // namespace selfpatch::test
