// Runs a PatchApplier the way the program does and keeps what it printed, for the tests that
// check messages byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/patch_applier.h"

namespace selfpatch::test {

struct AppliedRun {
  bool ok;
  PatchApplier::Outcome outcome;
  std::string out;  // standard output of the run
};

// opener, when given, replaces the platform's file opening.
inline AppliedRun runApplier(const std::string& target, const std::string& patch,
                             FileOpener opener = nullptr) {
  PatchApplier applier;
  applier.setTargetPath(target.c_str());
  applier.setPatchPath(patch.c_str());
  if (opener) applier.setFileOpener(std::move(opener));
  ::testing::internal::CaptureStdout();
  bool ok = applier.run();
  fflush(stdout);
  return {ok, applier.outcome(), ::testing::internal::GetCapturedStdout()};
}

}  // namespace selfpatch::test
